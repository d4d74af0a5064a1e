#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds both images, runs the benchmarks of
# the polling path under Wine (x64 with wine64, x86 with wine32) inside an Xvfb display, prints
# the figures and writes them, with the machine and the date, to BENCHMARKS.md. Not part of the
# test command: figures are printed, never judged.
#   scripts/bench.sh [--daemon]
# --daemon: only kestrumd's figures (bench/kestrumd_bench.sh), put into BENCHMARKS.md in place
# of its section.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/build.sh
if [[ ${1:-} == --daemon ]]; then
  section=$(mktemp)
  status=0
  bash bench/kestrumd_bench.sh "$root" > "$section" || status=1
  # The section replaces its old self (from its heading to the next), or comes before the
  # Modbus section, which scripts/bench-modbus.sh keeps last, or last.
  awk -v file="$section" '
    function put() { while ((getline line < file) > 0) print line; print ""; done = 1 }
    /^## 11\. / { put(); skipping = 1; next }
    skipping && /^## / { skipping = 0 }
    /^## kestrumd over Modbus TCP$/ && !done { put() }
    !skipping { print }
    END { if (!done) { print ""; put() } }
  ' BENCHMARKS.md > BENCHMARKS.md.new
  mv BENCHMARKS.md.new BENCHMARKS.md
  rm -f "$section"
  echo "Wrote section 11 of BENCHMARKS.md" >&2
  exit $status
fi
prefix=$root/build/wineprefix
source scripts/xvfb.sh
xvfb_start "$prefix"

out=$(mktemp -d)
status=0
# stamp TAG: the date and commit of the figures kept as TAG, taken when the first of them is.
stamp() {
  [[ -s $out/$1.when ]] || scripts/measured.sh > "$out/$1.when"
}
# when TAG: that line, for the section under its heading.
when() {
  cat "$out/$1.when" 2>/dev/null || true
}

# run_bench ARCH TAG PROGRAM [ARGS...]: one benchmark program of build/ARCH/sim; its rows are
# printed and kept as ARCH-TAG. A program that fails is told about, and the command ends with 1.
run_bench() {
  local arch=$1 tag=$2 program=$3
  shift 3
  stamp "$tag"
  echo "== $arch $program $*" >&2
  # The C runtime writes text-mode line ends; the tables want plain ones.
  if (cd "build/$arch/sim" && "$root/scripts/wine-run" "$arch" "$prefix" "$program.exe" "$@") \
      2> "$out/$arch-$tag.err" | tr -d '\r' > "$out/$arch-$tag"; then
    cat "$out/$arch-$tag" >&2
    return 0
  fi
  echo "$arch $program failed:" >&2
  cat "$out/$arch-$tag" "$out/$arch-$tag.err" >&2
  status=1
}

# image_rows ARCH: file size and SizeOfImage of each shipped exe, and what its bytes are made
# of, from the linker's map.
image_rows() {
  local arch=$1 triplet program exe map size_of_image
  [[ $arch == x64 ]] && triplet=x86_64-w64-mingw32 || triplet=i686-w64-mingw32
  for program in kestrum kestrum-cli; do
    exe=build/$arch/$program.exe
    map=build/$arch/${program//-/_}.map
    size_of_image=$("$triplet-objdump" -p "$exe" | awk '/^SizeOfImage/ {print $2}')
    printf '| %s.exe file size | %s bytes |\n' "$program" "$(stat -c %s "$exe")"
    printf '| %s.exe SizeOfImage (PE header) | %d bytes |\n' "$program" "0x$size_of_image"
    awk -f scripts/image_parts.awk "$map" | sort | while read -r part bytes; do
      case $part in
        ours) label="our code, data and resources" ;;
        imports) label="import stubs and tables" ;;
        runtime) label="mingw-w64 runtime (start-up, printf, support)" ;;
      esac
      printf '| %s.exe: %s | %s bytes |\n' "$program" "$label" "$bytes"
    done
    local sections="" name size
    while read -r name size; do
      sections+="${sections:+, }$name $((16#$size))"
    done < <("$triplet-objdump" -h "$exe" | awk '/^ +[0-9]+ / {print $2, $3}')
    printf '| %s.exe sections | %s |\n' "$program" "$sections"
  done
}

for arch in x64 x86; do
  run_bench "$arch" exchange bench_exchange
  WINEDLLOVERRIDES=hid,setupapi=b run_bench "$arch" native ../platform/bench_native
  run_bench "$arch" tick bench_tick
  run_bench "$arch" memory bench_process memory
  run_bench "$arch" start bench_process start
  run_bench "$arch" cpu bench_process cpu
  stamp image
  image_rows "$arch" > "$out/$arch-image"
done

