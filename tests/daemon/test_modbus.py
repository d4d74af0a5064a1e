"""kestrumd's Modbus TCP server as it ships, against clients that nobody here wrote (Debian's
mbpoll, python3-pymodbus and libmodbus's own calls, modbus_clients.py) and raw frames, on
127.0.0.1, over boards of the simulated board's socket way in (libkestrum of tests/simlink).
Run by Debian's own python3, whose packages pymodbus is one of.

    /usr/bin/python3 test_modbus.py KESTRUMD SIMBOARD SIMLINK_DIR [CASE]

CASE names one class of cases below (all of them when it is not given). Every wait and every
loop is bounded."""

import os
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

# The modules imported here are the source tree's: their bytecode is not left beside them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import modbus_clients   # noqa: E402
import test_kestrumd    # noqa: E402
from modbus_clients import CLIENTS, LibModbus, Mbpoll, Pymodbus   # noqa: E402
from test_kestrumd import Boards, Broker, Daemon, Subscriber, end_all, publish, wait_until   # noqa: E402

WAIT = test_kestrumd.WAIT
ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE = 1, 2, 3
NO_PATH, NO_ANSWER = 0x0A, 0x0B


def frame(unit, pdu, transaction=1, protocol=0, length=None):
    """A Modbus TCP frame: the MBAP header (its length field as given, else the true one)."""
    length = len(pdu) + 1 if length is None else length
    return struct.pack(">HHHB", transaction, protocol, length, unit) + bytes(pdu)


class Raw:
    """A connection that sends what it is given, byte for byte."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.data = b""   # read past the last reply

    def send(self, data):
        self.socket.sendall(data)

    def reply(self, timeout=2.0):
        """(transaction, unit, pdu) of the next reply; None when none comes in time, "closed"
        when the daemon closed the connection."""
        self.socket.settimeout(timeout)
        try:
            while len(self.data) < 7 or \
                    len(self.data) < 6 + struct.unpack(">H", self.data[4:6])[0]:
                chunk = self.socket.recv(300)
                if not chunk:
                    return "closed"
                self.data += chunk
        except socket.timeout:
            return None
        except ConnectionResetError:
            return "closed"
        transaction, _, length, unit = struct.unpack(">HHHB", self.data[:7])
        pdu, self.data = self.data[7:6 + length], self.data[6 + length:]
        return transaction, unit, pdu

    def closed_within(self, seconds):
        """Whether the daemon closes the connection within seconds, sending nothing."""
        return self.reply(timeout=seconds) == "closed"

    def close(self):
        self.socket.close()


def client_sockets(pid, port):
    """How many TCP connections the daemon holds on its Modbus port, from /proc."""
    inodes = set()
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    held = 0
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        with open(table) as text:
            for line in list(text)[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] != "0A" and fields[9] in inodes:
                    held += 1   # 0A: the listener
    return held


def daemon_figures(pid):
    """The daemon's open file descriptors and its resident memory in KiB, from /proc."""
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return descriptors, rss


class ModbusCase(unittest.TestCase):
    """A board server; the case starts its daemon, Modbus alone on a free port."""
    BOARDS = "board serial=0001\n"
    SETTINGS = ""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrumd-modbus-")
        self.ended = []
        self.boards = Boards(self.work, self.BOARDS)
        self.ended.append(self.boards.stop)
        self.state_file = os.path.join(self.work, "modbus-units")

    def tearDown(self):
        end_all(self.ended)

    def daemon(self, *arguments, settings="", broker=None, name="m1", ready=(1,)):
        """Starts the daemon and waits until it serves the units in ready, as a client sees
        them."""
        self.port = test_kestrumd.free_port()
        text = "[modbus]\nstate_file = %s\n%s%s%s" % (
            self.state_file, "" if "idle_timeout" in settings else "idle_timeout = 2\n",
            settings, self.SETTINGS)
        command = ["--modbus", "127.0.0.1:%d" % self.port] + list(arguments)
        if broker is None:
            command.append("--no-mqtt")
        daemon = Daemon(self.work, self.boards, broker, settings=text, arguments=command,
                        name=name, with_broker=broker is not None)
        daemon.modbus_port = self.port
        self.ended.append(daemon.stop)
        for unit in ready:
            daemon.wait_ready(unit=unit)
        return daemon

    def client(self, kind=LibModbus):
        client = kind(self.port)
        self.ended.append(client.close)
        return client

    def raw(self):
        connection = Raw(self.port)
        self.ended.append(connection.close)
        return connection


def bits(byte, count):
    return [(byte >> n) & 1 for n in range(count)]


