#!/usr/bin/env bash
# Renders, at the smallest window, what waits for the user (friend requests sent and received,
# join applications), the card a name opens, the password typed twice, the announcement editor
# and the login form after a login ended elsewhere, to PNG files in docs/screens/ under Xvfb.
#   scripts/screenshots-requests.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" requests_screenshots
