#!/usr/bin/env bash
# Renders the screens as a person uses them (smallest window: the chat following new messages, the
# new-messages pill, the announcement bar, the reconnecting strip, the toast over a pushed page,
# the confirmations, every page) to PNG files in docs/screens/ under Xvfb (xcb + Mesa).
#   scripts/screenshots-usage.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" usage_screenshots
