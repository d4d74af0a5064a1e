"""A line's semantics in kestrumd end to end on the kernel's USB stack, run as root in a guest
whose kernel has dummy_hcd (scripts/guest.sh), by Debian's python3:

    /usr/bin/python3 test_lines_usb.py DEBS SIMBOARD

The daemon as packaged (kestrumd and libkestrum1 of DEBS/1, unpacked into the test's folder),
on libkestrum's hidraw transport, owns one board of the Linux board
server made a USB gadget, with a pump line (inverted, power-on and safe levels), a door line
(a pulse), two motor lines (an interlock with a dead time) and a flow meter's line (a counter);
Debian's mosquitto on the guest's loopback and Modbus clients. The cases run in order, on one
daemon started again where a case says: power-on levels at the start and after a replug, a
board set in one output report, pulses with their widths from the board server's record (a
broker stopped mid-pulse), safe levels past safe_after, at the stop and at the Modbus
watchdog, interlock sets and refusals, counts kept over a restart and reset, and the discovery
entities as Home Assistant reads them. Every wait is bounded."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kestrumd    # noqa: E402
from modbus_clients import Pymodbus   # noqa: E402
from test_kestrumd import Broker, Subscriber, end_all, free_port, publish, retained, wait_until   # noqa: E402

KESTRUMD = SIMBOARD = None
DAEMON_ENV = None   # the packaged libkestrum.so.1 beside the packaged daemon
SESSION = "lines-usb-%d" % os.getpid()
WAIT = 30   # seconds: the guest may run under emulation
# A pulse's width at the output report is at least the time asked (its end is due that long
# after the exchange that sent the ON) and at most the owner's wake-up and one exchange over
# the hidraw path more: bounded here for a guest under emulation.
SLACK_US = 200000
BOARD = "board serial=L1 j1dir=0xF0 j2dir=0x00 j1_drive=0xF0 j1_level=0x00\n"
LINES = ("[board L1]\n"
         "j1.0.name = Pump\nj1.0.invert = true\nj1.0.power_on = on\nj1.0.safe = off\n"
         "j1.1.name = Door\nj1.1.pulse_ms = 300\n"
         "j2.0.name = Motor forward\nj2.1.name = Motor reverse\n"
         "interlock = j2.0 j2.1\ninterlock_dead_time = 200\n"
         "j2.0.power_on = off\nj2.1.power_on = off\nj2.0.safe = off\nj2.1.safe = off\n"
         "j1.4.name = Flow\nj1.4.debounce = 0\n")


def ctl(*command):
    done = subprocess.run([SIMBOARD, "ctl", SESSION] + list(command), capture_output=True,
                          text=True, timeout=WAIT)
    if done.returncode != 0:
        raise AssertionError("ctl %s: %s" % (" ".join(command), done.stderr.strip()))
    return done.stdout


def commands():
    """(time in us, J1, J2) of each port command the board received, in order."""
    return [(int(time_us), int(report[6:8], 16), int(report[10:12], 16)) for time_us, report in
            re.findall(r"^(\d+) 0 out (0020\w+)$", ctl("record", "0"), re.M)]


def first_after_plug():
    """The levels of the first port command after the board's last plug (a replug's)."""
    record = ctl("record", "0")
    after = record[record.rindex(" 0 plug\n"):]
    report = re.search(r"^\d+ 0 out (0020\w+)$", after, re.M).group(1)
    return int(report[6:8], 16), int(report[10:12], 16)


def levels(since):
    return [(j1, j2) for _, j1, j2 in commands()[since:]]


def nodes_there():
    try:
        lines = ctl("devices").splitlines()
    except AssertionError:
        return False
    return len(lines) == 1 and os.path.exists(lines[0].split()[1])


def topic(what):
    return "kestrum/board/L1/" + what


class LinesOnAGadget(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="lines-usb-")
        cls.ended = []
        config = os.path.join(cls.work, "boards.conf")
        with open(config, "w") as text:
            text.write(BOARD)
        cls.server = subprocess.Popen([SIMBOARD, "serve", SESSION, "--usb", "--config", config])
        cls.ended.append(cls.stop_server)
        if not wait_until(lambda: cls.server.poll() is None and nodes_there(), timeout=120,
                          step=0.2):
            raise AssertionError("the gadget did not come")
        subprocess.run(["udevadm", "settle", "--timeout=30"], timeout=60)
        cls.broker = Broker(cls.work)
        cls.broker.start()
        cls.ended.append(cls.broker.stop)
        cls.subscriber = Subscriber(cls.broker)
        cls.ended.append(cls.stop_subscriber)
        cls.modbus_port = free_port()
        cls.daemon = None
        cls.logs = []
        cls.ended.append(cls.stop_daemon)
        cls.start_daemon()

    @classmethod
    def start_daemon(cls, extra=""):
        conf = os.path.join(cls.work, "kestrumd.conf")
        with open(conf, "w") as text:
            text.write("[daemon]\nrescan = 300\ncounter_file = %s/counters\n[mqtt]\n"
                       "safe_after = 2\n[modbus]\nstate_file = %s/units\n%s%s"
                       % (cls.work, cls.work, extra, LINES))
        cls.log_file = os.path.join(cls.work, "kestrumd-%d.log" % len(cls.logs))
        cls.logs.append(cls.log_file)
        start = cls.subscriber.count()
        with open(cls.log_file, "wb") as log:
            cls.daemon = subprocess.Popen(
                [KESTRUMD, "--config", conf, "--id", "guest", "--broker",
                 "127.0.0.1:%d" % cls.broker.port, "--modbus", "127.0.0.1:%d" % cls.modbus_port,
                 "--no-http"],
                stderr=log, env=DAEMON_ENV)
        cls.subscriber.wait("kestrum/daemon/guest/availability", "online", since=start,
                            timeout=WAIT)
        cls.subscriber.wait(topic("availability"), "online", since=start, timeout=WAIT)

    @classmethod
    def tearDownClass(cls):
        end_all(cls.ended)
        for name in cls.logs:
            with open(name, errors="replace") as text:
                print(text.read())

    @classmethod
    def stop_server(cls):
        subprocess.run([SIMBOARD, "ctl", SESSION, "quit"], capture_output=True, timeout=WAIT)
        cls.server.wait(timeout=WAIT)

    @classmethod
    def stop_subscriber(cls):
        cls.subscriber.stop()

    @classmethod
    def stop_daemon(cls):
        if cls.daemon and cls.daemon.poll() is None:
            cls.daemon.terminate()
            cls.daemon.wait(timeout=WAIT)

    def log(self):
        with open(self.log_file, errors="replace") as text:
            return text.read()

    def wait_log(self, part):
        self.assertTrue(wait_until(lambda: part in self.log(), timeout=WAIT), self.log())

    def wait_commands(self, since, what):
        """The port commands since number since, once what(levels) holds."""
        self.assertTrue(wait_until(lambda: what(levels(since)), timeout=WAIT), levels(since))
        return commands()[since:]

    def pulse_width(self, since, line):
        """The width in us of the first pulse of J1 line (ON high) in the commands since."""
        bit = 1 << line
        found = self.wait_commands(since, lambda got: any(j1 & bit for j1, _ in got) and
                                   not (got[-1][0] & bit))
        start = next(t for t, j1, _ in found if j1 & bit)
        end = next(t for t, j1, _ in found if t > start and not j1 & bit)
        return end - start

    def test_1_power_on_levels_and_the_discovery(self):
        # The pump ON at its low level, the motor lines off: J1 0xFE, J2 0x0C.
        self.assertEqual(levels(0)[0], (0xFE, 0x0C))
        configs = {t: json.loads(p) for t, p in retained(self.broker, "homeassistant/#").items()}
        node = "homeassistant/%s/kestrum_L1/%s/config"
        for component, line, name in (("switch", "j1_0", "Pump"), ("button", "j1_1", "Door pulse"),
                                      ("switch", "j2_0", "Motor forward"),
                                      ("binary_sensor", "j1_4", "Flow"),
                                      ("sensor", "j1_4", "Flow count")):
            with self.subTest(entity=name):
                self.assertEqual(configs[node % (component, line)]["name"], name)
        self.assertEqual(configs[node % ("button", "j1_1")]["payload_press"], "300")
        self.assertEqual(configs[node % ("sensor", "j1_4")]["state_class"], "total_increasing")
        self.assertEqual(retained(self.broker, topic("j1/0")), {topic("j1/0"): "ON"})
        # After a replug, the power-on levels again.
        publish(self.broker, topic("j1/0/set"), "OFF")
        self.subscriber.wait(topic("j1/output"), "0xff", timeout=WAIT)
        start = self.subscriber.count()
        ctl("replug", "0")
        self.subscriber.wait(topic("availability"), "offline", since=start, timeout=WAIT)
        self.subscriber.wait(topic("availability"), "online", since=start, timeout=WAIT)
        # The take's exchange is the first after the plug (polls before it went to the board
        # that was unplugged).
        self.assertEqual(first_after_plug(), (0xFE, 0x0C))

    def test_2_a_board_set_in_one_output_report(self):
        previous = levels(0)[-1]
        since = len(commands())
        publish(self.broker, topic("set"), '{"j1/2": "OFF", "j1/3": "OFF", "j2": "0x04"}')
        got = self.wait_commands(since, lambda got: (0xF2, 0x04) in got)
        changed = [(j1, j2) for _, j1, j2 in got if (j1, j2) != previous]
        self.assertEqual(changed[0], (0xF2, 0x04), "all of it in the first report")

    def test_3_pulses_with_their_widths_and_the_broker_gone(self):
        publish(self.broker, topic("j1/1/set"), "OFF")
        self.subscriber.wait(topic("j1/1"), "OFF", timeout=WAIT)
        since = len(commands())
        publish(self.broker, topic("j1/1/pulse"), "300")   # the door's button press
        width = self.pulse_width(since, 1)
        self.assertGreaterEqual(width, 300000)
        self.assertLessEqual(width, 300000 + SLACK_US)
        # A longer pulse, the broker stopped once it has begun: the owner ends it, and 2 s
        # (safe_after) into the outage the pump goes to its safe level, off: high.
        since = len(commands())
        publish(self.broker, topic("j1/1/pulse"), "1500")
        self.wait_commands(since, lambda got: any(j1 & 0x02 for j1, _ in got))
        self.subscriber.stop()
        stopped_at = int(ctl("clock").split("=")[1])
        self.broker.stop()
        width = self.pulse_width(since, 1)
        self.assertGreaterEqual(width, 1500000)
        self.assertLessEqual(width, 1500000 + SLACK_US)
        found = self.wait_commands(since, lambda got: got[-1][0] & 0x01)
        safe_at = next(t for t, j1, _ in found if t > stopped_at and j1 & 0x01)
        self.assertGreaterEqual(safe_at - stopped_at, 2000000)
        self.wait_log("unreachable for 2 s; the boards go to their safe levels")
        self.broker.start()
        type(self).subscriber = Subscriber(self.broker)
        self.subscriber.wait(topic("safe"), "broker", timeout=2 * WAIT)
        start = self.subscriber.count()
        publish(self.broker, topic("j1/0/set"), "ON")
        self.subscriber.wait(topic("safe"), "off", since=start, timeout=WAIT)

    def test_4_interlock_sets_and_refusals(self):
        publish(self.broker, topic("j2/0/set"), "ON")
        self.subscriber.wait(topic("j2/0"), "ON", timeout=WAIT)
        since = len(commands())
        publish(self.broker, topic("j2/1/set"), "ON")
        got = self.wait_commands(since, lambda got: any(j2 & 0x02 for _, j2 in got))
        off = next(t for t, _, j2 in got if not j2 & 0x03)
        on = next(t for t, _, j2 in got if j2 & 0x02)
        self.assertFalse(any(j2 & 0x03 == 0x03 for _, _, j2 in got), "both ON")
        self.assertGreaterEqual(on - off, 200000)
        since = len(commands())
        publish(self.broker, topic("set"), '{"j2/0": "ON", "j2/1": "ON"}')
        self.wait_log("would turn two lines of an interlock ON; nothing changed")
        client = Pymodbus(self.modbus_port)
        self.addCleanup(client.close)
        self.assertEqual(client.write(15, 1, 8, [1, 1]), 0x03)
        self.assertFalse(any(j2 & 0x03 == 0x03 for _, j2 in levels(since)))

    def test_5_counts_kept_over_a_restart_and_reset_safe_at_the_stop(self):
        for _ in range(2):
            for level, payload in ((0x10, "ON"), (0x00, "OFF")):
                start = self.subscriber.count()
                ctl("set", "0", "j1_level=0x%02x" % level)
                self.subscriber.wait(topic("j1/4"), payload, since=start, timeout=WAIT)
        self.subscriber.wait(topic("j1/4/count"), "2", timeout=WAIT)
        # The stop: the pump and the motor to their safe levels in a last report.
        publish(self.broker, topic("j1/0/set"), "ON")
        self.subscriber.wait(topic("j1/0"), "ON", timeout=WAIT)
        start = self.subscriber.count()
        type(self).daemon.terminate()
        self.assertEqual(self.daemon.wait(timeout=WAIT), 0)
        last = levels(0)[-1]
        self.assertEqual((last[0] & 0x01, last[1] & 0x03), (0x01, 0x00))
        self.subscriber.wait(topic("safe"), "stop", since=start, timeout=WAIT)
        with open(os.path.join(self.work, "counters")) as text:
            self.assertIn("L1 0 0 0 0 2 0 0 0 0 0 0 0\n", text.read())
        start = self.subscriber.count()
        type(self).start_daemon("watchdog = 2\n")
        self.subscriber.wait(topic("j1/4/count"), "2", since=start, timeout=WAIT)
        publish(self.broker, topic("j1/4/count/reset"), "")
        self.subscriber.wait(topic("j1/4/count"), "0", since=start, timeout=WAIT)

    def test_6_the_modbus_watchdog(self):
        client = Pymodbus(self.modbus_port)
        self.addCleanup(client.close)
        self.assertIsNone(client.write(5, 1, 0, [1]))   # the pump ON, low
        since = len(commands())
        last_request = int(ctl("clock").split("=")[1])
        self.assertEqual(client.read(4, 1, 6, 1), [0])
        got = self.wait_commands(since, lambda got: got and got[-1][0] & 0x01)
        safe_at = next(t for t, j1, _ in got if j1 & 0x01)
        self.assertGreaterEqual(safe_at - last_request, 2000000)
        self.subscriber.wait(topic("safe"), "watchdog", timeout=WAIT)
        self.assertEqual(Pymodbus(self.modbus_port).read(4, 1, 6, 1), [3])


def unpack_packages(debs):
    """kestrumd and libkestrum1 of revision 1 unpacked into a folder: the daemon there, and the
    environment that has it load the packaged library."""
    root = tempfile.mkdtemp(prefix="lines-usb-debs-")
    folder = os.path.join(debs, "1")
    for name in sorted(os.listdir(folder)):
        if name.startswith(("kestrumd_", "libkestrum1_")):
            subprocess.run(["dpkg-deb", "-x", os.path.join(folder, name), root], check=True,
                           timeout=120)
    environment = dict(os.environ)
    environment["LD_LIBRARY_PATH"] = os.path.join(root, "usr/lib/x86_64-linux-gnu")
    return os.path.join(root, "usr/bin/kestrumd"), environment


if __name__ == "__main__":
    SIMBOARD = sys.argv[2]
    KESTRUMD, DAEMON_ENV = unpack_packages(sys.argv[1])
    test_kestrumd.WAIT = WAIT
    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(LinesOnAGadget)
    passed = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    print("the line cases in the guest took %.1f s" % (time.monotonic() - started))
    sys.exit(0 if passed else 1)
