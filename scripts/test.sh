#!/usr/bin/env bash
# The test command: installs what is missing, builds both images, both test suites and the
# native Linux tree, and runs every test: under Wine, x64 with wine64 and x86 with wine32,
# inside an Xvfb display, and the native ones (linux.*) on the host.
# Arguments go to ctest (e.g. -R x86.Link, -L e2e or -R '^linux\.').
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/build.sh
prefix=$root/build/wineprefix

# One CTest tree over the three builds, so that the run ends with one summary.
printf 'subdirs("x64" "x86" "linux")\n' > build/CTestTestfile.cmake

source scripts/xvfb.sh
xvfb_start "$prefix"
set +e
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
rc=$?
set -e
exit $rc
