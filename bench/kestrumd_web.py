"""kestrumd's web side on this host, for BENCHMARKS.md (bench/kestrumd_bench.sh runs it; never
the test command). One daemon of the build over tests/simlink's libkestrum, owning two boards
of one board server's socket way in, with Debian's mosquitto and its web side on 127.0.0.1:

1. an input change at the board to the page's update, against the MQTT path in the same run:
   the page open in Debian's chromium headless (python3-selenium, /usr/bin/chromedriver), a
   MutationObserver in it noting when a line's tile changes (performance.timeOrigin +
   performance.now(), wall-clock ms), a subscriber (paho) noting when the publish arrives, and
   the board server's record of the poll that read the change; all on CLOCK_REALTIME;
2. GET /api/boards per second with 1, 10 and 50 clients (Debian's wrk, keep-alive) against
   bench_http_floor, libmicrohttpd as the daemon runs it answering the same bytes;
3. the daemon's CPU with the page open and without, with the inputs steady and changing.

    /usr/bin/python3 kestrumd_web.py BUILD_LINUX WEB_DIR [CHANGES] [SECONDS] [CPU_SECONDS]

The daemon and the floor run on the first half of the CPUs this process may use, the browser
and wrk on the other half. Progress goes to stderr, the Markdown tables to stdout."""

import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CLOCK = time.CLOCK_REALTIME
BOARDS = ("board serial=B0 j1dir=0x00 j2dir=0x0F j2_drive=0x0F\n"
          "board serial=B1 j1dir=0x00 j2dir=0x0F j2_drive=0x0F\n")
LIMIT = 128            # the web side's clients at once, and from one address, for 50 of wrk's
TILE = "document.querySelector('[data-board=\"%s\"] [data-line=\"%s\"]')"
# Every change of a watched tile's data-on, with when the page's script made it.
OBSERVE = """
window.__marks = window.__marks || [];
const tile = %s;
if (!tile) return false;
new MutationObserver((records) => {
  const at = performance.timeOrigin + performance.now();
  for (const record of records)
    if (record.oldValue !== record.target.dataset.on)
      window.__marks.push([at, record.target.dataset.on]);
}).observe(tile, {attributes: true, attributeFilter: ["data-on"], attributeOldValue: true});
return true;
"""
# The smallest step of performance.now() seen in a busy loop of 50 ms.
RESOLUTION = """
let least = Infinity;
const end = performance.now() + 50;
for (let last = performance.now(), now; (now = performance.now()) < end; last = now)
  if (now > last) least = Math.min(least, now - last);
return [least, self.crossOriginIsolated];
"""


def now_ns():
    return time.clock_gettime_ns(CLOCK)


def log(text):
    print(text, file=sys.stderr, flush=True)


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else float("nan")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(test, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.05)
    return False


