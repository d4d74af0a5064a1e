"""The delays' table of kestrumd's benchmarks (kestrumd_bench_guest.sh, kestrumd_delays_host.sh)
from the files of one run in WORK: bare (the bare exchange's lines), latency (bench_kestrumd
latency's), sets (each set's publish time and level), io-times (the daemon's notes of
bench/io_times.cpp) and wake (bench_kestrumd wake's line).

    python3 kestrumd_delays.py WORK

The daemon's own part of a set: the i-th set's PUBLISH packet read from the broker's socket
(its first byte, packet type 3, read by itself as libmosquitto reads a packet) to the first
output report written after it that carries the set's level. Prints a Markdown table."""

import sys


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else 0.0


def main():
    work = sys.argv[1]
    sets = [line.split() for line in open(work + "/sets")]
    notes = [line.split() for line in open(work + "/io-times")]
    reads = [int(n[0]) for n in notes if n[1] == "in" and n[3][0] == "3"]
    writes = [(int(n[0]), n[5]) for n in notes if n[1] == "out" and n[3] == "20"]
    own = []
    for sent, level, _ in sets:
        later = [r for r in reads if r > int(sent)]
        if not later:
            continue
        out = [w for w, j1 in writes if w >= later[0] and j1 == level]
        if out:
            own.append((out[0] - later[0]) / 1000.0)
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
