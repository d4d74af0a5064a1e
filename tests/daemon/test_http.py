"""kestrumd's web side as it ships: its JSON API, events, /metrics and files, over HTTP on
loopback (http.client, raw sockets, ssl), against boards of the simulated board's socket way in
(libkestrum of tests/simlink). Every answer of the API is checked against the schemas of the
OpenAPI document that ships with the daemon (Debian's python3-jsonschema), /metrics by
Debian's promtool. Run by Debian's python3, whose package jsonschema is.

    /usr/bin/python3 test_http.py KESTRUMD SIMBOARD SIMLINK_DIR OPENAPI [CASE]

CASE names one class of cases below (all of them when it is not given). Every wait and every
loop is bounded."""

import base64
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jsonschema

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kestrumd   # noqa: E402
from test_kestrumd import Boards, Daemon, end_all, free_port, wait_until   # noqa: E402

WAIT = test_kestrumd.WAIT
OPENAPI = None
DOCUMENT = None
JSON = {"Content-Type": "application/json"}


def answer_schema(path, method, status):
    """The pointer to the schema of an answer in the document; fails when it has none."""
    answers = DOCUMENT["paths"][path][method]["responses"]
    if str(status) not in answers:
        raise AssertionError("%s %s: %d is no answer of the document's" % (method, path, status))
    answer = answers[str(status)]
    if "$ref" in answer:
        answer = DOCUMENT["components"]["responses"][answer["$ref"].rsplit("/", 1)[1]]
    return answer["content"]["application/json"]["schema"]["$ref"]


def check_schema(instance, pointer):
    jsonschema.Draft202012Validator(dict(DOCUMENT, **{"$ref": pointer})).validate(instance)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def request(port, method, path, body=None, headers=None, host="127.0.0.1", context=None):
    """One request on a connection of its own."""
    if context:
        connection = http.client.HTTPSConnection(host, port, timeout=WAIT, context=context)
    else:
        connection = http.client.HTTPConnection(host, port, timeout=WAIT)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        return Answer(reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read())
    finally:
        connection.close()


class Raw:
    """A connection that sends what it is given, byte for byte."""

    def __init__(self, port, host="127.0.0.1"):
        self.socket = socket.create_connection((host, port), timeout=WAIT)

    def send(self, data):
        self.socket.sendall(data)

    def closed_within(self, seconds):
        """Whether the daemon closes the connection within seconds (what it sent before, if
        anything, is read and dropped)."""
        self.socket.settimeout(seconds)
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                if not self.socket.recv(4096):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return False

    def read_all(self, seconds=WAIT):
        self.socket.settimeout(seconds)
        data = b""
        try:
            while True:
                chunk = self.socket.recv(4096)
                if not chunk:
                    return data
                data += chunk
        except (socket.timeout, ConnectionResetError):
            return data

    def close(self):
        self.socket.close()


class Stream:
    """An event stream read on a thread of its own: (id, event, data) as they come."""

    def __init__(self, port, last_id=None, headers=None):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        extra = "".join("%s: %s\r\n" % item for item in (headers or {}).items())
        if last_id is not None:
            extra += "Last-Event-ID: %s\r\n" % last_id
        self.socket.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" %
                             (port, extra)).encode())
        self.events, self.tags, self.lock, self.head = [], set(), threading.Lock(), b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        data = b""
        self.socket.settimeout(None)
        try:
            while True:
                chunk = self.socket.recv(65536)
                if not chunk:
                    return
                data += chunk
                if not self.head and b"\r\n\r\n" in data:
                    self.head, data = data.split(b"\r\n\r\n", 1)
                # Chunked: the events' lines are read past the chunk sizes, which are lines of
                # hex digits alone.
                while b"\n\n" in data:
                    block, data = data.split(b"\n\n", 1)
                    fields = {}
                    for line in block.decode().splitlines():
                        line = line.rstrip("\r")
                        if ": " in line and not line.startswith(":"):
                            key, value = line.split(": ", 1)
                            fields[key] = value
                    if "event" in fields:
                        # RUN-SEQ: the run's tag, and the event's number in it.
                        tag, seq = fields["id"].rsplit("-", 1)
                        with self.lock:
                            self.tags.add(tag)
                            self.events.append((int(seq), fields["event"],
                                                json.loads(fields["data"])))
        except OSError:
            return

    def got(self, count):
        """The first count events, once they came."""
        if not wait_until(lambda: len(self.events) >= count):
            raise AssertionError("%d events, not %d: %r" % (len(self.events), count, self.events))
        with self.lock:
            return list(self.events[:count])

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
        self.reader.join(timeout=WAIT)


