"""Toward many machines, simulated on this one: COUNT kestrumd instances, each with a board server
of its own whose 4 boards are sockets (the socket way in, through tests/simlink's libkestrum),
every board's J1 inputs changing every 100 ms (simboard's animate: a walking high line), all on
one mosquitto on 127.0.0.1, and one subscriber (bench_kestrumd listen) on every board's
kestrum/board/+/j1/input. The daemons poll every 50 ms, so that each 100 ms level is seen.

    python3 kestrumd_fleet.py BUILD_LINUX [COUNT...]        (default 1 10 25 50 100)

For each COUNT, over a window of WINDOW seconds once every board is online: the changes that
happened at the boards (from each server's clock and the animation's steps) against those that
reached the subscriber, the delay from a change to its arrival (p50, p99, max), and the CPU of
the daemons, the broker and the board servers (every thread's time on the CPU, from
/proc/PID/task/*/schedstat). Prints a Markdown table. Everything is bounded: each start waits
at most a minute, and every process is ended at the step's end."""

import os
import socket
import subprocess
import sys
import tempfile
import time

WINDOW = 20         # seconds measured per count
BOARDS = 4          # per daemon
STEP_NS = 100 * 1000000
EDGE_NS = 1000000000   # changes this near the window's ends are not counted


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_ns(pids):
    total = 0
    for pid in pids:
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as text:
                    total += int(text.read().split()[0])
        except OSError:
            pass   # a thread that ended meanwhile
    return total


def wait_until(what, timeout):
    deadline = time.monotonic() + timeout
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else 0.0


def run_count(build, count, work):
    simboard = os.path.join(build, "simboard", "simboard")
    bench = os.path.join(build, "bench", "bench_kestrumd")
    port = free_port()
    conf = os.path.join(work, "broker.conf")
    with open(conf, "w") as text:
        text.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                   "max_queued_messages 100000\n" % port)
        if os.geteuid() == 0:
            text.write("user root\n")
    processes = []
    try:
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        processes.append(broker)
        sessions = ["fleet%d-%03d" % (os.getpid(), k) for k in range(count)]
        servers = []
        for k, session in enumerate(sessions):
            boards = os.path.join(work, "boards-%03d.conf" % k)
            with open(boards, "w") as text:
                for b in range(BOARDS):
                    text.write("board serial=f%03db%d j1dir=0xFF j1_drive=0xFF animate=100\n" % (k, b))
            servers.append(subprocess.Popen([simboard, "serve", session, "--sockets", "--config", boards,
                                             "--parent", str(os.getpid())]))
        processes += servers
        sockets_up = lambda: all(subprocess.run([simboard, "ctl", s, "list"], capture_output=True).returncode == 0
                                 for s in sessions)
        if not wait_until(sockets_up, 60):
            raise RuntimeError("the board servers did not come up")
        empty = os.path.join(work, "empty.conf")
        open(empty, "w").close()
        daemons, logs = [], []
        for k, session in enumerate(sessions):
            logs.append(os.path.join(work, "kestrumd-%03d.log" % k))
            with open(logs[-1], "wb") as log:
                daemons.append(subprocess.Popen(
                    [os.path.join(build, "daemon", "kestrumd"), "--config", empty, "--broker",
                     "127.0.0.1:%d" % port, "--id", "fleet-%03d" % k, "--interval", "50",
                     "--no-discovery", "--no-http"], stderr=log,
                    env=dict(os.environ, KESTRUM_SIM=session,
                             LD_LIBRARY_PATH=os.path.join(build, "simlink"))))
        processes += daemons

        def all_online():
            for log in logs:
                with open(log, errors="replace") as text:
                    if text.read().count(": online at ") < BOARDS:
                        return False
            return True
        if not wait_until(all_online, 60):
            raise RuntimeError("not every board came online")
        offsets = {}
        for k, session in enumerate(sessions):
            done = subprocess.run([bench, "clock", session], capture_output=True, text=True, timeout=60)
            offsets[k] = int(done.stdout.split()[0])
        time.sleep(1)
        load = os.getloadavg()[0]
        messages = os.path.join(work, "messages")
        listener = subprocess.Popen([bench, "listen", str(port), "kestrum/board/+/j1/input",
                                     str(WINDOW), messages])
        processes.append(listener)
        time.sleep(0.5)   # subscribed, the retained messages past
        groups = {"daemons": [d.pid for d in daemons], "broker": [broker.pid],
                  "servers": [s.pid for s in servers]}
        start_cpu = {name: cpu_ns(pids) for name, pids in groups.items()}
        start_ns = time.monotonic_ns()
        listener.wait(timeout=WINDOW + 30)
        end_ns = time.monotonic_ns()
        end_cpu = {name: cpu_ns(pids) for name, pids in groups.items()}
        seconds = (end_ns - start_ns) / 1e9
        exits = sum(1 for d in daemons if d.poll() is not None)
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    # Each message is the change at the last step boundary of its level before it came.
    expected = set()
    for k in range(count):
        first = (start_ns + EDGE_NS - offsets[k]) // STEP_NS + 1
        last = (end_ns - EDGE_NS - offsets[k]) // STEP_NS
        for b in range(BOARDS):
            expected.update(("f%03db%d" % (k, b), step) for step in range(first, last + 1))
    delays, seen = [], set()
    with open(messages) as text:
        for line in text:
            ns, topic, payload = line.split()
            name = topic.split("/")[2]
            k = int(name[1:4])
            level = int(payload, 16)
            if level == 0 or level & (level - 1):
                continue
            walk = level.bit_length() - 1
            step = (int(ns) - offsets[k]) // STEP_NS
            while step % 8 != walk:
                step -= 1
            delays.append((int(ns) - offsets[k] - step * STEP_NS) / 1e6)
            seen.add((name, step))
    reached = len(expected & seen)
    cpu = {name: (end_cpu[name] - start_cpu[name]) / 1e6 / seconds for name in groups}
    return ("| %d | %d | %d | %d (%d missing) | %.1f ms | %.1f ms | %.1f ms | %.1f (%.2f each) | %.1f | %.1f | %.1f |%s"
            % (count, count * BOARDS, len(expected), reached, len(expected) - reached,
               percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0),
               cpu["daemons"], cpu["daemons"] / count, cpu["broker"], cpu["servers"], load,
               " %d daemons ended early" % exits if exits else ""))


def main():
    build = os.path.abspath(sys.argv[1])
    counts = [int(c) for c in sys.argv[2:]] or [1, 10, 25, 50, 100]
    print("| Daemons | Boards | Changes at the boards | Reached the subscriber | Delay p50 | p99 | max "
          "| Daemons' CPU, ms per s | Broker's CPU, ms per s | Board servers' CPU, ms per s "
          "| Load average at the start |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for count in counts:
        with tempfile.TemporaryDirectory(prefix="kestrumd-fleet-") as work:
            print(run_count(build, count, work), flush=True)


if __name__ == "__main__":
    main()
