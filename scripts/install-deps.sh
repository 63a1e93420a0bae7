#!/usr/bin/env bash
# Brings the Debian packages that building, testing, benchmarking and running Halcyra need; with
# "fuzz" also the clang toolchain of the libFuzzer targets, with "tools" what the account
# screenshots decode (zbarimg, oathtool) and clang-format. A first `make test` waits only for what
# it uses. Safe to run again: it installs only what is missing.
#   scripts/install-deps.sh [fuzz] [tools]
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config openssl ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-websockets-dev qt6-qpa-plugins qml6-module-qtqml qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qttest
  qml6-module-qtqml-models qml6-module-qtquick-shapes
  qcoro-qt6-dev libqrencode-dev libboost1.81-dev libboost-json1.81-dev libssl-dev
  libsqlite3-dev libsodium-dev liboath-dev libgtest-dev libbenchmark-dev
  fonts-noto-cjk fonts-noto-color-emoji xvfb xauth libgl1-mesa-dri dbus-daemon
  ccache libicu-dev libzbar-dev
  postgresql libpqxx-dev redis-server libhiredis-dev
  desktop-file-utils appstream lintian systemd dpkg-dev
  qtkeychain-qt6-dev gnome-keyring libsecret-1-0
)
for group in "$@"; do
  case $group in
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    tools) PACKAGES+=(zbar-tools oathtool clang-format) ;;
    *) echo "install-deps: unknown group $group (fuzz, tools)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
