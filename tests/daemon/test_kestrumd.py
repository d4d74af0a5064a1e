"""kestrumd as it ships, against Debian's mosquitto broker and its mosquitto_sub and mosquitto_pub,
all started here on 127.0.0.1 (a free port, a configuration of the test's own, no persistence),
and boards of the simulated board's socket way in, which the daemon reaches through the
libkestrum of tests/simlink (LD_LIBRARY_PATH).

    python3 test_kestrumd.py KESTRUMD SIMBOARD SIMLINK_DIR [CASE]

CASE names one class of cases below (all of them when it is not given). Every wait is bounded."""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import http.client
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_proxy import MqttProxy, PUBLISH, SUBACK, TO_BROKER, TO_CLIENT   # noqa: E402

KESTRUMD = SIMBOARD = SIMLINK = None
WAIT = 10   # seconds any one thing may take to happen


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(what, timeout=WAIT, step=0.05):
    """Calls what() until it gives something true, for timeout seconds at most."""
    deadline = time.monotonic() + timeout
    while True:
        result = what()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(step)


class Broker:
    """Debian's mosquitto on 127.0.0.1, with a configuration of its own."""

    def __init__(self, work, settings=""):
        self.work = work
        self.port = free_port()
        self.settings = settings
        self.process = None

    def start(self):
        conf = os.path.join(self.work, "broker-%d.conf" % self.port)
        with open(conf, "w") as text:
            text.write("listener %d 127.0.0.1\n" % self.port)
            if "persistence" not in self.settings:
                text.write("persistence false\n")
            if "allow_anonymous" not in self.settings:
                text.write("allow_anonymous true\n")
            if os.geteuid() == 0:
                text.write("user root\n")   # else it drops to a user that can't read our files
            text.write(self.settings)
        self.log = open(os.path.join(self.work, "broker.log"), "ab")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log,
                                        stderr=subprocess.STDOUT)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_until(listening):
            raise RuntimeError("mosquitto did not come up on port %d" % self.port)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT)
        self.process = None


class Subscriber:
    """mosquitto_sub on the daemon's topics, every message kept with its retained flag."""

    def __init__(self, broker, topics=("kestrum/#", "homeassistant/#"), arguments=()):
        command = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-v",
                   "-F", "%r %t %p", "-q", "1"] + list(arguments)
        for topic in topics:
            command += ["-t", topic]
        self.messages = []   # (retained, topic, payload)
        self.lock = threading.Lock()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Subscribed once a message of its own comes back.
        probe = "kestrum/probe/%d" % id(self)
        if not wait_until(lambda: publish(broker, probe, "x") or self.find(probe), step=0.2):
            raise RuntimeError("mosquitto_sub did not subscribe")

    def _read(self):
        for line in self.process.stdout:
            retained, topic, payload = (line.decode("utf-8", "replace").rstrip("\n") + " ").split(" ", 2)
            with self.lock:
                self.messages.append((retained == "1", topic, payload[:-1]))

    def find(self, topic, payload=None, retained=None, since=0):
        with self.lock:
            return [m for m in self.messages[since:] if m[1] == topic and
                    (payload is None or m[2] == payload) and
                    (retained is None or m[0] == retained)]

    def wait(self, topic, payload=None, retained=None, timeout=WAIT, since=0):
        """The message of topic (and payload) that came after message number since."""
        found = wait_until(lambda: self.find(topic, payload, retained, since), timeout)
        if not found:
            with self.lock:
                seen = [m for m in self.messages[since:] if m[1] == topic]
            raise AssertionError("no %s %r came; of that topic: %r" % (topic, payload, seen))
        return found[-1]

    def last(self, topic):
        found = self.find(topic)
        return found[-1][2] if found else None

    def count(self):
        with self.lock:
            return len(self.messages)

    def since(self, start):
        with self.lock:
            return self.messages[start:]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=WAIT)


def publish(broker, topic, payload, retain=False):
    command = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic]
    command += ["-r"] if retain else []
    if isinstance(payload, bytes):
        done = subprocess.run(command + ["-s"], input=payload, timeout=WAIT)
    elif payload == "":
        done = subprocess.run(command + ["-n"], timeout=WAIT)
    else:
        done = subprocess.run(command + ["-m", payload], timeout=WAIT)
    return done.returncode == 0 and False


def retained(broker, pattern, timeout=1.0, arguments=()):
    """What the broker retains under pattern now: {topic: payload}, empty payloads left out."""
    done = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                           pattern, "-v", "-F", "%r %t %p", "--retained-only", "-W",
                           str(max(1, int(timeout)))] + list(arguments), capture_output=True,
                          timeout=WAIT + timeout)
    kept = {}
    for line in done.stdout.decode().splitlines():
        flag, topic, payload = (line + " ").split(" ", 2)
        if flag == "1" and payload[:-1]:
            kept[topic] = payload[:-1]
    return kept


class Boards:
    """A board server of the test's own whose boards are sockets."""

    def __init__(self, work, config):
        self.session = "kd-%d-%d" % (os.getpid(), time.monotonic_ns() % 10 ** 9)
        conf = os.path.join(work, "boards.conf")
        with open(conf, "w") as text:
            text.write(config)
        self.record = os.path.join(work, "record")
        self.process = subprocess.Popen([SIMBOARD, "serve", self.session, "--sockets", "--config",
                                         conf, "--record", self.record, "--parent", str(os.getpid())])
        if not wait_until(lambda: self.ctl("list") is not None):
            raise RuntimeError("the board server did not come up")

    def ctl(self, *command):
        done = subprocess.run([SIMBOARD, "ctl", self.session] + list(command), capture_output=True,
                              text=True, timeout=WAIT)
        return done.stdout if done.returncode == 0 else None

    def port_commands(self, board, times=False):
        """The J1 and J2 levels of each port command that board got, in order; with times,
        each with the record's time of it in microseconds first."""
        commands = []
        with open(self.record) as text:
            for words in (line.split() for line in text):
                if len(words) == 4 and words[1] == str(board) and words[2] == "out" and \
                        words[3].startswith("0020"):
                    levels = (int(words[3][6:8], 16), int(words[3][10:12], 16))
                    commands.append((int(words[0]),) + levels if times else levels)
        return commands

    def clock_us(self):
        """The record's clock now."""
        return int(self.ctl("clock").split("=")[1])

    def stop(self):
        self.ctl("quit")
        self.process.wait(timeout=WAIT)


def own_hosts_file(case, name):
    """A wrapper that runs a program with a hosts file of its own in which name is ::1 and then
    127.0.0.1, as localhost is in Debian's; the case is skipped where that can't be."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError as error:
        case.skipTest("no ::1 here (%s): a name's first address would fail at once" % error)
    hosts = os.path.join(case.work, "hosts-" + name)
    with open(hosts, "w") as text:
        text.write("::1 %s\n127.0.0.1 %s\n" % (name, name))
    wrapper = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
    if subprocess.run(wrapper + ["getent", "ahosts", name], capture_output=True).returncode != 0:
        case.skipTest("this user may not give a program a hosts file of its own (unshare -m)")
    return wrapper


def modbus_presence(port, unit, host="127.0.0.1"):
    """The presence register of a unit as a Modbus client reads it: 1, 0, an exception code,
    or None when the daemon does not answer."""
    try:
        with socket.create_connection((host, port), timeout=2) as connection:
            connection.sendall(struct.pack(">HHHB5B", 1, 0, 6, unit, 0x04, 0, 5, 0, 1))
            reply = b""
            while len(reply) < 7 or len(reply) < 6 + struct.unpack(">H", reply[4:6])[0]:
                chunk = connection.recv(64)
                if not chunk:
                    return None
                reply += chunk
    except OSError:
        return None
    if reply[7] == 0x84:
        return reply[8]
    return reply[10] if len(reply) >= 11 else None


class Daemon:
    """kestrumd over the socket way's libkestrum, its log in a file."""
    started = 0              # daemons made so far, for their files' names
    modbus_port = None       # where its Modbus server listens, when it has one
    modbus_host = "127.0.0.1"

    def __init__(self, work, boards, broker, settings="", arguments=(), name="t1",
                 with_broker=True, wrapper=(), rescan=200):
        # The simulated boards are sockets that udev never tells of: a rescan finds them.
        self.work, self.name, self.rescan = work, name, rescan
        # Files of its own, also beside another daemon of the same ID.
        Daemon.started += 1
        self.conf = os.path.join(work, "kestrumd-%s-%d.conf" % (name, Daemon.started))
        self.write_settings(settings)
        self.log_file = os.path.join(work, "kestrumd-%s-%d.log" % (name, Daemon.started))
        command = list(wrapper) + [KESTRUMD, "--config", self.conf, "--id", name] + list(arguments)
        # The web side on its default port is a case's own choice (--http), not every daemon's.
        if not any(a.startswith("--http") for a in arguments) and "[http]" not in settings:
            command.append("--no-http")
        if with_broker:
            command += ["--broker", "127.0.0.1:%d" % broker.port]
        environment = dict(os.environ, KESTRUM_SIM=boards.session, LD_LIBRARY_PATH=SIMLINK)
        with open(self.log_file, "wb") as log:
            self.process = subprocess.Popen(command, stderr=log, env=environment)

    def write_settings(self, settings):
        # The counts in a file of its own, never the host's state directory.
        self.counter_file = self.conf[:-len(".conf")] + ".counters"
        with open(self.conf, "w") as text:
            text.write("[daemon]\n" + ("rescan = %d\n" % self.rescan if self.rescan else "") +
                       settings + ("" if "counter_file" in settings else
                                   "\n[daemon]\ncounter_file = %s\n" % self.counter_file))

    def log(self):
        with open(self.log_file, errors="replace") as text:
            return text.read()

    def wait_ready(self, board=None, subscriber=None, unit=None, prefix="kestrum", since=0,
                   timeout=WAIT):
        """Waits until the daemon serves the board as its clients see it: on MQTT (subscriber)
        the daemon online, and so subscribed (the last of its availability), and the board
        online (since message number since); on Modbus (unit) the board's presence register 1.
        With no board, the daemon alone."""
        if subscriber:
            topic = "%s/daemon/%s/availability" % (prefix, self.name)
            if not wait_until(lambda: subscriber.last(topic) == "online", timeout):
                raise AssertionError("the daemon is not online; of that topic: %r" %
                                     subscriber.find(topic))
            if board:
                subscriber.wait("%s/board/%s/availability" % (prefix, board), "online",
                                since=since, timeout=timeout)
        if unit is not None:
            if not wait_until(lambda: modbus_presence(self.modbus_port, unit,
                                                      self.modbus_host) == 1, timeout):
                raise AssertionError("unit %d is not served on port %s (now %r):\n%s" % (
                    unit, self.modbus_port, modbus_presence(self.modbus_port, unit,
                                                            self.modbus_host), self.log()))

    def wait_log(self, part, count=1, timeout=WAIT):
        if not wait_until(lambda: self.log().count(part) >= count, timeout):
            raise AssertionError("the log has no %r (x%d):\n%s" % (part, count, self.log()))

    def signal(self, number):
        self.process.send_signal(number)
        return self.process.wait(timeout=WAIT)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)


