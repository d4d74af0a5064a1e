#!/usr/bin/env bash
# On this host: kestrumd's delays as bench/kestrumd_bench_guest.sh measures them, with no
# emulation and no kernel between the daemon and the board: one board of the simulated board's
# socket way in (kestrumd over tests/simlink's libkestrum), Debian's mosquitto on 127.0.0.1.
# The bare exchange is one send() of the port command and one recv() of its reply on the
# board's socket (bench_kestrumd bare).
#   bench/kestrumd_delays_host.sh BUILD_LINUX [SETS] [CHANGES]
# The daemon's own part of a set and its steps as in the guest (bench/kestrumd_delays.py).
# Prints a Markdown table.
set -uo pipefail
build=$(cd "${1:?usage: kestrumd_delays_host.sh BUILD_LINUX [SETS] [CHANGES]}" && pwd)
sets=${2:-200} changes=${3:-200}
session=kdhost-$$
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT

echo "board serial=B0 j1dir=0x00 j2dir=0x0F j2_drive=0x0F" > "$work/boards.conf"
"$build/simboard/simboard" serve "$session" --sockets --config "$work/boards.conf" \
  --record "$work/record" --parent $$ &
pids+=($!)
for _ in $(seq 100); do "$build/simboard/simboard" ctl "$session" list >/dev/null 2>&1 && break; sleep 0.1; done
"$build/bench/bench_kestrumd" bare "$session" 2000 > "$work/bare" || exit 1
"$build/bench/bench_kestrumd" wake 1000 > "$work/wake" || exit 1

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$work/broker.conf"
[[ $(id -u) == 0 ]] && echo "user root" >> "$work/broker.conf"
mosquitto -c "$work/broker.conf" > "$work/broker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
: > "$work/empty.conf"
KESTRUM_SIM=$session LD_LIBRARY_PATH=$build/simlink KESTRUM_IO_TIMES=$work/io-times \
  LD_PRELOAD=$build/bench/libio_times.so "$build/daemon/kestrumd" --config "$work/empty.conf" \
  --broker "127.0.0.1:$port" --board B0 --id bench-host --no-discovery 2> "$work/daemon.log" &
daemon=$!
for _ in $(seq 100); do grep -q ': online at ' "$work/daemon.log" && break; sleep 0.1; done
"$build/bench/bench_kestrumd" latency "$port" B0 "$session" "$work/record" "$sets" "$changes" \
  "$work/sets" > "$work/latency" || { cat "$work/latency" "$work/daemon.log" >&2; exit 1; }
kill -TERM "$daemon"
wait "$daemon"
python3 "$(dirname "$0")/kestrumd_delays.py" "$work"