# The kernel path, in a QEMU guest (scripts/guest.sh): one USB gadget board, both builds'
# exchange through Wine's stack and winebus's hidraw backend, and the bare hidraw round trip.
guest_out=$root/build/guest/bench-usb
rm -rf "$guest_out"
mkdir -p "$guest_out"
echo "== the kernel path in the guest" >&2
stamp usb
if scripts/guest.sh --results "$guest_out" --timeout 1500 -- \
     bash "$root/bench/usb_bench_guest.sh" "$root" >&2; then
  cp "$guest_out/usb-x64" "$out/x64-usb"
  cp "$guest_out/usb-x86" "$out/x86-usb"
else
  echo "the kernel-path benchmark failed" >&2
  status=1
  : > "$out/x64-usb"
  : > "$out/x86-usb"
fi

# usb_rows: the bare hidraw figures of the guest, and the Wine figures as ratios to them.
usb_rows() {
  local hidraw=$guest_out/hidraw link bare
  link=$(awk '/^kestrum_exchange:/ { print $3 }' "$hidraw" 2>/dev/null)
  bare=$(awk '/^bare write/ { print $4 }' "$hidraw" 2>/dev/null)
  [[ -n $link && -n $bare ]] || return 0
  printf '| Linux link exchange on the same node, median | %s µs | %s µs |\n' "$link" "$link"
  printf '| bare write() + read() on the same node, median | %s µs | %s µs |\n' "$bare" "$bare"
  local label
  for label in "exchange round trip" "bare WriteFile + ReadFile"; do
    printf '| ratio Wine %s / bare hidraw | %s | %s |\n' "${label#bare }" \
      "$(awk -v l="$label" -v b="$bare" -F' [|] ' 'index($1, l) { split($2, v, " "); printf "%.2f", v[1] / b }' "$out/x64-usb")" \
      "$(awk -v l="$label" -v b="$bare" -F' [|] ' 'index($1, l) { split($2, v, " "); printf "%.2f", v[1] / b }' "$out/x86-usb")"
  done
}

# table TAG: the rows of both builds side by side, joined on their labels.
table() {
  echo "| Figure | x64 | x86 |"
  echo "|---|---|---|"
  paste -d '\t' "$out/x64-$1" "$out/x86-$1" | awk -F'\t' '{
    n = split($1, a, " [|] "); m = split($2, b, " [|] ");
    label = a[1]; sub(/^[|] /, "", label);
    v1 = a[2]; sub(/ [|]$/, "", v1); v2 = b[2]; sub(/ [|]$/, "", v2);
    print "| " label " | " v1 " | " v2 " |" }'
}

# The Linux kestrum-cli's exchange on a kernel-level board, in the guest.
echo "== linux bench_hidraw_exchange (guest)" >&2
stamp hidraw
if scripts/guest.sh --timeout 600 -- bash bench/hidraw_bench_guest.sh build/linux 2000 \
    > "$out/linux-hidraw" 2> "$out/linux-hidraw.err"; then
  cat "$out/linux-hidraw" >&2
else
  echo "the guest's benchmark failed:" >&2
  cat "$out/linux-hidraw" "$out/linux-hidraw.err" >&2
  status=1
fi

