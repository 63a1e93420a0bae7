#!/usr/bin/env bash
# `make run`: starts the companion server when none listens on 127.0.0.1:8443 (and trusts its
# development CA), then opens the app. Safe to run again: a running server is reused.
#   scripts/run.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

app=$build/src/app/halcyra
if [[ ! -x $app ]]; then
  echo "run: $app is missing; build it first (make build)" >&2
  exit 1
fi
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display to open the Halcyra window on (DISPLAY is not set)." >&2
  echo "     Run it from a desktop session, or over ssh -X, or under xvfb-run." >&2
  exit 1
fi

server=$build/server/halcyra-server
if [[ -x $server ]]; then
  bash "$root/scripts/start-server.sh" "$server"
else
  bash "$root/scripts/start-server.sh"
fi

exec "$app"
