"""kestrumd's Modbus TCP server end to end on the kernel's USB stack, run as root in a guest
whose kernel has dummy_hcd (scripts/guest.sh), by Debian's python3:

    /usr/bin/python3 test_modbus_usb.py KESTRUMD SIMBOARD

The daemon as built, on libkestrum's hidraw transport, owns two boards of the Linux board
server made USB gadgets (usbhid, hidraw); Debian's mosquitto runs on the guest's loopback. One
daemon for every case, in order: coils written reach the board's output report, an input
change is read back, two boards answer on two units, an unplug is 0x0B and a replug is served
under the same unit, and MQTT and Modbus clients use one board at once. Every wait is bounded."""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_kestrumd    # noqa: E402
from modbus_clients import LibModbus, Mbpoll, Pymodbus   # noqa: E402
from test_kestrumd import Broker, Subscriber, end_all, free_port, publish, wait_until   # noqa: E402

KESTRUMD = SIMBOARD = None
SESSION = "modbus-usb-%d" % os.getpid()
WAIT = 30   # seconds: the guest runs under emulation
NO_ANSWER = 0x0B


def ctl(*command):
    done = subprocess.run([SIMBOARD, "ctl", SESSION] + list(command), capture_output=True,
                          text=True, timeout=WAIT)
    if done.returncode != 0:
        raise AssertionError("ctl %s: %s" % (" ".join(command), done.stderr.strip()))
    return done.stdout


def port_commands(index):
    """The J1 and J2 levels of each port command that board index received, in order."""
    return [(int(report[6:8], 16), int(report[10:12], 16)) for report in
            re.findall(r"^\d+ %d out (0020\w+)$" % index, ctl("record", str(index)), re.M)]


def nodes_there(count):
    """Whether the server answers with count boards, each with its hidraw node there."""
    try:
        lines = ctl("devices").splitlines()
    except AssertionError:   # not up yet
        return False
    return len(lines) == count and all(os.path.exists(line.split()[1]) for line in lines)