def cli(boards, *arguments):
    return subprocess.run([os.path.join(SIMLINK, "kestrum-cli")] + list(arguments),
                          capture_output=True, text=True, timeout=WAIT,
                          env=dict(os.environ, KESTRUM_SIM=boards.session))


def end_all(ended):
    """Ends what was started, the last first; one that fails to end does not keep the rest."""
    for end in reversed(ended):
        try:
            end()
        except Exception as error:
            print("ending:", error)


class DaemonCase(unittest.TestCase):
    """A broker, a board server and a subscriber; the case starts its daemons."""
    BOARDS = "board serial=0001\n"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrumd-test-")
        self.ended = []
        self.broker = Broker(self.work)
        self.broker.start()
        self.ended.append(self.broker.stop)
        self.boards = Boards(self.work, self.BOARDS)
        self.ended.append(self.boards.stop)
        self.sub = Subscriber(self.broker)
        self.ended.append(self.sub.stop)

    def tearDown(self):
        end_all(self.ended)

    def daemon(self, *arguments, **options):
        daemon = Daemon(self.work, self.boards, self.broker, arguments=arguments, **options)
        self.ended.append(daemon.stop)
        return daemon

    def topic(self, board, what):
        return "kestrum/board/%s/%s" % (board, what)


class Topics(DaemonCase):
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x50\n"

    def test_the_state_is_published_retained_at_connect(self):
        self.daemon().wait_ready("0001", self.sub)
        expected = {"daemon": "t1", "j1/direction": "0xf0", "j2/direction": "0x0f",
                    "pullup": "on", "j1/input": "0x5f", "j1/output": "0xff", "j2/input": "0x0f",
                    "j2/output": "0x0f", "j1/0": "ON", "j1/3": "ON", "j1/4": "ON", "j1/5": "OFF",
                    "j1/6": "ON", "j1/7": "OFF", "j2/0": "ON", "j2/3": "ON"}
        kept = retained(self.broker, "kestrum/#")
        for what, payload in expected.items():
            with self.subTest(topic=what):
                self.assertEqual(kept.get(self.topic("0001", what)), payload)
        self.assertEqual(kept.get("kestrum/daemon/t1/availability"), "online")

    def test_an_input_change_is_published_and_only_what_changed(self):
        self.daemon().wait_ready("0001", self.sub)
        start = self.sub.count()
        self.boards.ctl("set", "0", "j1_level=0x70")   # line 5 high; 4, 6, 7 as they were
        self.sub.wait(self.topic("0001", "j1/input"), "0x7f", retained=False)
        self.sub.wait(self.topic("0001", "j1/5"), "ON", retained=False)
        # Whatever else the first change made was published before the next change's news
        # (line 6 low): one connection keeps the order.
        self.boards.ctl("set", "0", "j1_level=0x30")
        news = self.sub.wait(self.topic("0001", "j1/input"), "0x3f", retained=False, since=start)
        after = self.sub.since(start)
        changed = {topic for _, topic, _ in after[:after.index(news)]}
        # Line 5 came ON: its count too.
        self.assertEqual(changed, {self.topic("0001", "j1/input"), self.topic("0001", "j1/5"),
                                   self.topic("0001", "j1/5/count")})
        # A subscriber that comes later gets the new state, retained.
        self.assertEqual(retained(self.broker, self.topic("0001", "j1/#")).get(
            self.topic("0001", "j1/5")), "ON")


class Readiness(DaemonCase):
    # The first board answers slowly: taking it costs two of its replies.
    BOARDS = "board serial=0001 delay_ms=400\nboard serial=0002\nboard serial=0003\n"

    def test_once_the_daemon_is_online_every_board_that_was_there_is_published(self):
        self.boards.ctl("unplug", "2")
        daemon = self.daemon()
        online = self.sub.wait("kestrum/daemon/t1/availability", "online")
        messages = self.sub.since(0)
        before = {(topic, payload) for _, topic, payload in messages[:messages.index(online)]}
        for board in ("0001", "0002"):
            with self.subTest(board=board):
                for what, payload in (("daemon", "t1"), ("j1/input", "0xff"),
                                      ("j2/output", "0x0f"), ("availability", "online")):
                    self.assertIn((self.topic(board, what), payload), before)
        self.assertEqual({t for t, _ in before if "/0003/" in t}, set())
        # A board plugged in later is published once a scan finds it.
        self.boards.ctl("plug", "2")
        daemon.wait_ready("0003", self.sub)

    def test_nothing_is_published_before_the_broker_has_the_subscriptions(self):
        # The broker's SUBACK held back a second: a board online before it would be a board
        # whose sets, and Home Assistant's birth, might not reach the daemon yet.
        proxy = MqttProxy(self.broker.port, hold={(TO_CLIENT, SUBACK): 1.0})
        self.ended.append(proxy.close)
        daemon = self.daemon("--broker", "127.0.0.1:%d" % proxy.port, with_broker=False)
        daemon.wait_ready("0001", self.sub)
        acknowledged = proxy.passed(TO_CLIENT, SUBACK)
        published = proxy.passed(TO_BROKER, PUBLISH)
        self.assertTrue(acknowledged and published)
        self.assertGreater(min(published), max(acknowledged))
        # Home Assistant's birth at once then brings every discovery again, and a set is taken.
        start = self.sub.count()
        publish(self.broker, "homeassistant/status", "online")
        publish(self.broker, self.topic("0002", "j1/output/set"), "0x42")
        self.assertTrue(wait_until(lambda: len({m[1] for m in self.sub.since(start)
                                                if m[1].endswith("/config") and m[2]}) == 36))
        self.assertTrue(wait_until(lambda: self.boards.port_commands(1)[-1:] == [(0x42, 0x0F)]))


