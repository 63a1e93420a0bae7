#!/usr/bin/env bash
# Walks through group settings (owner, member, the add-members sheet) against the companion server
# under Xvfb (xcb + Mesa, so every Material component draws as on a desktop) and saves PNG files,
# by default in docs/screens/.
#   scripts/screenshots-groups.sh [build dir] [output dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "${2:-$root/docs/screens}" group_screenshots halcyra-server