class Map(ModbusCase):
    # J1 lines 4-7 inputs driven 0x50, J2 line 3 an input (pulled up); pull-ups on.
    BOARDS = "board serial=0001 j1dir=0xF0 j2dir=0x08 j1_drive=0xF0 j1_level=0x50\n"

    def expected(self, function, address, count, sent=(0xFF, 0x0F), config=(0xF0, 0x08)):
        """What the map holds for the board, as the board's model makes its inputs."""
        inputs = ((0x50 & config[0]) | (sent[0] & ~config[0] & 0xFF),
                  (0x0F & config[1]) | (sent[1] & ~config[1] & 0x0F))
        table = {1: bits(sent[0], 8) + bits(sent[1], 4),
                 2: bits(inputs[0], 8) + bits(inputs[1], 4),
                 3: list(sent),
                 4: [inputs[0], inputs[1], config[0], config[1], 1, 1]}[function]
        return table[address:address + count]

    READS = ((1, 0, 12), (1, 3, 4), (1, 11, 1), (2, 0, 12), (2, 4, 8), (2, 8, 4), (3, 0, 2),
             (3, 1, 1), (4, 0, 6), (4, 2, 3), (4, 5, 1))

    def test_each_function_address_and_count_against_the_board(self):
        self.daemon()
        for kind in CLIENTS:
            client = self.client(kind)
            for function, address, count in self.READS:
                with self.subTest(client=kind.name, function=function, address=address,
                                  count=count):
                    self.assertEqual(client.read(function, 1, address, count),
                                     self.expected(function, address, count))

    # (function, address, values, the levels then sent): each client from J1 0xFF, J2 0x0F.
    WRITES = ((5, 2, [0], (0xFB, 0x0F)), (5, 2, [1], (0xFF, 0x0F)), (5, 9, [0], (0xFF, 0x0D)),
              (15, 0, [0, 1, 0, 1], (0xFA, 0x0D)), (15, 1, [1, 0, 0], (0xF2, 0x0D)),
              (15, 8, [0, 0, 0], (0xF2, 0x08)), (6, 0, [0xA5], (0xA5, 0x08)),
              (6, 1, [0x03], (0xA5, 0x03)), (16, 0, [0x0F, 0x07], (0x0F, 0x07)),
              (16, 0, [0xFF, 0x0F], (0xFF, 0x0F)))

    def test_a_write_reaches_the_board_before_it_is_answered(self):
        # Polls four seconds apart: the levels at the board when the reply comes are the
        # write's own doing.
        self.daemon("--interval", "4000")
        self.assertTrue(wait_until(lambda: self.boards.port_commands(0)))
        for kind in CLIENTS:
            client = self.client(kind)
            for function, address, values, levels in self.WRITES:
                with self.subTest(client=kind.name, function=function, address=address,
                                  values=values):
                    sent = time.monotonic()
                    self.assertIsNone(client.write(function, 1, address, values))
                    took = time.monotonic() - sent
                    self.assertEqual(self.boards.port_commands(0)[-1], levels)
                    self.assertLess(took, 2.0)
                    self.assertEqual(client.read(3, 1, 0, 2), list(levels))
                    self.assertEqual(client.read(1, 1, 0, 12),
                                     self.expected(1, 0, 12, sent=levels))


class OneCpu(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0x00\n"

    def test_no_write_waits_for_the_servers_next_look(self):
        # On one CPU the owner may have sent a write before the server counts it as waiting;
        # a wake-up lost so would leave the reply to the server's poll, a second later.
        cpu = min(os.sched_getaffinity(0))
        kept = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {cpu})
        self.addCleanup(os.sched_setaffinity, 0, kept)
        for thread in os.listdir("/proc/%d/task" % self.boards.process.pid):
            os.sched_setaffinity(int(thread), {cpu})
        self.port = test_kestrumd.free_port()
        daemon = Daemon(self.work, self.boards, None, with_broker=False,
                        settings="[modbus]\nstate_file = %s\n" % self.state_file,
                        arguments=["--no-mqtt", "--modbus", "127.0.0.1:%d" % self.port,
                                   "--interval", "60000"],
                        wrapper=["taskset", "-c", str(cpu)])
        daemon.modbus_port = self.port
        self.ended.append(daemon.stop)
        daemon.wait_ready(unit=1)
        connection = self.raw()
        late = []
        for number in range(3000):
            line, on = number % 8, number % 2
            sent = time.monotonic()
            connection.send(frame(1, [0x05, 0, line, 0xFF if on else 0, 0], transaction=number))
            reply = connection.reply(timeout=WAIT)
            took = time.monotonic() - sent
            self.assertEqual(reply, (number, 1, bytes([0x05, 0, line, 0xFF if on else 0, 0])))
            if took >= 0.9:
                late.append((number, round(took, 3)))
        self.assertEqual(late, [])