class Sets(DaemonCase):
    BOARDS = "board serial=0001 j1dir=0x00 j2dir=0x00\n"

    def test_a_line_set_reaches_the_board_before_the_next_poll(self):
        # Polls a minute apart: what reaches the board before then is the set's doing.
        self.daemon("--interval", "60000").wait_ready("0001", self.sub)
        before = len(self.boards.port_commands(0))
        publish(self.broker, self.topic("0001", "j1/2/set"), "OFF")
        self.assertTrue(wait_until(lambda: (0xFB, 0x0F) in self.boards.port_commands(0)),
                        self.boards.port_commands(0))
        self.assertEqual(self.boards.port_commands(0)[before:], [(0xFB, 0x0F)])
        self.sub.wait(self.topic("0001", "j1/2"), "OFF", retained=False)
        self.sub.wait(self.topic("0001", "j1/output"), "0xfb", retained=False)
        start = self.sub.count()
        publish(self.broker, self.topic("0001", "j1/2/set"), "on")
        self.sub.wait(self.topic("0001", "j1/output"), "0xff", since=start)

    def test_one_message_sets_lines_and_ports_in_one_exchange(self):
        # Polls a minute apart: one message, one output report with all of it.
        daemon = self.daemon("--interval", "60000", settings="[board 0001]\nj2.3.invert = true\n")
        daemon.wait_ready("0001", self.sub)
        before = len(self.boards.port_commands(0))
        start = self.sub.count()
        publish(self.broker, self.topic("0001", "set"),
                '{"j1": "0xA5", "j1/0": "OFF", "j2/3": "ON", "j2/1": "off"}')
        daemon.wait_log("0001/set: 'j1/0' sets a line that another key of it sets too; "
                        "nothing changed")
        publish(self.broker, self.topic("0001", "set"), '{"j1": "0xA5", "j2/3": "ON", "j2/1": "off"}')
        self.sub.wait(self.topic("0001", "j2/3"), "ON", since=start)
        self.assertEqual(self.boards.port_commands(0)[before:], [(0xA5, 0x05)])
        self.sub.wait(self.topic("0001", "j1/output"), "0xa5", since=start)
        self.sub.wait(self.topic("0001", "j2/output"), "0x05", since=start)

    def test_a_port_takes_each_notation_of_the_cli(self):
        self.daemon().wait_ready("0001", self.sub)
        for port, payload, levels in (("j1", "0xA5", (0xA5, 0x0F)), ("j1", "0b00001111", (0x0F, 0x0F)),
                                      ("j1", "200", (200, 0x0F)), ("j2", "0x3", (200, 0x03)),
                                      ("j2", "0B1010", (200, 0x0A))):
            with self.subTest(payload=payload):
                publish(self.broker, self.topic("0001", port + "/output/set"), payload)
                self.assertTrue(wait_until(lambda: self.boards.port_commands(0)[-1] == levels),
                                self.boards.port_commands(0)[-3:])
        self.sub.wait(self.topic("0001", "j2/output"), "0x0a")


class Presence(DaemonCase):
    BOARDS = "board serial=0001\nboard serial= pid=0x0121\n"

    def test_an_unplug_makes_a_board_unavailable_and_a_replug_brings_it_back(self):
        daemon = self.daemon()
        for board in ("0001", "usb-sim01"):
            daemon.wait_ready(board, self.sub)
        for index, board in ((0, "0001"), (1, "usb-sim01")):
            with self.subTest(board=board):
                self.boards.ctl("set", str(index), "j1dir=0x00")   # read again at the replug
                start = self.sub.count()
                self.boards.ctl("unplug", str(index))
                self.sub.wait(self.topic(board, "availability"), "offline", since=start)
                self.boards.ctl("plug", str(index))
                self.assertTrue(wait_until(lambda: (False, self.topic(board, "availability"),
                                                    "online") in self.sub.since(start)))
                self.assertEqual(self.sub.last(self.topic(board, "j1/direction")), "0x00")
        daemon.wait_log("board usb-sim01: gone")
        daemon.wait_log("board usb-sim01: online", count=2)

    def test_the_levels_told_are_kept_while_a_board_is_away(self):
        self.boards.ctl("set", "0", "j1dir=0x00")
        self.boards.ctl("replug", "0")
        daemon = self.daemon("--verbose")
        daemon.wait_ready("0001", self.sub)
        start = self.sub.count()
        self.boards.ctl("unplug", "0")
        self.sub.wait(self.topic("0001", "availability"), "offline", since=start)
        publish(self.broker, self.topic("0001", "j1/output/set"), "0x12")
        daemon.wait_log("j1/output/set: 0x12 taken")
        before = len(self.boards.port_commands(0))
        self.boards.ctl("plug", "0")
        self.sub.wait(self.topic("0001", "j1/output"), "0x12")
        # The first exchange after the replug carries them already.
        self.assertEqual(self.boards.port_commands(0)[before][0], 0x12)

    def test_a_board_that_stops_answering_is_absent_until_it_answers(self):
        daemon = self.daemon()
        daemon.wait_ready("0001", self.sub)
        start = self.sub.count()
        self.boards.ctl("set", "0", "delay_ms=3000")
        self.sub.wait(self.topic("0001", "availability"), "offline", since=start)
        gone = self.sub.count()
        self.boards.ctl("set", "0", "delay_ms=0")
        self.sub.wait(self.topic("0001", "availability"), "online", since=gone, timeout=2 * WAIT)
        daemon.wait_log("board 0001: gone")

    def test_with_no_board_it_waits_and_takes_one_that_comes(self):
        self.boards.ctl("unplug", "0")
        self.boards.ctl("unplug", "1")
        daemon = self.daemon()
        daemon.wait_ready(subscriber=self.sub)
        # A board found at the start is published before the daemon's online.
        self.assertEqual([m for m in self.sub.messages if "/board/" in m[1]], [])
        self.boards.ctl("add", "serial=0007")
        self.sub.wait(self.topic("0007", "availability"), "online")
        self.assertIsNone(daemon.process.poll())


