"""Debian's chromium, headless, driven by its DevTools protocol over the pipe that
--remote-debugging-pipe opens (fd 3 to it, fd 4 from it): no port, no driver, nothing fetched.
Every wait is bounded and polls what the page shows."""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


class BrowserError(Exception):
    pass


class Browser:
    """One headless chromium with a new empty profile and one page."""

    def __init__(self, language="ja", width=1280, height=900, mobile=False, log_dir=None):
        self.profile = tempfile.mkdtemp(prefix="kestrum-chromium-")
        self.log_dir = log_dir or self.profile
        self.lock = threading.Condition()
        self.replies = {}
        self.events = []
        self.next_id = 0
        self.session = None
        to_browser_read, to_browser_write = os.pipe()
        from_browser_read, from_browser_write = os.pipe()
        # Out of the way of 3 and 4, which the child's dup2 makes.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
                for fd in (to_browser_read, from_browser_write)]
        for fd in (to_browser_read, from_browser_write):
            os.close(fd)

        def pipes_at_3_and_4():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--user-data-dir=" + self.profile,
                   "--remote-debugging-pipe", "--lang=" + language,
                   "--accept-lang=" + language, "--window-size=%d,%d" % (width, height),
                   "--no-default-browser-check", "--disable-extensions", "about:blank"]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        self.stderr = open(os.path.join(self.log_dir, "chromium-%d.log" % id(self)), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr,
                                        close_fds=False, preexec_fn=pipes_at_3_and_4)
        for fd in high:
            os.close(fd)
        self.to_browser = os.fdopen(to_browser_write, "wb", buffering=0)
        self.from_browser = os.fdopen(from_browser_read, "rb", buffering=0)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget", {"targetId": target["targetId"],
                                                       "flatten": True}, session=False)
        self.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.send(domain + ".enable")
        self.send("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 2 if mobile else 1,
            "mobile": mobile})
        if mobile:
            self.send("Emulation.setTouchEmulationEnabled", {"enabled": True})

    def _read(self):
        held = b""
        while True:
            try:
                chunk = self.from_browser.read(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.replies[None] = "closed"
                    self.lock.notify_all()
                return
            held += chunk
            *messages, held = held.split(b"\0")
            with self.lock:
                for message in messages:
                    taken = json.loads(message)
                    if "id" in taken:
                        self.replies[taken["id"]] = taken
                    else:
                        self.events.append(taken)
                self.lock.notify_all()

    def send(self, method, params=None, session=True, timeout=30):
        with self.lock:
            self.next_id += 1
            number = self.next_id
        message = {"id": number, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self.to_browser.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self.lock:
            while number not in self.replies:
                if None in self.replies:
                    raise BrowserError("chromium ended during %s" % method)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BrowserError("no answer to %s in %d s" % (method, timeout))
                self.lock.wait(left)
            reply = self.replies.pop(number)
        if "error" in reply:
            raise BrowserError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def events_of(self, method):
        with self.lock:
            return [event["params"] for event in self.events if event["method"] == method]

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (awaited when it is a promise)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            said = details.get("exception", {}).get("description", details.get("text", ""))
            raise BrowserError("%s: %s" % (said.splitlines()[0], expression))
        return result["result"].get("value")

    def wait(self, expression, timeout=10, what=None):
        """Polls the expression until it is true; its last value otherwise, in the error."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except BrowserError as error:   # what it looks at is not in the page yet
                value = str(error)[:200]
                if "chromium ended" in value:
                    raise
            else:
                if value:
                    return value
            if time.monotonic() > deadline:
                raise AssertionError("the page never showed %s (%s gave %r)" % (
                    what or expression, expression, value))
            time.sleep(0.05)

    def open(self, url):
        self.send("Page.navigate", {"url": url})
        self.wait("document.readyState === 'complete'", what="the page loaded")

    def click(self, selector):
        """A real mouse click at the middle of the element, as a person's would be."""
        box = self.evaluate("""(() => {
            const e = document.querySelector(%s);
            if (!e) return null;
            e.scrollIntoView({block: "center", inline: "center"});
            const r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];
        })()""" % json.dumps(selector))
        if not box:
            raise AssertionError("no %s in the page to click" % selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                   "button": "left", "clickCount": 1})

    def type_text(self, text):
        self.send("Input.insertText", {"text": text})

    def press_enter(self):
        self.send("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Enter", "code": "Enter",
                                             "windowsVirtualKeyCode": 13, "text": "\r"})
        self.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Enter", "code": "Enter",
                                             "windowsVirtualKeyCode": 13})

    def screenshot(self, path, full=True):
        params = {"format": "png"}
        if full:
            params["captureBeyondViewport"] = True
            size = self.send("Page.getLayoutMetrics")["cssContentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                              "scale": 1}
        import base64
        with open(path, "wb") as image:
            image.write(base64.b64decode(self.send("Page.captureScreenshot", params)["data"]))

    def requested_urls(self):
        """Every URL the page asked for, as the network log and the page's own entries tell."""
        urls = [event["request"]["url"] for event in self.events_of("Network.requestWillBeSent")]
        urls += self.evaluate("performance.getEntries().map(e => e.name)"
                              ".filter(n => n.includes(':'))") or []
        return urls

    def close(self):
        try:
            self.send("Browser.close", session=False, timeout=5)
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        for stream in (self.to_browser, self.from_browser, self.stderr):
            try:
                stream.close()
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
