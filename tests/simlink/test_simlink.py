"""libkestrum, the Python module and kestrum-cli over the simulated board's socket way in, on
the host: the names of boards with and without a serial number, kept by a replug and changed
by a move to another port, the open by name, one program per board, and an unplug.

    python3 test_simlink.py SIMBOARD SIMLINK_DIR

SIMLINK_DIR holds libkestrum.so.1 and kestrum-cli of the socket transport."""

import os
import subprocess
import sys
import time
import unittest

# The modules imported here are the source tree's: their bytecode is not left beside them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import kestrum  # noqa: E402

SIMBOARD = None
SIMLINK = None

BOARDS = """board serial=0001
board serial= pid=0x0121
board serial=AB/x j1dir=0x00
"""


class SimulatedBoards(unittest.TestCase):
    def setUp(self):
        self.session = "simlink-%d-%d" % (os.getpid(), time.monotonic_ns() % 10 ** 9)
        self.work = os.path.join(os.environ.get("TMPDIR", "/tmp"), self.session)
        os.makedirs(self.work)
        config = os.path.join(self.work, "boards.conf")
        with open(config, "w") as text:
            text.write(BOARDS)
        self.record = os.path.join(self.work, "record")
        self.server = subprocess.Popen([SIMBOARD, "serve", self.session, "--sockets", "--config",
                                        config, "--record", self.record, "--parent",
                                        str(os.getpid())])
        os.environ["KESTRUM_SIM"] = self.session
        os.environ["KESTRUM_LIBRARY"] = os.path.join(SIMLINK, "libkestrum.so.1")
        deadline = time.monotonic() + 10
        while self.ctl("list").returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the board server did not come up")
            time.sleep(0.05)

    def tearDown(self):
        self.ctl("quit")
        self.server.wait(timeout=10)

    def ctl(self, *command):
        return subprocess.run([SIMBOARD, "ctl", self.session] + list(command),
                              capture_output=True, text=True, timeout=10)

    def cli(self, *arguments):
        return subprocess.run([os.path.join(SIMLINK, "kestrum-cli")] + list(arguments),
                              capture_output=True, text=True, timeout=10)

    def port_commands(self, board):
        """The J1 and J2 levels of each port command board got, from the record."""
        with open(self.record) as text:
            return [(int(w[3][6:8], 16), int(w[3][10:12], 16))
                    for w in (line.split() for line in text)
                    if w[1] == str(board) and w[2] == "out" and w[3].startswith("0020")]

    def names(self):
        return [info.name for info in kestrum.list_boards()]

    def test_names_with_and_without_a_serial_number(self):
        self.assertEqual(self.names(), ["0001", "usb-sim01", "AB%2Fx"])
        listed = self.cli("list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([line.split()[:4] for line in listed.stdout.splitlines()],
                         [["0", "0x1352", "0x0120", "0001"], ["1", "0x1352", "0x0121", "usb-sim01"],
                          ["2", "0x1352", "0x0120", "AB%2Fx"]])
        self.ctl("replug", "1")
        self.assertEqual(self.names(), ["0001", "usb-sim01", "AB%2Fx"], "the same port")
        self.ctl("replug", "1", "moved")
        self.ctl("replug", "0", "moved")
        self.assertEqual(self.names(), ["0001", "usb-sim01.1", "AB%2Fx"],
                         "moved: the serial number stays, the port does not")

    def test_a_board_is_opened_by_its_name(self):
        with kestrum.Board(name="usb-sim01") as board:
            board.exchange(j1_output=0x12, j2_output=0x03)
        self.assertEqual(self.port_commands(1), [(0x12, 0x03)])
        done = self.cli("io", "--board", "AB%2Fx", "--j1", "0x5A")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("J1 input: 0x5a(01011010)", done.stdout, "board 2's lines are outputs")
        self.assertEqual(self.port_commands(2), [(0x5A, 0x0F)])
        with self.assertRaises(kestrum.KestrumError) as raised:
            kestrum.Board(name="0002")
        self.assertEqual(raised.exception.code, kestrum.ERROR_NO_SUCH_BOARD)
        # No board is named 0002: it is board number 2.
        self.assertEqual(self.cli("io", "--board", "0002", "--j1", "0x77").returncode, 0)
        self.assertEqual(self.port_commands(2)[-1], (0x77, 0x0F))
        missing = self.cli("io", "--board", "SN-9")
        self.assertEqual((missing.returncode, missing.stderr),
                         (1, "kestrum-cli: there is no board SN-9 (3 found)\n"))

    def test_one_program_per_board_and_an_unplug(self):
        with kestrum.Board(name="0001") as board:
            refused = self.cli("io", "--board", "0001")
            self.assertEqual((refused.returncode, refused.stderr),
                             (1, "kestrum-cli: board 0001 is in use by another program\n"))
            self.assertEqual(self.cli("io", "--board", "1").returncode, 0, "another board is free")
            self.ctl("unplug", "0")
            with self.assertRaises(kestrum.KestrumError) as raised:
                board.exchange()
            self.assertEqual(raised.exception.code, kestrum.ERROR_NO_ANSWER)
            self.assertEqual(self.names(), ["usb-sim01", "AB%2Fx"])
        self.ctl("plug", "0")
        self.assertEqual(self.names(), ["0001", "usb-sim01", "AB%2Fx"])
        self.assertEqual(self.cli("io", "--board", "0001").returncode, 0)


if __name__ == "__main__":
    SIMBOARD, SIMLINK = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