def wake_ups(pid):
    """The times each thread of the process has slept and been woken, by thread name."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                name = comm.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                woken = next(int(line.split()[1]) for line in status
                             if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, StopIteration):
            continue
        counts[name] = counts.get(name, 0) + woken
    return counts


class Idle(DaemonCase):
    BOARDS = "board serial=0001\nboard serial=0002\n"

    def test_with_its_boards_there_only_the_owners_wake(self):
        # Both protocols on, every board owned there, nothing changing: the MQTT, Modbus and
        # main threads sleep until something happens; the owners poll every 100 ms.
        port = free_port()
        daemon = self.daemon("--board", "0001", "--board", "0002", "--modbus",
                             "127.0.0.1:%d" % port, settings="[modbus]\nstate_file = %s\n" %
                             os.path.join(self.work, "units"))
        daemon.modbus_port = port
        daemon.wait_ready("0002", self.sub, unit=2)
        daemon.wait_ready("0001", self.sub, unit=1)
        time.sleep(1)   # the start's publishes and the Modbus probe's connection settle
        before = wake_ups(daemon.process.pid)
        time.sleep(3)
        after = wake_ups(daemon.process.pid)
        woken = {name: after.get(name, 0) - before.get(name, 0) for name in after}
        self.assertEqual(sorted(woken), ["board 0001", "board 0002", "kestrumd", "modbus",
                                         "mqtt"], woken)
        # The owners' polls are counted: the figures are real.
        self.assertGreaterEqual(min(woken["board 0001"], woken["board 0002"]), 20, woken)
        others = {name: count for name, count in woken.items() if not name.startswith("board")}
        # A keepalive's look may fall in the 3 s; every thread waking every 200 ms or every
        # second would be 20.
        self.assertLessEqual(sum(others.values()), 3, woken)


class ComingAndGoing(DaemonCase):
    BOARDS = "board serial=0001\n"

    def test_boards_that_come_and_go_dont_each_keep_a_thread(self):
        # A test station: 60 boards, ten at a time, each plugged in, taken and unplugged. The
        # daemon keeps the owners of the 32 absent boards seen last, and of the one there.
        daemon = self.daemon()
        daemon.wait_ready("0001", self.sub)

        def threads():
            with open("/proc/%d/status" % daemon.process.pid) as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
        before = threads()
        index = 1
        for round_ in range(6):
            names = ["T%02d%d" % (round_, n) for n in range(10)]
            for name in names:
                self.boards.ctl("add", "serial=" + name)
            for name in names:
                daemon.wait_ready(name, self.sub)
            start = self.sub.count()
            for n in range(10):
                self.boards.ctl("unplug", str(index + n))
            for name in names:
                self.sub.wait(self.topic(name, "availability"), "offline", since=start)
            index += 10
        self.assertTrue(wait_until(lambda: threads() <= before + 32), (before, threads()))
        self.assertEqual(daemon.log().count("its owner ends"), 60 - 32)
        # One that comes again after its owner ended is taken anew.
        self.boards.ctl("plug", "1")
        start = self.sub.count()
        daemon.wait_ready("T000", self.sub, since=start)


class TwoDaemons(DaemonCase):
    BOARDS = "board serial=0001 j1dir=0x00\nboard serial=0002 j1dir=0x00\n"

    def test_two_daemons_own_a_board_each_on_one_broker(self):
        first = self.daemon("--board", "0001", name="bench-a")
        second = self.daemon("--board", "0002", name="bench-b")
        for board, owner in (("0001", "bench-a"), ("0002", "bench-b")):
            self.sub.wait(self.topic(board, "availability"), "online")
            self.sub.wait(self.topic(board, "daemon"), owner)
        self.sub.wait("kestrum/daemon/bench-a/availability", "online")
        self.sub.wait("kestrum/daemon/bench-b/availability", "online")
        publish(self.broker, self.topic("0002", "j1/output/set"), "0x22")
        publish(self.broker, self.topic("0001", "j1/output/set"), "0x11")
        self.assertTrue(wait_until(lambda: self.boards.port_commands(1)[-1:] == [(0x22, 0x0F)]))
        self.assertTrue(wait_until(lambda: self.boards.port_commands(0)[-1:] == [(0x11, 0x0F)]))
        # Neither took the other's set as its own, nor complained of it.
        self.assertNotIn((0x22, 0x0F), self.boards.port_commands(0))
        for daemon in (first, second):
            self.assertNotIn("nothing changed", daemon.log())

    def test_a_second_daemon_leaves_alone_the_boards_it_cant_open(self):
        # Both own every board found: the second lists the first's boards but can't open them,
        # and says nothing of them, neither at its start nor at its stop.
        first = self.daemon(name="bench-a")
        first.wait_ready("0001", self.sub)
        first.wait_ready("0002", self.sub)
        second = self.daemon(name="bench-b")
        second.wait_ready(subscriber=self.sub)
        second.wait_log("board 0001: in use by another program")
        self.assertEqual(second.signal(signal.SIGTERM), 0)
        self.sub.wait("kestrum/daemon/bench-b/availability", "offline")
        kept = retained(self.broker, "kestrum/board/#")
        for board in ("0001", "0002"):
            with self.subTest(board=board):
                self.assertEqual(kept.get(self.topic(board, "availability")), "online")
                self.assertEqual(kept.get(self.topic(board, "daemon")), "bench-a")
        self.assertEqual([m for m in self.sub.messages if m[1].startswith("homeassistant/") and
                          "bench-b" in m[2]], [])

    def test_two_daemons_of_one_id_are_told_to_take_an_id_each(self):
        # Each connect of one makes the broker end the other's connection.
        first = self.daemon("--board", "0001", name="same")
        second = self.daemon("--board", "0002", name="same")
        told = "another client may be connecting as kestrumd-same"
        self.assertTrue(wait_until(lambda: told in first.log() or told in second.log(),
                                   timeout=3 * WAIT), first.log() + second.log())

    def test_the_cli_is_refused_a_board_that_a_daemon_owns(self):
        self.daemon("--board", "0001").wait_ready("0001", self.sub)
        refused = cli(self.boards, "io", "--board", "0001")
        self.assertEqual((refused.returncode, refused.stderr),
                         (1, "kestrum-cli: board 0001 is in use by another program\n"))
        free = cli(self.boards, "io", "--board", "0002")
        self.assertEqual(free.returncode, 0, free.stderr)


class BrokerCases(DaemonCase):
    BOARDS = "board serial=0001 j1dir=0xF0\n"

    def test_the_broker_stopped_and_started_again(self):
        daemon = self.daemon()
        daemon.wait_ready("0001", self.sub)
        self.sub.stop()
        self.ended.remove(self.sub.stop)
        self.broker.stop()
        daemon.wait_log("connection lost")
        polled = len(self.boards.port_commands(0))
        self.boards.ctl("set", "0", "j1_drive=0xF0 j1_level=0xA0")
        self.assertTrue(wait_until(lambda: len(self.boards.port_commands(0)) > polled + 3),
                        "polling stopped")
        self.broker.start()
        self.sub = Subscriber(self.broker)
        self.ended.append(self.sub.stop)
        # What changed while the broker was away is there, retained.
        expected = {self.topic("0001", "j1/input"): "0xaf",
                    self.topic("0001", "availability"): "online",
                    "kestrum/daemon/t1/availability": "online"}
        self.assertTrue(wait_until(lambda: all(retained(self.broker, "kestrum/#").get(topic) ==
                                               payload for topic, payload in expected.items())),
                        retained(self.broker, "kestrum/#"))

    def test_a_broker_that_is_not_there_at_the_start(self):
        self.sub.stop()
        self.ended.remove(self.sub.stop)
        self.broker.stop()
        daemon = self.daemon()
        daemon.wait_log("can't connect")
        self.assertTrue(wait_until(lambda: len(self.boards.port_commands(0)) > 3),
                        "no polling without a broker")
        self.broker.start()
        daemon.wait_log("connected as kestrumd-t1", timeout=2 * WAIT)
        self.assertTrue(wait_until(lambda: retained(self.broker, "kestrum/board/#").get(
            self.topic("0001", "availability")) == "online"))


    def test_a_broker_name_of_several_addresses_is_reached_on_the_one_it_listens_on(self):
        # A name that is ::1 and then 127.0.0.1, as localhost is in Debian's /etc/hosts, and a
        # broker on 127.0.0.1 alone: the daemon must go on to the second address.
        wrapper = own_hosts_file(self, "kestrum-broker.test")
        daemon = self.daemon("--broker", "kestrum-broker.test:%d" % self.broker.port,
                             with_broker=False, wrapper=wrapper)
        daemon.wait_log("connected as kestrumd-t1")
        self.sub.wait(self.topic("0001", "availability"), "online")


class SlowLink(DaemonCase):
    # Inputs that change at every poll, on four boards polled every 10 ms.
    BOARDS = "".join("board serial=000%d j1dir=0xF0 j1_drive=0xF0 animate=1\n" % n
                     for n in (1, 2, 3, 4))

    def test_a_set_comes_back_at_once_behind_a_slow_link_that_a_flood_of_changes_fills(self):
        # The broker 50 ms away each way: far more changes than acknowledgements. What waits is
        # each topic's newest value, so a set's state is not queued behind every change before.
        proxy = MqttProxy(self.broker.port, delay=0.05)
        self.ended.append(proxy.close)
        daemon = self.daemon("--broker", "127.0.0.1:%d" % proxy.port, "--interval", "10",
                             with_broker=False)
        for board in ("0001", "0002", "0003", "0004"):
            daemon.wait_ready(board, self.sub, timeout=2 * WAIT)
        for number, (payload, output) in enumerate((("OFF", "0xfe"), ("ON", "0xff"),
                                                    ("OFF", "0xfe"))):
            with self.subTest(set=number):
                start = self.sub.count()
                publish(self.broker, self.topic("0003", "j1/0/set"), payload)
                self.sub.wait(self.topic("0003", "j1/output"), output, retained=False,
                              since=start)
        start = self.sub.count()
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        kept = retained(self.broker, "kestrum/#")
        self.assertEqual([board for board in ("0001", "0002", "0003", "0004")
                          if kept.get(self.topic(board, "availability")) != "offline"], [])
        self.assertEqual(kept.get("kestrum/daemon/t1/availability"), "offline")


class Stopping(DaemonCase):
    BOARDS = "board serial=0001\n"

    def test_sigterm_closes_the_boards_and_publishes_offline(self):
        daemon = self.daemon()
        daemon.wait_ready("0001", self.sub)
        start = self.sub.count()
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        self.sub.wait(self.topic("0001", "availability"), "offline", since=start)
        self.sub.wait("kestrum/daemon/t1/availability", "offline", since=start)
        self.assertIn("stopped", daemon.log())
        self.assertEqual(cli(self.boards, "io", "--board", "0001").returncode, 0,
                         "the board was left open")

    def test_a_stop_behind_a_slow_link_says_offline_for_every_board(self):
        # 30 boards, the broker 20 ms away each way: more publishes than the client keeps in
        # flight are queued at the stop, and each must reach the broker before the DISCONNECT.
        names = ["0001"] + ["S%02d" % n for n in range(29)]
        for name in names[1:]:
            self.boards.ctl("add", "serial=" + name)
        proxy = MqttProxy(self.broker.port, delay=0.02)
        self.ended.append(proxy.close)
        # Without discovery's configs: the start still publishes every line's state of 30
        # boards, 20 in flight 40 ms apart, through a proxy that a loaded machine slows; the
        # daemon's online comes after all of it.
        daemon = self.daemon("--broker", "127.0.0.1:%d" % proxy.port, "--no-discovery",
                             with_broker=False)
        daemon.wait_ready(subscriber=self.sub, timeout=6 * WAIT)
        for name in names:
            daemon.wait_ready(name, self.sub)
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        kept = retained(self.broker, "kestrum/#")
        self.assertEqual([name for name in names if kept.get(self.topic(name, "availability")) !=
                          "offline"], [])
        self.assertEqual(kept.get("kestrum/daemon/t1/availability"), "offline")

        def broker_log():
            with open(os.path.join(self.work, "broker.log"), errors="replace") as text:
                return [line for line in text if "kestrumd-t1" in line]
        self.assertTrue(wait_until(lambda: any("Client kestrumd-t1 disconnected." in line
                                               for line in broker_log())), broker_log())

    def test_sigint_ends_it_too(self):
        daemon = self.daemon()
        self.sub.wait("kestrum/daemon/t1/availability", "online")
        start = self.sub.count()
        self.assertEqual(daemon.signal(signal.SIGINT), 0)
        self.sub.wait("kestrum/daemon/t1/availability", "offline", since=start)

    def test_a_killed_daemon_is_offline_by_its_last_will(self):
        daemon = self.daemon()
        daemon.wait_ready("0001", self.sub)
        start = self.sub.count()
        daemon.signal(signal.SIGKILL)
        self.sub.wait("kestrum/daemon/t1/availability", "offline", since=start)
        # The will is all there is: the board's own topic was not touched.
        self.assertEqual([m for m in self.sub.since(start) if "/board/" in m[1]], [])


class Lines(DaemonCase):
    """A line's name, inversion and power-on level, as every client of MQTT sees them."""
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x50\n"
    SETTINGS = ('[board 0001]\nj1.0.name = Pump "north"\nj1.0.invert = true\n'
                "J1.0.power_on = on\nj1.1.power_on = off\nj1.4.invert = yes\n"
                "j1.5.power_on = on\n")

    def test_names_inverted_lines_and_power_on_levels(self):
        daemon = self.daemon(settings=self.SETTINGS)
        daemon.wait_ready("0001", self.sub)
        # Power-on: j1.0 ON is its low level, j1.1 off; the byte is the board's.
        self.assertEqual(self.boards.port_commands(0)[0], (0xFC, 0x0F))
        kept = retained(self.broker, "kestrum/#")
        for what, payload in (("j1/output", "0xfc"), ("j1/0", "ON"), ("j1/1", "OFF"),
                              ("j1/2", "ON"), ("j1/input", "0x5c"), ("j1/4", "OFF"),
                              ("j1/5", "OFF"), ("j1/6", "ON"), ("safe", "off")):
            with self.subTest(topic=what):
                self.assertEqual(kept.get(self.topic("0001", what)), payload)
        daemon.wait_log("board 0001: j1.5 is an input line: its power_on is not used")
        config = retained(self.broker, "homeassistant/switch/kestrum_0001/j1_0/config")
        self.assertIn('"name":"Pump \\"north\\""', "".join(config.values()))
        # A set of an inverted line by its ON; a port's byte as the board's levels.
        start = self.sub.count()
        publish(self.broker, self.topic("0001", "j1/0/set"), "OFF")
        self.sub.wait(self.topic("0001", "j1/output"), "0xfd", since=start)
        self.sub.wait(self.topic("0001", "j1/0"), "OFF", since=start)
        publish(self.broker, self.topic("0001", "j1/output/set"), "0x0e")
        self.sub.wait(self.topic("0001", "j1/0"), "ON", since=start)
        # Taken again after a replug: the power-on levels again.
        start = self.sub.count()
        self.boards.ctl("replug", "0")
        self.sub.wait(self.topic("0001", "availability"), "offline", since=start)
        self.sub.wait(self.topic("0001", "availability"), "online", since=start)
        self.assertEqual(retained(self.broker, self.topic("0001", "j1/output")),
                         {self.topic("0001", "j1/output"): "0x0c"})
        # SIGHUP: no inversion, no name any more: the line's ON and its entity follow.
        start = self.sub.count()
        daemon.write_settings("[board 0001]\nj1.4.invert = yes\n")
        daemon.process.send_signal(signal.SIGHUP)
        self.sub.wait(self.topic("0001", "j1/0"), "OFF", since=start)
        self.assertTrue(wait_until(lambda: '"name":"J1 line 0"' in "".join(retained(
            self.broker, "homeassistant/switch/kestrum_0001/j1_0/config").values())))
        self.assertEqual([m for m in self.sub.since(start) if m[1] == self.topic("0001", "j1/4")],
                         [], "an input whose inversion stayed was published again")