class HttpCase(unittest.TestCase):
    """A board server; the case starts its daemon, HTTP alone on a free port."""
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x50\n"
    LINES = ("[board 0001]\nj1.0.name = Pump\nj1.1.pulse_ms = 300\nj1.4.debounce = 1\n"
             "j1.2.invert = true\ninterlock = j1.2 j1.3\n")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrumd-http-")
        self.ended = []
        self.boards = Boards(self.work, self.BOARDS)
        self.ended.append(self.boards.stop)

    def tearDown(self):
        end_all(self.ended)

    def daemon(self, settings="", arguments=(), ready=("0001",), host="127.0.0.1", **options):
        """Starts the daemon and waits until its API shows the boards in ready present."""
        address = "[%s]" % host if ":" in host else host
        for _ in range(5):
            # A free port may be taken by another test before the daemon binds it: another one.
            self.port = free_port()
            daemon = Daemon(self.work, self.boards, None, with_broker=False,
                            settings=self.LINES + "[http]\n" +
                            ("" if "timeout" in settings else "timeout = 3\n") + settings,
                            arguments=["--no-mqtt", "--http", "%s:%d" % (address, self.port)] +
                            list(arguments), **options)
            self.ended.append(daemon.stop)
            wait_until(lambda: daemon.process.poll() is not None or
                       "http: listening on" in daemon.log())
            if daemon.process.poll() is None or "Address already in use" not in daemon.log():
                break
        for board in ready:
            self.wait_board(board, lambda b: b["present"], daemon, host=host)
        return daemon

    def get(self, path, **options):
        return request(self.port, "GET", path, **options)

    def post(self, path, body, headers=JSON, **options):
        return request(self.port, "POST", path, body=body if isinstance(body, (bytes, str))
                       else json.dumps(body), headers=headers, **options)

    def board(self, name="0001", **options):
        got = self.get("/api/boards/" + name, **options)
        self.assertEqual(got.status, 200, got.body)
        return got.json()

    def wait_board(self, name, what, daemon=None, **options):
        """The board's object once what(board) is true."""
        seen = []

        def look():
            try:
                got = request(self.port, "GET", "/api/boards/" + name, **options)
            except OSError:
                return None
            seen[:] = [got.status, got.body]
            return got.status == 200 and what(got.json()) and got.json()
        found = wait_until(look)
        if not found:
            raise AssertionError("board %s never so: %r\n%s" % (name, seen,
                                                                daemon.log() if daemon else ""))
        return found

    def line(self, board, port, number):
        return board["ports"][port]["lines"][number]

    def levels_since(self, count):
        """The J1 and J2 levels of the port commands after the first count ones."""
        return self.boards.port_commands(0)[count:]


