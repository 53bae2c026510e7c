"""A page opened in real headless Chromium (Debian's package), driven
through the DevTools protocol on a pipe (--remote-debugging-pipe: the
browser reads commands on descriptor 3 and answers on 4, each message a
JSON text ended by a NUL): evaluate JavaScript in the page, click where
an element is with real mouse events, take a screenshot."""
from __future__ import annotations

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

FLAGS = ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--remote-debugging-pipe")
ANSWER_WITHIN = 60.0  # seconds for any one answer of the browser


class BrowserError(Exception):
    pass


class Page:
    def __init__(self, url: str) -> None:
        self.profile = Path(tempfile.mkdtemp(prefix="chromium-profile."))
        commands_read, self._commands = os.pipe()
        self._answers, answers_write = os.pipe()
        # The child's descriptors 3 and 4, whatever numbers they have here.
        os.dup2(commands_read, 100)
        os.dup2(answers_write, 101)
        os.close(commands_read)
        os.close(answers_write)
        flags = [*FLAGS, f"--user-data-dir={self.profile}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses root

        def descriptors() -> None:
            # After subprocess closed what it closes: nothing here but
            # these two is inheritable (Python's own descriptors are not).
            os.dup2(100, 3)
            os.dup2(101, 4)
            os.close(100)
            os.close(101)

        self.process = subprocess.Popen(["chromium", *flags, "about:blank"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        close_fds=False, preexec_fn=descriptors, start_new_session=True)
        os.close(100)
        os.close(101)
        self._buffer = b""
        self._next = 0
        self.events: list[dict] = []
        target = self._call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = self._call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Network.enable")
        self.call("Page.enable")
        self.call("Page.navigate", {"url": url})
        self._wait_until("document.readyState === 'complete'")

    def close(self) -> None:
        try:
            self.process.terminate()
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, 9)
            self.process.wait()
        for descriptor in (self._commands, self._answers):
            os.close(descriptor)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self) -> "Page":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def _send(self, message: dict) -> int:
        self._next += 1
        message["id"] = self._next
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        return self._next

    def _receive(self, deadline: float) -> dict:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._answers], [], [], left)[0]:
                raise BrowserError("Chromium did not answer within %d s" % ANSWER_WITHIN)
            chunk = os.read(self._answers, 1 << 20)
            if not chunk:
                assert self.process.stderr is not None  # a pipe, as it was started
                raise BrowserError("Chromium ended: " + self.process.stderr.read().decode(errors="replace")[-2000:])
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def _call(self, method: str, params: dict | None = None, session: str | None = None) -> dict:
        message = {"method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        number = self._send(message)
        deadline = time.monotonic() + ANSWER_WITHIN
        while True:
            answer = self._receive(deadline)
            if answer.get("id") == number:
                if "error" in answer:
                    raise BrowserError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)

    def call(self, method: str, params: dict | None = None) -> dict:
        """A command to the page's session."""
        return self._call(method, params, self._session)

    def evaluate(self, expression: str):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def _wait_until(self, condition: str) -> None:
        deadline = time.monotonic() + ANSWER_WITHIN
        while not self.evaluate(condition):
            if time.monotonic() > deadline:
                raise BrowserError(f"never true: {condition}")
            time.sleep(0.05)

    def click(self, selector: str) -> None:
        """A left click in the middle of the element, as a mouse gives it."""
        # Scrolled into view first: the mouse reaches only what is shown.
        self.evaluate(f"document.querySelector({json.dumps(selector)}).scrollIntoView({{block: 'center'}})")
        box = self.evaluate(f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})

    def screenshot(self, path: Path) -> None:
        path.write_bytes(base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"]))

    def requests(self) -> list[str]:
        """The URLs the page asked for."""
        return [e["params"]["request"]["url"] for e in self.events if e.get("method") == "Network.requestWillBeSent"]
