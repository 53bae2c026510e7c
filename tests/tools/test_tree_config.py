"""The base configuration of a tree's build (kernel/make/tree.py): `--config
defconfig`, the option's default, makes the guest's own default target,
tinyconfig the target named; then the check's options are merged in."""
from __future__ import annotations

import tempfile
import unittest
from pathlib import Path

from kernel.guests import all_guests
from kernel.make import tree

GUESTS = {guest.name: guest for guest in all_guests()}


class Builder:
    """Records the make targets; its olddefconfig leaves a .config with
    the guest's options, as the tree's would."""

    def __init__(self, guest, build: Path) -> None:
        self.guest, self.build, self.tree = guest, build, build
        self.targets: list[str] = []

    def make(self, *targets: str, what: str) -> None:
        self.targets += targets
        (self.build / ".config").write_text("".join(line + "\n" for line in self.guest.tree.config))

    def run(self, argv: list[str], what: str) -> None:
        pass


class BaseConfiguration(unittest.TestCase):
    def test_the_guests_own_default(self) -> None:
        rows = (
            # guest, --config, the target made first
            ("x86_64", "defconfig", "x86_64_defconfig"),  # ARCH=x86 would pick one by the host
            ("mipsel", "defconfig", "malta_defconfig"),  # MIPS's own is not Malta's
            ("um", "defconfig", "defconfig"),
            ("x86_64", "tinyconfig", "tinyconfig"),
        )
        for guest, config, target in rows:
            with self.subTest(guest=guest, config=config), tempfile.TemporaryDirectory() as scratch:
                builder = Builder(GUESTS[guest], Path(scratch))
                tree._make_config(builder, config, [])  # type: ignore[arg-type]
                self.assertEqual(builder.targets, [target, "olddefconfig"])


if __name__ == "__main__":
    unittest.main()
