#!/usr/bin/env bash
# Prints the line that dates a section of BENCHMARKS.md: when its figures were taken and the
# commit of the tree they were taken on, noting changes not committed (BENCHMARKS.md's own
# aside, which the benchmarks rewrite).
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
changes=
git -C "$root" diff --quiet HEAD -- . ':!BENCHMARKS.md' 2>/dev/null ||
  changes=", with changes not committed"
echo "Measured on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit$changes."
