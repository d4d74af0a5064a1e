#!/usr/bin/env bash
# In the guest (scripts/guest.sh, as root): kestrumd's delays and CPU on kernel-level boards, side
# by side in one run. Four boards of the Linux board server as USB gadgets; Debian's mosquitto on
# the guest's 127.0.0.1.
#   bench/kestrumd_bench_guest.sh BUILD_LINUX [SETS] [CHANGES] [SECONDS]
# 1. A bare exchange on board 0: bench_hidraw_exchange, kestrum_exchange and write()+read().
# 2. kestrumd owning board 0 (polls 100 ms apart), with bench/io_times.cpp preloaded:
#    bench_kestrumd latency times SETS sets from the publish to the board's record of the output
#    report, and CHANGES input changes from the control command to the publish's arrival; the
#    preloaded notes give the daemon's own part, the set's message read from the broker's socket
#    to the report written to the hidraw node, and its steps (the owner told, running, writing); bench_kestrumd wake times the one hop a set
#    makes inside the daemon, a thread woken by a condition variable, on this machine.
# 3. CPU over SECONDS of steady polling at 100 ms: kestrumd owning N boards against N
#    kestrum-cli watch, N = 1, 2, 4 (every thread's time on the CPU, /proc/PID/task/*/schedstat).
# Writes its Markdown tables to $GUEST_RESULTS/kestrumd.md (the results share), or prints them.
set -uo pipefail
build=$(cd "${1:?usage: kestrumd_bench_guest.sh BUILD_LINUX [SETS] [CHANGES] [SECONDS]}" && pwd)
sets=${2:-200} changes=${3:-200} seconds=${4:-20}
simboard=$build/simboard/simboard
session=kdbench-$$
work=$(mktemp -d)
chmod 755 "$work"
source "$(dirname "$0")/../tests/usb/gadget_lib.sh"
load_gadget_modules 4
ip link set lo up 2>/dev/null || busybox ip link set lo up

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; ctl quit >/dev/null 2>&1
      [[ -n ${server:-} ]] && wait $server 2>/dev/null; rm -rf "$work"' EXIT
{
  echo "board serial=B0 j1dir=0x00 j2dir=0x0F j2_drive=0x0F"
  for n in 1 2 3; do echo "board serial=B$n"; done
} > "$work/boards.conf"
serve_boards "$work/boards.conf" --record "$work/record" ||
  { echo "the gadgets have no hidraw nodes: $(cat "$work/boards.conf.err")" >&2; exit 1; }
node0=$(ctl devices | awk '$1 == 0 { print $2 }')

# 1. The bare exchange.
"$build/bench/bench_hidraw_exchange" "$node0" 2000 > "$work/bare" || { cat "$work/bare"; exit 1; }
"$build/bench/bench_kestrumd" wake 1000 > "$work/wake" || exit 1

# 2. The delays.
port=1883
printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$port" > "$work/broker.conf"
mosquitto -c "$work/broker.conf" > "$work/broker.log" 2>&1 &
broker=$!
pids+=("$broker")
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
: > "$work/empty.conf"
daemon_online() {   # daemon_online LOG COUNT: waits for COUNT boards online in the log
  for _ in $(seq 300); do
    [[ $(grep -c ': online at ' "$1") -ge $2 ]] && return 0
    sleep 0.1
  done
  echo "kestrumd did not take its boards: $(cat "$1")" >&2
  return 1
}
KESTRUM_IO_TIMES=$work/io-times LD_PRELOAD=$build/bench/libio_times.so \
  "$build/daemon/kestrumd" --config "$work/empty.conf" --broker "127.0.0.1:$port" --board B0 \
  --id bench --no-discovery --no-http 2> "$work/daemon.log" &
daemon=$!
daemon_online "$work/daemon.log" 1 || exit 1
"$build/bench/bench_kestrumd" latency "$port" B0 "$session" "$work/record" "$sets" "$changes" \
  "$work/sets" > "$work/latency" || { cat "$work/latency"; exit 1; }
kill -TERM "$daemon"
wait "$daemon"