class Api(HttpCase):
    def test_every_endpoint_answers_as_the_document_says(self):
        self.daemon()
        boards = self.get("/api/boards")
        self.assertEqual(boards.status, 200)
        self.assertEqual(boards.headers["content-type"], "application/json")
        check_schema(boards.json(), answer_schema("/api/boards", "get", 200))
        self.assertEqual([b["name"] for b in boards.json()["boards"]], ["0001"])
        board = self.board()
        check_schema(board, answer_schema("/api/boards/{name}", "get", 200))
        self.assertEqual((board["vendor_id"], board["ports"]["j1"]["direction"],
                          board["ports"]["j2"]["direction"], board["pullup"], board["safe"]),
                         ("0x1352", "0xf0", "0x0f", True, "off"))
        self.assertEqual(len(board["ports"]["j1"]["lines"]), 8)
        self.assertEqual(len(board["ports"]["j2"]["lines"]), 4)
        expected = {0: ("Pump", "output", True, None, None), 1: (None, "output", True, 300, None),
                    2: (None, "output", False, None, None),   # inverted: the board's high is OFF
                    4: (None, "input", True, None, 0), 5: (None, "input", False, None, None)}
        for number, (name, direction, on, pulse, count) in expected.items():
            with self.subTest(line=number):
                line = self.line(board, "j1", number)
                self.assertEqual((line["name"], line["direction"], line["on"], line["pulse_ms"],
                                  line["count"]), (name, direction, on, pulse, count))
        state = self.get("/api/daemon")
        check_schema(state.json(), answer_schema("/api/daemon", "get", 200))
        self.assertEqual((state.json()["id"], state.json()["mqtt"]["enabled"],
                          state.json()["modbus"]["enabled"]), ("t1", False, False))
        self.assertGreaterEqual(state.json()["http"]["clients"], 1)
        for header in ("content-security-policy", "x-content-type-options", "x-frame-options"):
            self.assertIn(header, state.headers)
        self.assertEqual(state.headers["cache-control"], "no-store")
        self.assertNotIn("access-control-allow-origin", state.headers)

    def test_the_list_of_boards_follows_every_change(self):
        # The list's answer is made again only when what it shows changed: each kind of change
        # must reach it, as a client polling it sees.
        daemon = self.daemon()

        def listed():
            got = self.get("/api/boards")
            return got.json()["boards"][0] if got.status == 200 else {}

        first = listed()
        count = self.line(first, "j1", 4)["count"]

        def rename():
            with open(daemon.conf) as text:
                settings = text.read()
            with open(daemon.conf, "w") as text:
                text.write(settings.replace("j1.0.name = Pump", "j1.0.name = Motor"))
            daemon.process.send_signal(signal.SIGHUP)

        changes = (
            ("exchanges", lambda: None, lambda b: b["exchanges"] > first["exchanges"]),
            ("an input", lambda: self.boards.ctl("set", "0", "j1_level=0x20"),
             lambda b: self.line(b, "j1", 5)["on"] and not self.line(b, "j1", 4)["on"]),
            ("a count", lambda: self.boards.ctl("set", "0", "j1_level=0x30"),
             lambda b: self.line(b, "j1", 4)["count"] != count),
            ("an output", lambda: self.post("/api/boards/0001/outputs", {"j1/0": "OFF"}),
             lambda b: not self.line(b, "j1", 0)["on"] and b["ports"]["j1"]["output"] != first[
                 "ports"]["j1"]["output"]),
            ("unplugged", lambda: self.boards.ctl("unplug", "0"), lambda b: not b["present"]),
            # With the board away no exchange changes anything else of it.
            ("a name, read again", rename, lambda b: self.line(b, "j1", 0)["name"] == "Motor"),
            ("plugged back", lambda: self.boards.ctl("plug", "0"), lambda b: b["present"]))
        for what, change, shown in changes:
            with self.subTest(change=what):
                change()
                self.assertTrue(wait_until(lambda: shown(listed())), (listed(), daemon.log()))

    def test_a_set_a_pulse_and_a_reset_reach_the_board_before_they_are_answered(self):
        self.daemon()
        for body, j1 in (({"j1": "0x05"}, 0x05), ({"j1/1": "ON", "j1/0": "OFF"}, 0x06),
                         ({"j1": 3}, 0x03), ({"j1/2": "ON", "j1/0": "OFF"}, 0x02)):
            with self.subTest(body=body):
                got = self.post("/api/boards/0001/outputs", body)
                self.assertEqual(got.status, 200, got.body)
                check_schema(got.json(), answer_schema("/api/boards/{name}/outputs", "post", 200))
                # Answered only once an exchange sent it: the record has it already.
                self.assertEqual(self.boards.port_commands(0)[-1][0] & 0x0F, j1 & 0x0F)
        self.assertTrue(self.line(self.board(), "j1", 2)["on"])
        before = len(self.boards.port_commands(0))
        got = self.post("/api/boards/0001/lines/j1/1/pulse", {})   # its own 300 ms
        self.assertEqual(got.status, 200, got.body)
        got = self.post("/api/boards/0001/lines/j1/0/pulse", {"ms": 50})
        self.assertEqual(got.status, 200, got.body)
        # Line 0 ON for 50 ms and back OFF; line 1 was ON already and stays so.
        wait_until(lambda: any(not (j1 & 1) for j1, _ in self.levels_since(before)[2:]))
        levels = [j1 & 0x03 for j1, _ in self.levels_since(before)]
        self.assertIn(0x03, levels)
        self.assertEqual(levels[-1] & 0x01, 0, levels)
        # An input's count, and its reset.
        self.boards.ctl("set", "0", "j1_level=0x40")
        self.wait_board("0001", lambda b: not self.line(b, "j1", 4)["on"])
        self.boards.ctl("set", "0", "j1_level=0x50")
        counted = self.wait_board("0001", lambda b: self.line(b, "j1", 4)["count"] == 1)
        self.assertEqual(self.line(counted, "j1", 4)["count"], 1)
        got = self.post("/api/boards/0001/lines/j1/4/count/reset", {})
        self.assertEqual(got.status, 200, got.body)
        self.wait_board("0001", lambda b: self.line(b, "j1", 4)["count"] == 0)

    def test_each_refusal_is_its_status_and_changes_nothing(self):
        self.daemon()
        self.assertEqual(self.post("/api/boards/0001/outputs", {"j1": "0x0E"}).status, 200)
        state = self.board()
        cases = [
            ("/outputs", {"j1/4": "ON"}, 409, "j1 line 4 is configured as an input"),
            ("/outputs", {"j1/0": "ON", "j1/2": "ON", "j1/3": "ON"}, 409, "interlock"),
            ("/outputs", {"j1": "0x1FF"}, 400, "'j1' is not a value"),
            ("/outputs", {"j1/0": "MAYBE"}, 400, "not ON or OFF"),
            ("/outputs", {"j3": "ON"}, 400, "no port or line"),
            ("/outputs", {}, 400, "sets nothing"),
            ("/outputs", "[1]", 400, "not a JSON object"),
            ("/outputs", '{"j1": ', 400, "not a JSON object"),
            ("/lines/j1/5/pulse", {"ms": 100}, 409, "configured as an input"),
            ("/lines/j1/0/pulse", {"ms": 0}, 400, "1 to 3600000"),
            ("/lines/j1/0/pulse", {"ms": 1.5}, 400, "1 to 3600000"),
            ("/lines/j1/0/pulse", {"width": 5}, 400, "no member"),
            ("/lines/j1/0/pulse", {}, 400, "has no pulse_ms"),
            ("/lines/j1/8/pulse", {"ms": 10}, 404, "no line j1/8"),
            ("/lines/j2/4/pulse", {"ms": 10}, 404, "no line j2/4"),
            ("/lines/j1/0/count/reset", {}, 409, "it has no count"),
            ("/lines/j1/4/count/reset", {"x": 1}, 400, "{}"),
        ]
        start = len(self.boards.port_commands(0))
        for suffix, body, status, words in cases:
            with self.subTest(path=suffix, body=body):
                got = self.post("/api/boards/0001" + suffix, body)
                self.assertEqual(got.status, status, got.body)
                self.assertIn(words, got.json()["error"])
                template = {"/outputs": "/api/boards/{name}/outputs"}.get(
                    suffix, "/api/boards/{name}/lines/{port}/{line}/" +
                    ("pulse" if suffix.endswith("pulse") else "count/reset"))
                check_schema(got.json(), answer_schema(template, "post", status))
        for path in ("/api/boards/0002/outputs", "/api/boards/0002/lines/j1/0/pulse"):
            with self.subTest(path=path):
                got = self.post(path, {"j1": 1} if path.endswith("outputs") else {"ms": 5})
                self.assertEqual((got.status, got.json()["error"]), (404, "no board 0002"))
        self.assertEqual(self.get("/api/boards/0002").status, 404)
        # Polled since (if at all) with the very levels of before; the state as it was.
        self.assertLessEqual(set(self.levels_since(start)), {(0x0E, 0x0F)})
        after = self.board()
        for board in (state, after):
            board.pop("exchanges")
        self.assertEqual(after, state)
        # Absent: the set is 503 and never reaches it at its return.
        self.boards.ctl("unplug", "0")
        self.wait_board("0001", lambda b: not b["present"])
        got = self.post("/api/boards/0001/outputs", {"j1": "0x0F"})
        self.assertEqual(got.status, 503, got.body)
        self.assertEqual(self.post("/api/boards/0001/lines/j1/0/pulse", {"ms": 5}).status, 503)
        self.boards.ctl("plug", "0")
        self.wait_board("0001", lambda b: b["present"])
        self.assertEqual(self.boards.port_commands(0)[-1], (0x0E, 0x0F))


