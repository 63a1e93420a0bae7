#!/usr/bin/env bash
# Walks through the profile page and the two-step verification page against the companion server
# under Xvfb (xcb + Mesa, so every Material component draws as on a desktop) and saves PNG files,
# by default in docs/screens/. Needs zbarimg and oathtool (scripts/install-deps.sh tools).
#   scripts/screenshots-account.sh [build dir] [output dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" tools
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "${2:-$root/docs/screens}" account_screenshots halcyra-server
