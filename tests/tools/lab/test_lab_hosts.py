"""A lab across hosts, in process: what join takes for the server's URL
and for a token file, the certificate it checks before it sends anything,
what --listen and a host's name take, where the daemons bind, secrets
masked in messages, a worker's pings answered, and submit's end of a job
whose worker is lost (kernel/lab/lab_hosts.py, lab.py, lab_up.py,
lab_jobs.py, kernel/cli/lava_lab.py)."""
from __future__ import annotations

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
import unittest.mock
import xmlrpc.client
from pathlib import Path

from kernel.cli import lava_lab
from kernel.lab import lab, lab_hosts, lab_jobs, lab_up
from kernel.process.errors import NoVerdict


class ServerUrl(unittest.TestCase):
    def test_urls(self) -> None:
        for given, taken in (("https://192.0.2.1:8000/", "https://192.0.2.1:8000/"),
                             ("https://192.0.2.1:8000", "https://192.0.2.1:8000/"),
                             ("https://lab.example.org/", "https://lab.example.org/"),
                             ("https://[2001:db8::1]:8000/", "https://[2001:db8::1]:8000/"),
                             ("http://127.0.0.1:8000/", "http://127.0.0.1:8000/")):
            with self.subTest(given):
                self.assertEqual(lab_hosts.server_url(given), taken)

    def test_refused(self) -> None:
        for given in ("192.0.2.1:8000", "ftp://192.0.2.1/", "http://192.0.2.1:8000/RPC2", "http:///",
                      "https://user@192.0.2.1:8000/", "https://192.0.2.1:8000/?x=1",
                      # A secret crosses no network in the clear.
                      "http://192.0.2.1:8000/", "http://[2001:db8::1]:8000/"):
            with self.subTest(given), self.assertRaisesRegex(NoVerdict, "^not a server's URL: "):
                lab_hosts.server_url(given)


class HostName(unittest.TestCase):
    def test_refused(self) -> None:
        for given in ("example.com", "EXAMPLE.COM", "lab-worker-1", "lab-qemu-01", "-a", "a_b"):
            with self.subTest(given), self.assertRaises(lava_lab.UsageError):
                lava_lab.host_name(given)
        self.assertEqual(lava_lab.host_name("lab-host-a.example.org"), "lab-host-a.example.org")

    def test_before_anything(self) -> None:
        """A name refused, and --listen that is no address of this host,
        before any install: usage errors, or refused by a bind."""
        for argv in (["token", "example.com"], ["revoke", "lab-worker-1"], ["join", "https://192.0.2.1:8000/"],
                     ["join", "https://192.0.2.1:8000/", "--token-file", "f", "--devices", "1"]):
            with self.subTest(argv), self.assertRaises(lava_lab.UsageError):
                lava_lab.parse_args(argv)
        with unittest.mock.patch.object(lab_up, "need", side_effect=AssertionError("installed")), \
                self.assertRaisesRegex(NoVerdict, "^192.0.2.99 is no address of this host"):
            lab_up.up(1, 1, "192.0.2.99")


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

    def fifo(self) -> Path:
        path = self.scratch / "fifo"
        os.mkfifo(path, 0o600)
        return path

    def test_root_alone(self) -> None:
        text = lab_hosts.token_file_text("lab-host-a", "https://192.0.2.1:8000/", FINGERPRINT, TOKEN)
        self.assertEqual(lab_hosts.read_token_file(self.file(text)),
                         {"host": "lab-host-a", "server": "https://192.0.2.1:8000/", "fingerprint": FINGERPRINT,
                          "token": TOKEN})

    def test_refused(self) -> None:
        good = json.loads(lab_hosts.token_file_text("lab-host-a", "https://192.0.2.1:8000/", FINGERPRINT, TOKEN))
        text = json.dumps(good)
        link = self.scratch / "link"
        link.symlink_to(self.file(text))
        for path, message in ((self.file(text, 0o644), "must be a file of root's that no one else may read"),
                              (self.file(text, 0o640), "must be a file of root's that no one else may read"),
                              (link, "cannot read the token file"),
                              (self.scratch / "missing", "cannot read the token file"),
                              (self.file(TOKEN + "\n"), "^no token in "),  # a bare token: no server to check
                              (self.file(""), "^no token in "),
                              (self.file(json.dumps({**good, "fingerprint": "AB"})), "^no token in "),
                              (self.file(json.dumps({**good, "token": "short"})), "^no token in "),
                              (self.file(json.dumps({**good, "host": "a b"})), "^no token in "),
                              (self.file(json.dumps({**good, "api token": TOKEN})), "^no token in "),
                              (self.fifo(), "must be a file of root's")):
            with self.subTest(path.name), self.assertRaisesRegex(NoVerdict, message):
                lab_hosts.read_token_file(path)