class Pulses(DaemonCase):
    """Pulses by MQTT and Home Assistant's button, their widths from the board server's record:
    at least the time asked (the end is due that long after the exchange that sent the ON), at
    most a wake-up and an exchange more, which SLACK bounds on a loaded machine."""
    BOARDS = "board serial=0001 j1dir=0xF0\n"
    SETTINGS = ("[board 0001]\nj1.1.name = Door\nj1.1.pulse_ms = 300\nj1.2.invert = true\n"
                "j1.6.pulse_ms = 100\n")
    SLACK_US = 100000

    def pulse(self, since, on, back):
        """The width in microseconds of the first pulse at the board after command number
        since: a command with levels on, the next one with back."""
        self.assertTrue(wait_until(lambda: back in self.boards.port_commands(0)[since + 1:],
                                   timeout=2 * WAIT), self.boards.port_commands(0)[since:])
        commands = self.boards.port_commands(0, times=True)[since:]
        levels = [tuple(c[1:]) for c in commands]
        start = levels.index(on)
        end = levels.index(back, start + 1)
        return commands[end][0] - commands[start][0]

    def test_a_pulse_by_its_topic_and_by_home_assistants_button(self):
        daemon = self.daemon(settings=self.SETTINGS)
        daemon.wait_ready("0001", self.sub)
        daemon.wait_log("board 0001: j1.6 is an input line: its pulse_ms is not used")
        buttons = retained(self.broker, "homeassistant/button/#")
        self.assertEqual(list(buttons), ["homeassistant/button/kestrum_0001/j1_1/config"])
        button = json.loads(buttons["homeassistant/button/kestrum_0001/j1_1/config"])
        self.assertEqual((button["name"], button["command_topic"], button["payload_press"]),
                         ("Door pulse", self.topic("0001", "j1/1/pulse"), "300"))
        publish(self.broker, self.topic("0001", "j1/output/set"), "0xf4")   # j1.2 OFF: high
        self.sub.wait(self.topic("0001", "j1/output"), "0xf4")
        for topic, payload, on, ms in ((button["command_topic"], button["payload_press"],
                                        (0xF6, 0x0F), 300),
                                       (self.topic("0001", "j1/2/pulse"), "100", (0xF0, 0x0F), 100)):
            with self.subTest(topic=topic):
                since = len(self.boards.port_commands(0))
                publish(self.broker, topic, payload)
                width = self.pulse(since, on, (0xF4, 0x0F))
                self.assertGreaterEqual(width, ms * 1000)
                self.assertLessEqual(width, ms * 1000 + self.SLACK_US)
        # The broker gone mid-pulse: the owner ends it all the same.
        since = len(self.boards.port_commands(0))
        publish(self.broker, self.topic("0001", "j1/0/pulse"), "1500")
        self.assertTrue(wait_until(lambda: (0xF5, 0x0F) in self.boards.port_commands(0)[since:]))
        self.sub.stop()
        self.ended.remove(self.sub.stop)
        self.broker.stop()
        width = self.pulse(since, (0xF5, 0x0F), (0xF4, 0x0F))
        self.assertGreaterEqual(width, 1500000)
        self.assertLessEqual(width, 1500000 + self.SLACK_US)
        daemon.wait_log("connection lost")


class Interlocks(DaemonCase):
    """Two motor lines interlocked with a dead time, over MQTT: a set turns the other off first,
    and comes on the dead time later (the board server's record); what would turn both on is
    refused, changes nothing and says why."""
    BOARDS = "board serial=0001 j1dir=0xF0\n"
    SETTINGS = ("[board 0001]\nj1.0.name = Forward\nj1.1.name = Reverse\n"
                "interlock = j1.0 j1.1\ninterlock_dead_time = 300\n"
                "j1.0.power_on = off\nj1.1.power_on = off\n")
    REFUSED = (
        ("set", '{"j1/0": "ON", "j1/1": "ON"}', "0001/set: it would turn two lines of an interlock ON"),
        ("j1/output/set", "0xff", "j1/output/set: '0xff' would turn two lines of an interlock ON"),
    )

    def test_a_set_turns_the_other_off_first_and_both_on_is_refused(self):
        # Polls a minute apart: each port command is a set's or the interlock's.
        daemon = self.daemon("--interval", "60000", settings=self.SETTINGS)
        daemon.wait_ready("0001", self.sub)
        self.assertEqual(self.boards.port_commands(0)[0], (0xFC, 0x0F))
        publish(self.broker, self.topic("0001", "j1/0/set"), "ON")
        self.sub.wait(self.topic("0001", "j1/0"), "ON")
        start = self.sub.count()
        since = len(self.boards.port_commands(0))
        publish(self.broker, self.topic("0001", "j1/1/set"), "ON")
        self.sub.wait(self.topic("0001", "j1/1"), "ON", since=start)
        commands = self.boards.port_commands(0, times=True)[since:]
        self.assertEqual([tuple(c[1:]) for c in commands], [(0xFC, 0x0F), (0xFE, 0x0F)])
        self.assertGreaterEqual(commands[1][0] - commands[0][0], 300000)
        # Off, then on: the line topics say so in that order.
        news = [m[2] for m in self.sub.since(start) if m[1] in (self.topic("0001", "j1/0"),
                                                                 self.topic("0001", "j1/1"))]
        self.assertEqual(news, ["OFF", "ON"])
        since = len(self.boards.port_commands(0))
        for topic, payload, told in self.REFUSED:
            with self.subTest(topic=topic):
                publish(self.broker, self.topic("0001", topic), payload)
                daemon.wait_log(told + "; nothing changed")
        publish(self.broker, self.topic("0001", "j1/2/set"), "OFF")   # after them, in order
        self.sub.wait(self.topic("0001", "j1/output"), "0xfa")
        self.assertEqual(self.boards.port_commands(0)[since:], [(0xFA, 0x0F)])


    def test_changes_reach_a_slow_broker_in_the_order_they_happened(self):
        # With the broker stopped the publishes past the window wait in the daemon, a topic
        # once with its newest payload. A topic that changes again must not overtake the
        # changes of other topics that came before it: so an interlock's OFF would be told
        # after its other line's ON. The sets come by the web side, the broker being stopped.
        port = free_port()
        daemon = self.daemon("--interval", "60000", "--http", "127.0.0.1:%d" % port,
                             settings=self.SETTINGS)
        daemon.wait_ready("0001", self.sub)
        lines = (self.topic("0001", "j1/2"), self.topic("0001", "j1/3"))
        start = self.sub.count()
        self.broker.process.send_signal(signal.SIGSTOP)
        try:
            # The window filled first (two publishes a set), then j1.3 and at last j1.2 again.
            for body in [{"j1/2": "OFF"}, {"j1/2": "ON"}] * 12 + [{"j1/3": "OFF"},
                                                                  {"j1/2": "OFF"}]:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
                try:
                    connection.request("POST", "/api/boards/0001/outputs", json.dumps(body),
                                       {"Content-Type": "application/json"})
                    reply = connection.getresponse()
                    self.assertEqual(reply.status, 200, reply.read())
                finally:
                    connection.close()
        finally:
            self.broker.process.send_signal(signal.SIGCONT)
        self.sub.wait(lines[1], "OFF", since=start)
        self.sub.wait(lines[0], "OFF", since=start)
        told = [(m[1], m[2]) for m in self.sub.since(start) if m[1] in lines]
        self.assertEqual(told[-1], (lines[0], "OFF"), told)


