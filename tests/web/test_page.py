"""kestrumd's page in a real browser: Debian's chromium, headless, driven by Debian's
chromium-driver and python3-selenium (chromium.py), loads the page from the daemon as it
ships, on 127.0.0.1, with boards of the simulated board's socket way in (the daemon's test
harness, tests/daemon/test_kestrumd.py). What a person sees is what is
asserted: every wait polls the page's DOM or the board server's record, never a sleep.

    /usr/bin/python3 test_page.py KESTRUMD SIMBOARD SIMLINK_DIR WEB_DIR SHOTS_DIR [CASE]"""

import itertools
import json
import os
import re
import signal
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "daemon"))
import test_kestrumd as harness           # noqa: E402
from chromium import Browser              # noqa: E402
from test_kestrumd import Boards, Broker, Daemon, end_all, free_port, wait_until   # noqa: E402

WEB = SHOTS = None
WAIT = 15   # seconds the page may take to show one thing, on a loaded machine

# Finds a card, a line's tile and a status line in the page.
CARD = "document.querySelector('[data-board=\"%s\"]')"
LINE = CARD + ".querySelector('[data-line=\"%s\"]')"
STATUS = CARD + ".querySelector('[data-status=\"%s\"]').textContent"

def get(port, path, headers=None):
    """The daemon's answer to a GET: (status, headers, body)."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()
    except OSError:
        return None, None, b""


def board_state(port, name, headers=None):
    status, _, body = get(port, "/api/boards/" + urllib.parse.quote(name), headers)
    return json.loads(body) if status == 200 else None


class PageCase(unittest.TestCase):
    """A board server and a daemon with its web side on a free port of 127.0.0.1; the case
    opens browsers on its page."""
    BOARDS = "board serial=0001\n"
    SETTINGS = ""
    ARGUMENTS = ("--no-mqtt",)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrum-page-")
        self.ended = []
        self.boards = Boards(self.work, self.BOARDS)
        self.ended.append(self.boards.stop)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port

    def tearDown(self):
        end_all(self.ended)

    def daemon(self, settings=None, arguments=None, broker=None):
        daemon = Daemon(self.work, self.boards, broker, name="web",
                        with_broker=broker is not None,
                        settings=(self.SETTINGS if settings is None else settings) +
                        "\n[http]\nfiles = %s\n" % WEB,
                        arguments=list(self.ARGUMENTS if arguments is None else arguments) +
                        ["--no-modbus", "--http", "127.0.0.1:%d" % self.port])
        self.ended.append(daemon.stop)
        return daemon

    def wait_served(self, daemon, board, present=True, headers=None):
        """Until the API tells the board as present (or not), as the page's first answer will."""
        if not wait_until(lambda: (board_state(self.port, board, headers) or {}).get("present")
                          is present, WAIT):
            raise AssertionError("the daemon does not serve board %s as %s:\n%s" % (
                board, "present" if present else "absent", daemon.log()))

    def browser(self, language="ja", width=1280, height=900, mobile=False):
        browser = Browser(language, width, height, mobile, log_dir=self.work)
        self.ended.append(browser.close)
        browser.open(self.url)
        return browser

    def assert_clean(self, browser):
        self.assertEqual(browser.faults(), [])

    def shows(self, browser, expression, what=None, timeout=WAIT):
        return browser.wait(expression, timeout, what)

    def line_is(self, browser, board, line, on):
        return self.shows(browser, (LINE + ".dataset.on === '%s'") % (board, line, str(on).lower()),
                          "%s %s %s" % (board, line, "ON" if on else "OFF"))