TOKEN = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6"
FINGERPRINT = ":".join(["AB"] * 32)


class Masked(unittest.TestCase):
    def test_masked(self) -> None:
        for given, shown in (
                (f"<ProtocolError for lava-lab:{TOKEN}@127.0.0.1:8000/RPC2: 500 Internal Server Error>",
                 "<ProtocolError for lava-lab:***@127.0.0.1:8000/RPC2: 500 Internal Server Error>"),
                (f"https://u:{TOKEN}@[2001:db8::1]:8000/RPC2 and http://a:b@h/", "https://u:***@[2001:db8::1]:8000/RPC2 "
                 "and http://a:***@h/"),
                (f"LAVA-Token: {TOKEN} refused", "LAVA-Token: *** refused"),
                ("no secret here: 10.0.0.1:8000", "no secret here: 10.0.0.1:8000")):
            with self.subTest(given):
                self.assertEqual(lab.masked(given, [TOKEN]), shown)

    def test_submit_error(self) -> None:
        """A server that fails: its URL's token masked, the database's state named."""
        error = xmlrpc.client.ProtocolError(f"lava-lab:{TOKEN}@127.0.0.1:8000/RPC2", 500, "Internal Server Error", {})
        with unittest.mock.patch.object(lab, "known_secrets", lambda: [TOKEN]), \
                unittest.mock.patch.object(lab_jobs, "database_state", lambda: "PostgreSQL 15 main is down"):
            said = lab_jobs.server_failed(error)
        self.assertEqual(said, "500 Internal Server Error (PostgreSQL 15 main is down)")
        job = lab_jobs.Submitted(Path("a.yaml"), job_id=7, shown={"state": "Running"})
        done = lab_jobs.Submitted(Path("b.yaml"), job_id=8, shown={"state": "Finished"})
        self.assertEqual(lab_jobs.left([job, done]), "; left unfinished: 7 (a.yaml, Running)")


class FullDisk(unittest.TestCase):
    def test_state_whole_or_not_at_all(self) -> None:
        """A write that finds the disk full: the old file stays, no .new
        is left, the error names the file."""
        import errno

        scratch = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, scratch)
        path = scratch / "lab.json"
        path.write_text("old\n")

        class Full:
            def __init__(self, descriptor: int, _mode: str) -> None:
                os.close(descriptor)

            def __enter__(self):
                return self

            def __exit__(self, *_exc: object) -> None:
                pass

            def write(self, _text: str) -> int:
                raise OSError(errno.ENOSPC, "No space left on device")

        with unittest.mock.patch.object(lab.os, "fdopen", Full), \
                self.assertRaisesRegex(NoVerdict, f"^could not write {path}: No space left on device$"):
            lab.write_whole(path, "new\n")
        self.assertEqual(path.read_text(), "old\n")
        self.assertEqual(sorted(p.name for p in scratch.iterdir()), ["lab.json"])


class Pings(unittest.TestCase):
    def test_answered(self) -> None:
        ping = "2027-01-02 10:00:00,000    INFO PING => server"
        error = "2027-01-02 10:00:00,100   ERROR -> server error: code 400"
        table: list[tuple[list[str], bool | str]] = [
            ([], False), ([ping], False), ([ping, ping], True), ([ping, error, ping], False),
            ([ping, error], "server error: code 400"), ([ping, error, ping, ping], True)]
        for lines, answered in table:
            with self.subTest(lines):
                self.assertEqual(lab_hosts.pings_answered(lines), answered)


def make_certificate(directory: Path, address: str) -> tuple[Path, Path]:
    key, certificate = directory / "key.pem", directory / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", f"/CN=not the lab {address}", "-addext", f"subjectAltName=IP:{address}",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True)
    return key, certificate