class Exceptions(ModbusCase):
    BOARDS = ("board serial=0001 j1dir=0xF0\nboard serial=0002\n")
    SETTINGS = "[board 0001]\nunit = 1\n[board 0002]\nunit = 2\n[board 0009]\nunit = 9\n"
    READ_COILS = [0x01, 0, 0, 0, 12]
    # (what, the bytes sent, what comes back: an exception code, "closed" at once, or None:
    # nothing, the connection kept until the idle timeout)
    FRAMES = (
        ("a short header", frame(1, READ_COILS)[:5], None),
        ("a length field longer than the frame", frame(1, READ_COILS, length=20), None),
        ("a length field of 0", frame(1, READ_COILS, length=0), "closed"),
        ("a length field of 1", frame(1, READ_COILS, length=1), "closed"),
        ("a length field past the largest frame", frame(1, READ_COILS, length=300), "closed"),
        ("a protocol that is not Modbus", frame(1, READ_COILS, protocol=1), "closed"),
        ("a length field shorter than the PDU", frame(1, READ_COILS, length=2), ILLEGAL_VALUE),
        ("report server ID", frame(1, [0x11]), ILLEGAL_FUNCTION),
        ("diagnostics", frame(1, [0x08, 0, 0, 0xAB, 0xCD]), ILLEGAL_FUNCTION),
        ("read device identification", frame(1, [0x2B, 0x0E, 1, 0]), ILLEGAL_FUNCTION),
        ("mask write register", frame(1, [0x16, 0, 0, 0, 0xFF, 0, 0]), ILLEGAL_FUNCTION),
        ("function 0x80", frame(1, [0x80, 0, 0, 0, 1]), ILLEGAL_FUNCTION),
        ("function 0x81", frame(1, [0x81, 0, 0, 0, 1]), ILLEGAL_FUNCTION),
        ("function 0x84, an exception's own code", frame(1, [0x84, 0, 0, 0, 1]),
         ILLEGAL_FUNCTION),
        ("function 0xff", frame(1, [0xFF]), ILLEGAL_FUNCTION),
        ("read 2001 coils", frame(1, [0x01, 0, 0, 0x07, 0xD1]), ILLEGAL_VALUE),
        ("read 25 coils", frame(1, [0x01, 0, 0, 0, 25]), ILLEGAL_ADDRESS),
        ("read no coil", frame(1, [0x01, 0, 0, 0, 0]), ILLEGAL_VALUE),
        ("write 1969 coils", frame(1, [0x0F, 0, 0, 0x07, 0xB1, 0xF7] + [0] * 247),
         ILLEGAL_VALUE),
        ("write coils with a byte count that lies", frame(1, [0x0F, 0, 0, 0, 4, 2, 5, 0]),
         ILLEGAL_VALUE),
        ("write coils 22-24", frame(1, [0x0F, 0, 22, 0, 3, 1, 7]), ILLEGAL_ADDRESS),
        ("read coil 24", frame(1, [0x01, 0, 24, 0, 1]), ILLEGAL_ADDRESS),
        ("reset the count of an output line", frame(1, [0x05, 0, 12, 0xFF, 0]), ILLEGAL_ADDRESS),
        ("read discrete input 12", frame(1, [0x02, 0, 12, 0, 1]), ILLEGAL_ADDRESS),
        ("read holding register 2", frame(1, [0x03, 0, 2, 0, 1]), ILLEGAL_ADDRESS),
        ("write holding register 2", frame(1, [0x06, 0, 2, 0, 0]), ILLEGAL_ADDRESS),
        ("read input register 31", frame(1, [0x04, 0, 31, 0, 1]), ILLEGAL_ADDRESS),
        ("write coil 24", frame(1, [0x05, 0, 24, 0xFF, 0]), ILLEGAL_ADDRESS),
        ("write the coil of an input line", frame(1, [0x05, 0, 4, 0xFF, 0]), ILLEGAL_ADDRESS),
        ("a coil neither on nor off", frame(1, [0x05, 0, 1, 0x12, 0x34]), ILLEGAL_VALUE),
        ("J1's byte 0x100", frame(1, [0x06, 0, 0, 0x01, 0x00]), ILLEGAL_VALUE),
        ("J2's byte 0x10", frame(1, [0x06, 0, 1, 0, 0x10]), ILLEGAL_VALUE),
        ("both bytes, J2's 0x10", frame(1, [0x10, 0, 0, 0, 2, 4, 0, 1, 0, 0x10]), ILLEGAL_VALUE),
        ("unit 0", frame(0, READ_COILS), NO_PATH),
        ("unit 255", frame(255, READ_COILS), NO_PATH),
        ("a unit with no board", frame(3, READ_COILS), NO_PATH),
        ("a board configured but absent", frame(9, READ_COILS), NO_ANSWER),
        ("the absent board's write", frame(9, [0x05, 0, 0, 0, 0]), NO_ANSWER),
    )

    def test_each_bad_frame_is_answered_as_a_gateway_does_and_changes_nothing(self):
        daemon = self.daemon(ready=(1, 2))
        before = self.boards.port_commands(0)
        for what, data, expected in self.FRAMES:
            with self.subTest(what):
                connection, other = Raw(self.port), LibModbus(self.port)
                self.ended += [connection.close, other.close]
                connection.send(data)
                got = connection.reply(timeout=1.0 if expected is None else WAIT)
                if isinstance(expected, int):
                    self.assertNotIn(got, (None, "closed"))
                    self.assertEqual(got[0:2], (1, data[6]))
                    self.assertEqual(got[2], bytes([data[7] | 0x80, expected]))
                else:
                    self.assertEqual(got, expected)
                # Another client is served meanwhile, whatever this one holds.
                self.assertEqual(other.read(2, 1, 0, 4), [1, 1, 1, 1])
                if expected is None:
                    self.assertTrue(connection.closed_within(2 + 2), "not closed when idle")
                connection.close()
                other.close()
                self.ended = self.ended[:-2]
        self.assertEqual(set(self.boards.port_commands(0)[len(before):]), {(0xFF, 0x0F)},
                         "a bad frame reached the board")
        self.assertIsNone(daemon.process.poll())

    def test_requests_one_after_another_and_at_once_on_one_connection(self):
        self.daemon(ready=(1, 2))
        connection = self.raw()
        # Three requests in one send, the second of them bad: three replies, in order.
        connection.send(frame(1, [0x04, 0, 2, 0, 1], transaction=7) +
                        frame(1, [0x04, 0, 31, 0, 1], transaction=8) +
                        frame(2, [0x03, 0, 0, 0, 2], transaction=9))
        self.assertEqual(connection.reply(), (7, 1, bytes([0x04, 2, 0, 0xF0])))
        self.assertEqual(connection.reply(), (8, 1, bytes([0x84, ILLEGAL_ADDRESS])))
        self.assertEqual(connection.reply(), (9, 2, bytes([0x03, 4, 0, 0xFF, 0, 0x0F])))
        # A frame sent a byte at a time is served once whole.
        for byte in frame(1, [0x01, 0, 0, 0, 3], transaction=10):
            connection.send(bytes([byte]))
            time.sleep(0.01)
        self.assertEqual(connection.reply(), (10, 1, bytes([0x01, 1, 0x07])))

    def test_an_unplugged_board_is_0x0b_and_back_under_its_unit(self):
        daemon = self.daemon(ready=(1, 2))
        client = self.client(Pymodbus)
        self.boards.ctl("unplug", "1")
        self.assertTrue(wait_until(lambda: client.read(4, 2, 5, 1) == [0]))
        for function in (1, 2, 3, 4):
            with self.subTest(function=function):
                self.assertEqual(client.read(function, 2, 0, 1), NO_ANSWER)
        self.assertEqual(client.write(5, 2, 0, [0]), NO_ANSWER)
        self.assertEqual(client.read(4, 2, 5, 1), [0], "the presence register, alone")
        self.boards.ctl("plug", "1")
        self.assertTrue(wait_until(lambda: client.read(4, 2, 5, 1) == [1]))
        self.assertEqual(client.read(3, 2, 0, 2), [0xFF, 0x0F])
        self.assertIsNone(client.write(6, 2, 0, [0x42]))
        self.assertEqual(self.boards.port_commands(1)[-1], (0x42, 0x0F))
        self.assertNotIn("is unit", daemon.log(), "a new unit at the replug")

    def test_a_board_that_stops_answering_is_0x0b_for_a_write_in_flight(self):
        self.daemon(ready=(1, 2))
        client = self.client(LibModbus)
        self.assertIsNone(client.write(6, 2, 1, [0x05]))
        self.boards.ctl("set", "1", "delay_ms=3000")
        started = time.monotonic()
        self.assertEqual(client.write(16, 2, 0, [0x11, 0x0A]), NO_ANSWER)
        self.assertLess(time.monotonic() - started, modbus_clients.TIMEOUT)
        self.boards.ctl("set", "1", "delay_ms=0")
        self.assertTrue(wait_until(lambda: client.read(4, 2, 5, 1) == [1], timeout=2 * WAIT))
        # The write refused is not the board's when it is back: the levels it had before.
        self.assertEqual(self.boards.port_commands(1)[-1], (0xFF, 0x05))
        self.assertEqual(client.read(3, 2, 0, 2), [0xFF, 0x05])


