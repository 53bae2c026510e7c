"""The release files that apt states of one release hold alike (the same
InRelease for every architecture), kept once in the cache and hard-linked
into each state's lists (kernel/debian/apt_state.py), in process on small
files: apt itself is not run."""
from __future__ import annotations

import hashlib
import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kernel.debian import apt_state, sources

RELEASE = "archive.example_debian_dists_bookworm_InRelease"
SIGNED = b"-----BEGIN PGP SIGNED MESSAGE-----\nSuite: stable\nCodename: bookworm\n"


def packages(arch: str) -> str:
    return f"archive.example_debian_dists_bookworm_main_binary-{arch}_Packages.lz4"


def inode(path: Path) -> tuple[int, int]:
    found = path.stat()
    return found.st_dev, found.st_ino


class SharedLists(unittest.TestCase):
    def setUp(self) -> None:
        self.apt = Path(tempfile.mkdtemp(prefix="shared-lists-test."))
        self.addCleanup(shutil.rmtree, self.apt)
        self.store = self.apt / apt_state.SHARED

    def lists(self, arch: str) -> Path:
        return self.apt / f"bookworm_{arch}" / "lists"

    def fetched(self, arch: str, release: bytes = SIGNED) -> Path:
        """A state's lists as apt leaves them after a refresh: each file
        written beside and renamed into place, never written in place."""
        lists = self.lists(arch)
        (lists / "partial").mkdir(parents=True, exist_ok=True)
        for name, data in ((RELEASE, release), (packages(arch), f"packages of {arch}".encode())):
            (lists / "partial" / name).write_bytes(data)
            os.rename(lists / "partial" / name, lists / name)
        return lists

    def kept(self) -> dict[str, bytes]:
        return {path.name: path.read_bytes() for path in self.store.iterdir()}

    def test_identical_files_kept_once(self) -> None:
        arches = ("amd64", "arm64", "i386")
        for arch in arches:
            apt_state.shared(self.fetched(arch), self.store)
        self.assertEqual(len({inode(self.lists(arch) / RELEASE) for arch in arches}), 1)
        self.assertEqual(self.kept(), {hashlib.sha256(SIGNED).hexdigest(): SIGNED})
        self.assertEqual((self.store / hashlib.sha256(SIGNED).hexdigest()).stat().st_nlink, 4)
        for arch in arches:
            self.assertEqual((self.lists(arch) / RELEASE).read_bytes(), SIGNED)
            self.assertEqual((self.lists(arch) / packages(arch)).stat().st_nlink, 1)  # an architecture's own
        # Shared again (a refresh that changed nothing): nothing moves.
        before = {str(path): (inode(path), path.stat().st_mtime_ns) for path in self.apt.rglob("*") if path.is_file()}
        apt_state.shared(self.lists("arm64"), self.store)
        self.assertEqual({str(path): (inode(path), path.stat().st_mtime_ns)
                          for path in self.apt.rglob("*") if path.is_file()}, before)

    def test_a_changed_file_not_shared(self) -> None:
        newer = SIGNED + b"Date: a day later\n"
        apt_state.shared(self.fetched("amd64"), self.store)
        apt_state.shared(self.fetched("arm64", newer), self.store)
        self.assertNotEqual(inode(self.lists("amd64") / RELEASE), inode(self.lists("arm64") / RELEASE))
        self.assertEqual((self.lists("amd64") / RELEASE).read_bytes(), SIGNED)
        self.assertEqual((self.lists("arm64") / RELEASE).read_bytes(), newer)
        self.assertEqual(sorted(self.kept().values()), [SIGNED, newer])
        # amd64 refreshed to the newer file: the older one, linked by no
        # state any more, is no longer kept.
        apt_state.shared(self.fetched("amd64", newer), self.store)
        self.assertEqual(inode(self.lists("amd64") / RELEASE), inode(self.lists("arm64") / RELEASE))
        self.assertEqual(list(self.kept().values()), [newer])

    def test_a_damaged_kept_file_is_not_linked_again(self) -> None:
        """A kept file changed in place damages every state that links it;
        it is linked into no other state, the next state's own verified
        copy is kept instead, and a damaged state mends at its refresh."""
        for arch in ("amd64", "arm64"):
            apt_state.shared(self.fetched(arch), self.store)
        kept = self.store / hashlib.sha256(SIGNED).hexdigest()
        with open(kept, "r+b") as stream:
            stream.write(b"damaged")
        self.assertNotEqual((self.lists("amd64") / RELEASE).read_bytes(), SIGNED)
        apt_state.shared(self.fetched("i386"), self.store)
        self.assertEqual((self.lists("i386") / RELEASE).read_bytes(), SIGNED)
        self.assertEqual(kept.read_bytes(), SIGNED)
        self.assertEqual(inode(kept), inode(self.lists("i386") / RELEASE))
        # arm64's refresh found its file unchanged (a 304): still its own,
        # never linked to the healthy copy.
        apt_state.shared(self.lists("arm64"), self.store)
        self.assertNotEqual(inode(self.lists("arm64") / RELEASE), inode(kept))
        # amd64's refresh fetched it again: shared with i386's.
        apt_state.shared(self.fetched("amd64"), self.store)
        self.assertEqual(inode(self.lists("amd64") / RELEASE), inode(kept))
        for name, data in self.kept().items():
            self.assertEqual(hashlib.sha256(data).hexdigest(), name)

    def test_a_refresh_shares(self) -> None:
        """AptState.update, apt standing in: each state's release files,
        once apt has refreshed its lists, are the store's."""
        source = sources.Source("http://127.0.0.1:9/debian", ("bookworm",), ("main",))
        states = [apt_state.AptState(self.apt / f"bookworm_{arch}", sources.Archives(source, None), "bookworm", arch)
                  for arch in ("amd64", "arm64")]

        def apt(args, timeout, **kwargs):
            arch = next(arg.split("=", 1)[1] for arg in args if arg.startswith("APT::Architecture="))
            self.fetched(arch)
            return 0, "", ""

        with mock.patch.object(apt_state.CHILDREN, "run", side_effect=apt):
            for state in states:
                state.update()
        self.assertEqual(inode(self.lists("amd64") / RELEASE), inode(self.lists("arm64") / RELEASE))

    def test_where_no_link_can_be_made(self) -> None:
        """A store that cannot be made (a file in its place): each state
        keeps its own copy, and no refresh fails for it."""
        self.store.write_text("not a directory")
        for arch in ("amd64", "arm64"):
            apt_state.shared(self.fetched(arch), self.store)
        self.assertNotEqual(inode(self.lists("amd64") / RELEASE), inode(self.lists("arm64") / RELEASE))
        self.assertEqual((self.lists("arm64") / RELEASE).read_bytes(), SIGNED)


if __name__ == "__main__":
    unittest.main()
