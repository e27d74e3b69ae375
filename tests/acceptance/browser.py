"""Debian's Chromium, headless, driven over the DevTools protocol.

Just enough of the protocol for the page's tests: open a page, run script in
it, type and press keys as a user would, set the viewport, take screenshots.
The WebSocket client is a small one of its own (the standard library has
none); every read has a deadline, and the browser runs in a process group
of its own that is killed whatever happens.
"""
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request

import nimbra_desktop as nd

CHROMIUM = "/usr/bin/chromium"


class WebSocket:
    """A client for one DevTools WebSocket (text frames, unfragmented writes)."""

    def __init__(self, url, timeout):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        if not m:
            raise nd.Failure("not a DevTools WebSocket URL: %r" % url)
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (m.group(3), m.group(1), m.group(2), key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill(time.monotonic() + timeout)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise nd.Failure("DevTools refused the WebSocket: %r" % head[:200])

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise nd.Failure("DevTools did not answer in time")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            raise nd.Failure("DevTools did not answer in time")
        if not data:
            raise nd.Failure("DevTools closed the connection")
        self.buf += data

    def _take(self, n, deadline):
        while len(self.buf) < n:
            self._fill(deadline)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, text):
        data = text.encode()
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self, deadline):
        message = b""
        while True:
            b0, b1 = self._take(2, deadline)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2, deadline))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8, deadline))[0]
            payload = self._take(n, deadline)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise nd.Failure("DevTools closed the connection")
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return message.decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Page:
    """One tab, through its own DevTools connection."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.dialogs = []

    def call(self, method, params=None, timeout=15):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params or {}}))
        deadline = time.monotonic() + timeout
        while True:
            reply = json.loads(self.ws.receive(deadline))
            if reply.get("method") == "Page.javascriptDialogOpening":
                # A dialog holds the call that opened it until it is
                # answered; the tests' user says yes.
                self.dialogs.append(reply["params"].get("message", ""))
                self.next_id += 1
                self.ws.send(json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog",
                                         "params": {"accept": True}}))
            if reply.get("id") == my_id:
                if "error" in reply:
                    raise nd.Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def evaluate(self, expression, timeout=15):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout)
        if "exceptionDetails" in result:
            raise nd.Failure("script failed in the page: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def text_of(self, selector):
        return self.evaluate("document.querySelector(%s)?.textContent ?? null" % json.dumps(selector))

    def wait_text(self, selector, predicate, timeout, what):
        seen = []

        def check():
            seen[:] = [self.text_of(selector)]
            return predicate(seen[0] or "")
        try:
            nd.pump(check, timeout, what)
        except nd.Failure:
            raise nd.Failure("%s: %s holds %r" % (what, selector, seen[0] if seen else None))
        return seen[0]

    def navigate(self, url, timeout=20):
        self.call("Page.navigate", {"url": url}, timeout)
        nd.pump(lambda: self.evaluate("document.readyState") == "complete", timeout, "the page %s to load" % url)

    def focus(self, selector):
        self.evaluate("document.querySelector(%s).focus()" % json.dumps(selector))

    def type_text(self, text):
        self.call("Input.insertText", {"text": text})

    def press_enter(self, shift=False):
        params = {"key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13, "nativeVirtualKeyCode": 13,
                  "modifiers": 8 if shift else 0}
        self.call("Input.dispatchKeyEvent", dict(params, type="rawKeyDown"))
        self.call("Input.dispatchKeyEvent", dict(params, type="char", text="\r"))
        self.call("Input.dispatchKeyEvent", dict(params, type="keyUp"))

    def viewport(self, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                         "deviceScaleFactor": 2 if mobile else 1,
                                                         "mobile": mobile})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, 30)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


class Browser:
    """Headless Chromium with a fresh profile, one tab at `url`."""

    def __init__(self, url, timeout=30):
        if not os.access(CHROMIUM, os.X_OK):
            raise nd.Failure("%s is missing; run scripts/install-deps" % CHROMIUM)
        self.profile = tempfile.mkdtemp(prefix="nimbra-chromium-")
        self.proc = nd.spawn([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                              "--no-first-run",
                              "--no-default-browser-check", "--disable-extensions", "--disable-sync",
                              "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
                              "--window-size=1024,768", "about:blank"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pages = []
        try:
            lines = nd.Lines(self.proc.stderr, "chromium")
            deadline = time.monotonic() + timeout
            endpoint = None
            while endpoint is None:
                # Chromium may keep printing other lines; the deadline holds for all of them.
                left = deadline - time.monotonic()
                if left <= 0:
                    raise nd.Failure("chromium did not give its DevTools address within %g s" % timeout)
                line = lines.read(left, "the DevTools address")
                m = re.search(r"DevTools listening on ws://([^/]+)/", line)
                if m:
                    endpoint = m.group(1)
            self.endpoint = endpoint
            # Chromium keeps writing to stderr; nobody may leave it blocked.
            fd = self.proc.stderr.fileno()
            threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(fd, 65536), b"")],
                             daemon=True).start()
            self.page = self.open(url, timeout)
        except BaseException:
            self.stop()
            raise

    def open(self, url, timeout=30):
        with urllib.request.urlopen(urllib.request.Request(
                "http://%s/json/new?about:blank" % self.endpoint, method="PUT"), timeout=timeout) as r:
            target = json.load(r)
        page = Page(WebSocket(target["webSocketDebuggerUrl"], timeout))
        self.pages.append(page)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.navigate(url, timeout)
        return page

    def stop(self):
        for page in self.pages:
            page.ws.close()
        nd.end_process(self.proc, "chromium")
        shutil.rmtree(self.profile, ignore_errors=True)
