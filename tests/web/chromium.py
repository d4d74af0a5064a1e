"""Debian's chromium, headless, through Debian's chromium-driver and python3-selenium: the
driver's path given, so that selenium never looks for (or fetches) one; a new empty profile;
no proxy, no sync, no updates, so that nothing leaves the machine. The browser's own logs
(console and network) are kept, since selenium hands each entry out once. Every wait is
bounded and polls what the page shows."""

import base64
import json
import os
import shutil
import tempfile
import time
import urllib.parse

# Selenium's manager, in a version that has one, must not go looking for drivers.
os.environ["SE_OFFLINE"] = "true"
for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(name, None)

from selenium import webdriver                                      # noqa: E402
from selenium.common.exceptions import JavascriptException, WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service               # noqa: E402
from selenium.webdriver.common.by import By                         # noqa: E402
from selenium.webdriver.common.keys import Keys                     # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class Browser:
    """One headless chromium with one tab, in the language and window size given; mobile
    emulates a phone (touch, its pixel ratio) at that size."""

    def __init__(self, language="ja", width=1280, height=900, mobile=False, log_dir=None,
                 start_timeout=60):
        for path in (CHROMIUM, CHROMEDRIVER):
            if not os.access(path, os.X_OK):
                raise RuntimeError("%s is missing (Debian's chromium and chromium-driver)" % path)
        self.profile = tempfile.mkdtemp(prefix="kestrum-chromium-")
        log_dir = log_dir or self.profile
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-proxy-server", "--no-default-browser-check",
                         # Its own start page would look up its search engine's and its
                         # accounts' names: no name but the loopback's is ever resolved.
                         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                         "--disable-extensions", "--user-data-dir=" + self.profile,
                         "--lang=" + language, "--window-size=%d,%d" % (width, height)):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        if mobile:
            options.add_experimental_option("mobileEmulation", {"deviceMetrics": {
                "width": width, "height": height, "pixelRatio": 2.0, "touch": True}})
        # The driver's bound on the browser's start (its own default is 60 s): an emulated
        # machine under load needs longer.
        options.add_experimental_option("browserStartupTimeout", int(start_timeout * 1000))
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        service = Service(executable_path=CHROMEDRIVER,
                          service_args=["--log-path=" + os.path.join(
                              log_dir, "chromedriver-%d.log" % id(self))])
        self.console = []
        self.network = []
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except WebDriverException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_script_timeout(30)
        self.driver.set_page_load_timeout(start_timeout)

    def _take_logs(self):
        self.console += self.driver.get_log("browser")
        for entry in self.driver.get_log("performance"):
            self.network.append(json.loads(entry["message"])["message"])

    def console_entries(self):
        """The console's entries so far: {level, source, message}."""
        self._take_logs()
        return list(self.console)

    def requests(self):
        """Every request the page made, in order, as Network.requestWillBeSent tells it."""
        self._take_logs()
        return [event["params"]["request"] for event in self.network
                if event.get("method") == "Network.requestWillBeSent"]

    def requested_urls(self):
        """Every URL asked for, as the network log and the page's own entries tell, but for the
        browser's own built-in pages (chrome://, the tab the driver opens first) and inline
        data, which never leave it."""
        urls = [request["url"] for request in self.requests()]
        urls += self.evaluate("performance.getEntries().map(e => e.name)"
                              ".filter(n => n.includes(':'))") or []
        return [url for url in urls if not url.startswith(("data:", "about:", "chrome:"))]

    def faults(self):
        """What a page must not do, as the browser tells it: a script's uncaught error, a
        refusal of the content policy, a request to any host but 127.0.0.1."""
        console = self.console_entries()
        found = [e["message"] for e in console if e["source"] == "javascript"]
        found += [e["message"] for e in console if "Content Security Policy" in e["message"]]
        found += ["asked of %s" % url for url in self.requested_urls()
                  if urllib.parse.urlsplit(url).hostname != "127.0.0.1"]
        return found

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        return self.driver.execute_script("return " + expression)

    def wait(self, expression, timeout=10, what=None):
        """Polls the expression until it is true; its last value otherwise, in the error."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except JavascriptException as error:   # what it looks at is not in the page yet
                value = error.msg[:200]
            else:
                if value:
                    return value
            if time.monotonic() > deadline:
                raise AssertionError("the page never showed %s (%s gave %r)" % (
                    what or expression, expression, value))
            time.sleep(0.05)

    def open(self, url, timeout=10):
        self.driver.get(url)
        self.wait("document.readyState === 'complete'", timeout, what="the page loaded")

    def click(self, selector):
        """A real mouse click at the middle of the element, scrolled into view, as a person's."""
        found = self.driver.find_elements(By.CSS_SELECTOR, selector)
        if not found:
            raise AssertionError("no %s in the page to click" % selector)
        self.driver.execute_script(
            "arguments[0].scrollIntoView({block: 'center', inline: 'center'})", found[0])
        webdriver.ActionChains(self.driver).move_to_element(found[0]).click().perform()

    def type_text(self, text):
        """Typed into whatever has the focus."""
        self.driver.switch_to.active_element.send_keys(text)

    def press_enter(self):
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)

    def screenshot(self, path):
        """The whole page, past the window's height too."""
        size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        with open(path, "wb") as image:
            image.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.driver.quit()
        except (WebDriverException, OSError):
            pass
        shutil.rmtree(self.profile, ignore_errors=True)
