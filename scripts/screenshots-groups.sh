#!/usr/bin/env bash
# Walks through group settings (owner, member, the add-members sheet) against the companion server
# under Xvfb (xcb + Mesa, so every Material component draws as on a desktop) and saves PNG files,
# by default in docs/screens/.
#   scripts/screenshots-groups.sh [build dir] [output dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/screens}
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target group_screenshots halcyra-server -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name group_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$out"