class Bench:
    def __init__(self, build, web):
        self.build, self.web = build, web
        self.work = tempfile.mkdtemp(prefix="kestrum-web-bench-")
        self.processes = []
        cpus = sorted(os.sched_getaffinity(0))
        half = max(1, len(cpus) // 2)
        self.server_cpus = set(cpus[:half])
        self.client_cpus = set(cpus[half:] or cpus)
        self.session = "kweb-%d" % os.getpid()
        self.record = os.path.join(self.work, "record")
        self.browser = None

    def start(self, command, cpus, **options):
        process = subprocess.Popen(command, preexec_fn=lambda: os.sched_setaffinity(0, cpus),
                                   **options)
        self.processes.append(process)
        return process

    def ctl(self, command):
        """One command on the board server's control socket: (answer, sent ns, answered ns)."""
        folder = "/run/kestrum-sim" if os.geteuid() == 0 else "/tmp/kestrum-sim-%d" % os.geteuid()
        with socket.socket(socket.AF_UNIX) as control:
            control.connect("%s/%s.ctl" % (folder, self.session))
            before = now_ns()
            control.sendall((command + "\n").encode())
            text = b""
            while not re.search(rb"(^|\n)(ok|error[^\n]*)\n$", text):
                chunk = control.recv(65536)
                if not chunk:
                    break
                text += chunk
            after = now_ns()
        return text.decode(), before, after

    def up(self):
        conf = os.path.join(self.work, "boards.conf")
        with open(conf, "w") as text:
            text.write(BOARDS)
        self.start([self.build + "/simboard/simboard", "serve", self.session, "--sockets",
                    "--config", conf, "--record", self.record, "--parent", str(os.getpid())],
                   self.server_cpus)
        if not wait_until(lambda: self.try_ctl("list"), 10):
            raise RuntimeError("the board server did not come up")
        self.broker_port = free_port()
        broker = os.path.join(self.work, "broker.conf")
        with open(broker, "w") as text:
            text.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                       % self.broker_port + ("user root\n" if os.geteuid() == 0 else ""))
        self.start(["mosquitto", "-c", broker], self.server_cpus,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.http_port = free_port()
        daemon_conf = os.path.join(self.work, "kestrumd.conf")
        with open(daemon_conf, "w") as text:
            text.write("[http]\nfiles = %s\nmax_clients = %d\nmax_clients_per_address = %d\n"
                       % (self.web, LIMIT, LIMIT))
        self.daemon_log = open(os.path.join(self.work, "daemon.log"), "w")
        environment = dict(os.environ, KESTRUM_SIM=self.session,
                           LD_LIBRARY_PATH=self.build + "/simlink")
        self.daemon = self.start([self.build + "/daemon/kestrumd", "--config", daemon_conf,
                                  "--broker", "127.0.0.1:%d" % self.broker_port, "--id",
                                  "bench-web", "--no-discovery", "--no-modbus", "--http",
                                  "127.0.0.1:%d" % self.http_port], self.server_cpus,
                                 stderr=self.daemon_log, env=environment)
        if not wait_until(lambda: self.both_present(), 20):
            raise RuntimeError("the daemon does not serve both boards:\n" +
                               open(self.daemon_log.name).read())

    def try_ctl(self, command):
        try:
            return self.ctl(command)[0].endswith("ok\n")
        except OSError:
            return False

    def boards_body(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/boards" % self.http_port,
                                    timeout=5) as answer:
            return answer.read()

    def both_present(self):
        try:
            boards = json.loads(self.boards_body())["boards"]
        except (OSError, ValueError, KeyError):
            return False
        return len(boards) == 2 and all(board["present"] for board in boards)

    def down(self):
        self.close_page()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # The page in chromium, headless, through chromedriver.
    def open_page(self):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp(dir=self.work)):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service("/usr/bin/chromedriver")
        # chromedriver and the browser it starts inherit the clients' CPUs.
        mask = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.client_cpus)
        try:
            self.browser = webdriver.Chrome(service=service, options=options)
        finally:
            os.sched_setaffinity(0, mask)
        self.browser.get("http://127.0.0.1:%d/" % self.http_port)
        for board in ("B0", "B1"):
            if not wait_until(lambda: self.browser.execute_script(
                    "const t = %s; return t !== null && t.dataset.on !== undefined;"
                    % (TILE % (board, "j2/0"))), 20):
                raise RuntimeError("the page shows no card of " + board)

    def close_page(self):
        if self.browser:
            self.browser.quit()
            self.browser = None

    def browser_clock(self):
        """The page's clock less CLOCK_REALTIME in ms, from the shortest of 20 round trips of a
        script, and that round trip in ms."""
        best = None
        for _ in range(20):
            before = now_ns()
            page = self.browser.execute_script("return performance.timeOrigin + performance.now();")
            after = now_ns()
            if best is None or after - before < best[1]:
                best = (page - (before + after) / 2e6, after - before)
        return best[0], best[1] / 1e6

    def record_offset(self):
        """ns such that a record time of T µs happened at T * 1000 + ns on CLOCK_REALTIME, from
        the shortest of 50 round trips of the clock command, and that round trip in ns."""
        best = None
        for _ in range(50):
            answer, before, after = self.ctl("clock")
            record_us = int(answer.split("=")[1].split()[0])
            if best is None or after - before < best[1]:
                best = ((before + after) // 2 - record_us * 1000, after - before)
        return best

    def polls_of(self, board, offset):
        """The record's port commands to board, as CLOCK_REALTIME ns, in order."""
        polls = []
        with open(self.record) as text:
            for words in (line.split() for line in text):
                if len(words) == 4 and words[1] == str(board) and words[2] == "out" and \
                        words[3].startswith("0020"):
                    polls.append(int(words[0]) * 1000 + offset)
        return polls


def delays(bench, changes):
    """Figure 1's rows."""
    arrivals = []
    lock = threading.Lock()

    def on_message(client, data, message):
        at = now_ns()
        if not message.retain:
            with lock:
                arrivals.append((at, message.payload.decode()))

    subscribed = threading.Event()
    client = mqtt.Client()
    client.on_message = on_message
    client.on_subscribe = lambda *args: subscribed.set()
    client.on_connect = lambda c, data, flags, code: c.subscribe("kestrum/board/B0/j2/input")
    client.connect("127.0.0.1", bench.broker_port)
    client.loop_start()
    if not subscribed.wait(10):
        raise RuntimeError("no subscription on the broker")
    bench.open_page()
    if not bench.browser.execute_script(OBSERVE % (TILE % ("B0", "j2/0"))):
        raise RuntimeError("no tile of B0 j2/0 on the page")
    step, isolated = bench.browser.execute_script(RESOLUTION)
    page_offset, page_trip = bench.browser_clock()
    record_offset, record_trip = bench.record_offset()
    time.sleep(0.5)
    with lock:
        arrivals.clear()
    pause = random.Random(12345)
    made = []    # (sent ns, answered ns, level)
    worst = 0
    for i in range(changes):
        level = (i + 1) % 2
        payload = "0x%02x" % level
        _, before, after = bench.ctl("set 0 j2_level=0x%02x" % level)
        worst = max(worst, after - before)
        made.append((before, after, level))
        wait_until(lambda: any(at > before and text == payload for at, text in arrivals), 3)
        time.sleep(pause.uniform(0.1, 0.25))
    wait_until(lambda: len(bench.browser.execute_script("return window.__marks;")) >= changes, 5)
    marks = bench.browser.execute_script("return window.__marks;")
    client.loop_stop()
    client.disconnect()
    polls = bench.polls_of(0, record_offset)
    bench.close_page()

    rows = {"change": ([], []), "read": ([], []), "apart": []}
    missing = [0, 0]
    for before, after, level in made:
        mid = (before + after) / 2
        got = next((at for at, text in arrivals if at > before and text == "0x%02x" % level), None)
        shown = next((at * 1e6 for at, on in marks
                      if at * 1e6 > before and on == ("true" if level else "false")), None)
        if got is None:
            missing[0] += 1
        if shown is None:
            missing[1] += 1
        # The poll that read the change: the last port command before its publish arrived.
        read = max((p for p in polls if p <= (got or shown or 0)), default=None)
        for index, at in enumerate((got, shown)):
            if at is None:
                continue
            rows["change"][index].append((at - mid) / 1e6)
            if read is not None and read > before - record_trip:
                rows["read"][index].append((at - read) / 1e6)
        if got is not None and shown is not None:
            rows["apart"].append((shown - got) / 1e6)

    def cells(values):
        return "%.2f ms | %.2f ms" % (percentile(values, 0.5), percentile(values, 0.99))

    lines = ["| From | MQTT: the subscriber's receive, p50 | p99 | the page: its DOM updated, p50 "
             "| p99 | |", "|---|---|---|---|---|---|"]
    lines.append("| the input change at the board (the set command's midpoint) | %s | %s | "
                 "%d and %d of %d changes; max %.2f ms and %.2f ms |" % (
                     cells(rows["change"][0]), cells(rows["change"][1]),
                     len(rows["change"][0]), len(rows["change"][1]), changes,
                     percentile(rows["change"][0], 1.0), percentile(rows["change"][1], 1.0)))
    lines.append("| the poll that read it (the board server's record of its port command) | "
                 "%s | %s | %d and %d of %d changes; max %.2f ms and %.2f ms |" % (
                     cells(rows["read"][0]), cells(rows["read"][1]), len(rows["read"][0]),
                     len(rows["read"][1]), changes, percentile(rows["read"][0], 1.0),
                     percentile(rows["read"][1], 1.0)))
    lines.append("| the page's update less the publish's arrival, per change | | | %s | "
                 "%d changes seen by both; min %.2f ms, max %.2f ms |" % (
                     cells(rows["apart"]), len(rows["apart"]), percentile(rows["apart"], 0),
                     percentile(rows["apart"], 1.0)))
    lines.append("| the clocks | | | | | CLOCK_REALTIME on the Python side (resolution %g ns); "
                 "the record's clock put beside it from a %.1f µs round trip; a change's instant "
                 "known within %.1f µs (half the set command's longest round trip); the page's "
                 "performance.now() steps of %.3f ms at the least (crossOriginIsolated %s), its "
                 "timeOrigin + now() %+.3f ms from CLOCK_REALTIME (a %.3f ms script round trip; "
                 "not corrected for) |" % (
                     time.clock_getres(CLOCK) * 1e9, record_trip / 1e3, worst / 2e3, step,
                     str(isolated).lower(), page_offset, page_trip))
    if any(missing):
        lines.append("| not seen within 3 s (MQTT) or by the run's end (page) | | | | | %d, %d |"
                     % tuple(missing))
    return lines


def wrk_rate(bench, port, clients, seconds):
    threads = min(clients, 4)
    done = subprocess.run(["taskset", "-c", ",".join(map(str, sorted(bench.client_cpus))),
                           "wrk", "-t%d" % threads, "-c%d" % clients, "-d%ds" % seconds,
                           "--timeout", "5s", "http://127.0.0.1:%d/api/boards" % port],
                          capture_output=True, text=True, timeout=seconds + 30)
    text = done.stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors = re.search(r"Socket errors: (.*)", text)
    if done.returncode != 0 or not rate:
        raise RuntimeError("wrk failed:\n" + text + done.stderr)
    return float(rate.group(1)), int(bad.group(1)) if bad else 0, errors.group(1) if errors else ""


def rates(bench, seconds, rounds=3):
    """Figure 2's rows: kestrumd and the floor alternating, the median round of each."""
    body = bench.boards_body()
    body_file = os.path.join(bench.work, "boards.json")
    with open(body_file, "wb") as text:
        text.write(body)
    floor_port = free_port()
    floor = bench.start([bench.build + "/bench/bench_http_floor", str(floor_port), body_file,
                         str(LIMIT), str(LIMIT), "15"], bench.server_cpus)
    if not wait_until(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null",
                                              "http://127.0.0.1:%d/" % floor_port]).returncode
                      == 0, 10):
        raise RuntimeError("the floor did not come up")
    lines = ["| Clients | kestrumd, GET /api/boards per s | the floor, per s | ratio floor / "
             "kestrumd | |", "|---|---|---|---|---|"]
    for clients in (1, 10, 50):
        ours, theirs, notes = [], [], []
        for _ in range(rounds):
            for port, kept in ((bench.http_port, ours), (floor_port, theirs)):
                rate, bad, errors = wrk_rate(bench, port, clients, seconds)
                kept.append(rate)
                if bad or errors:
                    notes.append("%s: %d not 200, socket errors %s" % (
                        "kestrumd" if port == bench.http_port else "floor", bad, errors))
                log("  %d clients, %s: %.0f per s" % (
                    clients, "kestrumd" if port == bench.http_port else "floor", rate))
        a, b = percentile(ours, 0.5), percentile(theirs, 0.5)
        lines.append("| %d | %.0f | %.0f | %.2f | rounds: %s against %s%s |" % (
            clients, a, b, b / a, ", ".join("%.0f" % r for r in ours),
            ", ".join("%.0f" % r for r in theirs), "; " + "; ".join(notes) if notes else ""))
    floor.terminate()
    floor.wait(timeout=10)
    return lines, len(body)


