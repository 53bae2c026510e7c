"""Where a Debian kernel's image, config and modules are: in the kernel
package itself before 7.2, in its linux-binary-*, linux-base-* and
linux-modules-* from 7.2 on; the kernels a release's meta package names,
experimental's beside unstable's; and what a package's unpacked files
give. The stanzas in test_data/ are the archive's own, cut to the fields
read."""
from __future__ import annotations

import re
import tempfile
import unittest
from pathlib import Path

from . import fixture
from kernel.debian import archive, layouts, unpacking
from kernel.debian.base import Absent, ArchiveError, parse_stanzas
from kernel.debian.cache import Kernel
from kernel.guests import all_guests
from kernel.matrix import planning

SID = "7.2.13+deb14-cloud-amd64"


def stanzas(release: str) -> list[dict[str, str]]:
    """A fixture's stanzas, each of RELEASE as the archive's reader marks them."""
    read = parse_stanzas(fixture(f"layout-{release}.stanzas"))
    for stanza in read:
        stanza["_release"] = release
    return read


def named(read: list[dict[str, str]], package: str) -> dict[str, str]:
    return next(s for s in read if s["Package"] == package)


class LayoutTest(unittest.TestCase):
    def test_parts(self):
        """The package that holds each piece, by release."""
        sid, bookworm = stanzas("sid"), stanzas("bookworm")
        experimental = stanzas("experimental") + sid
        rows = [
            (bookworm, "linux-image-6.1.0-59-cloud-amd64", False, ("linux-image-6.1.0-59-cloud-amd64",) * 3),
            (sid, f"linux-image-{SID}", True, (f"linux-binary-{SID}", f"linux-base-{SID}", f"linux-modules-{SID}")),
            (experimental, "linux-image-7.3-cloud-amd64", True,
             ("linux-binary-7.3-cloud-amd64", "linux-base-7.3-cloud-amd64", "linux-modules-7.3-cloud-amd64")),
        ]
        for read, package, split, parts in rows:
            with self.subTest(package=package):
                found = layouts.layout(named(read, package), read)
                self.assertEqual(found.split, split)
                self.assertEqual((found.image["Package"], found.config["Package"], found.modules["Package"]), parts)
                # The signed image, never its unsigned twin.
                self.assertNotIn("unsigned", found.image["Package"])

    def test_modules_fetched_only_when_used(self):
        sid = stanzas("sid")
        found = layouts.layout(named(sid, f"linux-image-{SID}"), sid)
        self.assertEqual(list(found.debs(False)), [f"linux-binary-{SID}", f"linux-base-{SID}"])
        self.assertEqual(list(found.debs(True)), [f"linux-binary-{SID}", f"linux-base-{SID}", f"linux-modules-{SID}"])
        self.assertEqual(found.debs(True)[f"linux-binary-{SID}"], named(sid, f"linux-binary-{SID}")["SHA256"])
        old = layouts.layout(named(stanzas("bookworm"), "linux-image-6.1.0-59-cloud-amd64"), [])
        self.assertEqual(list(old.debs(True)), ["linux-image-6.1.0-59-cloud-amd64"])

    def test_a_part_no_suite_lists(self):
        sid = [s for s in stanzas("sid") if not s["Package"].startswith("linux-binary-")]
        with self.assertRaisesRegex(Absent, re.escape(f"needs linux-binary-{SID} 7.2.13-1, which no suite lists")):
            layouts.layout(named(sid, f"linux-image-{SID}"), sid)

    def test_a_part_of_another_version(self):
        """A part is taken at the version the kernel depends on."""
        sid = stanzas("sid")
        older = dict(named(sid, f"linux-base-{SID}"), Version="7.2.13-0", SHA256="0" * 64)
        newer = dict(named(sid, f"linux-base-{SID}"), Version="7.2.14-1", SHA256="1" * 64)
        found = layouts.layout(named(sid, f"linux-image-{SID}"), sid + [older, newer])
        self.assertEqual(found.config["Version"], "7.2.13-1")

    def test_by_name(self):
        """A meta package names its kernel past linux-base-FLAVOUR."""
        sid, bookworm = stanzas("sid"), stanzas("bookworm")
        experimental = stanzas("experimental") + sid
        rows = [
            (bookworm, "linux-image-cloud-amd64", "linux-image-6.1.0-59-cloud-amd64 6.1.195-1"),
            (sid, "linux-image-cloud-amd64", f"linux-image-{SID} 7.2.13-1"),
            (sid, f"linux-image-{SID}", f"linux-image-{SID} 7.2.13-1"),
            (experimental, "linux-image-cloud-amd64", "linux-image-7.3-cloud-amd64 7.3~rc7-1~exp1"),
            # What experimental lacks comes from unstable.
            (experimental, f"linux-image-{SID}", f"linux-image-{SID} 7.2.13-1"),
        ]
        for read, name, expected in rows:
            with self.subTest(name=name, release=read[0]["_release"]):
                found = layouts.kernel_package(read, name, "here")
                self.assertEqual(f"{found['Package']} {found['Version']}", expected)

    def test_choices(self):
        """experimental's cells are its own kernels; a flavour it does not
        build is absent from it, not unstable's again."""
        sid, experimental = stanzas("sid"), stanzas("experimental") + stanzas("sid")
        rows = [
            (stanzas("bookworm"), "bookworm", "6.1", "linux-image-6.1.0-59-cloud-amd64"),
            (sid, "sid", "7.2", f"linux-image-{SID}"),
            (experimental, "experimental", "7.3", "linux-image-7.3-cloud-amd64"),
        ]
        for read, release, series, kernel in rows:
            with self.subTest(release=release):
                choices = layouts.choose(read, "linux-image-cloud-amd64", release)
                self.assertEqual([(c.series, c.candidates[0]["Package"]) for c in choices], [(series, kernel)])
        only_sid = [s for s in experimental if s["_release"] == "sid" or s["Package"] != "linux-image-cloud-amd64"]
        with self.assertRaises(Absent):
            layouts.choose(only_sid, "linux-image-cloud-amd64", "experimental")