class BadRequests(HttpCase):
    def test_a_table_of_bad_requests_is_refused_and_changes_nothing(self):
        daemon = self.daemon(settings="names = rig.lan\n")
        self.assertEqual(self.post("/api/boards/0001/outputs", {"j1": "0x0E"}).status, 200)
        start = len(self.boards.port_commands(0))
        port = self.port
        outputs = "/api/boards/0001/outputs"
        body = json.dumps({"j1": "0x05"})
        own = "127.0.0.1:%d" % port
        cases = [
            # method, path, headers, body, status
            ("GET", outputs, {}, None, 405), ("PUT", outputs, JSON, body, 405),
            ("PUT", "/api/boards", JSON, body, 405), ("DELETE", "/api/boards/0001", {}, None, 405),
            ("POST", "/api/daemon", JSON, body, 405), ("OPTIONS", outputs, {}, None, 405),
            ("POST", "/index.html", JSON, body, 405),
            ("GET", "/api/nothing", {}, None, 404), ("GET", "/api", {}, None, 404),
            ("POST", "/api/boards/0001/lines/j1/0/bogus", JSON, body, 404),
            ("GET", "/api/boards/0001/j1", {}, None, 404),
            ("POST", outputs, {"Content-Type": "application/x-www-form-urlencoded"}, "j1=5", 415),
            ("POST", outputs, {"Content-Type": "multipart/form-data; boundary=x"}, body, 415),
            ("POST", outputs, {"Content-Type": "text/plain"}, body, 415),
            ("POST", outputs, {}, body, 415),
            ("POST", outputs, JSON, "x" * 5000, 413),
            ("POST", outputs, dict(JSON, Origin="http://evil.example"), body, 403),
            ("POST", outputs, dict(JSON, Origin="null"), body, 403),
            ("POST", outputs, dict(JSON, Origin="http://127.0.0.1:%d" % (port + 1)), body, 403),
            ("POST", outputs, dict(JSON, Origin="https://" + own), body, 403),
            ("GET", "/api/events", {"Origin": "http://evil.example"}, None, 403),
            ("POST", outputs, dict(JSON, Host="evil.example:%d" % port), body, 403),
            ("POST", outputs, dict(JSON, Host="localhost.evil.example:%d" % port), body, 403),
            ("GET", "/api/boards", {"Host": "127.0.0.1:%d" % (port + 1)}, None, 403),
            ("GET", "/", {"Host": "evil.example"}, None, 403),
        ]
        for method, path, headers, data, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got = request(port, method, path, body=data, headers=headers)
                self.assertEqual(got.status, status, got.body)
                self.assertTrue(got.json()["error"])
                self.assertEqual(got.headers["cache-control"], "no-store")
                if status == 405:
                    self.assertIn(got.headers["allow"], ("GET, HEAD", "POST"))
        # A body past the limit sent in chunks, with no length to refuse it by.
        raw = Raw(port)
        self.ended.append(raw.close)
        chunk = b"x" * 600
        raw.send(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" % (outputs, own)).encode() +
                 b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(chunk), chunk, len(chunk), chunk))
        self.assertIn(b" 413 ", raw.read_all().split(b"\r\n")[0] + b" ")
        # Nothing of it reached the board.
        self.assertLessEqual(set(self.levels_since(start)), {(0x0E, 0x0F)})
        # What is the daemon's own is taken: localhost, a name configured, its own origin.
        for headers in ({"Host": "localhost:%d" % port}, {"Host": "rig.lan:%d" % port},
                        {"Host": "RIG.lan.:%d" % port}, {"Origin": "http://" + own},
                        {"Origin": "http://localhost:%d" % port}):
            with self.subTest(accepted=headers):
                got = request(port, "POST", outputs, body=json.dumps({"j1": "0x0C"}),
                              headers=dict(JSON, **headers))
                self.assertEqual(got.status, 200, got.body)
        self.assertEqual(self.boards.port_commands(0)[-1], (0x0C, 0x0F), daemon.log())


