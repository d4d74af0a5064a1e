#!/usr/bin/env bash
# In the guest (scripts/guest.sh, as root): the width of kestrumd's pulses at a kernel-level
# board's output reports against the time asked. One board of the Linux board server as a USB
# gadget; Debian's mosquitto on the guest's 127.0.0.1.
#   bench/kestrumd_pulses_guest.sh BUILD_LINUX [SHORT] [LONG]
# 1. The bare exchange on the board: bench_hidraw_exchange, kestrum_exchange and write()+read().
# 2. kestrumd owning it (polls 100 ms apart): SHORT pulses of 100 ms and LONG of 1 s published
#    to j1/0/pulse one after another, each 50 to 150 ms after the last one's end so that it
#    starts at no fixed place in the poll; each width from the board server's record, from the
#    output report that turns the line on to the one that turns it off.
# Writes its Markdown table to $GUEST_RESULTS/pulses.md (the results share), or prints it.
set -uo pipefail
build=$(cd "${1:?usage: kestrumd_pulses_guest.sh BUILD_LINUX [SHORT] [LONG]}" && pwd)
short=${2:-200} long=${3:-60}
simboard=$build/simboard/simboard
session=kdpulse-$$
work=$(mktemp -d)
chmod 755 "$work"
source "$(dirname "$0")/../tests/usb/gadget_lib.sh"
load_gadget_modules 1
ip link set lo up 2>/dev/null || busybox ip link set lo up

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; ctl quit >/dev/null 2>&1
      [[ -n ${server:-} ]] && wait $server 2>/dev/null; rm -rf "$work"' EXIT
echo "board serial=P0 j1dir=0x00 j2dir=0x00" > "$work/boards.conf"
serve_boards "$work/boards.conf" --record "$work/record" ||
  { echo "the gadget has no hidraw node: $(cat "$work/boards.conf.err")" >&2; exit 1; }
node=$(ctl devices | awk '$1 == 0 { print $2 }')

"$build/bench/bench_hidraw_exchange" "$node" 2000 > "$work/bare" || { cat "$work/bare"; exit 1; }

port=1883
printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$port" > "$work/broker.conf"
mosquitto -c "$work/broker.conf" > "$work/broker.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
printf '[daemon]\ncounter_file = %s/counters\n' "$work" > "$work/kestrumd.conf"
"$build/daemon/kestrumd" --config "$work/kestrumd.conf" --broker "127.0.0.1:$port" --board P0 \
  --id bench --no-discovery 2> "$work/daemon.log" &
daemon=$!
pids+=("$daemon")
for _ in $(seq 300); do grep -q ': online at ' "$work/daemon.log" && break; sleep 0.1; done
grep -q ': online at ' "$work/daemon.log" || { cat "$work/daemon.log" >&2; exit 1; }

python3 - "$work/record" "$port" "$short" "$long" "$work/bare" > "$work/pulses.md" <<'EOF'
import random, re, subprocess, sys, time

record, port, short, long, bare = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
LINE = re.compile(r"^(\d+) 0 out 0020\w\w(\w\w)")


def commands():
    """(time in us, J1) of each port command of the board, in order."""
    with open(record) as text:
        return [(int(m.group(1)), int(m.group(2), 16)) for m in map(LINE.match, text) if m]


def pulse(ms):
    """The width in us of one pulse of J1 line 0 (high: ON) asked for ms, from the record."""
    since = len(commands())
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t",
                    "kestrum/board/P0/j1/0/pulse", "-m", str(ms)], check=True, timeout=10)
    deadline = time.monotonic() + ms / 1000 + 10
    while time.monotonic() < deadline:
        got = commands()[since:]
        on = next((t for t, j1 in got if j1 & 1), None)
        off = next((t for t, j1 in got if on is not None and t > on and not j1 & 1), None)
        if off is not None:
            return off - on
        time.sleep(0.01)
    raise SystemExit("a pulse of %d ms did not end at the board" % ms)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t",
                "kestrum/board/P0/j1/0/set", "-m", "OFF"], check=True, timeout=10)
time.sleep(0.5)
with open(bare) as text:
    figures = text.read()
exchange = re.search(r"kestrum_exchange: +median ([\d.]+) us, mean [\d.]+ us, p99 ([\d.]+)", figures)
raw = re.search(r"bare write\(\)\+read\(\): +median ([\d.]+) us, mean [\d.]+ us, p99 ([\d.]+)", figures)
rows = []
for ms, count in ((100, short), (1000, long)):
    errors = []
    for _ in range(count):
        errors.append(pulse(ms) - ms * 1000)
        time.sleep(random.uniform(0.05, 0.15))
    rows.append((ms, count, percentile(errors, 50), percentile(errors, 99), min(errors),
                 max(errors)))
bare_p50 = float(raw.group(1))
print("| Pulse asked | pulses | error p50 | error p99 | min, max | p99 against two bare exchanges |")
print("|---|---|---|---|---|---|")
for ms, count, p50, p99, low, high in rows:
    print("| %d ms | %d | %+.1f µs | %+.1f µs | %+.1f, %+.1f µs | %.2f × (%.1f µs) |" % (
        ms, count, p50, p99, low, high, p99 / (2 * bare_p50), 2 * bare_p50))
print()
print("| The bare exchange on the same board | median | p99 |")
print("|---|---|---|")
print("| kestrum_exchange | %s µs | %s µs |" % exchange.groups())
print("| bare write()+read() | %s µs | %s µs |" % raw.groups())
EOF
status=$?
kill -TERM "$daemon"
wait "$daemon"
if [[ -n ${GUEST_RESULTS:-} ]]; then
  cp "$work/pulses.md" "$GUEST_RESULTS/pulses.md"
fi
cat "$work/pulses.md"
exit $status
