#!/usr/bin/env bash
# Runs every benchmark of the build, then prints every summary line again at the end, with the
# client's two goal figures (live hall message against the receive path's parse, start-up against a
# bare window) and every benchmark's verdict lines (one per goal: met or missed), counted.
set -uo pipefail
build=${1:-build}
status=0
out=$(mktemp)
summary=$(mktemp)
trap 'rm -f "$out" "$summary"' EXIT
# bench_peers measures against Prosody and ejabberd: installed here, when missing, and only here.
bash "$(dirname "$0")/install-bench-peers.sh" || echo "could not install Prosody/ejabberd: bench_peers reports them as missing"
for b in $(find "$build/bench" -maxdepth 3 -type f -executable -name 'bench_*' | sort); do
  name=$(basename "$b")
  echo "=== $name"
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$b" | tee "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  sed -n -e "s/^summary/$name: summary/p" -e "s/^live hall message handled/$name: &/p" \
    -e "s/^ *ratio .*goal: time.*/$name: start-up to first frame, login screen \/ bare window: &/p" \
    -e "/^verdict /p" "$out" >> "$summary"
  echo
done
echo "=== summary"
cat "$summary"
echo "verdicts: $(grep -c '^verdict .*: met$' "$summary") met, $(grep -c '^verdict .*: missed$' "$summary") missed"
exit $status