class Events(HttpCase):
    BOARDS = ("board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x50\n"
              "board serial=0002 j1dir=0x0F j1_drive=0x0F j1_level=0x00\n")

    def stream(self, last_id=None):
        events = Stream(self.port, last_id)
        self.ended.append(events.close)
        return events

    def check(self, event):
        _, kind, data = event
        check_schema(data, "#/components/schemas/" + ("BoardEvent" if kind == "board" and
                                                       "changed" in data else
                                                       "Board" if kind == "board" else "Daemon"))

    def test_order_and_a_reconnect_that_misses_nothing(self):
        self.daemon(ready=("0001", "0002"))
        first = self.stream()
        snapshot = first.got(3)
        for event in snapshot:
            self.check(event)
        self.assertEqual([kind for _, kind, _ in snapshot], ["daemon", "board", "board"])
        self.assertEqual({data["name"] for _, kind, data in snapshot[1:]}, {"0001", "0002"})
        self.assertEqual(len({seq for seq, _, _ in snapshot}), 1)
        self.assertIn(b"text/event-stream", first.head)
        # Input changes on both boards, in order per board, numbered one after another.
        levels = [0x10, 0x30, 0x70, 0xF0]
        for n, level in enumerate(levels):
            self.boards.ctl("set", "0", "j1_level=0x%02x" % level)
            self.boards.ctl("set", "1", "j1_level=0x%02x" % (level >> 4))
            first.got(3 + 2 * (n + 1))
        changes = first.got(3 + 2 * len(levels))[3:]
        for event in changes:
            self.check(event)
        seqs = [seq for seq, _, _ in changes]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
        self.assertGreater(seqs[0], snapshot[0][0])
        for name, shift in (("0001", 0), ("0002", 4)):
            seen = [int(d["ports"]["j1"]["input"], 16) for _, _, d in changes if d["name"] == name]
            wanted = [(0x0F | lv) if shift == 0 else 0xF0 | lv >> 4 for lv in levels]
            self.assertEqual(seen, wanted, name)
            self.assertTrue(all("inputs" in d["changed"] for _, _, d in changes))
        last = seqs[-1]
        self.assertEqual(len(first.tags), 1)
        tag = next(iter(first.tags))
        first.close()
        # Changes while away, then a reconnect from the last one seen: those, and only those.
        missed = [0x50, 0x10, 0x00]
        for level in missed:
            self.boards.ctl("set", "0", "j1_level=0x%02x" % level)
            self.wait_board("0001", lambda b, lv=level: b["ports"]["j1"]["input"] ==
                            "0x%02x" % (0x0F | lv))
        again = self.stream("%s-%d" % (tag, last))
        resumed = again.got(len(missed))
        self.assertEqual([seq for seq, _, _ in resumed], list(range(last + 1, last + 4)))
        self.assertEqual([d["ports"]["j1"]["input"] for _, _, d in resumed],
                         ["0x%02x" % (0x0F | lv) for lv in missed])
        # An unplug is a presence change in the stream.
        self.boards.ctl("unplug", "1")
        gone = again.got(len(missed) + 1)[-1]
        self.assertEqual((gone[2]["name"], gone[2]["present"], gone[2]["changed"]),
                         ("0002", False, ["presence"]))
        # A number the ring does not hold, a number it holds of another run (a browser's after
        # the daemon's restart), an id of no run: everything anew.
        other = "0123456789abcdef" if tag != "0123456789abcdef" else "fedcba9876543210"
        for last_id in ("%s-%d" % (tag, 10 ** 9), "%s-%d" % (other, last), str(last), "x"):
            with self.subTest(last_id=last_id):
                fresh = self.stream(last_id)
                self.assertEqual([kind for _, kind, _ in fresh.got(3)],
                                 ["daemon", "board", "board"])

    def test_a_set_through_the_api_is_an_outputs_event(self):
        self.daemon(ready=("0001", "0002"))
        events = self.stream()
        events.got(3)
        self.assertEqual(self.post("/api/boards/0002/outputs", {"j1/7": "OFF"}).status, 200)
        seq, kind, data = events.got(4)[3]
        self.check((seq, kind, data))
        # An output line reads back as it is driven: its input changes with it.
        self.assertEqual((data["name"], data["ports"]["j1"]["output"]), ("0002", "0x7f"))
        self.assertIn("outputs", data["changed"])
        self.assertFalse(self.line(data, "j1", 7)["on"])


