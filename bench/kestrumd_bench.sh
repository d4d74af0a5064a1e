#!/usr/bin/env bash
# kestrumd's figures for BENCHMARKS.md (scripts/bench.sh runs it; `scripts/bench.sh --daemon`
# runs only this): its delays and CPU in one guest run on gadget boards
# (bench/kestrumd_bench_guest.sh), the same delays and the stop on this host
# (bench/kestrumd_delays_host.sh, bench/kestrumd_stop.py), its web side on this host
# (bench/kestrumd_web.py), and the simulation toward many machines on this host
# (bench/kestrumd_fleet.py). Prints the section's Markdown.
#   bench/kestrumd_bench.sh ROOT [FLEET_COUNTS...]
#   bench/kestrumd_bench.sh ROOT --web      only the web side's part of the section
set -uo pipefail
root=$1
shift
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1 10 25 50 100)
status=0
results=$root/build/guest/bench-kestrumd
rm -rf "$results"
mkdir -p "$results"
guest_out=$results/kestrumd.md
fleet_out=$(mktemp)
host_out=$(mktemp)
web_out=$(mktemp)
trap 'rm -f "$fleet_out" "$host_out" "${stop_out:-}" "$web_out"' EXIT
"$root/scripts/deps.sh" --bench >&2 || status=1