# kestrumd: in the guest and on the host.
daemon_section=$out/daemon
bash bench/kestrumd_bench.sh "$root" > "$daemon_section" || status=1

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
wine_version=$(/usr/lib/wine/wine64 --version 2>/dev/null || wine --version)
compiler=$(x86_64-w64-mingw32-g++-posix --version | head -1)
{
cat <<EOF
# Benchmarks of the polling path

Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'). Machine: $(nproc) processors,
${cpu:-unknown CPU}; ${wine_version}; ${compiler}; Release builds. Everything runs against the
simulated board (\`simboard/\`), whose pipe server stands where the HID class driver would be,
in the project's prefix \`build/wineprefix\` inside an Xvfb display. Run it again with
\`scripts/bench.sh\`; the figures below are printed by the programs in \`bench/\`, one row each.

## 1. The exchange against bare report I/O

$(when exchange)

\`bench_exchange.exe\` opens the simulated board with \`open_connection\` and times, with
QueryPerformanceCounter, 10,000 calls of \`exchange\` with the port I/O command of a tick
(J1 0xFF, J2 0x0F) and 10,000 bare round trips on the same board: one \`WriteFile\` of the
same output report and one \`ReadFile\` of one input report of the device's length, each on
the overlapped handle and waited for only while it is under way. The two kinds alternate in 20
blocks of 500 each, after 500 exchanges to warm up; each block has a handle of its own (the
connection's, opened for it, or one opened as the link opens a board, with the connection
closed meanwhile, so that no read of the link's is posted on the board), and 10 round trips on
it to warm up. Medians, with the 10th and 90th percentiles.

$(table exchange)

## 2. Heap allocations of the polling tick

$(when tick)

\`bench_tick.exe\` links the panel (template \`PIC_DLG\`, \`panel_proc\`, the status lines and
the board link) statically, like kestrum.exe, shows it with \`DialogBoxParamW\`, clicks Connect
and Send/Receive, and sends it 10,000 \`WM_TIMER\` messages (after 200 to warm up): each one
runs the whole tick, \`poll_ports\`, \`show_value_lines\`, both \`set_check_row\` and the
timer restart. What is counted, on the panel's thread only, while the ticks run: every call
through the exe's import table to msvcrt's \`malloc\`, \`calloc\`, \`realloc\`, \`_wcsdup\`,
\`_strdup\` and \`free\`, and to kernel32's \`HeapAlloc\`, \`HeapReAlloc\`, \`HeapFree\`,
\`LocalAlloc\`, \`LocalReAlloc\`, \`GlobalAlloc\`, \`GlobalReAlloc\` and \`VirtualAlloc\` (the
slots are patched at start); every heap allocation or reallocation that msvcrt.dll itself makes
through its own import table outside such a call (for instance inside \`swprintf\`); and
\`operator new\`, replaced by a definition of the benchmark's own. A call is counted once, at
its outermost layer. Not counted: what Wine's user32, win32u and ntdll allocate for the window
messages, which is the platform's and not our code's. The self-check makes one call of each
kind through the same paths before the ticks, so a count of 0 comes from hooks that see.

$(table tick | grep -E 'Figure|---|allocation')

## 3. CPU time of one tick against the exchange alone

$(when tick)

The same program, same board, once the allocation count is done: 10,000 \`exchange\` calls
of the tick's command on a connection of its own, 10,000 ticks sent to the polling panel with
the inputs steady and 10,000 ticks with inputs that change on every tick, the three kinds
alternating in 10 blocks of 1,000 so that a machine that gets busier or quieter meanwhile weighs
on each alike. The board drives J1 lines 0 to 3 and J2 lines 0 and 1 from outside at fixed
levels, and reads its output lines back as the levels it is sent; for the changing ticks the
benchmark flips the panel's output levels of those lines before each tick (in
\`port_state\`, as clicks on their state boxes would), so every reply brings new inputs on both
ports, and the program counts the ticks on which both ports' inputs changed. Then, in the same
blocks, parts of a steady tick on their own, each made as the tick makes it: the timer's
restart (which every tick makes, so that the next one comes a full interval after it ends; under
Wine a round trip to the wineserver), both value lines left as they are, the twelve state marks
read, and a message's way to \`panel_proc\`. CPU time is the thread's user plus kernel time from
\`GetThreadTimes\` (10 ms steps under Wine, so below about 10 µs a call only the wall time
tells), divided by the calls; wall time from QueryPerformanceCounter. \`QueryThreadCycleTime\`
reports 0 under Wine, so it gives no figure. Under Wine much of an exchange's cost is spent in
the wineserver and the board's server, outside this thread, which is why CPU is below wall time.
The ticks run back to back without a message loop in between, so a repaint that a control
leaves for WM_PAINT is not in these figures; section 6 has the whole program on its own timer.

$(table tick | grep -E 'Figure|---|per call|ratio')

## 4. Memory and handles of the panel

$(when memory)

\`bench_process.exe memory\` starts kestrum.exe itself (the copy in \`sim/\`) against the
simulated board and drives it from outside with \`SendMessageW\`: the figures once its panel
shows; then Connect, Send/Receive and 10,000 \`WM_TIMER\` messages (figures while still
polling); then Stop, Disconnect and 1,000 Connect and Disconnect cycles (figures again); then
its close box, and its exit code. Read with \`GetProcessMemoryInfo\`
(PROCESS_MEMORY_COUNTERS_EX). Under Wine 8 \`WorkingSetSize\` is the Linux process's resident
set (VmRSS, shared library pages included), \`PagefileUsage\` its resident anonymous memory
(RssAnon), the nearest Wine comes to private bytes, and \`PrivateUsage\` is left at 0.
\`GetProcessHandleCount\` answers 0 under Wine, so the handles are counted by probing: every
handle value from 4 to 16384 that \`DuplicateHandle\` can copy out of the process.

$(table memory)

## 5. Start to panel shown

$(when start)

\`bench_process.exe start\` starts kestrum.exe and \`mini_dialog.exe\` (a program of ours
linked the same way, whose one-button dialog has the panel's size of 400x384 dialog units, its
style and its font) 11 times each, alternating, after one start of each to warm up. Each time
is from just before \`CreateProcessW\` until a visible unowned dialog window of that process
is found (\`EnumWindows\` every millisecond); the program is then closed through its close box
and must exit with 0. Both run in the same prefix with a warm wineserver; kestrum.exe finds one
simulated board at start.

$(table start)

## 6. The whole program while it polls

$(when cpu)

\`bench_process.exe cpu\` starts kestrum.exe against the simulated board (inputs steady),
sends it Connect and Send/Receive, and once the board has its first reports takes the CPU time
of the whole process over 60 s of polling on the program's own 100 ms timer, with the panel
shown in the Xvfb display. Then the floor: \`mini_dialog.exe\` started with the board's device
path, which opens it with \`CreateFileW\` and on each tick of a 100 ms \`SetTimer\` does one
bare \`WriteFile\` of the tick's output report and one \`ReadFile\` of the answer, and shows
nothing else; the same 60 s on the same board. Wine 8 gives no CPU time for another process
(\`GetProcessTimes\` answers 0), so the process's figure is the user plus kernel time of each of
its threads (\`GetThreadTimes\`, in 10 ms steps), summed; the wineserver's and the board
server's work is outside it. The board's record gives the reports in the same 60 s.

$(table cpu)

## 7. The exchange through the platform's own HID stack

$(when native)

\`bench_native.exe\` (in \`platform/\`, where no stand-in replaces Wine's DLLs) starts the board
server with \`--driver\`, so that the board is a device of the simulated board's minidriver,
opens it with \`open_connection\` on the path that Wine's own SetupAPI reports, and times 5,000
calls of \`exchange\` with the tick's port I/O command, through hid.dll, hidclass.sys and the
minidriver in winedevice.exe, against 5,000 bare round trips (one \`WriteFile\` and one
\`ReadFile\` of 65 bytes) straight on the board's pipe, the channel the stand-ins use. Blocks of
250 of each kind alternate, after one block of each to warm up. Medians, with the 10th and 90th
percentiles.

$(table native)

## 8. The exchange on the kernel path

$(when usb)

In a QEMU guest (\`scripts/guest.sh\`, software emulation) one board of the Linux
board server is a USB gadget on dummy_hcd, reached through usbhid and \`/dev/hidrawN\`.
\`bench_usb_exchange.exe\` (\`bench_exchange.cpp\` built against the first board that Wine's
own stack lists, no DLL override) times the exchange through hid.dll, hidclass.sys and winebus's
hidraw backend against bare \`WriteFile\` + \`ReadFile\` on the same board, as in section 1;
then, with no Wine program running, \`bench_hidraw_exchange\` (the native tree) times the Linux
link's exchange and a bare \`write()\` + \`read()\` on the same node. 2,000 round trips of
each kind and program (a Wine exchange takes milliseconds under emulation), in alternating
blocks. All figures come from one guest, one after the other; the emulation makes
every figure larger than on a real machine, so the ratios are what to read.

$(table usb)
$(usb_rows)

## 9. Image size

$(when image)

The shipped images, \`build/ARCH/kestrum.exe\` and \`build/ARCH/kestrum-cli.exe\` (runtime linked
statically; built without exceptions, RTTI or locked statics, unused sections dropped, symbols
stripped): file size, and the size in memory from the PE header (\`objdump -p\`). What they are
made of comes from the linker's map (\`build/ARCH/kestrum.map\`, read by
\`scripts/image_parts.awk\`): the bytes of the input sections that each part put into the
image, \`.bss\` left out; the file adds headers and alignment. The largest part of the runtime
is mingw-w64's own \`swprintf\` and \`printf\` (with the floating-point conversion they carry).
The sections' sizes in memory are from \`objdump -h\`.

$(table image)

## 10. kestrum-cli on Linux: the exchange on hidraw

$(when hidraw)

\`bench/hidraw_bench_guest.sh\` runs in the kernel-level machine (\`scripts/guest.sh\`: QEMU
with software emulation, a Debian kernel): one board of the Linux board server as a USB
gadget on dummy_hcd, reached through usbhid and \`/dev/hidrawN\`. \`bench_hidraw_exchange\`
times kestrum-cli's exchange (\`kestrum_exchange\`, over the board link's \`poll_ports\` and the
hidapi transport) against bare round trips on the same node: one \`write()\` of 65 bytes and
one \`read()\` of 64. The two alternate in blocks of 100, each on an open of its own (hidraw
gives every report to every open file). Every \`malloc\`, \`calloc\` and \`realloc\` of the
process, hidapi's included, is counted during the exchanges. Emulation makes the absolute
times meaningless; the ratio is what counts (goal: within 5%; allocations: 0).

\`\`\`
$(cat "$out/linux-hidraw" 2>/dev/null)
\`\`\`

$(cat "$daemon_section")
EOF
} > BENCHMARKS.md
scripts/bench-modbus.sh >&2 || status=1
rm -rf "$out"
echo "Wrote BENCHMARKS.md" >&2
cat BENCHMARKS.md
exit $status
