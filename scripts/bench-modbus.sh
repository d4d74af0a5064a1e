#!/usr/bin/env bash
# kestrumd's Modbus TCP figures on loopback (bench/bench_modbus.cpp against the simulated
# board's sockets), printed and written into BENCHMARKS.md as its section "kestrumd over Modbus
# TCP", which replaces the one there. scripts/bench.sh runs it after its own; not part of the
# test command: figures are printed, never judged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target bench_modbus kestrumd simboard kestrum_library_sim >/dev/null
build=$root/build/linux
load=$(cut -d' ' -f1-3 /proc/loadavg)
measured=$(scripts/measured.sh)
figures=$("$build/bench/bench_modbus" "$build/daemon/kestrumd" "$build/simboard/simboard" \
          "$build/simlink" 2> "$build/bench/bench_modbus.log") || {
  cat "$build/bench/bench_modbus.log" >&2
  exit 1
}
echo "$figures"

section=$(cat <<END
## kestrumd over Modbus TCP

$measured

$(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)),
$(. /etc/os-release && echo "$PRETTY_NAME"), libmodbus $(pkg-config --modversion libmodbus);
\`scripts/bench-modbus.sh\`, shared with whatever else the machine ran then (load average
$load at the start).
\`bench_modbus\` runs, on 127.0.0.1, kestrumd as built (\`--no-mqtt --modbus\`, polling every
100 ms) over libkestrum of the simulated board's sockets, owning one board (unit 1), and beside
it the protocol's floor: libmodbus's own server (\`modbus_receive\` and \`modbus_reply\` from a
\`modbus_mapping_t\` in memory, every client in one \`poll()\` loop as libmodbus's many-clients
example serves them) with no board behind it. Its clients are libmodbus's client calls. A read
is \`modbus_read_input_bits\` of the 12 discrete inputs, which kestrumd answers from the board's
last exchange; the two are timed in alternating blocks. A write is \`modbus_write_bit\` of one
coil, which kestrumd answers once the exchange that sends it is over, so after the board has
its output report: it is timed against a bare \`kestrum_exchange\` on a second board of the same
server that the daemon does not own, the two alternating; it holds a read's round trip, the
board's owner woken, the exchange, and the server woken again to answer. The rates are reads
of every client (a thread each, a connection each) over 2 s.

$figures
END
)
# The section replaces its old self (from its heading to the next), or comes last.
touch BENCHMARKS.md
awk -v section="$section" '
  /^## kestrumd over Modbus TCP$/ { print section; skipping = 1; done = 1; next }
  skipping && /^## / { skipping = 0; print "" }
  !skipping { print }
  END { if (!done) print "\n" section }
' BENCHMARKS.md > BENCHMARKS.md.new
mv BENCHMARKS.md.new BENCHMARKS.md
echo "Wrote the Modbus section of BENCHMARKS.md" >&2