class Counters(DaemonCase):
    """A flow meter's line counted, as MQTT and Home Assistant see it, kept over a restart in
    the counter file, and reset."""
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x00\n"
    SETTINGS = "[board 0001]\nj1.4.name = Flow\nj1.4.debounce = 0\nj1.0.debounce = 2\n"

    def toggle(self, times, since):
        """The line ON and OFF again, times, each level waited for as the line's topic."""
        for _ in range(times):
            for level, payload in ((0x10, "ON"), (0x00, "OFF")):
                start = self.sub.count()
                self.boards.ctl("set", "0", "j1_level=0x%02x" % level)
                self.sub.wait(self.topic("0001", "j1/4"), payload, since=start)

    def test_a_line_counted_kept_and_reset(self):
        daemon = self.daemon(settings=self.SETTINGS)
        daemon.wait_ready("0001", self.sub)
        daemon.wait_log("board 0001: j1.0 is an output line: its debounce is not used")
        kept = retained(self.broker, "kestrum/board/0001/#")
        self.assertEqual({t: p for t, p in kept.items() if t.endswith("/count")},
                         {self.topic("0001", line + "/count"): "0" for line in
                          ("j1/4", "j1/5", "j1/6", "j1/7", "j2/0", "j2/1", "j2/2", "j2/3")})
        sensors = retained(self.broker, "homeassistant/sensor/#")
        self.assertEqual(list(sensors), ["homeassistant/sensor/kestrum_0001/j1_4/config"])
        sensor = json.loads(sensors["homeassistant/sensor/kestrum_0001/j1_4/config"])
        self.assertEqual((sensor["name"], sensor["state_topic"], sensor["state_class"]),
                         ("Flow count", self.topic("0001", "j1/4/count"), "total_increasing"))
        self.toggle(3, 0)
        self.sub.wait(self.topic("0001", "j1/4/count"), "3")
        # Kept over a restart: the stop writes the file, the start reads it.
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        with open(daemon.counter_file) as text:
            self.assertIn("0001 0 0 0 0 3 0 0 0 0 0 0 0\n", text.read())
        start = self.sub.count()
        second = self.daemon(settings=self.SETTINGS +
                             "[daemon]\ncounter_file = %s\n" % daemon.counter_file)
        second.wait_ready("0001", self.sub, since=start)
        self.sub.wait(self.topic("0001", "j1/4/count"), "3", since=start)
        self.toggle(1, 0)
        self.sub.wait(self.topic("0001", "j1/4/count"), "4")
        start = self.sub.count()
        publish(self.broker, self.topic("0001", "j1/4/count/reset"), "")
        self.sub.wait(self.topic("0001", "j1/4/count"), "0", since=start)
        second.wait_log("j1/4/count/reset: the count of J1 line 4 is reset")


class Safe(DaemonCase):
    """Safe levels at the stop and when the broker is gone past safe_after."""
    BOARDS = "board serial=0001 j1dir=0x00\n"
    SETTINGS = ("[mqtt]\nsafe_after = 2\n[board 0001]\nj1.0.safe = off\nj1.1.safe = on\n"
                "j1.2.invert = true\nj1.2.safe = on\nj1.3.safe = keep\n")
    SAFE = (0xF2, 0x0F)   # from 0xf5: j1.0 low, j1.1 high, j1.2 ON: low; j1.3 kept

    def test_the_broker_gone_past_safe_after_and_the_stop(self):
        daemon = self.daemon(settings=self.SETTINGS)
        daemon.wait_ready("0001", self.sub)
        self.assertEqual(retained(self.broker, self.topic("0001", "safe")),
                         {self.topic("0001", "safe"): "off"})
        publish(self.broker, self.topic("0001", "j1/output/set"), "0xf5")
        self.sub.wait(self.topic("0001", "j1/output"), "0xf5")
        self.sub.stop()
        self.ended.remove(self.sub.stop)
        stopped_at = self.boards.clock_us()
        self.broker.stop()
        self.assertTrue(wait_until(lambda: self.boards.port_commands(0)[-1] == self.SAFE),
                        self.boards.port_commands(0)[-3:])
        # Not before the time: the first exchange with them is safe_after past the outage.
        first = next(t for t, *levels in self.boards.port_commands(0, times=True)
                     if tuple(levels) == self.SAFE)
        self.assertGreaterEqual(first - stopped_at, 2000000)
        daemon.wait_log("unreachable for 2 s; the boards go to their safe levels")
        # Back, the broker is told why; a set leaves the safe state, the lines it does not set
        # keep their safe levels.
        self.broker.start()
        self.sub = Subscriber(self.broker)
        self.ended.append(self.sub.stop)
        daemon.wait_ready("0001", self.sub)
        self.sub.wait(self.topic("0001", "safe"), "broker")
        self.assertEqual(retained(self.broker, self.topic("0001", "safe")),
                         {self.topic("0001", "safe"): "broker"})
        start = self.sub.count()
        publish(self.broker, self.topic("0001", "j1/0/set"), "ON")
        self.sub.wait(self.topic("0001", "safe"), "off", since=start)
        self.sub.wait(self.topic("0001", "j1/output"), "0xf3", since=start)
        # The stop: its safe levels in a last exchange, told before the board's offline.
        start = self.sub.count()
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        self.assertEqual(self.boards.port_commands(0)[-1], self.SAFE)
        safe = self.sub.wait(self.topic("0001", "safe"), "stop", since=start)
        offline = self.sub.wait(self.topic("0001", "availability"), "offline", since=start)
        messages = self.sub.since(start)
        self.assertLess(messages.index(safe), messages.index(offline))