# 3. CPU: every thread's time on the CPU, summed, from a start line to an end line.
cpu_ns() {   # cpu_ns PID...: the nanoseconds that their threads have run
  local pid total=0 task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/schedstat; do
      read -r ran _ < "$task" 2>/dev/null && total=$((total + ran))
    done
  done
  echo "$total"
}
measure() {   # measure PID...: their CPU over $seconds, after 3 s to settle, as ms per second
  local start end
  sleep 3
  start=$(cpu_ns "$@")
  sleep "$seconds"
  end=$(cpu_ns "$@")
  awk -v d=$((end - start)) -v s="$seconds" 'BEGIN { printf "%.2f", d / 1e6 / s }'
}
threads() {   # threads PID: each thread's name ("board B0" counted as "board"), ran ns, wake-ups
  local task name ran woken
  for task in /proc/"$1"/task/*; do
    name=$(cat "$task/comm" 2>/dev/null) || continue
    read -r ran _ < "$task/schedstat" 2>/dev/null || continue
    woken=$(awk '/^voluntary_ctxt_switches:/ { print $2 }' "$task/status" 2>/dev/null)
    [[ $name == board* ]] && name=board
    echo "$name $ran ${woken:-0}"
  done
}
wakes() {   # wakes PID...: the times their threads have slept and been woken
  local pid total=0 task woken
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      woken=$(awk '/^voluntary_ctxt_switches:/ { print $2 }' "$task/status" 2>/dev/null)
      total=$((total + ${woken:-0}))
    done
  done
  echo "$total"
}
measure_watches() {   # measure_watches PID...: as measure, their wake-ups per s into $work/watch-wakes-N
  local start end woke_start woke_end
  sleep 3
  woke_start=$(wakes "$@")
  start=$(cpu_ns "$@")
  sleep "$seconds"
  end=$(cpu_ns "$@")
  woke_end=$(wakes "$@")
  awk -v w=$((woke_end - woke_start)) -v s="$seconds" 'BEGIN { printf "%.1f\n", w / s }' \
    > "$work/watch-wakes-$count"
  awk -v d=$((end - start)) -v s="$seconds" 'BEGIN { printf "%.2f", d / 1e6 / s }'
}
measure_daemon() {   # measure_daemon PID: as measure, and by thread into $work/threads-N
  local start end
  sleep 3
  threads "$1" > "$work/threads-start"
  start=$(cpu_ns "$1")
  sleep "$seconds"
  end=$(cpu_ns "$1")
  threads "$1" > "$work/threads-end"
  awk -v s="$seconds" 'NR == FNR { ran[$1] -= $2; woke[$1] -= $3; next }
       { ran[$1] += $2; woke[$1] += $3 }
       END { for (t in ran) printf "%s %.2f %.1f\n", t, ran[t] / 1e6 / s, woke[t] / s }' \
    "$work/threads-start" "$work/threads-end" > "$work/threads-$count"
  awk -v d=$((end - start)) -v s="$seconds" 'BEGIN { printf "%.2f", d / 1e6 / s }'
}
: > "$work/cpu"
: > "$work/cpu-medians"
for count in 1 2 4; do
  for round in 1 2 3; do
  names=()
  for ((n = 0; n < count; ++n)); do names+=(--board "B$n"); done
  "$build/daemon/kestrumd" --config "$work/empty.conf" --broker "127.0.0.1:$port" \
    "${names[@]}" --id bench --no-discovery --no-http 2> "$work/daemon-$count.log" &
  daemon=$!
  daemon_online "$work/daemon-$count.log" "$count" || exit 1
  daemon_cpu=$(measure_daemon "$daemon")
  kill -TERM "$daemon"
  wait "$daemon"
  watches=()
  for ((n = 0; n < count; ++n)); do
    "$build/cli/kestrum-cli" watch --board "B$n" --interval 100 > /dev/null 2>&1 &
    watches+=($!)
  done
  watch_cpu=$(measure_watches "${watches[@]}")
  kill -INT "${watches[@]}"
  wait "${watches[@]}"
  echo "$count $daemon_cpu $watch_cpu" >> "$work/cpu"
  done
  # The median round of each, the rounds alternating so that a change in the machine's own
  # load falls on both.
  median() { sort -n | sed -n 2p; }
  echo "$count $(awk -v n="$count" '$1 == n { print $2 }' "$work/cpu" | median) $(
       awk -v n="$count" '$1 == n { print $3 }' "$work/cpu" | median)" >> "$work/cpu-medians"
done

figures=${GUEST_RESULTS:+$GUEST_RESULTS/kestrumd.md}
{
  python3 "$(dirname "$0")/kestrumd_delays.py" "$work"
  echo
  echo "| Boards | kestrumd, CPU ms per s | kestrum-cli watch × N, CPU ms per s (sum) | ratio |"
  echo "|---|---|---|---|"
  awk '{ printf "| %s | %s | %s | %.2f |\n", $1, $2, $3, $2 / $3 }' "$work/cpu-medians"
  echo
  echo "kestrumd's threads in the same runs: CPU ms per s, and wake-ups per s (the times a thread"
  echo "slept and was woken, /proc/PID/task/*/status's voluntary_ctxt_switches); the owners summed, and the watches (of the last round) beside them."
  echo
  echo "| Boards | owners, CPU | owners, wake-ups | MQTT thread, CPU | MQTT, wake-ups | main thread, CPU | main, wake-ups | the watches, wake-ups |"
  echo "|---|---|---|---|---|---|---|---|"
  for count in 1 2 4; do
    awk -v n="$count" -v w="$(cat "$work/watch-wakes-$count")" '{ cpu[$1] = $2; woke[$1] = $3 }
         END { printf "| %s | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f | %s |\n", n, cpu["board"],
               woke["board"], cpu["mqtt"], woke["mqtt"], cpu["kestrumd"], woke["kestrumd"], w }' \
      "$work/threads-$count"
  done
} > "${figures:-/dev/stdout}"
