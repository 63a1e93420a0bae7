#!/usr/bin/env bash
# Runs every benchmark of the build, then prints every summary line again at the end.
set -uo pipefail
build=${1:-build}
status=0
out=$(mktemp)
summary=$(mktemp)
trap 'rm -f "$out" "$summary"' EXIT
for b in $(find "$build/bench" -maxdepth 3 -type f -executable -name 'bench_*' | sort); do
  name=$(basename "$b")
  echo "=== $name"
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$b" | tee "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  sed -n "s/^summary/$name: summary/p" "$out" >> "$summary"
  echo
done
echo "=== summary"
cat "$summary"
exit $status
