#!/usr/bin/env bash
# Installs the Debian packages of the groups named as arguments, only those that
# are missing (apt-get update first, when something is):
#   run   what building and running the program need (scripts/run.sh)
#   test  the test tooling on top of that (scripts/test.sh)
# Runs as root (or through sudo when available).
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev libpugixml-dev libicu-dev
  fonts-liberation qt6-translations-l10n
)
TEST_PACKAGES=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  xvfb xauth xdotool x11-utils libx11-dev strace imagemagick
  appstream desktop-file-utils groff-base lintian ccache qt6-gtk-platformtheme
  at-spi2-core python3-pyatspi dbus dbus-x11 openbox
)

if [ $# -eq 0 ]; then
  echo "usage: setup.sh run [test]" >&2
  exit 2
fi
packages=()
for group in "$@"; do
  case "$group" in
    run) packages+=("${RUN_PACKAGES[@]}") ;;
    test) packages+=("${TEST_PACKAGES[@]}") ;;
    *) echo "setup.sh: unknown group '$group' (run, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
