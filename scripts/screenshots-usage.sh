#!/usr/bin/env bash
# Renders the screens as a person uses them (smallest window: the chat following new messages, the
# new-messages pill, the announcement bar, the reconnecting strip, the toast over a pushed page,
# the confirmations, every page) to PNG files in docs/screens/ under Xvfb (xcb + Mesa).
#   scripts/screenshots-usage.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/screens
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target usage_screenshots -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name usage_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$out"