class Metrics(HttpCase):
    def test_promtool_takes_them_and_they_follow_the_board(self):
        self.daemon()
        events = Stream(self.port)
        self.ended.append(events.close)
        events.got(2)

        def metrics():
            got = self.get("/metrics")
            self.assertEqual(got.status, 200)
            self.assertTrue(got.headers["content-type"].startswith("text/plain; version=0.0.4"))
            checked = subprocess.run(["promtool", "check", "metrics"], input=got.body,
                                     capture_output=True, timeout=WAIT)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            values = {}
            for line in got.body.decode().splitlines():
                if not line.startswith("#"):
                    name, value = line.rsplit(" ", 1)
                    values[name] = float(value)
            return values
        board = '{board="0001"}'
        first = metrics()
        self.assertEqual(first["kestrumd_board_present" + board], 1)
        self.assertGreaterEqual(first['kestrumd_clients{protocol="http"}'], 2)
        self.assertEqual(first['kestrumd_clients{protocol="mqtt"}'], 0)
        self.assertEqual(first['kestrumd_board_exchange_seconds_bucket{board="0001",le="+Inf"}'],
                         first["kestrumd_board_exchange_seconds_count" + board])
        self.assertGreater(first["kestrumd_board_exchange_seconds_sum" + board], 0)
        wait_until(lambda: metrics()["kestrumd_board_exchanges_total" + board] >
                   first["kestrumd_board_exchanges_total" + board])
        later = metrics()
        self.assertGreater(later["kestrumd_board_exchanges_total" + board],
                           first["kestrumd_board_exchanges_total" + board])
        self.assertEqual(later["kestrumd_board_exchange_failures_total" + board], 0)
        self.boards.ctl("unplug", "0")
        gone = wait_until(lambda: (lambda m: m["kestrumd_board_present" + board] == 0 and m)(
            metrics()))
        self.assertTrue(gone)
        self.assertGreaterEqual(gone["kestrumd_board_exchange_failures_total" + board], 1)


class Limits(HttpCase):
    def test_slow_and_half_open_clients_do_not_stall_the_others(self):
        daemon = self.daemon()
        half_header = Raw(self.port)
        half_header.send(b"GET /api/boards HTTP/1.1\r\nHo")
        silent = Raw(self.port)
        half_body = Raw(self.port)
        half_body.send(("POST /api/boards/0001/outputs HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"j1\":"
                        % self.port).encode())
        trickle = Raw(self.port)
        for held in (half_header, silent, half_body, trickle):
            self.ended.append(held.close)
        stop = threading.Event()

        def trickling():
            for byte in b"GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"y" * 200:
                if stop.wait(0.05):
                    return
                try:
                    trickle.send(bytes([byte]))
                except OSError:
                    return
        thread = threading.Thread(target=trickling)
        thread.start()
        failures, took = [], []

        def reads():
            for _ in range(25):
                started = time.monotonic()
                try:
                    got = self.get("/api/boards")
                    if got.status != 200:
                        failures.append(got.status)
                except OSError as error:
                    failures.append(str(error))
                took.append(time.monotonic() - started)
        readers = [threading.Thread(target=reads) for _ in range(4)]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join(timeout=4 * WAIT)
        self.assertFalse([r for r in readers if r.is_alive()], "a reader hangs")
        self.assertEqual(failures, [])
        # No request waited for the slow ones (the idle timeout is 3 s).
        self.assertLess(max(took), 2.5, sorted(took)[-5:])
        # The stalled ones are closed at their idle timeout, the half body unanswered.
        for held in (half_header, silent, half_body):
            self.assertTrue(held.closed_within(3 + WAIT), daemon.log())
        stop.set()
        thread.join(timeout=WAIT)
        self.assertEqual(self.boards.port_commands(0)[-1], (0xFF, 0x0F))

    def test_connections_past_the_limit_of_one_address_are_closed_at_once(self):
        self.daemon(settings="max_clients_per_address = 3\ntimeout = 30\n")
        held = [Raw(self.port), Raw(self.port)]
        for connection in held:
            self.ended.append(connection.close)
        def clients():
            # A connection closed a moment ago may still be counted: this one is refused then.
            try:
                return self.get("/api/daemon").json()["http"]["clients"]
            except OSError:
                return None
        self.assertTrue(wait_until(lambda: clients() == 3))
        held.append(Raw(self.port))
        self.ended.append(held[-1].close)
        self.assertTrue(wait_until(lambda: Raw(self.port).closed_within(1)))
        held[0].close()

        def served():
            try:
                return self.get("/api/boards").status == 200
            except OSError:
                return False
        self.assertTrue(wait_until(served))


