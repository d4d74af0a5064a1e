"""The delays' table of kestrumd's benchmarks (kestrumd_bench_guest.sh, kestrumd_delays_host.sh)
from the files of one run in WORK: bare (the bare exchange's lines), latency (bench_kestrumd
latency's), sets (each set's publish time and level), io-times (the daemon's notes of
bench/io_times.cpp) and wake (bench_kestrumd wake's line).

    python3 kestrumd_delays.py WORK

The daemon's own part of a set: the i-th set's PUBLISH packet read from the broker's socket
(its first byte, packet type 3, read by itself as libmosquitto reads a packet) to the first
output report written after it that carries the set's level. Its steps, each set's events
paired by thread and in time order: the reading thread's (the MQTT thread's) first notify
after the read on a condition variable that the writing thread (the board's owner) waits on,
then that owner's first return from a wait on it after the notify, then the write. A set whose
owner did not return from a wait between the notify and the write (it was in an exchange when
told, and took the levels at its end) has no steps; they are counted. Prints a Markdown
table."""

import sys


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else 0.0


def first(events, after, before=None, test=lambda event: True):
    """The first of events (in time order, time first) at or after after, before before."""
    for event in events:
        if event[0] >= after and (before is None or event[0] <= before) and test(event):
            return event
    return None


def set_steps(sets, notes):
    """For each set: the own part and its three steps in ns, each None when not found."""
    notes = sorted(notes, key=lambda n: int(n[0]))
    reads = [(int(n[0]), n[1]) for n in notes if n[2] == "in" and n[4][0] == "3"]
    writes = [(int(n[0]), n[1], n[6]) for n in notes if n[2] == "out" and n[4] == "20"]
    notifies = [(int(n[0]), n[1], n[3]) for n in notes if n[2] == "notify"]
    wakes = [(int(n[0]), n[1], n[3]) for n in notes if n[2] == "woke"]
    waits_of = {}   # thread: the condition variables it has waited on
    for _, thread, cond in wakes:
        waits_of.setdefault(thread, set()).add(cond)
    found = []
    for sent, level, _ in sets:
        read = first(reads, int(sent) + 1)
        write = read and first(writes, read[0], test=lambda w: w[2] == level)
        if not write:
            continue
        told = first(notifies, read[0], write[0], lambda n: n[1] == read[1] and
                     n[2] in waits_of.get(write[1], ()))
        woke = told and first(wakes, told[0], write[0], lambda k: k[1] == write[1] and
                              k[2] == told[2])
        steps = (told[0] - read[0], woke[0] - told[0], write[0] - woke[0]) if woke else None
        found.append((write[0] - read[0], steps))
    return found


def main():
    work = sys.argv[1]
    sets = [line.split() for line in open(work + "/sets")]
    found = set_steps(sets, [line.split() for line in open(work + "/io-times")])
    own = [total / 1000.0 for total, _ in found]
    stepped = [steps for _, steps in found if steps]
    print("| Figure | p50 | p99 | |")
    print("|---|---|---|---|")
    for line in open(work + "/latency"):
        if line.startswith("clock: "):
            clocks = line[len("clock: "):].strip()
        elif ": " in line:
            what, rest = line.split(": ", 1)
            words = rest.replace(",", "").split()
            print("| %s | %s µs | %s µs | %s of %s; max %s µs |"
                  % (what, words[4], words[7], words[0], words[2], words[13]))
    print("| the daemon's own part of a set: its message read to the report written "
          "| %.1f µs | %.1f µs | %d of %d sets; max %.1f µs |"
          % (percentile(own, 0.5), percentile(own, 0.99), len(own), len(sets), percentile(own, 1.0)))
    busy = len(found) - len(stepped)
    names = ("(a) its message read to the owner told (the MQTT thread's notify)",
             "(b) told to the owner running (its wait returned)",
             "(c) the owner running to its report written")
    for index, name in enumerate(names):
        values = [steps[index] / 1000.0 for steps in stepped]
        note = "%d of %d sets; mean %.1f µs; max %.1f µs" % (
            len(values), len(sets), sum(values) / max(1, len(values)), percentile(values, 1.0))
        if index == 2:
            whole = [sum(steps) / 1000.0 for steps in stepped]
            note += "; the means add to %.1f µs, the own part's mean over these sets" % (
                sum(whole) / max(1, len(whole)))
            if busy:
                note += "; %d not stepped: the owner in an exchange when told" % busy
        print("| the daemon's own part, step %s | %.1f µs | %.1f µs | %s |"
              % (name, percentile(values, 0.5), percentile(values, 0.99), note))
    for line in open(work + "/bare"):
        if ":" not in line or "p99" not in line:
            continue
        what, rest = line.split(":", 1)
        words = rest.replace(",", "").split()
        values = {words[i]: words[i + 1] for i in range(len(words) - 1)}
        print("| %s on the same board | %s µs | %s µs | 2000 round trips |"
              % (what.strip(), values.get("median"), values.get("p99")))
    for line in open(work + "/wake"):
        what, rest = line.split(":", 1)
        words = rest.replace(",", "").split()
        print("| %s (the one hop of a set inside the daemon) | %s µs | %s µs | 1000 wakes |"
              % (what.strip(), words[1], words[4]))
    print("| the clocks | | | %s |" % clocks)


if __name__ == "__main__":
    main()
