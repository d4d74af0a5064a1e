#!/usr/bin/env bash
# Runs a fuzz target for a fixed number of inputs from its committed corpus:
#   run-fuzz.sh TARGET SCRATCH CORPUS RUNS
# New inputs and crash files go to SCRATCH. A crash or a sanitizer report ends libFuzzer with
# a nonzero code, and so the test. By hand, longer: run-fuzz.sh TARGET SCRATCH CORPUS 10000000
set -euo pipefail
target=$1 scratch=$2 corpus=$3 runs=$4
mkdir -p "$scratch/new"
exec "$target" -runs="$runs" -seed=1 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch/new" "$corpus"