class ModbusOnGadgets(unittest.TestCase):
    # Board 0 A1: J1 lines 4-7 inputs driven 0x50, J2 outputs; board 1 A2: J1 all inputs driven
    # 0x22.
    BOARDS = ("board serial=A1 j1dir=0xF0 j2dir=0x00 j1_drive=0xF0 j1_level=0x50\n"
              "board serial=A2 pid=0x0121 j1dir=0xFF j1_drive=0xFF j1_level=0x22\n")

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="modbus-usb-")
        cls.ended = []
        config = os.path.join(cls.work, "boards.conf")
        with open(config, "w") as text:
            text.write(cls.BOARDS)
        started = time.monotonic()
        cls.server = subprocess.Popen([SIMBOARD, "serve", SESSION, "--usb", "--config", config])
        cls.ended.append(cls.stop_server)
        if not wait_until(lambda: cls.server.poll() is None and nodes_there(2), timeout=120,
                          step=0.2):
            raise AssertionError("the gadgets did not come")
        subprocess.run(["udevadm", "settle", "--timeout=30"], timeout=60)
        print("two gadget boards in %.1f s" % (time.monotonic() - started))
        cls.broker = Broker(cls.work)
        try:
            cls.broker.start()
        except RuntimeError:
            with open(os.path.join(cls.work, "broker.log"), errors="replace") as text:
                print(text.read())
            raise
        cls.ended.append(cls.broker.stop)
        cls.subscriber = Subscriber(cls.broker)
        cls.ended.append(cls.subscriber.stop)
        cls.modbus_port = free_port()
        conf = os.path.join(cls.work, "kestrumd.conf")
        with open(conf, "w") as text:
            text.write("[daemon]\nrescan = 300\ncounter_file = %s/counters\n[modbus]\n"
                       "state_file = %s/units\n[board A2]\nunit = 5\n" % (cls.work, cls.work))
        cls.log_file = os.path.join(cls.work, "kestrumd.log")
        with open(cls.log_file, "wb") as log:
            cls.daemon = subprocess.Popen(
                [KESTRUMD, "--config", conf, "--id", "guest", "--broker",
                 "127.0.0.1:%d" % cls.broker.port, "--modbus", "127.0.0.1:%d" % cls.modbus_port,
                 "--no-http"],
                stderr=log)
        cls.ended.append(cls.stop_daemon)
        for board in ("A1", "A2"):
            cls.subscriber.wait("kestrum/board/%s/availability" % board, "online", timeout=WAIT)
        print("kestrumd has both %.1f s after the start" % (time.monotonic() - started))

    @classmethod
    def tearDownClass(cls):
        end_all(cls.ended)
        with open(cls.log_file, errors="replace") as text:
            print(text.read())

    @classmethod
    def stop_server(cls):
        subprocess.run([SIMBOARD, "ctl", SESSION, "quit"], capture_output=True, timeout=WAIT)
        cls.server.wait(timeout=WAIT)

    @classmethod
    def stop_daemon(cls):
        cls.daemon.terminate()
        cls.daemon.wait(timeout=WAIT)

    def client(self, kind=LibModbus):
        client = kind(self.modbus_port)
        self.addCleanup(client.close)
        return client

    def test_1_coils_written_reach_the_boards_output_report(self):
        client = self.client(Pymodbus)
        self.assertIsNone(client.write(5, 1, 1, [0]))
        self.assertEqual(port_commands(0)[-1], (0xFD, 0x0F))
        self.assertIsNone(client.write(15, 1, 8, [0, 1, 0, 1]))
        self.assertEqual(port_commands(0)[-1], (0xFD, 0x0A))
        self.assertIsNone(self.client(Mbpoll).write(6, 1, 0, [0x0C]))
        self.assertEqual(port_commands(0)[-1], (0x0C, 0x0A))
        self.assertEqual(client.read(1, 1, 0, 4), [0, 0, 1, 1])

    def test_2_an_input_change_is_read_back(self):
        client = self.client()
        ctl("set", "0", "j1_level=0x30")
        self.assertTrue(wait_until(lambda: client.read(4, 1, 0, 1) == [0x30 | 0x0C],
                                   timeout=WAIT), client.read(4, 1, 0, 1))
        self.assertEqual(client.read(2, 1, 4, 4), [1, 1, 0, 0])

    def test_3_two_boards_on_two_units(self):
        client = self.client(Mbpoll)
        self.assertEqual(client.read(4, 5, 0, 1), [0x22])
        self.assertEqual(client.read(4, 5, 2, 1), [0xFF])
        self.assertEqual(client.read(4, 1, 2, 1), [0xF0])
        with open(os.path.join(self.work, "units")) as text:
            self.assertIn("1 A1\n", text.read())

    def test_4_an_unplug_is_0x0b_and_a_replug_is_served_under_the_same_unit(self):
        client = self.client()
        ctl("unplug", "1")
        self.assertTrue(wait_until(lambda: client.read(4, 5, 0, 1) == NO_ANSWER, timeout=WAIT))
        self.assertEqual(client.write(6, 5, 0, [0x01]), NO_ANSWER)
        self.assertEqual(client.read(4, 5, 5, 1), [0])
        ctl("plug", "1")
        self.assertTrue(wait_until(lambda: client.read(4, 5, 5, 1) == [1], timeout=2 * WAIT))
        self.assertEqual(client.read(4, 5, 0, 1), [0x22])
        self.assertIsNone(client.write(6, 5, 0, [0x5A]))
        self.assertEqual(port_commands(1)[-1], (0x5A, 0x0F))

    def test_5_mqtt_and_modbus_clients_on_one_board_at_once(self):
        client = self.client(Pymodbus)
        start = self.subscriber.count()
        reads, failures = [], []
        stop = threading.Event()

        def poll():   # a Modbus client reading all along, 20 s at most
            reader = LibModbus(self.modbus_port)
            deadline = time.monotonic() + 20
            while not stop.is_set() and time.monotonic() < deadline:
                got = reader.read(3, 1, 0, 2)
                (reads if isinstance(got, list) else failures).append(got)
            reader.close()
        reader = threading.Thread(target=poll)
        reader.start()
        try:
            publish(self.broker, "kestrum/board/A1/j2/output/set", "0x3")
            self.assertTrue(wait_until(lambda: client.read(3, 1, 1, 1) == [0x03], timeout=WAIT))
            self.assertIsNone(client.write(5, 1, 0, [1]))
            self.subscriber.wait("kestrum/board/A1/j1/0", "ON", since=start, timeout=WAIT)
            self.subscriber.wait("kestrum/board/A1/j1/output", "0x0d", since=start, timeout=WAIT)
        finally:
            stop.set()
            reader.join(timeout=WAIT)
        self.assertEqual(failures, [])
        self.assertIn([0x0D, 0x03], reads)
        self.assertEqual(port_commands(0)[-1], (0x0D, 0x03))


if __name__ == "__main__":
    KESTRUMD, SIMBOARD = sys.argv[1:3]
    test_kestrumd.WAIT = WAIT
    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ModbusOnGadgets)
    passed = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    print("the Modbus cases in the guest took %.1f s" % (time.monotonic() - started))
    sys.exit(0 if passed else 1)