# kestrumd's web side on this host: the figures into $web_out, the time they took.
run_web() {
  echo "== kestrumd's web side on the host" >&2
  web_measured=$("$root/scripts/measured.sh")
  web_load=$(cut -d' ' -f1-3 /proc/loadavg)
  web_start=$SECONDS
  if ! timeout 900 /usr/bin/python3 "$root/bench/kestrumd_web.py" "$root/build/linux" \
       "$root/daemon/web" 200 5 30 > "$web_out"; then
    echo "the web side's figures failed" >&2
    status=1
  fi
  web_seconds=$((SECONDS - web_start))
  web_cpus=$(sed -n 's/^CPUS //p' "$web_out")
  sed -i '/^CPUS /d' "$web_out"
  cat "$web_out" >&2
  web_when=${web_measured#Measured on }
  web_when=${web_when%.}
}

# The web side's part of the section.
web_part() {
  cat <<EOF
**The web side, on this host** (\`bench/kestrumd_web.py\`, ${web_seconds} s in all; measured on
${web_when}; load average ${web_load} at its start): one kestrumd of the build with
its web side on 127.0.0.1 (MQTT to Debian's mosquitto on 127.0.0.1, no Modbus, polls 100 ms
apart), owning two boards of one board server's socket way in (\`tests/simlink\`'s libkestrum),
J2's four lines inputs driven by the server. The daemon, the board server and the broker run on
one half of the CPUs the bench was given, the browser and the load generator on the other
(${web_cpus%% threads=*}). The page is the daemon's own, open in Debian's chromium
$(dpkg-query -W -f '${Version}' chromium 2>/dev/null) headless, driven by python3-selenium
through \`/usr/bin/chromedriver\` (\`--headless --disable-gpu --disable-quic --no-first-run
--disable-background-networking --disable-component-update --disable-sync\`, a fresh
\`--user-data-dir\`, \`--no-sandbox\` as root).

The delay: 200 changes of board B0's J2 levels through the board server's control socket (line
0 on and off in turn), each 100 to 250 ms after the last one's publish arrived, so at no fixed
place in the poll. For each: the set command's midpoint on the bench's CLOCK_REALTIME; the
poll that read it, the board server's record of the last port command to B0 before the
publish arrived (the record's CLOCK_MONOTONIC put beside CLOCK_REALTIME with its \`clock\`
command, from the shortest of 50 round trips); the arrival of \`kestrum/board/B0/j2/input\`
at a subscriber (python3-paho-mqtt, its receive thread taking CLOCK_REALTIME); and the page's
DOM update, a MutationObserver on the line's tile (its \`data-on\`) put into the page with
\`execute_script\`, noting \`performance.timeOrigin + performance.now()\` (wall-clock ms) when it
is called, right after the page's own script changed the tile on the event stream's event; the
browser's times are read at the end, nothing polls the page meanwhile. From the change the poll
dominates (0 to 100 ms, 50 on the mean); from the poll that read it is the daemon's and each
path's own part.

$(sed -n '1,/^$/p' "$web_out")

Requests per second of \`GET /api/boards\` (two boards, $(grep -o 'body=[0-9]*' <<< "$web_cpus" | cut -d= -f2) bytes of JSON) with
Debian's wrk $(dpkg-query -W -f '${Version}' wrk 2>/dev/null) on 127.0.0.1, keep-alive, 1, 10 and
50 connections (at most 4 threads), 5 s a point, against the server's floor:
\`bench_http_floor\` (\`bench/http_floor.cpp\`), libmicrohttpd $(pkg-config --modversion libmicrohttpd 2>/dev/null) started with the daemon's own
flags (one internal polling thread, \`MHD_USE_AUTO\`, suspend and resume allowed) and limits
(connections, per address, time-out, memory per connection), answering the daemon's own answer
as fixed bytes with the same headers, from the second call of its handler as libmicrohttpd's
minimal example does. Three rounds, kestrumd and the floor alternating; the median round of
each. Goal: the floor's rate within 1.2 of the daemon's.

$(sed -n '/^| Clients/,/^$/p' "$web_out")

The daemon's CPU with the page open and closed (the browser quit, so no event stream), with the
boards' inputs steady and with both boards' J2 lines walking a single high line every 200 ms
(simboard's \`animate\`: a board event and a publish each 200 ms per board); 30 s each after 3 s
to settle, in the order of the rows. The whole process from \`/proc/PID/stat\` (utime + stime,
in clock ticks of 10 ms, threads that ended included), and the same from every thread's
\`/proc/PID/task/TID/schedstat\` (ns on a CPU), by thread; ms of CPU per s (1000 is one core).
The last column counts the line's changes the page showed meanwhile.

$(sed -n '/^| The boards/,$p' "$web_out")
EOF
}

if [[ ${counts[0]:-} == --web ]]; then
  # Only the web side's part (its figures' own date in it), as the section has it.
  run_web
  web_part
  exit $status
fi
echo "== kestrumd in the guest" >&2
measured=$("$root/scripts/measured.sh")
guest_load=$(cut -d' ' -f1-3 /proc/loadavg)
guest_start=$SECONDS
if ! "$root/scripts/guest.sh" --results "$results" --timeout 1500 -- \
     bash "$root/bench/kestrumd_bench_guest.sh" "$root/build/linux" 200 200 10 >&2 ||
   [[ ! -s $guest_out ]]; then
  echo "the daemon's guest benchmark failed" >&2
  status=1
fi
guest_seconds=$((SECONDS - guest_start))
cat "$guest_out" >&2 2>/dev/null
echo "== kestrumd's pulses in the guest" >&2
pulses_measured=$("$root/scripts/measured.sh")
pulses_start=$SECONDS
if ! "$root/scripts/guest.sh" --results "$results" --timeout 900 -- \
     bash "$root/bench/kestrumd_pulses_guest.sh" "$root/build/linux" 200 60 >&2 ||
   [[ ! -s $results/pulses.md ]]; then
  echo "the pulses' guest benchmark failed" >&2
  status=1
fi
pulses_seconds=$((SECONDS - pulses_start))
pulses_when=${pulses_measured#Measured on }
pulses_when=${pulses_when%.}
echo "== kestrumd's delays on the host" >&2
if ! timeout 600 bash "$root/bench/kestrumd_delays_host.sh" "$root/build/linux" 200 200 > "$host_out"; then
  echo "the host's delays failed" >&2
  status=1
fi
cat "$host_out" >&2
echo "== kestrumd's stop on the host" >&2
stop_out=$(mktemp)
stop_load=$(cut -d' ' -f1-3 /proc/loadavg)
if ! timeout 600 python3 "$root/bench/kestrumd_stop.py" "$root/build/linux" 5 > "$stop_out"; then
  echo "the stop's figures failed" >&2
  status=1
fi
cat "$stop_out" >&2
run_web
echo "== kestrumd fleet on the host: ${counts[*]}" >&2
fleet_load=$(cut -d' ' -f1-3 /proc/loadavg)
if ! timeout 1800 python3 "$root/bench/kestrumd_fleet.py" "$root/build/linux" "${counts[@]}" \
     > "$fleet_out"; then
  echo "the fleet simulation failed" >&2
  status=1
fi
cat "$fleet_out" >&2
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
mosquitto_version=$(dpkg-query -W -f '${Version}' mosquitto 2>/dev/null)
cat <<EOF
## 11. kestrumd: the delays, its CPU, its stop, its web side, and many daemons on one broker

$measured

**In the kernel-level machine** (\`bench/kestrumd_bench_guest.sh\` in one guest of
\`scripts/guest.sh\`, ${guest_seconds} s in all): four boards of the Linux board server as USB gadgets
on dummy_hcd, reached through usbhid and \`/dev/hidrawN\`; Debian's mosquitto ${mosquitto_version}
on the guest's 127.0.0.1; kestrumd of the build owning board 0 and polling it 100 ms apart
(from the end of one exchange to the start of the next). \`bench_kestrumd latency\`, a client of
the broker made with libmosquitto, publishes 200 sets of \`j1/output/set\`, each 100 to 250 ms
after the last so that it comes at no fixed place in the poll, and times each from its publish
to the board server's record of the output report that carries the level (the record's clock
put beside the client's CLOCK_MONOTONIC with the server's \`clock\` command, from the shortest
of 50 round trips); then 200 changes of J2's input levels through the board server's control
socket, each from the command to its \`j2/input\` publish reaching the client. The daemon's own
part of a set is seen from inside it by \`bench/io_times.cpp\`, preloaded (LD_PRELOAD), which
notes the time of every read of a socket and every 65-byte write to a character device: from
the read of the set's PUBLISH packet from the broker's socket to the write of the output report
that carries its level. Its three steps come from the same notes, which also hold each call's
thread and every \`pthread_cond_broadcast\`/\`_signal\` and every return of a
\`pthread_cond_clockwait\`/\`_timedwait\`/\`_wait\` (std::condition_variable's calls in the
daemon; its owners' timed waits are \`pthread_cond_clockwait\`): (a) the PUBLISH read to the
MQTT thread's notify of the board's owner (\`board_set_levels\`), (b) that notify to the owner's
wait returning, (c) the owner running to its write of the report (in the host's table below, its
\`send()\` on the board's socket). Each set's events are paired by thread and time order: the write is
the first after the read carrying the set's level, and its thread is the owner; the notify is
the reading thread's first after the read on a condition variable that the owner waits on;
the return is the owner's first from a wait on that one after the notify, before the write
(so the other threads' notifies, and the owner's own waits that end at each poll's time-out,
are not taken). A set that came while the owner was in an exchange, which then takes the
levels without waiting, has no steps and is counted in the last step's row; the steps' means
add to the own part's mean over the sets stepped. The bare exchange on the same board is \`bench_hidraw_exchange\`
(section 10) before the daemon starts: \`kestrum_exchange\` and a bare \`write()\` + \`read()\`,
2,000 each; \`bench_kestrumd wake\` the one hop that a set makes inside the daemon, from the
MQTT thread that reads it to the board's owner thread, which waits on a condition variable
with a time-out between polls: 1,000 wakes of a thread waiting so. Then the CPU of steady
polling at 100 ms: kestrumd owning N boards (every thread of it: its board owners, its MQTT
thread and its main thread) against N \`kestrum-cli watch --interval 100\` processes, one per
board; the time every thread ran (\`/proc/PID/task/*/schedstat\`) over 10 s after 3 s to settle,
in three rounds of each, the daemon's and the watches' alternating, and the median round of
each kept. Software emulation makes every time larger than on a real
machine: the figures are for reading side by side. The host's load average at the guest's
start: ${guest_load}.

What to hold them against: a set should reach the board well before the next poll would have
(polls 100 ms apart come 50 ms after a set on the mean); the daemon's own part of a set should
be smaller than one bare exchange; the daemon's CPU on N boards at most that of N watches.

$(cat "$guest_out" 2>/dev/null)

**Pulses in the kernel-level machine** (\`bench/kestrumd_pulses_guest.sh\` in one guest of
\`scripts/guest.sh\`, ${pulses_seconds} s in all; measured on ${pulses_when}): one board of the Linux board
server as a USB gadget on dummy_hcd, kestrumd owning it (polls 100 ms apart) and mosquitto on
the guest's 127.0.0.1; 200 pulses of 100 ms and 60 of 1 s published to \`j1/0/pulse\` one after
another, each 50 to 150 ms after the last one's end, each width taken from the board server's
record, from the output report that turns the line on to the one that turns it off; the error
is the width less the time asked. The owner counts a pulse from the end of the exchange that
sent its ON, so no pulse is shorter than asked, and the error is that exchange's reply, the
owner's wake-up at the pulse's end and the write of the report that ends it. Goal: an error's
p99 within two bare exchanges.

$(cat "$results/pulses.md" 2>/dev/null)

**The same delays on this host** (\`bench/kestrumd_delays_host.sh\`, no emulation), with one board
of the socket way in (the daemon over \`tests/simlink\`'s libkestrum, the board server one
\`send()\` and one \`recv()\` away with no kernel driver between) and mosquitto on
127.0.0.1; the bare exchange is one \`send()\` of the port command and one \`recv()\` of the
reply on the board's socket (\`bench_kestrumd bare\`), the socket counterpart of the bare
\`write()\` + \`read()\`. Neither simulated board has a real board's USB timing.

$(cat "$host_out")

**The stop, on this host** (\`bench/kestrumd_stop.py\`, load average ${stop_load} at its start):
the time from SIGTERM to the broker's PUBACK of the daemon's own last \`offline\` passing to the
daemon, and to the daemon's exit, with 1, 30 and 100 boards of one board server of the socket way
in (the first from its configuration, the others by its \`add\`), Home Assistant's discovery
off, and Debian's mosquitto on 127.0.0.1 reached through \`tests/daemon/mqtt_proxy.py\`, the
tests' proxy, with no delay and with 20 ms each way; 5 runs each, each a daemon started anew
and taken as ready the way the tests take it (a subscriber sees the daemon's availability
\`online\` and every board \`online\`), then signalled at once, its exit seen by a blocking
\`waitpid()\`. The offline is the last PUBLISH that the proxy passed to the broker after the
signal (checked to be the daemon's availability, \`offline\`, with every board's \`offline\`
before it), its PUBACK the one of its packet ID that the proxy passed back, timed by the proxy
on the clock of the signal and the exit (CLOCK_MONOTONIC, one process). The broker as Debian configures it, and with
\`set_tcp_nodelay true\`: by default its PUBACKs, a few bytes each, wait under Nagle's algorithm
for the TCP acknowledgement of what it sent before, which the receiving end may delay (by 40 ms
on Linux). Right after readiness the daemon may still have its 20 publishes in flight, unacknowledged, which the stop's
messages wait behind.

$(cat "$stop_out")

$(web_part)

**Toward many machines, simulated on this host** (\`bench/kestrumd_fleet.py\`): N kestrumd
instances of the build, each with a board server of its own whose 4 boards are sockets (the
socket way in, through \`tests/simlink\`'s libkestrum: no kernel between them), every board's J1
inputs changing every 100 ms (simboard's \`animate\`: a walking high line), all publishing to
one mosquitto on 127.0.0.1, and one subscriber (\`bench_kestrumd listen\`, libmosquitto) on every
board's \`j1/input\`. The daemons poll every 50 ms, so that every 100 ms level is seen (at
100 ms two polls can fall in one level); Home Assistant's discovery off. Over 20 s once every
board is online: the changes that happened at the boards (from each server's clock and the
animation's steps, leaving out the first and last second) against those that reached the
subscriber, the delay from a change at the board to its arrival (p50, p99, max; half the poll
interval is the expected mean), and the CPU of all the daemons, of the broker and of the board
servers, in ms per second (1000 is one core). The machine: $(nproc) processors, ${cpu:-unknown
CPU}, shared with other work (load average ${fleet_load} at the start; each row's own at its
start is in the last column).

$(cat "$fleet_out")
EOF
exit $status
