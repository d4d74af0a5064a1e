"""The native kestrum-cli's pulse over the simulated board's socket way in, on the host: the
line on then off with the other lines at their levels, the width timed from the start of the
first exchange, a line configured as an input refused, bad arguments, and SIGINT and SIGTERM
while the line is on.

    python3 linux_pulse_test.py SIMBOARD SIMLINK_DIR

SIMLINK_DIR holds kestrum-cli built on the socket transport (tests/simlink/)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

SIMBOARD = None
SIMLINK = None
READ_CONFIG = "00f8"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"


def port_io(j1, j2):
    return "002001%02x02%02x" % (j1, j2)


def levels(j1, j2):
    return "J1 output: 0x%02x(%s) J2 output: 0x%02x(%s)" % (j1, format(j1, "08b"), j2,
                                                            format(j2, "08b"))


class Pulse(unittest.TestCase):
    def start_server(self, boards):
        if getattr(self, "server", None):
            self.stop_server()
        self.session = "pulse-%d-%d" % (os.getpid(), time.monotonic_ns() % 10 ** 9)
        self.work = os.path.join(os.environ.get("TMPDIR", "/tmp"), self.session)
        os.makedirs(self.work)
        config = os.path.join(self.work, "boards.conf")
        with open(config, "w") as text:
            text.write(boards)
        self.server = subprocess.Popen([SIMBOARD, "serve", self.session, "--sockets", "--config",
                                        config, "--parent", str(os.getpid())])
        os.environ["KESTRUM_SIM"] = self.session
        deadline = time.monotonic() + 10
        while self.ctl("list").returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the board server did not come up")
            time.sleep(0.05)

    def stop_server(self):
        self.ctl("quit")
        self.server.wait(timeout=10)
        self.server = None
        shutil.rmtree(self.work, ignore_errors=True)

    def tearDown(self):
        if getattr(self, "server", None):
            self.stop_server()

    def ctl(self, *command):
        return subprocess.run([SIMBOARD, "ctl", self.session] + list(command),
                              capture_output=True, text=True, timeout=10)

    def cli(self, *arguments):
        return subprocess.run([os.path.join(SIMLINK, "kestrum-cli")] + list(arguments),
                              capture_output=True, text=True, timeout=20)

    def outputs(self):
        """(time in microseconds, the report's first six bytes in hex) of each output report."""
        return [(int(w[0]), w[3][:12]) for w in
                (line.split() for line in self.ctl("record", "0").stdout.splitlines())
                if len(w) == 4 and w[2] == "out"]

    def reports(self):
        return [report[:4] if report.startswith(READ_CONFIG) else report
                for _, report in self.outputs()]

    def test_the_line_goes_on_then_off_and_the_other_lines_keep_their_levels(self):
        cases = [
            (["--line", "j1.3", "--ms", "30"], "J1.3", (0xFF, 0x0F), (0xF7, 0x0F)),
            (["--line", "J1.0", "--ms", "30", "--j1", "0", "--j2", "0"], "J1.0", (0x01, 0), (0, 0)),
            (["--line", "j1.7", "--ms=30", "--j1", "0x5A", "--j2", "5"], "J1.7",
             (0xDA, 0x05), (0x5A, 0x05)),
            (["--line", "j2.3", "--ms", "30", "--j1", "0xA5", "--j2", "0b0011"], "J2.3",
             (0xA5, 0x0B), (0xA5, 0x03)),
            (["--line=j2.0", "--ms", "30", "--j2", "0x0F"], "J2.0", (0xFF, 0x0F), (0xFF, 0x0E)),
        ]
        for arguments, line, on, off in cases:
            with self.subTest(arguments=arguments):
                self.start_server("board j1dir=0x00 j2dir=0xF0\n")
                done = self.cli("pulse", *arguments)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(self.reports(), [READ_CONFIG, port_io(*on), port_io(*off)])
                self.assertRegex(done.stdout, "^%s %s on for 30 ms: %s\n%s %s off after "
                                 r"\d+\.\d ms: %s\n$" % (STAMP, line, re.escape(levels(*on)),
                                                         STAMP, line, re.escape(levels(*off))))

    def test_the_width_is_timed_from_the_start_of_the_first_exchange(self):
        # The board answers each report 300 ms late: timed from the answer, the gap would be
        # 700 ms at least.
        self.start_server("board j1dir=0x00 delay_ms=300\n")
        done = self.cli("pulse", "--line", "j1.1", "--ms", "400")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        outputs = self.outputs()
        self.assertEqual(len(outputs), 3)
        gap_ms = (outputs[2][0] - outputs[1][0]) / 1000
        # The board notes each report when it arrives, and on a loaded machine the first may be
        # held up on its way more than the second: the board's gap tells gross errors only, the
        # program's own measure that the line was not let go early.
        self.assertGreaterEqual(gap_ms, 400 - 100)
        self.assertLess(gap_ms, 550)
        told = float(re.search(r" off after (\d+\.\d) ms", done.stdout).group(1))
        self.assertGreaterEqual(told, 400)
        self.assertLess(told, gap_ms + 100)

    def test_a_line_configured_as_an_input_is_refused(self):
        for boards, line, name in [("board j1dir=0x08 j2dir=0x00\n", "j1.3", "J1.3"),
                                   ("board j1dir=0x00 j2dir=0x04\n", "J2.2", "J2.2")]:
            with self.subTest(line=line):
                self.start_server(boards)
                refused = self.cli("pulse", "--line", line, "--ms", "5")
                self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                                 (2, "", "kestrum-cli: %s of board 0 is configured as an input; "
                                  "nothing was sent\n" % name))
                self.assertEqual(self.reports(), [READ_CONFIG])

    def test_bad_arguments_end_with_two_before_the_board_is_reached(self):
        self.start_server("board j1dir=0x00\n")
        for arguments, message in [
                (["--line", "j1.8", "--ms", "5"],
                 "--line: 'j1.8' is not a line (j1.0 to j1.7, j2.0 to j2.3)"),
                (["--line", "j1.0", "--ms", "0"], "--ms: '0' is out of range (1 to 3600000)"),
                (["--line", "j1.0"], "pulse needs --ms"),
                (["--ms", "5"], "pulse needs --line")]:
            with self.subTest(arguments=arguments):
                bad = self.cli("pulse", *arguments)
                self.assertEqual((bad.returncode, bad.stdout, bad.stderr),
                                 (2, "", "kestrum-cli: %s\nTry 'kestrum-cli --help'.\n" % message))
        self.assertEqual(self.reports(), [])

    def test_sigint_and_sigterm_while_the_line_is_on_turn_it_off_at_once(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop.name):
                self.start_server("board j1dir=0x00 j2dir=0x00\n")
                pulse = subprocess.Popen([os.path.join(SIMLINK, "kestrum-cli"), "pulse",
                                          "--line", "j2.1", "--ms", "3600000", "--j2", "0"],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
                try:
                    # The board's record shows the line on before the signal is sent.
                    deadline = time.monotonic() + 10
                    while port_io(0xFF, 0x02) not in self.reports():
                        self.assertLess(time.monotonic(), deadline, "the line never went on")
                        if pulse.poll() is not None:
                            self.fail("pulse ended first: " + pulse.stderr.read())
                        time.sleep(0.01)
                    pulse.send_signal(stop)
                    out, err = pulse.communicate(timeout=10)
                finally:
                    if pulse.poll() is None:
                        pulse.kill()
                        pulse.wait()
                self.assertEqual((pulse.returncode, err), (0, ""))
                self.assertEqual(self.reports(),
                                 [READ_CONFIG, port_io(0xFF, 0x02), port_io(0xFF, 0x00)])
                self.assertRegex(out, r"\n%s J2\.1 off after \d+\.\d ms, stopped early: %s\n$"
                                 % (STAMP, re.escape(levels(0xFF, 0x00))))


if __name__ == "__main__":
    SIMBOARD, SIMLINK = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