class Access(HttpCase):
    def secret(self, name, text, mode=0o600):
        path = os.path.join(self.work, name)
        with open(path, "w") as file:
            file.write(text + "\n")
        os.chmod(path, mode)
        return path

    def start_failing(self, arguments, settings=""):
        port = free_port()
        daemon = Daemon(self.work, self.boards, None, with_broker=False, settings=settings,
                        arguments=["--no-mqtt"] + [a % port if "%d" in a else a
                                                    for a in arguments])
        self.ended.append(daemon.stop)
        return daemon, port

    def test_an_address_other_than_loopback_is_refused_without_access(self):
        for address in ("0.0.0.0:%d", "[::]:%d"):
            with self.subTest(address=address):
                daemon, port = self.start_failing(["--http", address])
                self.assertEqual(daemon.process.wait(timeout=WAIT), 2, daemon.log())
                self.assertIn("is not a loopback address: serving it needs an access token",
                              daemon.log())
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
        readable = self.secret("open-token", "s3cret", 0o644)
        daemon, _ = self.start_failing(["--http", "127.0.0.1:%d"],
                                       "[http]\ntoken_file = %s\n" % readable)
        self.assertEqual(daemon.process.wait(timeout=WAIT), 2)
        self.assertIn("others may read the token_file", daemon.log())
        self.assertNotIn("s3cret", daemon.log())

    def test_the_token_in_its_header_and_nowhere_else(self):
        token = "t0k3n-%d" % os.getpid()
        daemon = self.daemon(settings="token_file = %s\n" % self.secret("token", token),
                             arguments=["--verbose"], ready=())
        bearer = {"Authorization": "Bearer " + token}
        self.wait_board("0001", lambda b: b["present"], daemon, headers=bearer)
        outputs = "/api/boards/0001/outputs"
        cases = [
            ("GET", "/api/boards", {}, 401), ("GET", "/metrics", {}, 401),
            ("GET", "/api/events", {}, 401),
            ("POST", outputs, JSON, 401),
            ("POST", outputs, dict(JSON, Authorization="Bearer wrong"), 401),
            ("POST", outputs, dict(JSON, Authorization="Bearer " + token + "x"), 401),
            ("POST", outputs, dict(JSON, Authorization="Basic " + token), 401),
            ("POST", outputs, dict(JSON, Cookie="token=" + token), 401),
            ("POST", outputs + "?token=" + token, JSON, 401),
            ("POST", outputs, dict(JSON, Authorization="bearer " + token), 401),
        ]
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got = request(self.port, method, path, body=json.dumps({"j1": 1}),
                              headers=headers)
                self.assertEqual(got.status, status, got.body)
                self.assertTrue(got.headers["www-authenticate"].startswith("Bearer"))
        self.assertEqual(self.boards.port_commands(0)[-1][0], 0xFF)
        # Lines 2 and 3 (an interlock) as they are: the set is one exchange.
        got = request(self.port, "POST", outputs, body=json.dumps({"j1": 0x0D}),
                      headers=dict(JSON, **bearer))
        self.assertEqual(got.status, 200, got.body)
        self.assertEqual(self.boards.port_commands(0)[-1][0], 0x0D)
        self.assertEqual(request(self.port, "GET", "/metrics", headers=bearer).status, 200)
        self.assertNotIn(token, daemon.log())

    def test_a_password_over_everything(self):
        daemon = self.daemon(settings="password_file = %s\n" % self.secret("password",
                                                                           "ops:pa:ss"),
                             ready=())
        right = {"Authorization": "Basic " + base64.b64encode(b"ops:pa:ss").decode()}
        wrong = {"Authorization": "Basic " + base64.b64encode(b"ops:pass").decode()}
        self.wait_board("0001", lambda b: b["present"], daemon, headers=right)
        for path in ("/api/boards", "/", "/metrics"):
            with self.subTest(path=path):
                got = self.get(path, headers=wrong)
                self.assertEqual(got.status, 401)
                self.assertTrue(got.headers["www-authenticate"].startswith("Basic"))
        self.assertEqual(self.get("/api/daemon", headers=right).status, 200)

    def test_https_and_ipv6(self):
        cert, key = os.path.join(self.work, "cert.pem"), os.path.join(self.work, "key.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                               "-keyout", key, "-out", cert], capture_output=True, timeout=WAIT)
        self.assertEqual(made.returncode, 0, made.stderr)
        daemon = self.daemon(settings="cert_file = %s\nkey_file = %s\n" % (cert, key), ready=())
        context = ssl.create_default_context(cafile=cert)
        self.wait_board("0001", lambda b: b["present"], daemon, context=context)
        got = request(self.port, "POST", "/api/boards/0001/outputs",
                      body=json.dumps({"j1": "0x0D"}),
                      headers=dict(JSON, Origin="https://127.0.0.1:%d" % self.port),
                      context=context)
        self.assertEqual(got.status, 200, got.body)
        self.assertEqual(got.headers["strict-transport-security"], "max-age=31536000")
        self.assertEqual(self.boards.port_commands(0)[-1][0], 0x0D)
        with self.assertRaises((http.client.HTTPException, OSError)):
            request(self.port, "GET", "/api/boards")   # plain HTTP to the TLS port
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError as error:
            self.skipTest("no ::1 here (%s)" % error)
        daemon.stop()
        self.daemon(host="::1")
        got = request(self.port, "GET", "/api/boards/0001", host="::1")
        self.assertEqual(got.status, 200)   # its Host, [::1]:PORT, taken


class Files(HttpCase):
    def test_the_files_with_their_types_and_nothing_outside(self):
        files = os.path.join(self.work, "web")
        os.makedirs(os.path.join(files, "img"))
        contents = {"index.html": "<!doctype html><title>k</title>", "panel.js": "let a = 1;",
                    "panel.css": "body{}", "img/a.svg": "<svg/>", ".secret": "no",
                    "openapi.json": open(OPENAPI).read()}
        for name, text in contents.items():
            with open(os.path.join(files, name), "w") as file:
                file.write(text)
        with open(os.path.join(self.work, "outside"), "w") as file:
            file.write("outside")
        os.symlink(os.path.join(self.work, "outside"), os.path.join(files, "out"))
        os.symlink("/etc", os.path.join(files, "etc"))
        self.daemon(settings="files = %s\n" % files)
        for path, name, kind in (("/", "index.html", "text/html; charset=utf-8"),
                                 ("/panel.js", "panel.js", "text/javascript; charset=utf-8"),
                                 ("/panel.css", "panel.css", "text/css; charset=utf-8"),
                                 ("/img/a.svg", "img/a.svg", "image/svg+xml"),
                                 ("/openapi.json", "openapi.json", "application/json")):
            with self.subTest(path=path):
                got = self.get(path)
                self.assertEqual((got.status, got.headers["content-type"], got.body.decode()),
                                 (200, kind, contents[name]))
                self.assertEqual(got.headers["x-content-type-options"], "nosniff")
                self.assertNotIn("unsafe-inline", got.headers["content-security-policy"])
                self.assertIn("frame-ancestors 'none'", got.headers["content-security-policy"])
        head = request(self.port, "HEAD", "/panel.js")
        self.assertEqual((head.status, head.body, head.headers["content-length"]),
                         (200, b"", str(len(contents["panel.js"]))))
        for path in ("/../outside", "/%2e%2e/outside", "/img/../../outside", "/.secret",
                     "/out", "/etc/passwd", "/img", "/img/", "/nothing.html", "//panel.js",
                     "/img/%2e%2e/%2e%2e/outside"):
            with self.subTest(path=path):
                raw = Raw(self.port)
                self.ended.append(raw.close)
                raw.send(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                          % (path, self.port)).encode())
                reply = raw.read_all()
                self.assertTrue(reply.startswith(b"HTTP/1.1 404") or
                                reply.startswith(b"HTTP/1.1 400"), reply[:200])
                self.assertNotIn(b"outside", reply.split(b"\r\n\r\n", 1)[-1])
                self.assertNotIn(b"root:", reply)


CLASSES = {"Api": Api, "BadRequests": BadRequests, "Events": Events, "Metrics": Metrics,
           "Limits": Limits, "Access": Access, "Files": Files}

if __name__ == "__main__":
    test_kestrumd.KESTRUMD, test_kestrumd.SIMBOARD, test_kestrumd.SIMLINK, OPENAPI = sys.argv[1:5]
    with open(OPENAPI) as text:
        DOCUMENT = json.load(text)
    for schema in DOCUMENT["components"]["schemas"].values():
        jsonschema.Draft202012Validator.check_schema(schema)
    chosen = [CLASSES[sys.argv[5]]] if len(sys.argv) > 5 else CLASSES.values()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in chosen)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
