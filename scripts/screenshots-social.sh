#!/usr/bin/env bash
# Renders the contacts, discover and moments pages (empty and filled) against the companion server
# to PNG files in docs/screens/ under Xvfb (xcb + Mesa, so every Material component draws as on a
# desktop).
#   scripts/screenshots-social.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" social_screenshots