class TlsServer(threading.Thread):
    """A server on loopback with a certificate of its own that records
    what any client sends it after the handshake."""

    def __init__(self, key: Path, certificate: Path) -> None:
        super().__init__(daemon=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""

    def run(self) -> None:
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            try:
                with self.context.wrap_socket(raw, server_side=True) as tls:
                    tls.settimeout(2)
                    while data := tls.recv(4096):
                        self.received += data
            except OSError:
                continue


@unittest.skipUnless(shutil.which("openssl"), "no openssl")
class Fingerprint(unittest.TestCase):
    def setUp(self) -> None:
        self.scratch = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.scratch)
        key, self.certificate = make_certificate(self.scratch, "127.0.0.1")
        self.server = TlsServer(key, self.certificate)
        self.server.start()
        self.addCleanup(self.server.listener.close)
        self.url = f"https://127.0.0.1:{self.server.port}/"

    def test_fingerprint(self) -> None:
        done = subprocess.run(["openssl", "x509", "-in", str(self.certificate), "-noout", "-fingerprint", "-sha256"],
                              check=True, capture_output=True, text=True)
        self.assertEqual(f"sha256 Fingerprint={lab.fingerprint(self.certificate.read_text())}",
                         done.stdout.strip())

    def test_lab_certificate(self) -> None:
        """The lab's own certificate: made once for an address, kept by
        the next up, made anew for another address; its key root's alone."""
        tls = self.scratch / "tls"
        with unittest.mock.patch.object(lab, "TLS", tls), \
                unittest.mock.patch.object(lab_up, "CERTIFICATE", tls / "lab.pem"), \
                unittest.mock.patch.object(lab_up, "KEY", tls / "lab.key"):
            first = lab_up.certificate("192.0.2.1")
            self.assertEqual(lab_up.certificate("192.0.2.1"), first)
            self.assertEqual((tls / "lab.key").stat().st_mode & 0o777, 0o600)
            self.assertNotEqual(lab_up.certificate("2001:db8::1"), first)
            self.assertEqual(lab.fingerprint((tls / "lab.pem").read_text()), lab_up.certificate("2001:db8::1"))

    def test_not_the_lab(self) -> None:
        """Another certificate than the file's: refused, whose it is said,
        and the server got not a byte of a request."""
        file = {"host": "h", "server": self.url, "fingerprint": FINGERPRINT, "token": TOKEN}
        with unittest.mock.patch.object(lab_hosts, "JOINED", self.scratch / "joined"), \
                self.assertRaisesRegex(NoVerdict, rf"^the server at {self.url} is not the lab's: its certificate "
                                       r"\(subject=CN = not the lab 127.0.0.1; issuer=CN = not the lab 127.0.0.1, "
                                       r"SHA-256 [0-9A-F:]{95}\) is not the one F names; nothing was sent to it$"):
            lab_hosts.pinned(self.url, file, Path("F"))
        self.assertEqual(self.server.received, b"")

    def test_the_lab(self) -> None:
        """The file's certificate: the context trusts it alone, and the
        request reaches the server through it."""
        file = {"host": "h", "server": self.url, "fingerprint": lab.fingerprint(self.certificate.read_text()),
                "token": TOKEN}
        joined = self.scratch / "joined"
        with unittest.mock.patch.object(lab_hosts, "JOINED", joined), \
                unittest.mock.patch.object(lab_hosts, "SERVER_CERTIFICATE", joined / "server.pem"):
            context = lab_hosts.pinned(self.url, file, Path("F"))
            self.assertIsNotNone(context)
            self.assertEqual((joined / "server.pem").read_text(), self.certificate.read_text())


class Binds(unittest.TestCase):
    def test_loopback_alone(self) -> None:
        for listen in (None, "2001:db8::1"):
            with self.subTest(listen):
                commands = lab_up.daemons(["lab-worker-1"], listen)
                self.assertEqual([commands["server"][i + 1] for i, a in enumerate(commands["server"])
                                  if a == "--bind"], ["127.0.0.1:8000"])
                self.assertEqual(commands["publisher"][commands["publisher"].index("--host") + 1], "127.0.0.1")
                self.assertIn("http://127.0.0.1:8001/ws/", commands["lab-worker-1"])
                self.assertIn("http://127.0.0.1:8000/", commands["lab-worker-1"])
                self.assertEqual("proxy" in commands, listen is not None)

    def test_listen_over_tls(self) -> None:
        self.assertEqual(lab_up.lab_url("2001:db8::1"), "https://[2001:db8::1]:8000/")
        self.assertEqual(lab_up.lab_url(None), "http://127.0.0.1:8000/")
        self.assertEqual(lab_up.publisher_url("https://192.0.2.1:8000/"), "https://192.0.2.1:8001/ws/")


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