class BadPayloads(DaemonCase):
    BOARDS = "board serial=0001 j1dir=0xF0 j2dir=0x0F\nboard serial=0009\n"
    CASES = (
        ("j1/2/set", "BLAH", "'BLAH' is not ON or OFF"),
        ("j1/2/set", "", "'' is not ON or OFF"),
        ("j1/2/set", "1", "'1' is not ON or OFF"),
        ("j1/2/set", "ON ", "'ON ' is not ON or OFF"),
        ("j1/2/set", b"\x00\xff", "'??' is not ON or OFF"),
        ("j1/5/set", "ON", "J1 line 5 is configured as an input"),
        ("j2/0/set", "OFF", "J2 line 0 is configured as an input"),
        ("j1/8/set", "ON", "j1/8/set: the board has no such line or port"),
        ("j2/4/set", "ON", "j2/4/set: the board has no such line or port"),
        ("j3/0/set", "ON", "j3/0/set: the board has no such line or port"),
        ("j1/set", "0x01", "j1/set: the board has no such line or port"),
        ("set", "ON", "0001/set: not a JSON object of ports and lines"),
        ("set", '{"j1/1": "OFF", "j1/6": "ON"}', "0001/set: J1 line 6 is configured as an input"),
        ("set", '{"j1/0": "OFF", "j3": 1}', "0001/set: 'j3' is no port or line"),
        ("set", '{"j1/1": "OFF", "j2": 16}', "0001/set: 'j2' is not a value of 0 to 0x0F"),
        ("set", "{}", "0001/set: an object that sets nothing"),
        ("j1/0/pulse", "0", "'0' is not milliseconds, 1 to 3600000"),
        ("j1/0/pulse", "3600001", "'3600001' is not milliseconds"),
        ("j1/0/pulse", "1e3", "'1e3' is not milliseconds"),
        ("j1/7/pulse", "100", "j1/7/pulse: J1 line 7 is configured as an input"),
        ("j2/4/pulse", "100", "j2/4/pulse: the board has no such line or port"),
        ("j1/0/count/reset", "1", "J1 line 0 is configured as an output: it has no count"),
        ("j1/9/count/reset", "1", "j1/9/count/reset: the board has no such line or port"),
        ("j1/output/set", "0x100", "'0x100' is out of range (0 to 0xFF)"),
        ("j2/output/set", "16", "'16' is out of range (0 to 0x0F)"),
        ("j1/output/set", "-1", "'-1' is not a value"),
        ("j1/output/set", "0x", "'0x' is not a value"),
        ("j1/output/set", "0b2", "'0b2' is not a value"),
        ("j1/output/set", "12a", "'12a' is not a value"),
        ("j1/output/set", "1.0", "'1.0' is not a value"),
        ("j1/output/set", "ON", "'ON' is not a value"),
        ("j1/output/set", "7" * 100000, "'777777777777777777777777777777777777...' is not a value"),
    )

    def test_what_is_not_understood_changes_nothing_and_logs_a_line(self):
        publish(self.broker, self.topic("0001", "j1/0/set"), "OFF", retain=True)
        daemon = self.daemon("--board", "0001")
        daemon.wait_ready("0001", self.sub)
        daemon.wait_log("a retained set is not taken")
        for suffix, payload, told in self.CASES:
            with self.subTest(topic=suffix, payload=payload[:20]):
                publish(self.broker, self.topic("0001", suffix), payload)
                daemon.wait_log(told)
        # A set of a board of another daemon's is none of this one's.
        publish(self.broker, self.topic("0009", "j1/0/set"), "OFF")
        publish(self.broker, self.topic("0001", "j1/1/set"), "OFF")
        self.sub.wait(self.topic("0001", "j1/output"), "0xfd")
        commands = self.boards.port_commands(0)
        first_set = commands.index((0xFD, 0x0F))
        self.assertEqual(set(commands[:first_set]), {(0xFF, 0x0F)}, "a bad payload reached the board")
        self.assertEqual(set(commands[first_set:]), {(0xFD, 0x0F)})
        self.assertEqual(self.boards.port_commands(1), [], "another board was touched")
        complaints = [line for line in daemon.log().splitlines() if "nothing changed" in line]
        self.assertEqual(len(complaints), len(self.CASES), "\n".join(complaints))
        self.assertNotIn("0009", daemon.log())
        self.assertIsNone(daemon.process.poll())

    def test_a_flood_of_sets_neither_stalls_polling_nor_the_log(self):
        daemon = self.daemon("--board", "0001")
        daemon.wait_ready("0001", self.sub)
        flood = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                                  "-t", self.topic("0001", "j1/2/set"), "-l"],
                                 stdin=subprocess.PIPE)
        flood.communicate(b"nonsense\n" * 2000, timeout=WAIT)
        publish(self.broker, self.topic("0001", "j1/1/set"), "OFF")
        self.sub.wait(self.topic("0001", "j1/output"), "0xfd")
        complaints = daemon.log().count("is not ON or OFF")
        self.assertGreater(complaints, 0)
        self.assertLessEqual(complaints, 50)


class Settings(DaemonCase):
    BOARDS = "board serial=0001\nboard serial=0002\n"

    def test_a_bad_configuration_file_is_refused_naming_its_line(self):
        conf = os.path.join(self.work, "bad.conf")
        for settings, told in (
                ("[daemon]\ninterval = 50\nintervall = 5\n", ":3: [daemon] has no setting 'intervall'"),
                ("[daemon]\n[mqtt]\nbroker = localhost:0\n", ":3: 'localhost:0' is not HOST or HOST:PORT"),
                ("[daemon]\nboards = 0001\n[mqtt\n", ":3: not a [section] or a KEY = VALUE line"),
                ("[daemon]\n[board 0001]\nj1.3.safe = maybe\n", ":3: j1.3.safe is on, off or keep"),
                ("[daemon]\n[board 0001]\nj2.7.name = x\n",
                 ":3: j2.7 is no line: J1 has lines 0 to 7, J2 0 to 3")):
            with self.subTest(told=told):
                with open(conf, "w") as text:
                    text.write(settings)
                done = subprocess.run([KESTRUMD, "--config", conf, "--broker",
                                       "127.0.0.1:%d" % self.broker.port], capture_output=True,
                                      text=True, timeout=WAIT)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, "kestrumd: %s%s\n" % (conf, told))
        missing = subprocess.run([KESTRUMD, "--config", "/no/such.conf"], capture_output=True,
                                 text=True, timeout=WAIT)
        self.assertEqual((missing.returncode, missing.stderr),
                         (2, "kestrumd: /no/such.conf: No such file or directory\n"))
        usage = subprocess.run([KESTRUMD, "--interval", "soon"], capture_output=True, text=True,
                               timeout=WAIT)
        self.assertEqual(usage.returncode, 2)
        self.assertIn("--interval: 'soon' is not 0 to 3600000", usage.stderr)
        self.assertEqual(self.sub.find("kestrum/daemon/t1/availability"), [])

    def test_the_file_says_what_to_own_and_where(self):
        settings = ("boards = 0002\n[mqtt]\nbroker = 127.0.0.1:%d\nprefix = lab/rig\n"
                    "[homeassistant]\ndiscovery = no\n" % self.broker.port)
        self.sub.stop()
        self.ended.remove(self.sub.stop)
        self.sub = Subscriber(self.broker, topics=("lab/#", "homeassistant/#", "kestrum/#"))
        self.ended.append(self.sub.stop)
        daemon = Daemon(self.work, self.boards, self.broker, settings=settings, with_broker=False)
        self.ended.append(daemon.stop)
        self.sub.wait("lab/rig/board/0002/availability", "online")
        self.sub.wait("lab/rig/daemon/t1/availability", "online")
        self.assertEqual(cli(self.boards, "io", "--board", "0001").returncode, 0, "0001 is not owned")
        self.assertEqual([m for m in self.sub.messages if m[1].startswith("homeassistant/")], [])

    def test_sighup_reads_the_file_again(self):
        daemon = self.daemon(settings="boards = 0001 0002\n")
        for board in ("0001", "0002"):
            self.sub.wait(self.topic(board, "availability"), "online")
        self.sub.wait("homeassistant/binary_sensor/kestrum_0002/j1_0/config")
        start = self.sub.count()
        daemon.write_settings("boards = 0001\n")
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_log("read again: boards 0001,")
        self.sub.wait(self.topic("0002", "availability"), "offline", since=start)
        self.assertTrue(wait_until(lambda: not [t for t in retained(self.broker, "homeassistant/#")
                                                if "kestrum_0002" in t]),
                        "0002's discovery is still there")
        self.assertEqual(cli(self.boards, "io", "--board", "0002").returncode, 0)
        daemon.write_settings("boards = 0001\ninterval = never\n")
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_log(":4: interval is milliseconds, 0 to 3600000; the configuration in use is kept")
        # A bad line's setting changes nothing: the line is not inverted.
        start = self.sub.count()
        daemon.write_settings("boards = 0001\n[board 0001]\nj1.0.invert = yes\nj1.0.power_on = 1\n")
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_log(":6: j1.0.power_on is on or off; the configuration in use is kept")
        self.boards.ctl("set", "0", "j1_drive=0x02 j1_level=0x00")   # polled after the SIGHUP
        self.sub.wait(self.topic("0001", "j1/1"), "OFF", since=start)
        self.assertEqual([m for m in self.sub.since(start) if m[1] == self.topic("0001", "j1/0")],
                         [])
        self.assertIsNone(daemon.process.poll())

    def test_a_board_dropped_while_the_broker_is_away_is_offline_once_it_is_back(self):
        # A broker that keeps its retained messages across its restart, as Debian's does.
        self.sub.stop()
        self.ended.remove(self.sub.stop)
        self.broker.stop()
        store = os.path.join(self.work, "broker-store")
        os.mkdir(store)
        self.broker = Broker(self.work, "persistence true\npersistence_location %s/\n" % store)
        self.broker.start()
        self.ended.append(self.broker.stop)
        daemon = self.daemon(settings="boards = 0001 0002\n")

        def board_retained(board):
            return {t.split("/", 3)[3]: p for t, p in
                    retained(self.broker, "kestrum/board/%s/#" % board).items()}

        def configs(board):
            return [t for t in retained(self.broker, "homeassistant/#") if "kestrum_%s/" % board in t]
        self.assertTrue(wait_until(lambda: board_retained("0002").get("availability") == "online"))
        self.assertTrue(wait_until(lambda: len(configs("0002")) == 12))
        publish(self.broker, "kestrum/probe/kept", "x", retain=True)
        self.broker.stop()
        daemon.wait_log("connection lost")
        daemon.write_settings("boards = 0001\n")
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_log("board 0002: no longer owned")
        self.broker.start()
        self.assertEqual(retained(self.broker, "kestrum/probe/#"), {"kestrum/probe/kept": "x"})
        self.assertTrue(wait_until(lambda: board_retained("0002").get("availability") == "offline"),
                        board_retained("0002"))
        self.assertTrue(wait_until(lambda: configs("0002") == []), configs("0002"))
        self.assertNotIn("daemon", board_retained("0002"), "still told as this daemon's")
        self.assertEqual(board_retained("0001").get("availability"), "online")
        self.assertIsNone(daemon.process.poll())


