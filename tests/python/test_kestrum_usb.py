"""The Python module kestrum against kernel-level boards, run as root in a guest whose kernel
has dummy_hcd (scripts/guest.sh):

    python3 test_kestrum_usb.py LIBRARY SIMBOARD

LIBRARY is libkestrum.so of the native build, SIMBOARD the Linux board server, which makes
each board a USB gadget that usbhid and hidraw serve. The module alone reaches the boards; the
server's control commands set them up, unplug them and tell what they received."""

import contextlib
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "python"))
import kestrum  # noqa: E402

SIMBOARD = None
SESSION = "python-usb-%d" % os.getpid()


def ctl(*command):
    """The server's answer to a control command; fails the test when it is not "ok"."""
    done = subprocess.run([SIMBOARD, "ctl", SESSION] + list(command), capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise AssertionError("ctl %s: %s" % (" ".join(command), done.stderr.strip()))
    return done.stdout


def board_node(index):
    """Board index's /dev/hidrawN, or None when it is no device now."""
    for line in ctl("devices").splitlines():
        number, _, node = line.partition(" ")
        if number == str(index):
            return node
    return None


def board_outputs(index):
    """The output reports board index received, in hex, report ID first."""
    return re.findall(r"^\d+ %d out (\w+)$" % index, ctl("record", str(index)), re.M)


class UsbBoards(unittest.TestCase):
    """Each test starts the server with BOARDS (config lines) and ends it afterwards."""

    BOARDS = ["board"]

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        config = os.path.join(work.name, "boards.conf")
        with open(config, "w") as file:
            file.write("\n".join(self.BOARDS) + "\n")
        self.server = subprocess.Popen([SIMBOARD, "serve", SESSION, "--usb", "--config", config],
                                       stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_server)
        for _ in range(300):
            try:
                if all(board_node(index) for index in range(len(self.BOARDS))):
                    break
            except AssertionError:
                pass
            if self.server.poll() is not None:
                self.fail("the board server ended: %s" % self.server.stderr.read())
            time.sleep(0.1)
        else:
            self.fail("the boards' nodes did not come")
        subprocess.run(["udevadm", "settle", "--timeout=30"], check=True)

    def stop_server(self):
        subprocess.run([SIMBOARD, "ctl", SESSION, "quit"], capture_output=True)
        self.server.wait(timeout=30)
        self.server.stderr.close()


class ListAndOpen(UsbBoards):
    BOARDS = ["board j1dir=0x0F j2dir=0x03 j1_drive=0x0F j1_level=0x05",
              "board vid=0x046D pid=0xC077",
              "board pid=0x0121 j1dir=0x00 j2dir=0x00"]

    def test_list_boards_leaves_out_the_other_device(self):
        boards = kestrum.list_boards()
        self.assertEqual(kestrum.count_boards(), 2)
        self.assertEqual([board.number for board in boards], [0, 1])
        by_product = {board.product_id: board for board in boards}
        self.assertEqual(sorted(by_product), [0x0120, 0x0121])
        self.assertEqual({board.vendor_id for board in boards}, {0x1352})
        self.assertEqual(by_product[0x0120].path, board_node(0))
        self.assertEqual(by_product[0x0121].path, board_node(2))
        with self.assertRaises(kestrum.KestrumError) as raised:
            kestrum.Board(path=board_node(1))
        self.assertEqual(raised.exception.code, kestrum.ERROR_NO_SUCH_BOARD)
        self.assertEqual(board_outputs(1), [])

    def test_open_by_number_and_by_path_as_a_context_manager(self):
        first = next(board for board in kestrum.list_boards() if board.product_id == 0x0120)
        with kestrum.Board(first.number) as board:
            self.assertFalse(board.closed)
            self.assertEqual(board.read_config(), kestrum.Config(0x0F, 0x03, 0x00))
            # J1's driven inputs 0x05 and outputs read back 0xA0; J2's inputs pulled up.
            self.assertEqual(board.exchange(j1_output=0xA0, j2_output=0x04),
                             kestrum.Inputs(0xA5, 0x07))
        self.assertTrue(board.closed)
        with self.assertRaises(kestrum.KestrumError) as raised:
            board.exchange()
        self.assertEqual(raised.exception.code, kestrum.ERROR_CLOSED)
        board.close()

        with kestrum.Board(path=board_node(2)) as board:
            self.assertEqual(board.exchange(j1_output=0x3C, j2_output=0x09),
                             kestrum.Inputs(0x3C, 0x09))
        self.assertTrue(board.closed)
        self.assertEqual([output[:12] for output in board_outputs(2)], ["0020013c0209"])
        # Board 0 got the read of its configuration and its port command, nothing more.
        self.assertEqual([output[:12] for output in board_outputs(0)],
                         ["00f800000000", "002001a00204"])


class Configure(UsbBoards):
    BOARDS = ["board j1dir=0xFF j2dir=0x0F pullup=0x00"]

    def test_written_configuration_is_read_back_after_the_replug(self):
        with kestrum.Board(0) as board:
            board.write_config(j1_direction=0xF0, j2_direction=0x05, pullup=1)
            with self.assertRaises(kestrum.KestrumError) as raised:
                board.read_config()
            self.assertEqual(raised.exception.code, kestrum.ERROR_CLOSED)
        with kestrum.Board(0) as board:
            self.assertEqual(board.read_config(), kestrum.Config(0xFF, 0x0F, 0x00))
        ctl("replug", "0")
        with kestrum.Board(0) as board:
            self.assertEqual(board.read_config(), kestrum.Config(0xF0, 0x05, 0x01))

    def test_readme_example_runs_as_written(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as text:
            example = re.search(r"\n```python\n(.*?)```", text.read(), re.S).group(1)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(example, "README.md", "exec"), {})
        lines = printed.getvalue().splitlines()
        self.assertEqual(lines[0], "0 0x1352 0x120 %s %s" % (kestrum.list_boards()[0].name,
                                                              board_node(0)))
        self.assertEqual(lines[1:], ["Config(j1_direction=255, j2_direction=15, pullup=0)",
                                     "Inputs(j1_input=255, j2_input=15)"])
        self.assertIn("pending_j1dir=0xF0 pending_j2dir=0x0F", ctl("state", "0"))


class Unplug(UsbBoards):
    BOARDS = ["board j1dir=0x0F j1_drive=0x0F j1_level=0x05"]

    def check_no_answer(self, raised):
        self.assertEqual(raised.code, kestrum.ERROR_NO_ANSWER)
        self.assertEqual(raised.text, "the board did not answer")
        self.assertEqual(str(raised), "the board did not answer (kestrum error 4)")

    def test_unplug_between_exchanges(self):
        with self.assertRaises(kestrum.KestrumError) as raised:
            with kestrum.Board(0) as board:
                self.assertEqual(board.exchange(0xFF, 0x0F), kestrum.Inputs(0xF5, 0x0F))
                ctl("unplug", "0")
                board.exchange(0xFF, 0x0F)
        self.check_no_answer(raised.exception)
        self.assertTrue(board.closed, "the with block closed the board")
        self.assertEqual(kestrum.list_boards(), [])
        ctl("plug", "0")
        with kestrum.Board(0) as board:
            self.assertEqual(board.exchange(0xFF, 0x0F), kestrum.Inputs(0xF5, 0x0F))

    def test_unplug_during_an_exchange(self):
        # The reply is held back for longer than the exchange waits: only the unplug can end
        # the wait early. ctypes lets go of the interpreter's lock during the call.
        ctl("set", "0", "delay_ms=5000")
        board = kestrum.Board(0)
        outcome = {}

        def exchange():
            try:
                outcome["inputs"] = board.exchange(0xFF, 0x0F)
            except kestrum.KestrumError as error:
                outcome["error"] = error

        thread = threading.Thread(target=exchange)
        thread.start()
        for _ in range(500):
            if board_outputs(0):
                break
            time.sleep(0.01)
        self.assertEqual(len(board_outputs(0)), 1, "the command did not reach the board")
        self.assertTrue(thread.is_alive(), "the exchange ended before the unplug")
        ctl("unplug", "0")
        thread.join(timeout=10)
        self.assertFalse(thread.is_alive(), "the exchange outlived the unplug")
        self.assertNotIn("inputs", outcome)
        self.check_no_answer(outcome["error"])
        board.close()
        self.assertTrue(board.closed)
        with self.assertRaises(kestrum.KestrumError) as raised:
            board.read_config()
        self.assertEqual(raised.exception.code, kestrum.ERROR_CLOSED)


class SlowBoard(UsbBoards):
    """A board that answers after 300 ms; its lines are outputs that read back."""

    BOARDS = ["board j1dir=0x00 j2dir=0x00 delay_ms=300"]

    def test_signals_during_the_wait_do_not_fail_the_exchange(self):
        # Python installs its handler without SA_RESTART: every SIGALRM breaks into the wait.
        # Its handler runs once a call has returned, however many came meanwhile; the wakeup
        # file gets a byte at each one.
        previous = signal.signal(signal.SIGALRM, lambda number, frame: None)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        reader, writer = os.pipe()
        for end in (reader, writer):
            os.set_blocking(end, False)
            self.addCleanup(os.close, end)
        self.addCleanup(signal.set_wakeup_fd, signal.set_wakeup_fd(writer))
        self.addCleanup(signal.setitimer, signal.ITIMER_REAL, 0)
        with kestrum.Board(0) as board:
            signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
            replies = [board.exchange(j1_output=0x11 * i, j2_output=i) for i in range(5)]
            config = board.read_config()
            signal.setitimer(signal.ITIMER_REAL, 0)
        self.assertEqual(replies, [kestrum.Inputs(0x11 * i, i) for i in range(5)])
        self.assertEqual(config, kestrum.Config(0x00, 0x00, 0x00))
        self.assertGreaterEqual(len(os.read(reader, 65536)), 40, "the signals did not come")

    def test_close_from_another_thread_waits_for_the_exchange(self):
        board = kestrum.Board(0)
        outcome = {}

        def exchange():
            try:
                outcome["inputs"] = board.exchange(0x66, 0x09)
            except kestrum.KestrumError as error:
                outcome["error"] = error
            outcome["ended"] = time.monotonic()

        thread = threading.Thread(target=exchange)
        thread.start()
        time.sleep(0.1)   # well into the board's 300 ms
        closing = time.monotonic()
        board.close()
        closed = time.monotonic()
        thread.join(timeout=10)
        self.assertTrue(board.closed)
        self.assertEqual(outcome.get("inputs"), kestrum.Inputs(0x66, 0x09), outcome.get("error"))
        self.assertGreater(outcome["ended"], closing, "the exchange had ended before the close")
        self.assertLessEqual(outcome["ended"], closed, "close() did not wait for the exchange")
        self.assertEqual([output[:12] for output in board_outputs(0)], ["002001660209"])
        # Closed, the board opens again, for this program or another.
        with kestrum.Board(0) as board:
            self.assertEqual(board.exchange(0x24, 0x02), kestrum.Inputs(0x24, 0x02))


if __name__ == "__main__":
    kestrum_library, SIMBOARD = sys.argv[1], sys.argv[2]
    os.environ["KESTRUM_LIBRARY"] = kestrum_library
    unittest.main(argv=sys.argv[:1], verbosity=2)