class ResolvedFromTest(unittest.TestCase):
    """experimental holds only what is newer than unstable: its kernels'
    dependencies are resolved from its own stanzas, then unstable's, both
    where the archive reads a release's kernels and where the matrix plans
    and fetches experimental's cells. The archive reads the saved stanzas
    here, as apt would give them."""

    def reader(self) -> archive.Archive:
        reader = archive.Archive.__new__(archive.Archive)
        saved = {release: stanzas(release) for release in ("sid", "experimental")}

        class State:
            def __init__(self, release: str) -> None:
                self.release = release

            def stanzas(self, *prefixes: str) -> list[dict[str, str]]:
                return [dict(s) for s in saved[self.release] if s["Package"].startswith(prefixes)]

        def state(release: str, arch: str) -> State:
            if release not in saved:
                raise Absent(f"{release}'s archive has no {arch}")
            return State(release)

        reader.state = state  # type: ignore[assignment]
        return reader

    def test_the_archive_reads_unstable_after_experimental(self):
        reader = self.reader()
        read = reader.kernel_stanzas("experimental", "amd64")
        releases = [s["_release"] for s in read]
        self.assertEqual(releases, sorted(releases, key=("experimental", "sid").index))
        self.assertEqual(set(releases), {"experimental", "sid"})
        # A kernel only unstable lists, and its parts, from experimental's stanzas.
        found = layouts.layout(layouts.kernel_package(read, f"linux-image-{SID}", "experimental"), read)
        self.assertEqual({found.image["_release"], found.config["_release"], found.modules["_release"]}, {"sid"})
        self.assertEqual({s["_release"] for s in reader.kernel_stanzas("sid", "amd64")}, {"sid"})

    def test_the_matrix_plans_experimental_with_unstables_parts(self):
        reader = self.reader()
        fetched: list[tuple[str, list[dict[str, str]]]] = []

        def fetch_kernel(stanza, modules=True, read=None):
            fetched.append((stanza["Package"], read or []))
            found = layouts.layout(stanza, read or [])
            return Kernel(Path("/nonexistent"), stanza["Package"], stanza["Version"], "amd64",
                                  found.image["Package"].removeprefix("linux-binary-"))

        class Programs:
            def get(self, build):
                return Path("/nonexistent")

        reader.fetch_kernel = fetch_kernel
        guest = next(g for g in all_guests() if g.name == "x86_64")
        declared = next(k for k in guest.kernels if k.meta == "linux-image-cloud-amd64")
        planner = planning.Planner(reader, Programs(), 120)
        cells = planner.debian_cells(guest, declared, "experimental")
        self.assertEqual({(c.version, c.package_version) for c in cells}, {("7.3-cloud-amd64", "7.3~rc7-1~exp1")})
        self.assertEqual([package for package, _ in fetched], ["linux-image-7.3-cloud-amd64"])
        # The stanzas the kernel's parts are resolved from hold unstable's after experimental's.
        self.assertIn(f"linux-base-{SID}", [s["Package"] for s in fetched[0][1] if s["_release"] == "sid"])