class Discovery(DaemonCase):
    BOARDS = "board serial=0001 j1dir=0xF0 j2dir=0x0F\nboard serial=\n"

    def configs(self):
        return {t: p for t, p in retained(self.broker, "homeassistant/#").items()}

    def test_one_device_per_board_lines_as_their_directions_make_them(self):
        daemon = self.daemon()
        for board in ("0001", "usb-sim01"):
            daemon.wait_ready(board, self.sub)
        configs = self.configs()
        mine = sorted(t for t in configs if "kestrum_0001/" in t)
        expected = sorted(["homeassistant/switch/kestrum_0001/j1_%d/config" % n for n in range(4)] +
                          ["homeassistant/binary_sensor/kestrum_0001/j1_%d/config" % n
                           for n in range(4, 8)] +
                          ["homeassistant/binary_sensor/kestrum_0001/j2_%d/config" % n
                           for n in range(4)])
        self.assertEqual(mine, expected)
        self.assertEqual(len([t for t in configs if "kestrum_usb-sim01/" in t]), 12)
        self.assertIn('"unique_id":"kestrum_0001_j1_4"',
                      configs["homeassistant/binary_sensor/kestrum_0001/j1_4/config"])
        self.assertIn('"identifiers":["kestrum_usb-sim01"]',
                      configs["homeassistant/binary_sensor/kestrum_usb-sim01/j2_0/config"])
        # The same after a restart: Home Assistant keeps its entities. Every board's discovery
        # is published before the daemon's online.
        daemon.signal(signal.SIGTERM)
        start = self.sub.count()
        self.daemon()
        self.sub.wait("kestrum/daemon/t1/availability", "online", since=start)
        self.assertEqual(self.configs(), configs)

    def test_home_assistants_birth_brings_the_discovery_again(self):
        daemon = self.daemon()
        for board in ("0001", "usb-sim01"):
            daemon.wait_ready(board, self.sub)
        expected = set(self.configs())
        self.assertEqual(len(expected), 24)
        start = self.sub.count()
        publish(self.broker, "homeassistant/status", "online")

        def published_again():
            return {m[1] for m in self.sub.since(start) if m[1].endswith("/config") and m[2]}
        self.assertTrue(wait_until(lambda: published_again() == expected),
                        expected ^ published_again())

    def test_a_flood_of_births_publishes_the_discovery_twice_not_each_time(self):
        # 50 births at once: one answer at once, one more when the window is over.
        daemon = self.daemon()
        for board in ("0001", "usb-sim01"):
            daemon.wait_ready(board, self.sub)
        start = self.sub.count()
        flood = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                                "-q", "1", "-t", "homeassistant/status", "-l"],
                               input=b"online\n" * 50, timeout=WAIT)
        self.assertEqual(flood.returncode, 0)

        def configs_since():
            return [m for m in self.sub.since(start) if m[1].endswith("/config") and m[2]]
        self.assertTrue(wait_until(lambda: len(configs_since()) >= 24))
        self.assertTrue(wait_until(lambda: len(configs_since()) >= 48, timeout=10 + WAIT))
        # Then nothing more: one more birth's answer comes after everything of the flood's.
        publish(self.broker, "homeassistant/status", "online")
        self.assertTrue(wait_until(lambda: len(configs_since()) >= 72, timeout=10 + WAIT))
        self.assertEqual(len(configs_since()), 72)

    def test_a_board_no_longer_configured_loses_its_discovery(self):
        first = self.daemon("--board", "0001", "--board", "usb-sim01")
        first.wait_ready("usb-sim01", self.sub)
        self.assertTrue(wait_until(lambda: len(self.configs()) == 24))
        first.signal(signal.SIGTERM)
        second = self.daemon("--board", "0001")
        second.wait_log("took back the discovery config", count=12)
        self.assertTrue(wait_until(lambda: sorted({t.split("/")[2] for t in self.configs()}) ==
                                   ["kestrum_0001"]), self.configs())


class Access(DaemonCase):
    """Brokers that ask who connects: each case starts its own."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrumd-test-")
        self.ended = []

    def start(self, broker_settings):
        self.broker = Broker(self.work, broker_settings)
        self.broker.start()
        self.ended.append(self.broker.stop)
        self.boards = Boards(self.work, "board serial=0001\n")
        self.ended.append(self.boards.stop)

    def test_a_username_and_a_password_file(self):
        passwords = os.path.join(self.work, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "kestrum", "Pa55-w0rd!"],
                       check=True, timeout=WAIT)
        self.start("allow_anonymous false\npassword_file %s\n" % passwords)
        secret = os.path.join(self.work, "mqtt-password")
        for password, works in (("wrong-one", False), ("Pa55-w0rd!", True)):
            with self.subTest(password=password):
                with open(secret, "w") as text:
                    text.write(password + "\n")
                os.chmod(secret, 0o600)
                daemon = Daemon(self.work, self.boards, self.broker, name="auth",
                                settings="[mqtt]\nusername = kestrum\npassword_file = %s\n" % secret,
                                arguments=["--verbose"])
                self.ended.append(daemon.stop)
                daemon.wait_log("connected as kestrumd-auth" if works else "refused the connection")
                if works:
                    self.assertTrue(wait_until(lambda: retained(
                        self.broker, "kestrum/board/0001/availability",
                        arguments=["-u", "kestrum", "-P", "Pa55-w0rd!"]) ==
                        {"kestrum/board/0001/availability": "online"}))
                daemon.signal(signal.SIGTERM)
                self.assertNotIn(password, daemon.log())

    def test_tls_with_a_client_certificate(self):
        files = {name: os.path.join(self.work, name) for name in
                 ("ca.key", "ca.crt", "server.key", "server.crt", "client.key", "client.crt",
                  "other.key", "other.crt")}
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for ca in ("ca", "other"):
            subprocess.run(["openssl", "req", "-x509"] + key + ["-keyout", files[ca + ".key"],
                            "-out", files[ca + ".crt"], "-days", "2", "-subj",
                            "/CN=kestrum test %s" % ca], check=True, capture_output=True)
        for who, name in (("server", "127.0.0.1"), ("client", "kestrumd")):
            request = os.path.join(self.work, who + ".csr")
            extensions = os.path.join(self.work, who + ".ext")
            with open(extensions, "w") as text:
                text.write("subjectAltName=IP:127.0.0.1\n" if who == "server" else
                           "extendedKeyUsage=clientAuth\n")
            subprocess.run(["openssl", "req"] + key + ["-keyout", files[who + ".key"], "-out",
                            request, "-subj", "/CN=" + name], check=True, capture_output=True)
            subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", files["ca.crt"],
                            "-CAkey", files["ca.key"], "-CAcreateserial", "-days", "2", "-out",
                            files[who + ".crt"], "-extfile", extensions],
                           check=True, capture_output=True)
        self.start("cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n" %
                   (files["ca.crt"], files["server.crt"], files["server.key"]))
        cases = (("the broker's CA and a client certificate", files["ca.crt"], True, True),
                 ("no client certificate", files["ca.crt"], False, False),
                 ("another CA", files["other.crt"], True, False))
        for what, ca, client, works in cases:
            with self.subTest(what):
                settings = "[mqtt]\nca_file = %s\n" % ca
                if client:
                    settings += "cert_file = %s\nkey_file = %s\n" % (files["client.crt"],
                                                                     files["client.key"])
                daemon = Daemon(self.work, self.boards, self.broker, name="tls", settings=settings)
                self.ended.append(daemon.stop)
                daemon.wait_log("connected as kestrumd-tls" if works else "can't connect")
                self.assertEqual("connected as" in daemon.log(), works, daemon.log())
                daemon.signal(signal.SIGTERM)


CLASSES = {"Topics": Topics, "Readiness": Readiness, "Sets": Sets, "Presence": Presence, "Idle": Idle, "ComingAndGoing": ComingAndGoing, "TwoDaemons": TwoDaemons,
           "Broker": BrokerCases, "SlowLink": SlowLink, "Stopping": Stopping, "BadPayloads": BadPayloads,
           "Settings": Settings, "Discovery": Discovery, "Access": Access, "Lines": Lines,
           "Safe": Safe, "Pulses": Pulses, "Interlocks": Interlocks, "Counters": Counters}

if __name__ == "__main__":
    KESTRUMD, SIMBOARD, SIMLINK = sys.argv[1:4]
    chosen = [CLASSES[sys.argv[4]]] if len(sys.argv) > 4 else CLASSES.values()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in chosen)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
