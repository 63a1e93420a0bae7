#!/usr/bin/env bash
# Runs every benchmark of the build and prints each one's summary.
set -uo pipefail
build=${1:-build}
status=0
for b in $(find "$build/bench" -maxdepth 3 -type f -executable -name 'bench_*' | sort); do
  echo "=== $(basename "$b")"
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$b" || status=1
  echo
done
exit $status