class Readiness(ModbusCase):
    # The first board answers slowly: taking it costs two of its replies.
    BOARDS = ("board serial=0001 delay_ms=400 j1dir=0xFF j1_drive=0xFF j1_level=0xA5\n"
              "board serial=0002\nboard serial=0003\n")
    SETTINGS = "[board 0001]\nunit = 1\n[board 0002]\nunit = 2\n"

    def test_a_client_that_connects_at_once_is_served_every_board_that_was_there(self):
        self.boards.ctl("unplug", "2")
        daemon = self.daemon(ready=())

        def connect():
            try:
                return Raw(self.port)
            except OSError:
                return None
        connection = wait_until(connect, step=0.01)
        self.assertIsNotNone(connection, daemon.log())
        self.ended.append(connection.close)
        connection.send(frame(1, [0x02, 0, 0, 0, 8]))
        self.assertEqual(connection.reply(), (1, 1, bytes([0x02, 1, 0xA5])))
        connection.send(frame(2, [0x04, 0, 5, 0, 1], transaction=2))
        self.assertEqual(connection.reply(), (2, 2, bytes([0x04, 2, 0, 1])))
        # A board plugged in later is served under its unit once a scan finds it.
        self.boards.ctl("plug", "2")
        daemon.wait_ready(unit=3)


