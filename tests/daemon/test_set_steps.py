"""The pairing of bench/kestrumd_delays.py: a set's steps from bench/io_times.cpp's notes, among
the events of other threads, other condition variables and the owner's own polls.

    python3 test_set_steps.py"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from kestrumd_delays import set_steps   # noqa: E402

MQTT, OWNER, MAIN, OTHER = "11", "22", "33", "44"
WAKE, ACKED = "a0", "b0"   # the owner's condition variable, one of the MQTT side's

# Notes as io_times writes them: NS TID KIND ...; the set published at 1000 with level 5a.
READ = ["1100", MQTT, "in", "7", "30"]
NOTIFY = ["1300", MQTT, "notify", WAKE]
WOKE = ["1450", OWNER, "woke", WAKE]
WRITE = ["1500", OWNER, "out", "4", "20", "01", "5a", "02"]
POLL_WOKE = ["900", OWNER, "woke", WAKE]   # an earlier poll's time-out: the owner waits on WAKE


def at(note, ns):
    return [str(ns)] + note[1:]


CASES = (
    ("alone", [POLL_WOKE, READ, NOTIFY, WOKE, WRITE], (400, (200, 150, 50))),
    ("another thread's notify on the owner's variable first",
     [POLL_WOKE, READ, ["1200", MAIN, "notify", WAKE], NOTIFY, WOKE, WRITE], (400, (200, 150, 50))),
    ("the MQTT thread's notify of a variable the owner never waits on first",
     [POLL_WOKE, READ, ["1200", MQTT, "notify", ACKED], NOTIFY, WOKE, WRITE],
     (400, (200, 150, 50))),
    ("another waiter woken on the same variable first",
     [POLL_WOKE, READ, NOTIFY, ["1350", OTHER, "woke", WAKE], WOKE, WRITE], (400, (200, 150, 50))),
    ("an earlier write of the old level, and an earlier PUBLISH read that was not this set's",
     [POLL_WOKE, ["950", MQTT, "in", "7", "30"], READ, ["1150", OWNER, "out", "4", "20", "01",
                                                        "ff", "02"], NOTIFY, WOKE, WRITE],
     (400, (200, 150, 50))),
    ("the owner in an exchange when told: no steps, the part counted",
     [POLL_WOKE, READ, NOTIFY, WRITE, at(WOKE, 1600)], (400, None)),
    ("the owner's wait returned before the notify", [POLL_WOKE, READ, at(WOKE, 1250), NOTIFY,
                                                     WRITE], (400, None)),
    ("no report with the level", [POLL_WOKE, READ, NOTIFY, WOKE], None),
)


class Pairing(unittest.TestCase):
    def test_each_set_is_paired_by_thread_and_time(self):
        for name, notes, expected in CASES:
            with self.subTest(name):
                found = set_steps([["1000", "5a", "1"]], [list(n) for n in reversed(notes)])
                self.assertEqual(found, [expected] if expected else [])

    def test_sets_in_a_row_take_their_own_events(self):
        notes = [POLL_WOKE, READ, NOTIFY, WOKE, WRITE]
        later = [at(n, int(n[0]) + 100000) for n in notes[1:]]
        later[-1] = later[-1][:6] + ["6b", "02"]
        found = set_steps([["1000", "5a", "1"], ["100500", "6b", "1"]], notes + later)
        self.assertEqual(found, [(400, (200, 150, 50))] * 2)


if __name__ == "__main__":
    unittest.main()