class Showing(PageCase):
    """Every board as a card with its lines, their names and the panel's status lines, in
    Japanese; the same at a phone's width without sideways scrolling; nothing from elsewhere."""
    BOARDS = ("board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x50\n"
              "board serial=0002 j2dir=0x00\n")
    SETTINGS = ("[board 0001]\nj1.0.name = Pump\nj1.1.name = Door\nj1.1.pulse_ms = 300\n"
                "j1.4.name = Flow\nj1.4.debounce = 0\nj2.1.name = 扉センサー\n")
    # (board, line, direction, name shown, on)
    LINES = (("0001", "j1/0", "output", "Pump", True), ("0001", "j1/1", "output", "Door", True),
             ("0001", "j1/2", "output", "出力", True), ("0001", "j1/4", "input", "Flow", True),
             ("0001", "j1/5", "input", "入力", False), ("0001", "j1/7", "input", "入力", False),
             ("0001", "j2/1", "input", "扉センサー", True), ("0002", "j2/3", "output", "出力", True))
    STATUS_LINES = (("0001", "j2-config", "J2IO設定:0x0f(00001111) プルアップ:有"),
                    ("0001", "j1-config", "J1IO設定:0xf0(11110000)"),
                    ("0001", "j2-values", "J2IO出力:0x0f(00001111) 入力:0x0f(00001111)"),
                    ("0001", "j1-values", "J1IO出力:0xff(11111111) 入力:0x5f(01011111)"),
                    ("0002", "j2-config", "J2IO設定:0x00(00000000) プルアップ:有"))

    def test_the_boards_lines_and_status_lines_as_the_panel_words_them(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0002")
        browser = self.browser()
        self.shows(browser, "document.querySelectorAll('[data-present=\"true\"]').length === 2",
                   "two boards present")
        self.assertEqual(browser.evaluate("[...document.querySelectorAll('.card')]"
                                          ".map(c => c.dataset.board)"), ["0001", "0002"])
        self.assertEqual(browser.evaluate("document.documentElement.lang"), "ja")
        self.assertEqual(browser.evaluate((CARD + ".querySelector('.presence').textContent") %
                                          "0001"), "接続")
        for board, line, direction, name, on in self.LINES:
            with self.subTest(board=board, line=line):
                tile = LINE % (board, line)
                self.line_is(browser, board, line, on)
                self.assertEqual(browser.evaluate(tile + ".dataset.direction"), direction)
                self.assertEqual(browser.evaluate(tile + ".querySelector('.name').textContent"),
                                 name)
                # An output is a switch to click, an input a lamp.
                shown = browser.evaluate(
                    "[...%s.querySelectorAll('.switch, .lamp')].filter(e => !e.hidden)"
                    ".map(e => e.className + ' ' + (e.getAttribute('aria-checked') || ''))" % tile)
                self.assertEqual(shown, ["switch " + str(on).lower()] if direction == "output"
                                 else ["lamp lit " if on else "lamp "])
        for board, which, line in self.STATUS_LINES:
            with self.subTest(status=which):
                self.assertEqual(browser.evaluate(STATUS % (board, which)), line)
        # In the panel's order, top to bottom.
        self.assertEqual(browser.evaluate(
            "[...%s.querySelectorAll('.status-line')].map(e => e.textContent.slice(0, 6))" %
            (CARD % "0001")), ["J2IO設定", "J1IO設定", "J2IO出力", "J1IO出力"])
        # A pulse button where a pulse is configured, a count where a debounce is.
        self.assertEqual(browser.evaluate(
            "[...document.querySelectorAll('.pulse')].filter(e => !e.hidden)"
            ".map(e => e.closest('[data-line]').dataset.line + ' ' + e.textContent)"),
            ["j1/1 パルス 300 ms"])
        self.assertEqual(browser.evaluate((LINE + ".querySelector('.count').textContent") %
                                          ("0001", "j1/4")), "0")
        self.assertTrue(browser.evaluate((LINE + ".querySelector('.counter').hidden") %
                                         ("0001", "j1/0")))
        browser.screenshot(os.path.join(SHOTS, "page-desktop.png"))
        self.assert_clean(browser)

    def test_a_phones_width_needs_no_sideways_scrolling(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0002")
        browser = self.browser(width=360, height=740, mobile=True)
        self.shows(browser, "document.querySelectorAll('[data-present=\"true\"]').length === 2")
        self.assertEqual(browser.evaluate("window.innerWidth"), 360)
        self.assertLessEqual(browser.evaluate("document.documentElement.scrollWidth"), 360)
        # No part of a card reaches past the screen's edge either (hidden overflow would).
        self.assertEqual(browser.evaluate(
            "[...document.querySelectorAll('.card *')].filter(e => !e.closest('[hidden]'))"
            ".filter(e => e.getBoundingClientRect().right > 360.5).map(e => e.className)"), [])
        # Each status line keeps its words whole: it wraps at its space only.
        self.assertEqual(browser.evaluate(STATUS % ("0001", "j1-values")),
                         "J1IO出力:0xff(11111111) 入力:0x5f(01011111)")
        browser.screenshot(os.path.join(SHOTS, "page-phone.png"))
        self.assert_clean(browser)


class Switching(PageCase):
    """A click on an output's switch reaches the board's output report, an input's change at
    the board shows, a pulse button pulses the line, a count's reset zeroes it."""
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x00\n"
    SETTINGS = ("[board 0001]\nj1.0.name = Pump\nj1.1.name = Door\nj1.1.pulse_ms = 1500\n"
                "j1.4.name = Flow\nj1.4.debounce = 0\n")

    def test_a_click_on_a_switch_sets_the_output_at_the_board(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0001")
        browser = self.browser()
        self.line_is(browser, "0001", "j1/0", True)
        # (click, the board's J1 output after it)
        for on, j1 in ((False, 0xFE), (True, 0xFF)):
            with self.subTest(on=on):
                since = len(self.boards.port_commands(0))
                browser.click('[data-board="0001"] [data-line="j1/0"] .switch')
                self.assertTrue(wait_until(lambda: (j1, 0x0F) in self.boards.port_commands(0)
                                           [since:], WAIT), self.boards.port_commands(0)[since:])
                self.line_is(browser, "0001", "j1/0", on)
                self.assertEqual(browser.evaluate(STATUS % ("0001", "j1-values")),
                                 "J1IO出力:0x%02x(%s) 入力:0x%02x(%s)" % (
                                     j1, format(j1, "08b"), j1 & 0x0F, format(j1 & 0x0F, "08b")))
        self.assert_clean(browser)

    def test_an_input_changed_at_the_board_shows_at_once(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0001")
        browser = self.browser()
        self.line_is(browser, "0001", "j1/5", False)
        took = []
        for level, on in ((0x20, True), (0x00, False)):
            with self.subTest(level=level):
                start = time.monotonic()
                self.boards.ctl("set", "0", "j1_level=0x%02x" % level)
                self.line_is(browser, "0001", "j1/5", on)
                took.append(time.monotonic() - start)
                self.assertEqual(browser.evaluate(STATUS % ("0001", "j1-values")),
                                 "J1IO出力:0xff(11111111) 入力:0x%02x(%s)" % (
                                     level | 0x0F, format(level | 0x0F, "08b")))
        print("an input's change to the page: %s s" % ", ".join("%.3f" % t for t in took))
        self.assertLess(max(took), 5)

    def test_a_pulse_button_and_a_counts_reset(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0001")
        browser = self.browser()
        door = '[data-board="0001"] [data-line="j1/1"]'
        self.line_is(browser, "0001", "j1/1", True)
        browser.click(door + " .switch")
        self.line_is(browser, "0001", "j1/1", False)
        since = len(self.boards.port_commands(0))
        browser.click(door + " .pulse")
        # ON at the board and in the page, then OFF again by itself.
        self.line_is(browser, "0001", "j1/1", True)
        self.line_is(browser, "0001", "j1/1", False)
        # Every poll sends the outputs: polls before the click still send it OFF.
        levels = [level for level, _ in itertools.groupby(
            j1 & 0x02 for j1, _ in self.boards.port_commands(0)[since:])]
        self.assertIn(levels, ([0x02, 0], [0, 0x02, 0]))
        # A count of three changes, then reset from the page.
        count = (LINE + ".querySelector('.count').textContent") % ("0001", "j1/4")
        for _ in range(3):
            for level, on in ((0x10, True), (0x00, False)):
                self.boards.ctl("set", "0", "j1_level=0x%02x" % level)
                self.line_is(browser, "0001", "j1/4", on)
        self.shows(browser, count + " === '3'", "the count 3")
        browser.click('[data-board="0001"] [data-line="j1/4"] .reset')
        self.shows(browser, count + " === '0'", "the count reset")
        self.assertEqual(board_state(self.port, "0001")["ports"]["j1"]["lines"][4]["count"], 0)
        self.assert_clean(browser)


class Presence(PageCase):
    """A board unplugged and plugged in again, the daemon stopped and started again: the page
    says so plainly and comes back by itself."""
    BOARDS = "board serial=0001\nboard serial=0002\n"

    def test_an_unplugged_board_is_shown_absent_and_back(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0002")
        browser = self.browser()
        present = (CARD + ".dataset.present") % "0002"
        word = (CARD + ".querySelector('.presence').textContent") % "0002"
        self.shows(browser, present + " === 'true'")
        self.boards.ctl("unplug", "1")
        self.shows(browser, present + " === 'false'", "board 0002 absent")
        self.assertEqual(browser.evaluate(word), "切断")
        # Its switches can't be clicked while it is away; the other board's can.
        self.assertTrue(browser.evaluate((LINE % ("0002", "j1/0")) + ".querySelector('.switch')"
                                         ".disabled"))
        self.assertFalse(browser.evaluate((LINE % ("0001", "j1/0")) + ".querySelector('.switch')"
                                          ".disabled"))
        self.boards.ctl("plug", "1")
        self.shows(browser, present + " === 'true'", "board 0002 back")
        self.assertEqual(browser.evaluate(word), "接続")
        self.assert_clean(browser)

    def test_the_daemon_stopped_and_started_again(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0001")
        browser = self.browser()
        state = "document.getElementById('daemon').dataset.state"
        self.shows(browser, state + " === 'live'")
        self.shows(browser, (CARD + ".dataset.present === 'true'") % "0001")
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        self.shows(browser, state + " === 'gone'", "the daemon gone")
        self.assertEqual(browser.evaluate("document.getElementById('daemon').textContent"),
                         "kestrumd との接続が切れました。再接続を待っています…")
        self.assertEqual(browser.evaluate((CARD + ".dataset.present") % "0001"), "unknown")
        # Back on the same address: the page takes it up again with no reload.
        self.boards.ctl("set", "0", "j1_level=0xF0")
        second = self.daemon()
        self.wait_served(second, "0001")
        self.shows(browser, state + " === 'live'", "the daemon back")
        self.shows(browser, (CARD + ".dataset.present === 'true'") % "0001")
        self.line_is(browser, "0001", "j1/5", True)
        self.assertEqual(browser.evaluate("performance.getEntriesByType('navigation').length"), 1)
        self.assert_clean(browser)


class Languages(PageCase):
    """Japanese unless the browser asks for English first."""
    BOARDS = "board serial=0001 j1dir=0xF0\n"
    # (the browser's language, the page's, the presence word, the J1 heading, a status line)
    CASES = (("ja", "ja", "接続", "J1入出力状態", "J1IO設定:0xf0(11110000)"),
             ("en-US", "en", "Connected", "J1 input/output state",
              "J1\u00a0IO\u00a0settings:0xf0(11110000)"),
             ("en-GB", "en", "Connected", "J1 input/output state",
              "J1\u00a0IO\u00a0settings:0xf0(11110000)"),
             ("de", "ja", "接続", "J1入出力状態", "J1IO設定:0xf0(11110000)"))

    def test_the_page_speaks_the_browsers_language(self):
        daemon = self.daemon()
        self.wait_served(daemon, "0001")
        for asked, language, presence, heading, status in self.CASES:
            with self.subTest(language=asked):
                browser = self.browser(language=asked)
                self.assertEqual(browser.evaluate("navigator.languages[0]"), asked)
                self.shows(browser, (CARD + ".dataset.present === 'true'") % "0001")
                self.assertEqual(browser.evaluate("document.documentElement.lang"), language)
                self.assertEqual(browser.evaluate(
                    (CARD + ".querySelector('.presence').textContent") % "0001"), presence)
                self.assertEqual(browser.evaluate(
                    (CARD + ".querySelector('.port-name').textContent") % "0001"), heading)
                self.assertEqual(browser.evaluate(STATUS % ("0001", "j1-config")), status)
                self.assert_clean(browser)
                browser.close()
                self.ended.remove(browser.close)


class Safe(PageCase):
    """The broker gone past safe_after: the card says that the safe levels hold, and why, and
    no more once a click has set a line again."""
    BOARDS = "board serial=0001 j1dir=0x00\n"
    SETTINGS = "[mqtt]\nsafe_after = 1\n[board 0001]\nj1.0.safe = off\n"

    def test_the_safe_state_and_its_cause(self):
        broker = Broker(self.work)
        broker.start()
        self.ended.append(broker.stop)
        daemon = self.daemon(arguments=(), broker=broker)
        self.wait_served(daemon, "0001")
        browser = self.browser()
        safe = (CARD + ".querySelector('.safe')") % "0001"
        self.shows(browser, (CARD + ".dataset.present === 'true'") % "0001")
        self.assertTrue(browser.evaluate(safe + ".hidden"))
        broker.stop()
        self.shows(browser, safe + ".hidden === false", "the safe state")
        self.assertEqual(browser.evaluate(safe + ".textContent"), "安全状態: ブローカーに届きません")
        self.line_is(browser, "0001", "j1/0", False)
        browser.click('[data-board="0001"] [data-line="j1/0"] .switch')
        self.line_is(browser, "0001", "j1/0", True)
        self.shows(browser, safe + ".hidden === true", "the safe state left")
        self.assert_clean(browser)


class Token(PageCase):
    """With an access token configured the API wants it for reads too: the page asks for it
    before it shows a board, asks again after a wrong one, sends it as a Bearer header from
    then on (the stream read by fetch, which EventSource can't), and keeps it for the tab
    only, never in a cookie."""
    BOARDS = "board serial=0001 j1dir=0xF0\n"
    TOKEN = "kestrum-Token-7f3a"

    def sent(self, browser, path):
        """The Authorization header of each request for path, in order."""
        return [request["headers"].get("Authorization") for request in browser.requests()
                if urllib.parse.urlsplit(request["url"]).path == path]

    def test_the_page_asks_for_the_token_and_sends_it_in_a_header(self):
        token_file = os.path.join(self.work, "http-token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as text:
            text.write(self.TOKEN + "\n")
        daemon = self.daemon(settings="[http]\ntoken_file = %s\n" % token_file)
        self.wait_served(daemon, "0001", headers={"Authorization": "Bearer " + self.TOKEN})
        browser = self.browser()
        dialog = "document.getElementById('token-dialog').open"
        state = "document.getElementById('daemon').dataset.state"
        self.shows(browser, dialog, "the question for the token")
        self.assertEqual(browser.evaluate(state), "token")
        self.assertEqual(browser.evaluate("document.querySelectorAll('.card').length"), 0)
        # A wrong token: asked again, still nothing of the boards shown.
        browser.type_text("wrong")
        browser.click("#token-ok")
        self.shows(browser, "%s && %s === 'token'" % (dialog, state), "the question again")
        self.assertIn("Bearer wrong", self.sent(browser, "/api/events"))
        self.assertEqual(browser.evaluate("document.querySelectorAll('.card').length"), 0)
        browser.type_text(self.TOKEN)
        browser.press_enter()
        self.shows(browser, state + " === 'live'", "the stream with the token")
        self.line_is(browser, "0001", "j1/0", True)
        since = len(self.boards.port_commands(0))
        browser.click('[data-board="0001"] [data-line="j1/0"] .switch')
        self.assertTrue(wait_until(lambda: (0xFE, 0x0F) in self.boards.port_commands(0)[since:],
                                   WAIT))
        self.line_is(browser, "0001", "j1/0", False)
        self.assertFalse(browser.evaluate(dialog))
        self.assertEqual(self.sent(browser, "/api/boards/0001/outputs"), ["Bearer " + self.TOKEN])
        self.assertEqual(self.sent(browser, "/api/events")[-1], "Bearer " + self.TOKEN)
        self.assertEqual(browser.evaluate("sessionStorage.getItem('kestrumd-token')"), self.TOKEN)
        self.assertEqual(browser.evaluate("document.cookie"), "")
        self.assert_clean(browser)


CLASSES = {"Showing": Showing, "Switching": Switching, "Presence": Presence,
           "Languages": Languages, "Safe": Safe, "Token": Token}

if __name__ == "__main__":
    harness.KESTRUMD, harness.SIMBOARD, harness.SIMLINK, WEB, SHOTS = sys.argv[1:6]
    WEB = os.path.abspath(WEB)
    os.makedirs(SHOTS, exist_ok=True)
    chosen = [CLASSES[sys.argv[6]]] if len(sys.argv) > 6 else CLASSES.values()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in chosen)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