class Clients(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0xFF j1_drive=0xFF j1_level=0xA5\n"

    def test_twenty_clients_at_once_one_of_them_half_open(self):
        self.daemon()
        half_open = self.raw()
        half_open.send(frame(1, [0x01, 0, 0, 0, 12])[:9])
        silent = self.raw()
        failures = []

        def reads():
            try:
                client = LibModbus(self.port)
                for _ in range(100):
                    got = client.read(2, 1, 0, 8)
                    if got != bits(0xA5, 8):
                        failures.append(got)
                        break
                client.close()
            except AssertionError as error:
                failures.append(str(error))
        threads = [threading.Thread(target=reads) for _ in range(18)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=4 * WAIT)
        took = time.monotonic() - started
        self.assertFalse([t for t in threads if t.is_alive()], "a client hangs")
        self.assertEqual(failures, [])
        self.assertLess(took, 2 * WAIT)
        # The half-open one and the one that sent nothing are closed when idle, unanswered.
        self.assertTrue(half_open.closed_within(4))
        self.assertTrue(silent.closed_within(1))

    def test_clients_past_the_limit_are_closed_at_once(self):
        daemon = self.daemon(settings="max_clients = 3\nidle_timeout = 30\n")
        # The readiness check's own connection gone first.
        self.assertTrue(wait_until(lambda: client_sockets(daemon.process.pid, self.port) == 0))
        held = [self.raw() for _ in range(3)]
        for connection in held:
            connection.send(frame(1, [0x04, 0, 5, 0, 1]))
            self.assertEqual(connection.reply()[2], bytes([0x04, 2, 0, 1]))
        extra = self.raw()
        self.assertTrue(extra.closed_within(2), "a fourth client was served")
        daemon.wait_log("3 clients connected, the most it serves")
        held[0].close()
        self.assertTrue(wait_until(lambda: self.presence_read() == bytes([0x04, 2, 0, 1])))
        daemon.wait_log("taking connections again")

    def presence_read(self):
        connection = Raw(self.port)
        try:
            connection.send(frame(1, [0x04, 0, 5, 0, 1]))
            got = connection.reply(timeout=1)
            return got[2] if isinstance(got, tuple) else got
        finally:
            connection.close()

    def test_a_churn_of_clients_leaves_descriptors_and_memory_flat(self):
        daemon = self.daemon()
        pid = daemon.process.pid
        request = frame(1, [0x02, 0, 0, 0, 12])

        def cycle():
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            connection.sendall(request)
            reply = connection.recv(64)
            connection.close()
            return len(reply) == 11

        def settled(descriptors=None):
            """The daemon's figures once it has seen the last client's close and, given the
            count at the start, once it holds no more than that (a board's reconnect under load
            holds one for a moment; a leak, for good)."""
            self.assertTrue(wait_until(lambda: client_sockets(pid, self.port) == 0),
                            "a closed connection is still held")
            if descriptors is not None:
                wait_until(lambda: daemon_figures(pid)[0] == descriptors)
            return daemon_figures(pid)

        for _ in range(3):
            self.assertTrue(cycle())
        descriptors, _ = settled()
        figures = []
        deadline = time.monotonic() + 120
        for number in range(1, 2001):
            self.assertTrue(cycle(), "cycle %d" % number)
            if number % 500 == 0:
                figures.append(settled(descriptors))
            self.assertLess(time.monotonic(), deadline, "2000 cycles took too long")
        print("descriptors %d at the start; after each 500 cycles (descriptors, RSS KiB): %s" %
              (descriptors, figures))
        self.assertEqual({d for d, _ in figures}, {descriptors})
        self.assertLessEqual(figures[-1][1] - figures[0][1], 64, "memory grows")


class Units(ModbusCase):
    # Each board tells itself by its J1 inputs.
    BOARDS = "".join("board serial=000%d j1dir=0xFF j1_drive=0xFF j1_level=0x%02x\n" % (n, n)
                     for n in (1, 2, 3))
    SETTINGS = "[board 0003]\nunit = 7\n"

    def board_at(self, client, unit):
        got = client.read(4, unit, 0, 1)
        return got[0] if isinstance(got, list) else got

    def test_units_first_seen_are_kept_across_a_restart_and_a_fixed_one_wins(self):
        for board in ("0", "1"):
            self.boards.ctl("unplug", board)
        daemon = self.daemon(ready=(7,))
        self.boards.ctl("plug", "1")
        daemon.wait_ready(unit=1)
        self.boards.ctl("plug", "0")
        daemon.wait_ready(unit=2)
        client = self.client(Pymodbus)
        self.assertEqual([self.board_at(client, unit) for unit in (1, 2, 3, 7)],
                         [2, 1, NO_PATH, 3])
        for told in ("board 0002 is unit 1", "board 0001 is unit 2"):
            self.assertIn(told, daemon.log())
        with open(self.state_file) as text:
            self.assertEqual([line for line in text if not line.startswith("#")],
                             ["1 0002\n", "2 0001\n"])
        self.assertEqual(daemon.signal(signal.SIGTERM), 0)
        # All three at once this time: each keeps its unit.
        second = self.daemon(ready=(1, 2, 7))
        client = self.client(LibModbus)
        self.assertEqual([self.board_at(client, unit) for unit in (1, 2, 7)], [2, 1, 3])
        self.assertNotIn("is unit", second.log())


class Protocols(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x30\n"

    def test_mqtt_and_modbus_at_once_each_sees_the_others_set(self):
        broker = Broker(self.work)
        broker.start()
        self.ended.append(broker.stop)
        subscriber = Subscriber(broker)
        self.ended.append(subscriber.stop)
        self.daemon(broker=broker)
        subscriber.wait("kestrum/board/0001/availability", "online")
        client = self.client(Pymodbus)
        self.assertIsNone(client.write(5, 1, 1, [0]))
        subscriber.wait("kestrum/board/0001/j1/1", "OFF")
        subscriber.wait("kestrum/board/0001/j1/output", "0xfd")
        publish(broker, "kestrum/board/0001/j2/output/set", "0x5")
        self.assertTrue(wait_until(lambda: client.read(3, 1, 0, 2) == [0xFD, 0x05]))
        self.assertEqual(self.boards.port_commands(0)[-1], (0xFD, 0x05))
        self.boards.ctl("set", "0", "j1_level=0x10")
        subscriber.wait("kestrum/board/0001/j1/input", "0x1d")
        self.assertEqual(client.read(4, 1, 0, 1), [0x1D])


class Lines(ModbusCase):
    """Inverted lines' coils and inputs, a write of both ports in one exchange, and the
    watchdog's safe levels."""
    BOARDS = "board serial=0001 j1dir=0x0F j1_drive=0x0F j1_level=0x05 j2dir=0x00\n"
    SETTINGS = ("[board 0001]\nj1.0.invert = true\nj1.4.invert = true\nj1.5.safe = on\n"
                "j2.0.safe = off\n")

    def test_inverted_lines_one_exchange_and_the_watchdog(self):
        # Polls a minute apart: each port command is a write's or the watchdog's.
        daemon = self.daemon("--interval", "60000", settings="watchdog = 2\n")
        client = self.client(LibModbus)
        self.assertEqual(client.read(2, 1, 0, 4), [0, 0, 1, 0])   # 0x05, j1.0 inverted
        self.assertEqual(client.read(1, 1, 4, 4), [0, 1, 1, 1])   # 0xff, j1.4 inverted
        self.assertEqual(client.read(4, 1, 0, 1), [0xF5], "the byte is the board's")
        before = len(self.boards.port_commands(0))
        last_request = self.boards.clock_us()
        self.assertIsNone(client.write(15, 1, 4, [1, 0, 0, 0, 1, 0, 1, 0]))
        self.assertEqual(self.boards.port_commands(0)[before:], [(0x0F, 0x05)])
        self.assertEqual(client.read(1, 1, 4, 8), [1, 0, 0, 0, 1, 0, 1, 0])
        before = len(self.boards.port_commands(0))
        last_request = self.boards.clock_us()
        self.assertIsNone(client.write(16, 1, 0, [0x1F, 0x06]))   # the bytes: not inverted
        self.assertEqual(self.boards.port_commands(0)[before:], [(0x1F, 0x06)])
        # No request for the watchdog's time: j1.5 ON, j2.0 off, the rest kept.
        self.assertTrue(wait_until(lambda: self.boards.port_commands(0)[-1] == (0x3F, 0x06)),
                        self.boards.port_commands(0)[-3:])
        first = next(t for t, *levels in self.boards.port_commands(0, times=True)
                     if tuple(levels) == (0x3F, 0x06))
        self.assertGreaterEqual(first - last_request, 2000000)
        daemon.wait_log("modbus: no request for 2 s (watchdog); the boards go to their safe levels")
        client = self.client(Pymodbus)
        self.assertEqual(client.read(4, 1, 6, 1), [3], "the safe state: watchdog")
        self.assertIsNone(client.write(5, 1, 4, [1]))   # j1.4 ON: low
        self.assertEqual(self.boards.port_commands(0)[-1], (0x2F, 0x06))
        self.assertEqual(client.read(4, 1, 6, 1), [0])
        self.assertEqual(daemon.log().count("(watchdog); the boards go"), 1)


class Pulses(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0x0F j2dir=0x00\n"
    SETTINGS = "[board 0001]\nj1.6.pulse_ms = 200\nj1.4.invert = true\nj1.4.pulse_ms = 100\n"

    def test_a_coil_written_on_of_a_pulse_line_starts_its_pulse(self):
        # Polls a minute apart: each port command is a write's or a pulse's end. The width from
        # the board server's record: at least the time asked, at most 100 ms more (a wake-up
        # and one exchange on a loaded machine).
        self.daemon("--interval", "60000")
        client = self.client(LibModbus)
        self.assertIsNone(client.write(15, 1, 4, [0, 0, 0, 0]))   # j1.4 OFF: high
        for coils, on, ms in (([0, 0, 1], (0x5F, 0x0F), 200),         # coils 4-6: j1.6 pulses
                              ([1], (0x0F, 0x0F), 100)):               # j1.4 ON: low
            with self.subTest(ms=ms):
                since = len(self.boards.port_commands(0))
                self.assertIsNone(client.write(15 if len(coils) > 1 else 5, 1, 4, coils))
                self.assertEqual(self.boards.port_commands(0)[since], on, "sent before the reply")
                self.assertTrue(wait_until(lambda: len(self.boards.port_commands(0)) > since + 1))
                start, end = self.boards.port_commands(0, times=True)[since:since + 2]
                self.assertEqual(tuple(end[1:]), (0x1F, 0x0F))
                self.assertGreaterEqual(end[0] - start[0], ms * 1000)
                self.assertLessEqual(end[0] - start[0], ms * 1000 + 100000)


class Interlocks(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0x0F j2dir=0x00\n"
    SETTINGS = "[board 0001]\ninterlock = j1.4 j1.5 j2.0\ninterlock_dead_time = 200\n"

    def test_a_write_that_would_turn_two_on_is_0x03_and_one_waits_the_dead_time(self):
        self.daemon("--interval", "60000")
        client = self.client(Pymodbus)
        self.assertEqual(client.read(1, 1, 4, 5), [0, 0, 1, 1, 0], "the group starts off")
        before = len(self.boards.port_commands(0))
        for address, coils in ((4, [1, 1]), (4, [1, 0, 0, 0, 1]), (0, [1])):
            with self.subTest(coils=coils):
                self.assertEqual(client.write(15 if len(coils) > 1 else 5, 1, address, coils),
                                 ILLEGAL_VALUE if address else ILLEGAL_ADDRESS)
        self.assertEqual(client.write(16, 1, 0, [0xFF, 0x01]), ILLEGAL_VALUE)
        self.assertEqual(self.boards.port_commands(0)[before:], [], "nothing was sent")
        self.assertIsNone(client.write(5, 1, 8, [1]))           # j2.0 ON
        before = len(self.boards.port_commands(0))
        self.assertIsNone(client.write(5, 1, 5, [1]))           # j1.5: j2.0 off first
        self.assertTrue(wait_until(lambda: len(self.boards.port_commands(0)) >= before + 2))
        commands = self.boards.port_commands(0, times=True)[before:]
        self.assertEqual([tuple(c[1:]) for c in commands], [(0xCF, 0x0E), (0xEF, 0x0E)])
        self.assertGreaterEqual(commands[1][0] - commands[0][0], 200000)


class Counters(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x00 j2dir=0x0F\n"
    SETTINGS = "[board 0001]\nj2.3.invert = true\n"

    def test_counts_as_32_bits_high_word_first_and_the_reset_coil(self):
        self.daemon()
        client = self.client(Pymodbus)
        # j2.3 is inverted: low since the take is ON, not counted. J1 line 5 toggled: each
        # level waited for as its discrete input reads it.
        for _ in range(3):
            for level, bit in ((0x20, 1), (0x00, 0)):
                self.boards.ctl("set", "0", "j1_level=0x%02x" % level)
                self.assertTrue(wait_until(lambda: client.read(2, 1, 5, 1) == [bit]))
        self.assertEqual(client.read(4, 1, 7 + 2 * 5, 2), [0, 3])
        self.assertEqual(client.read(4, 1, 7, 24)[:10], [0] * 10, "the outputs have none")
        self.assertEqual(client.read(1, 1, 12, 12), [0] * 12, "the reset coils read 0")
        self.assertEqual(client.write(5, 1, 12, [1]), ILLEGAL_ADDRESS, "j1.0 is an output")
        self.assertIsNone(client.write(5, 1, 12 + 5, [1]))
        self.assertEqual(client.read(4, 1, 7 + 2 * 5, 2), [0, 0])


class Configuration(ModbusCase):
    BOARDS = "board serial=0001 j1dir=0xF0 j2dir=0x00\n"
    SETTINGS = "write_config = true\n"

    def test_a_configuration_written_takes_effect_at_the_replug(self):
        daemon = self.daemon()
        client = self.client(LibModbus)
        self.assertTrue(wait_until(lambda: client.read(3, 1, 2, 3) == [0xF0, 0x00, 1]))
        self.assertEqual(client.write(6, 1, 4, [2]), ILLEGAL_VALUE)
        self.assertIsNone(client.write(16, 1, 2, [0x0F, 0x03, 0]))
        def record():
            with open(self.boards.record) as text:
                return text.read()
        self.assertTrue(wait_until(lambda: "00f9000100000f03" in record()))
        daemon.wait_log("board 0001: configuration written (J1 directions 0x0f, J2 0x03, "
                        "pull-ups off)")
        # Taken again at the next scan, with what it had until the replug.
        self.assertTrue(wait_until(lambda: client.read(4, 1, 2, 3) == [0xF0, 0x00, 1]))
        self.boards.ctl("replug", "0")
        self.assertTrue(wait_until(lambda: client.read(4, 1, 2, 3) == [0x0F, 0x03, 0]))

    def test_without_write_config_the_registers_are_not_there(self):
        self.SETTINGS = ""
        self.daemon()
        client = self.client(Mbpoll)
        self.assertTrue(wait_until(lambda: client.read(4, 1, 5, 1) == [1]))
        self.assertEqual(client.read(3, 1, 2, 1), ILLEGAL_ADDRESS)
        self.assertEqual(client.write(6, 1, 2, [0]), ILLEGAL_ADDRESS)


class Listener(ModbusCase):
    def test_an_address_it_cant_listen_on_ends_it_at_the_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.ended.append(taken.close)
        port = taken.getsockname()[1]
        done = test_kestrumd.subprocess.run(
            [test_kestrumd.KESTRUMD, "--config", "/dev/null", "--no-mqtt", "--modbus",
             "127.0.0.1:%d" % port], capture_output=True, text=True, timeout=WAIT,
            env=dict(os.environ, KESTRUM_SIM=self.boards.session,
                     LD_LIBRARY_PATH=test_kestrumd.SIMLINK))
        self.assertEqual(done.returncode, 2)
        self.assertIn("modbus: can't listen on 127.0.0.1 port %d: Address already in use" % port,
                      done.stderr)

    def test_ipv6_loopback(self):
        self.port = test_kestrumd.free_port()
        daemon = Daemon(self.work, self.boards, None, with_broker=False,
                        settings="[modbus]\nstate_file = %s\n" % self.state_file,
                        arguments=["--no-mqtt", "--modbus", "[::1]:%d" % self.port])
        self.ended.append(daemon.stop)
        daemon.modbus_port, daemon.modbus_host = self.port, "::1"
        daemon.wait_ready(unit=1)
        client = LibModbus(self.port, host="::1")
        self.ended.append(client.close)
        self.assertEqual(client.read(4, 1, 5, 1), [1])
        self.assertIn("modbus: listening on ::1 port %d" % self.port, daemon.log())


class ListenerEdges(ModbusCase):
    def test_a_name_of_two_addresses_is_served_on_both(self):
        # localhost is ::1 and then 127.0.0.1 in Debian's hosts file; a name of its own here.
        wrapper = test_kestrumd.own_hosts_file(self, "kestrum-modbus.test")
        self.port = test_kestrumd.free_port()
        daemon = Daemon(self.work, self.boards, None, with_broker=False, wrapper=wrapper,
                        settings="[modbus]\nstate_file = %s\n" % self.state_file,
                        arguments=["--no-mqtt", "--modbus", "kestrum-modbus.test:%d" % self.port])
        self.ended.append(daemon.stop)
        daemon.modbus_port = self.port
        for host in ("::1", "127.0.0.1"):
            with self.subTest(host=host):
                daemon.modbus_host = host
                daemon.wait_ready(unit=1)

    def test_an_address_not_up_yet_is_listened_on_for_when_it_is(self):
        # 192.0.2.1 (TEST-NET-1) is no address here; the daemon binds it and waits. Nothing is
        # sent to it: the kernel's table shows the socket listening.
        self.port = test_kestrumd.free_port()
        daemon = Daemon(self.work, self.boards, None, with_broker=False,
                        settings="[modbus]\nstate_file = %s\n" % self.state_file,
                        arguments=["--no-mqtt", "--modbus", "192.0.2.1:%d" % self.port])
        self.ended.append(daemon.stop)
        wanted = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton("192.0.2.1"))[0], self.port)

        def listening():
            with open("/proc/%d/net/tcp" % daemon.process.pid) as table:
                return any(line.split()[1] == wanted and line.split()[3] == "0A"
                           for line in list(table)[1:])
        self.assertTrue(wait_until(lambda: daemon.process.poll() is not None or listening()),
                        daemon.log())
        self.assertIsNone(daemon.process.poll(), daemon.log())
        self.assertIn("modbus: 192.0.2.1 is no address of this machine's yet", daemon.log())

    def test_out_of_descriptors_it_neither_spins_nor_floods_the_log(self):
        self.port = test_kestrumd.free_port()
        daemon = Daemon(self.work, self.boards, None, with_broker=False,
                        wrapper=["prlimit", "--nofile=24:24"],
                        settings="[modbus]\nstate_file = %s\nmax_clients = 200\nidle_timeout = 60\n"
                                 % self.state_file,
                        arguments=["--no-mqtt", "--modbus", "127.0.0.1:%d" % self.port])
        self.ended.append(daemon.stop)
        daemon.modbus_port = self.port
        daemon.wait_ready(unit=1)
        held = []
        for _ in range(60):
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            held.append(connection)
            self.ended.append(connection.close)

        def cpu_seconds():
            with open("/proc/%d/stat" % daemon.process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        before, started = cpu_seconds(), time.monotonic()
        while time.monotonic() - started < 2:
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            connection.close()
            time.sleep(0.05)
        spent = cpu_seconds() - before
        self.assertLess(spent, 0.5, "%.2f s of CPU in 2 s" % spent)
        told = [line for line in daemon.log().splitlines()
                if "descriptor" in line or "open files" in line]
        self.assertLessEqual(len(told), 3, "\n".join(told[:10]))
        self.assertIn("no descriptor left to take a connection with", daemon.log())
        # Once descriptors are free again, a client is served.
        for connection in held:
            connection.close()
        daemon.wait_ready(unit=1)


class Stopping(ModbusCase):
    # Four boards polled every 2 ms, each written to without a pause by two clients.
    BOARDS = "".join("board serial=000%d j1dir=0x00\n" % n for n in (1, 2, 3, 4))
    SETTINGS = "".join("[board 000%d]\nunit = %d\n" % (n, n) for n in (1, 2, 3, 4))

    def test_a_stop_under_writes_uses_no_descriptor_already_closed(self):
        # The owners tell the server of each board's going at the stop: with the server's
        # wake-up descriptor closed before them, they wrote to -1 (EBADF under strace) and raced
        # with its close. Each failed write and close of the daemon's threads is traced; the
        # race needs writes in flight at the stop, so a few stops are tried.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                trace = os.path.join(self.work, "strace-%d" % attempt)
                self.port = test_kestrumd.free_port()
                daemon = Daemon(self.work, self.boards, None, with_broker=False,
                                settings="[modbus]\nstate_file = %s\n%s" % (self.state_file,
                                                                           self.SETTINGS),
                                arguments=["--no-mqtt", "--interval", "2",
                                           "--modbus", "127.0.0.1:%d" % self.port],
                                wrapper=["strace", "-f", "-qq", "-Z", "-e", "trace=write,close",
                                         "-e", "signal=none", "-o", trace])
                daemon.modbus_port = self.port
                self.ended.append(daemon.stop)
                for unit in (1, 2, 3, 4):
                    daemon.wait_ready(unit=unit)
                answered = [0]
                stop = threading.Event()

                def writes(unit):
                    # Bounded: until the daemon closes the connection, 30000 writes or 20 s.
                    try:
                        connection = Raw(self.port)
                    except OSError:
                        return
                    deadline = time.monotonic() + 20
                    for number in range(30000):
                        if stop.is_set() or time.monotonic() > deadline:
                            break
                        try:
                            connection.send(frame(unit, [0x05, 0, number % 8,
                                                         0xFF if number % 2 else 0, 0],
                                                  transaction=number % 65536))
                        except OSError:
                            break
                        if not isinstance(connection.reply(timeout=WAIT), tuple):
                            break
                        answered[0] += 1
                    connection.close()
                threads = [threading.Thread(target=writes, args=(unit,))
                           for unit in (1, 2, 3, 4) * 2]
                for thread in threads:
                    thread.start()
                self.assertTrue(wait_until(lambda: answered[0] >= 200), "no writes answered")
                with open("/proc/%d/task/%d/children" % (daemon.process.pid,
                                                         daemon.process.pid)) as children:
                    daemon_pid = int(children.read().split()[0])
                with open("/proc/%d/status" % daemon_pid) as status:
                    self.assertIn("TracerPid:\t%d\n" % daemon.process.pid, list(status))
                os.kill(daemon_pid, signal.SIGTERM)
                self.assertEqual(daemon.process.wait(timeout=2 * WAIT), 0, daemon.log())
                stop.set()
                for thread in threads:
                    thread.join(timeout=2 * WAIT)
                self.assertIn("stopped", daemon.log())
                with open(trace) as text:
                    failed = [line.rstrip() for line in text if "EBADF" in line]
                self.assertEqual(failed, [])


CLASSES = {"Lines": Lines, "Pulses": Pulses, "Interlocks": Interlocks, "Counters": Counters, "Readiness": Readiness, "OneCpu": OneCpu, "Map": Map, "Exceptions": Exceptions, "Clients": Clients, "Units": Units,
           "Protocols": Protocols, "Configuration": Configuration, "Listener": Listener,
           "ListenerEdges": ListenerEdges, "Stopping": Stopping}

if __name__ == "__main__":
    test_kestrumd.KESTRUMD, test_kestrumd.SIMBOARD, test_kestrumd.SIMLINK = sys.argv[1:4]
    chosen = [CLASSES[sys.argv[4]]] if len(sys.argv) > 4 else CLASSES.values()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in chosen)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
