"""The choice of kernels from the archive's stanzas (kernel/debian/layouts.py), on
saved Packages stanzas of a release's suites."""
from __future__ import annotations

import unittest

from . import DATA
from kernel.debian import apt_state, base, layouts

SUITES = ("bookworm", "bookworm-security", "bookworm-backports")


def stanzas(*suites: str) -> list[dict[str, str]]:
    """The stanzas of the suites' Packages files, as apt-cache show gives
    them to the tools."""
    apt_pkg = base.apt_pkg()
    read: list[dict[str, str]] = []
    for suite in suites:
        with open(DATA / f"Packages-{suite}") as packages:
            read += [{key: section[key] for key in section.keys()} for section in apt_pkg.TagFile(packages)]
    return read


def chosen(choice: layouts.Choice) -> tuple[str, str, str, list[tuple[str, str]]]:
    return (choice.meta, choice.meta_version, choice.series,
            [(stanza["Package"], stanza["Version"]) for stanza in choice.candidates])


class Choose(unittest.TestCase):
    def test_the_newest_version_across_suites_and_each_newer_series(self) -> None:
        got = [chosen(c) for c in layouts.choose(stanzas(*SUITES), "linux-image-cloud-amd64")]
        self.assertEqual(got, [
            # As dpkg sorts versions: 6.1.195 after 6.1.99, from the
            # security suite; the kernel the newest names first, then the
            # others newest first.
            ("linux-image-cloud-amd64", "6.1.195-1", "6.1", [
                ("linux-image-6.1.0-59-cloud-amd64", "6.1.195-1"),
                ("linux-image-6.1.0-30-cloud-amd64", "6.1.123-1"),
                ("linux-image-6.1.0-23-cloud-amd64", "6.1.99-1"),
            ]),
            # A newer series whose kernel no suite lists: no candidate.
            ("linux-image-6.10-cloud-amd64", "6.10.6-1~bpo12+1", "6.10", []),
            ("linux-image-6.12-cloud-amd64", "6.12.38-1~bpo12+1", "6.12", [
                ("linux-image-6.12.38+deb12-cloud-amd64", "6.12.38-1~bpo12+1"),
                ("linux-image-6.12.9+bpo-cloud-amd64", "6.12.9-1~bpo12+1"),
            ]),
        ])

    def test_one_suite(self) -> None:
        got = [chosen(c) for c in layouts.choose(stanzas("bookworm"), "linux-image-cloud-amd64")]
        # 5.10 is an older series than the default, and no choice.
        self.assertEqual(got, [("linux-image-cloud-amd64", "6.1.99-1", "6.1",
                                [("linux-image-6.1.0-23-cloud-amd64", "6.1.99-1")])])

    def test_other_flavours_are_not_chosen(self) -> None:
        got = [chosen(c) for c in layouts.choose(stanzas(*SUITES), "linux-image-amd64")]
        self.assertEqual(got, [("linux-image-amd64", "6.1.99-1", "6.1", [("linux-image-6.1.0-23-amd64", "6.1.99-1")])])

    def test_a_flavour_the_release_lacks(self) -> None:
        with self.assertRaisesRegex(base.Absent, "^no linux-image-rt-amd64$"):
            layouts.choose(stanzas(*SUITES), "linux-image-rt-amd64")


class KernelPackage(unittest.TestCase):
    def test_by_name(self) -> None:
        rows = [
            ("linux-image-cloud-amd64", ("linux-image-6.1.0-59-cloud-amd64", "6.1.195-1")),
            ("linux-image-6.12-cloud-amd64", ("linux-image-6.12.38+deb12-cloud-amd64", "6.12.38-1~bpo12+1")),
            ("linux-image-6.1.0-23-cloud-amd64", ("linux-image-6.1.0-23-cloud-amd64", "6.1.99-1")),
        ]
        for name, expected in rows:
            with self.subTest(name=name):
                stanza = layouts.kernel_package(stanzas(*SUITES), name, "bookworm for amd64")
                self.assertEqual((stanza["Package"], stanza["Version"]), expected)

    def test_absent(self) -> None:
        with self.assertRaisesRegex(base.Absent, "^bookworm for amd64 has no linux-image-6.1.0-99-cloud-amd64$"):
            layouts.kernel_package(stanzas(*SUITES), "linux-image-6.1.0-99-cloud-amd64", "bookworm for amd64")


class Versions(unittest.TestCase):
    def test_as_dpkg_sorts_them(self) -> None:
        for older, newer in (("6.1.99-1", "6.1.195-1"), ("6.12.38-1~bpo12+1", "6.12.38-1"), ("6.1.94-1", "1:5.10.0-1")):
            with self.subTest(older=older, newer=newer):
                self.assertLess(layouts.Version(older), layouts.Version(newer))
                self.assertGreater(layouts.compare_versions(newer, older), 0)


class FreshLists(unittest.TestCase):
    """When a state's lists are read as they are: an InRelease within its
    Valid-Until, or without one; never one past it."""

    def test_valid_until(self) -> None:
        release = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nOrigin: Debian\nSuite: bookworm-security\n{}SHA256:\n"
        cases = [
            # the Valid-Until line, whether the lists may be read as they are
            ("", True),
            ("Valid-Until: Thu, 01 Jan 2099 00:00:00 UTC\n", True),
            ("Valid-Until: Mon, 01 Jan 2001 00:00:00 UTC\n", False),
            ("Valid-Until: not a date\n", False),
        ]
        for line, fresh in cases:
            with self.subTest(line=line):
                self.assertEqual(apt_state._still_valid(release.format(line)), fresh)