class UnpackedTest(unittest.TestCase):
    """What the files of an unpacked package give, as dpkg-deb -R leaves
    them (the control file in DEBIAN/)."""

    def tree(self, files: dict[str, str]) -> Path:
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def control(self, stanza: dict[str, str]) -> str:
        return "".join(f"{key}: {stanza[key]}\n" for key in ("Package", "Version", "Architecture", "Depends"))

    def test_kernels(self):
        rows = [
            ("before 7.2", {"boot/vmlinuz-6.1.0-59-cloud-amd64": "image", "boot/config-6.1.0-59-cloud-amd64": "config",
                            "lib/modules/6.1.0-59-cloud-amd64/kernel/a.ko": "module"}, True),
            ("linux-binary-*", {f"usr/lib/modules/{SID}/vmlinuz": "image"}, False),
        ]
        for what, files, modules in rows:
            with self.subTest(what=what):
                root = self.tree(files)
                out = root / "out"
                release = unpacking.unpacked_kernel(root, out, what)
                self.assertEqual((out / "vmlinuz").read_text(), "image")
                self.assertEqual((out / "modules" / "lib" / "modules" / release / "kernel" / "a.ko").is_file(), modules)

    def test_assembled(self):
        """The split layout's parts make the cache's layout; the files kmod
        reads come with the modules from linux-base-*."""
        binary = self.tree({f"usr/lib/modules/{SID}/vmlinuz": "image"})
        base = self.tree({f"usr/lib/modules/{SID}/config": "config", f"usr/lib/modules/{SID}/modules.builtin": "builtin",
                          f"usr/lib/modules/{SID}/modules.order": "order"})
        modules = self.tree({f"usr/lib/modules/{SID}/kernel/a.ko.xz": "module"})
        out = binary / "out"
        self.assertEqual(unpacking.assembled_kernel(binary, base, modules, out, "k"), SID)
        tree = out / "modules" / "lib" / "modules" / SID
        self.assertEqual(sorted(p.name for p in tree.iterdir()), ["kernel", "modules.builtin", "modules.order"])
        self.assertEqual((out / "config").read_text(), "config")
        without = self.tree({f"usr/lib/modules/{SID}/vmlinuz": "image"})
        base = self.tree({f"usr/lib/modules/{SID}/config": "config"})
        unpacking.assembled_kernel(without, base, None, without / "out", "k")
        self.assertFalse((without / "out" / "modules").exists())

    def test_no_image_names_the_package_that_holds_it(self):
        sid, bookworm = stanzas("sid"), stanzas("bookworm")
        rows = [
            ("the split layout's kernel", named(sid, f"linux-image-{SID}"), f"leave it to linux-binary-{SID} (and the modules to linux-modules-{SID})"),
            ("the split layout's meta", named(sid, "linux-image-cloud-amd64"),
             f"a meta package, and its kernel linux-image-{SID} holds none either: from 7.2 on, linux-binary-{SID} holds the image "
             f"(and linux-modules-{SID} the modules)"),
            ("an older meta", named(bookworm, "linux-image-cloud-amd64"), "x.deb holds no kernel image: it is a meta package: its kernel's package linux-image-6.1.0-59-cloud-amd64 holds the image"),
            ("no control file", None, "x.deb holds no kernel image and config in /boot"),
        ]
        for what, stanza, said in rows:
            with self.subTest(what=what):
                root = self.tree({"DEBIAN/control": self.control(stanza)} if stanza else {"usr/share/doc/x": ""})
                with self.assertRaises(ArchiveError) as raised:
                    unpacking.unpacked_kernel(root, root / "out", "x.deb")
                self.assertTrue(str(raised.exception).endswith(said), str(raised.exception))


if __name__ == "__main__":
    unittest.main()
