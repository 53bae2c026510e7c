"""A lab across hosts, in process: what join takes for the server's URL
and for a token file, what --listen takes, where the daemons bind, and
submit's end of a job whose worker is lost (kernel/lava/lab_hosts.py,
lab.py, lab_up.py, lab_jobs.py, kernel/cli/lava_lab.py)."""
from __future__ import annotations

import os
import shutil
import tempfile
import unittest
import unittest.mock
from pathlib import Path

from kernel.cli import lava_lab
from kernel.lava import lab, lab_hosts, lab_jobs, lab_up
from kernel.process.errors import NoVerdict


class ServerUrl(unittest.TestCase):
    def test_urls(self) -> None:
        for given, taken in (("http://192.0.2.1:8000/", "http://192.0.2.1:8000/"),
                             ("http://192.0.2.1:8000", "http://192.0.2.1:8000/"),
                             ("https://lab.example.org/", "https://lab.example.org/"),
                             ("http://[2001:db8::1]:8000/", "http://[2001:db8::1]:8000/")):
            with self.subTest(given):
                self.assertEqual(lab_hosts.server_url(given), taken)

    def test_refused(self) -> None:
        for given in ("192.0.2.1:8000", "ftp://192.0.2.1/", "http://192.0.2.1:8000/RPC2", "http:///",
                      "http://user@192.0.2.1:8000/", "http://192.0.2.1:8000/?x=1"):
            with self.subTest(given), self.assertRaisesRegex(NoVerdict, "^not a server's URL: "):
                lab_hosts.server_url(given)


class ListenAddress(unittest.TestCase):
    def test_addresses(self) -> None:
        for given, taken in (("192.0.2.1", "192.0.2.1"), ("2001:db8::1", "2001:db8::1"),
                             ("[2001:db8::1]", "2001:db8::1")):
            with self.subTest(given):
                self.assertEqual(lava_lab.listen_address(given), taken)
        self.assertEqual(lab.url_host("2001:db8::1"), "[2001:db8::1]")

    def test_refused(self) -> None:
        for given, message in (("lab.example", "takes an IP address"), ("0.0.0.0", "not 0.0.0.0"),
                               ("::", "not ::"), ("127.0.0.2", "not 127.0.0.2"), ("224.0.0.1", "not 224.0.0.1")):
            with self.subTest(given), self.assertRaisesRegex(lava_lab.UsageError, message):
                lava_lab.listen_address(given)


@unittest.skipUnless(os.geteuid() == 0, "a token file must be root's: run as root")
class TokenFile(unittest.TestCase):
    def setUp(self) -> None:
        self.scratch = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.scratch)

    def file(self, text: str, mode: int = 0o600) -> Path:
        path = self.scratch / f"token-{len(list(self.scratch.iterdir()))}"
        path.write_text(text)
        path.chmod(mode)
        return path

    def test_root_alone(self) -> None:
        self.assertEqual(lab_hosts.read_token(self.file("a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6\n")),
                         "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6")

    def test_refused(self) -> None:
        token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"
        link = self.scratch / "link"
        link.symlink_to(self.file(token))
        for path, message in ((self.file(token, 0o644), "must be a file of root's that no one else may read"),
                              (self.file(token, 0o640), "must be a file of root's that no one else may read"),
                              (link, "cannot read the token file"),
                              (self.scratch / "missing", "cannot read the token file"),
                              (self.file("not a token\n"), "^no token in "),
                              (self.file(""), "^no token in ")):
            with self.subTest(path.name), self.assertRaisesRegex(NoVerdict, message):
                lab_hosts.read_token(path)


class Binds(unittest.TestCase):
    def test_loopback_alone(self) -> None:
        commands = lab_up.daemons(["lab-worker-1"], None)
        self.assertEqual([commands["server"][i + 1] for i, a in enumerate(commands["server"]) if a == "--bind"],
                         ["127.0.0.1:8000"])
        self.assertEqual(commands["publisher"][commands["publisher"].index("--host") + 1], "127.0.0.1")
        self.assertIn("http://127.0.0.1:8001/ws/", commands["lab-worker-1"])

    def test_listen(self) -> None:
        commands = lab_up.daemons(["lab-worker-1"], "2001:db8::1")
        self.assertEqual([commands["server"][i + 1] for i, a in enumerate(commands["server"]) if a == "--bind"],
                         ["127.0.0.1:8000", "[2001:db8::1]:8000"])
        self.assertEqual(commands["publisher"][commands["publisher"].index("--host") + 1], "2001:db8::1")
        self.assertIn("http://[2001:db8::1]:8001/ws/", commands["lab-worker-1"])
        self.assertIn("http://127.0.0.1:8000/", commands["lab-worker-1"])


class FakeApi:
    """The server's answers: job 1 runs on host-a's device, whose worker
    is Offline; job 2 on host-b's, Online, and Finished at the second
    look; job 3 Running on host-a until it is ended."""

    def __init__(self) -> None:
        self.looks = 0
        self.ended: set[int] = set()
        self.scheduler = self
        self.jobs = self.devices = self.workers = self

    def show(self, key):
        if isinstance(key, int):
            self.looks += key == 2
            finished = key in self.ended or (key == 2 and self.looks > 1)
            return {"state": "Finished" if finished else "Running", "device": f"host-{'b' if key == 2 else 'a'}-qemu-01"}
        if key.endswith("-qemu-01"):
            return {"worker": key.removesuffix("-qemu-01")}
        return {"state": "Offline" if key == "host-a" else "Online"}


class LostWorker(unittest.TestCase):
    def test_ended_once_each(self) -> None:
        api = FakeApi()
        ended: list[tuple[int | None, str]] = []

        def end(job_id: int | None, worker: str) -> None:
            ended.append((job_id, worker))
            api.ended.add(job_id or 0)

        jobs = [lab_jobs.Submitted(Path(f"{n}.yaml"), job_id=n) for n in (1, 2, 3)]
        with unittest.mock.patch.object(lab_jobs, "end_lost", end), unittest.mock.patch.object(lab_jobs, "POLL", 0):
            lab_jobs.wait(api, jobs)
        self.assertEqual(ended, [(1, "host-a"), (3, "host-a")])
        self.assertTrue(all(job.shown["state"] == "Finished" for job in jobs))


if __name__ == "__main__":
    unittest.main()
