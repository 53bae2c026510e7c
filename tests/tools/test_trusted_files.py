"""What a warm run trusts without asking again, in process: a cached
directory's files hashed once and then trusted while the file system says
they are the files hashed (kernel/debian/verified.py), and apt's answer of
where the machine's sources are kept while the files it read stay as they
were (kernel/debian/sources.py)."""
from __future__ import annotations

import hashlib
import json
import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from kernel.debian import sources, verified
from kernel.debian.base import LISTS_MAX_AGE


class Verified(unittest.TestCase):
    def setUp(self) -> None:
        self.directory = Path(tempfile.mkdtemp(prefix="verified-test."))
        self.addCleanup(shutil.rmtree, self.directory)
        (self.directory / "vmlinuz").write_bytes(b"kernel" * 1000)
        (self.directory / "modules").mkdir()
        (self.directory / "modules" / "a.ko").write_bytes(b"module")
        self.files = {name: (len(data), hashlib.sha256(data).hexdigest())
                      for name, data in (("vmlinuz", b"kernel" * 1000), ("modules/a.ko", b"module"))}

    def hashed(self) -> tuple[bool, list[str]]:
        """intact() of the files, and the names it hashed to say so."""
        seen: list[str] = []
        real = verified.sha256_of

        def counting(path: Path) -> str:
            seen.append(str(path.relative_to(self.directory)))
            return real(path)

        with mock.patch.object(verified, "sha256_of", side_effect=counting):
            return verified.intact(self.directory, self.files), sorted(seen)

    def test_hashed_once_then_trusted(self) -> None:
        self.assertEqual(self.hashed(), (True, ["modules/a.ko", "vmlinuz"]))
        self.assertEqual(self.hashed(), (True, []))

    def test_a_changed_file_is_hashed_again(self) -> None:
        """Each change is found, the file's time put back included (its
        change time moves on); only that file is hashed again."""

        def same_size_other_bytes(path: Path) -> None:
            before = path.stat()
            path.write_bytes(b"KERNEL" * 1000)
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

        def replaced_by_a_copy(path: Path) -> None:
            path.with_name("copy").write_bytes(path.read_bytes())
            os.replace(path.with_name("copy"), path)

        def a_link_in_its_place(path: Path) -> None:
            path.with_name("elsewhere").write_bytes(path.read_bytes())
            path.unlink()
            path.symlink_to(path.with_name("elsewhere"))

        cases = [
            # (what, the change, intact, hashed)
            ("the same bytes written again", lambda path: path.write_bytes(path.read_bytes()), True, ["vmlinuz"]),
            ("other bytes of the same size, its time set back", same_size_other_bytes, False, ["vmlinuz"]),
            ("replaced by a copy of itself", replaced_by_a_copy, True, ["vmlinuz"]),
            ("cut short", lambda path: path.write_bytes(b"kernel"), False, []),
            ("removed", lambda path: path.unlink(), False, []),
            ("a link to the same bytes", a_link_in_its_place, False, []),
        ]
        for what, change, intact, hashed in cases:
            with self.subTest(what):
                self.setUp()
                self.hashed()
                change(self.directory / "vmlinuz")
                self.assertEqual(self.hashed(), (intact, hashed))

    def test_a_stamp_of_no_use_is_hashed_past(self) -> None:
        """A stamp that cannot be read, or of another hash, stamps nothing:
        every file is hashed, and the stamp written anew."""
        stamp = self.directory / verified.STAMP
        deep = "[" * 100000 + "]" * 100000
        for what, text in (("not JSON", "{"), ("a list", "[]"), ("nested past Python's stack", deep),
                           ("of another hash", json.dumps({"vmlinuz": ["0" * 64, 6000, 0, 0, 0]}))):
            with self.subTest(what):
                stamp.write_text(text)
                self.assertEqual(self.hashed(), (True, ["modules/a.ko", "vmlinuz"]))
                self.assertEqual(self.hashed(), (True, []))

    def test_another_hash_recorded(self) -> None:
        """A file that does not hash as recorded is never stamped."""
        self.files["vmlinuz"] = (6000, "0" * 64)
        self.assertEqual(self.hashed(), (False, ["vmlinuz"]))
        self.assertEqual(self.hashed(), (False, ["vmlinuz"]))


class RecordedSources(unittest.TestCase):
    def setUp(self) -> None:
        self.etc = Path(tempfile.mkdtemp(prefix="sources-test."))
        self.addCleanup(shutil.rmtree, self.etc)
        (self.etc / "sources.list.d").mkdir()
        (self.etc / "sources.list").write_text("deb http://archive.example/debian bookworm main\n")
        self.record = self.etc / "record" / "sources.json"
        self.answer = [sources.Source("http://archive.example/debian", ("bookworm",), ("main",), "")]

    def asked(self, refresh: bool = False) -> bool:
        """Whether recorded_sources asked apt, and that it gave apt's answer."""
        with mock.patch.object(sources, "machine_sources", return_value=self.answer) as apt:
            self.assertEqual(sources.recorded_sources(self.etc, self.record, refresh), self.answer)
        return apt.called

    def test_kept_until_a_file_changes(self) -> None:
        self.assertTrue(self.asked())
        self.assertFalse(self.asked())
        changes = [
            ("sources.list edited", lambda: (self.etc / "sources.list").write_text("deb http://other/debian bookworm main\n")),
            ("a file added to sources.list.d", lambda: (self.etc / "sources.list.d" / "more.sources").write_text("")),
            ("that file edited", lambda: (self.etc / "sources.list.d" / "more.sources").write_text("Types: deb\n")),
            ("that file removed", lambda: (self.etc / "sources.list.d" / "more.sources").unlink()),
            ("sources.list removed", lambda: (self.etc / "sources.list").unlink()),
        ]
        for what, change in changes:
            with self.subTest(what):
                change()
                self.assertTrue(self.asked())
                self.assertFalse(self.asked())

    def test_asked_again(self) -> None:
        """A refresh asks apt again, as do a record too old, one of the
        future, of another directory, or one that cannot be read."""
        self.asked()
        self.assertTrue(self.asked(refresh=True))
        kept = json.loads(self.record.read_text())
        for what, record in (("too old", dict(kept, time=time.time() - LISTS_MAX_AGE - 1)),
                             ("of the future", dict(kept, time=time.time() + 3600)),
                             ("of another directory", dict(kept, etc="/elsewhere")),
                             ("a source of another shape", dict(kept, sources=[["uri"]])),
                             ("no record", None)):
            with self.subTest(what):
                self.record.write_text(json.dumps(record))
                self.assertTrue(self.asked())
                self.assertFalse(self.asked())

    def test_an_unwritable_record(self) -> None:
        """A record that cannot be written leaves apt's answer as it is."""
        self.record.parent.mkdir()
        self.record.mkdir()
        self.assertTrue(self.asked())
        self.assertTrue(self.asked())


if __name__ == "__main__":
    unittest.main()