def thread_times(pid):
    """{thread id: (name, ns on a CPU from schedstat)} of the process, and the process's own
    utime + stime from /proc/PID/stat in clock ticks (its threads that ended included)."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as text:
                name = text.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as text:
                threads[tid] = (name, int(text.read().split()[0]))
        except OSError:
            continue
    with open("/proc/%d/stat" % pid) as text:
        stat = text.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return threads, int(fields[11]) + int(fields[12])


def cpu(bench, seconds, animate_ms):
    """Figure 3's rows: the daemon's CPU in ms per s over seconds, per thread kind."""
    tick = os.sysconf("SC_CLK_TCK")
    kinds_shown = ("owners", "mqtt", "http", "MHD-single", "kestrumd")
    lines = ["| The boards' inputs | The page | kestrumd, CPU ms per s (stat) | the same "
             "(schedstat) | the boards' owners | mqtt | http (the server's own thread) | "
             "libmicrohttpd's thread | main | the page's updates seen |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for changing, page in ((False, False), (False, True), (True, True), (True, False)):
        for board in (0, 1):
            bench.ctl("set %d animate=%d" % (board, animate_ms if changing else 0))
        if page:
            bench.open_page()
            bench.browser.execute_script(OBSERVE % (TILE % ("B0", "j2/0")))
        time.sleep(3)
        threads_before, before = thread_times(bench.daemon.pid)
        start = time.monotonic()
        time.sleep(seconds)
        threads_after, after = thread_times(bench.daemon.pid)
        took = time.monotonic() - start
        seen = len(bench.browser.execute_script("return window.__marks;")) if page else None
        bench.close_page()
        kinds = dict.fromkeys(kinds_shown, 0)
        for tid, (name, ns) in threads_after.items():
            used = ns - threads_before.get(tid, (name, 0))[1]
            kinds[name if name in kinds else "owners"] += used
        per_s = lambda ns: ns / 1e6 / took
        lines.append("| %s | %s | %.2f | %.2f | %s | %s |" % (
            "a walking line every %d ms on both boards" % animate_ms if changing else "steady",
            "open" if page else "closed", (after - before) * 1000.0 / tick / took,
            per_s(sum(kinds.values())), " | ".join("%.2f" % per_s(kinds[k]) for k in kinds_shown),
            "%d of B0 j2/0" % seen if page else ""))
        log(lines[-1])
    for board in (0, 1):
        bench.ctl("set %d animate=0" % board)
    return lines


def main():
    build, web = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    changes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    cpu_seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 30
    bench = Bench(build, web)
    try:
        bench.up()
        threads = {name for name, _ in thread_times(bench.daemon.pid)[0].values()}
        log("== the page against MQTT: %d changes" % changes)
        first = delays(bench, changes)
        log("\n".join(first))
        log("== the daemon's CPU, %d s each" % cpu_seconds)
        third = cpu(bench, cpu_seconds, 200)
        log("\n".join(third))
        log("== GET /api/boards per second, %d s each" % seconds)
        second, size = rates(bench, seconds)
        log("\n".join(second))
    finally:
        bench.down()
    print("CPUS server=%s client=%s threads=%s body=%d" % (
        ",".join(map(str, sorted(bench.server_cpus))), ",".join(map(str, sorted(bench.client_cpus))),
        ",".join(sorted(threads)), size))
    print("\n".join(first))
    print()
    print("\n".join(second))
    print()
    print("\n".join(third))


if __name__ == "__main__":
    main()
