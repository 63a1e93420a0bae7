#!/usr/bin/env bash
# Walks through the profile page and the two-step verification page against the companion server
# under Xvfb (xcb + Mesa, so every Material component draws as on a desktop) and saves PNG files,
# by default in docs/screens/. Needs zbarimg and oathtool (scripts/install-deps.sh tools).
#   scripts/screenshots-account.sh [build dir] [output dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/docs/screens}
bash "$root/scripts/install-deps.sh" tools
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target account_screenshots halcyra-server -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name account_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$out"
