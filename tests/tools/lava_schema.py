"""LAVA's own job schema, which the job tests hold every written job to:
installed when missing (as root), else a skip, and a failure under CI."""
from __future__ import annotations

import os
import unittest

from kernel.process import packages
from kernel.process.errors import NoVerdict

SCHEMA = "/usr/lib/python3/dist-packages/lava_common/schemas/__init__.py=lava-common"


def need_lava_schema() -> None:
    try:
        packages.need(SCHEMA, "/usr/lib/python3/dist-packages/yaml/__init__.py=python3-yaml")
    except NoVerdict as error:
        if os.environ.get("CI") == "true":
            raise AssertionError(f"no LAVA schema under CI: {error}") from None
        raise unittest.SkipTest(f"no LAVA schema: {error}") from None
