#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the real peers need.
# Safe to run repeatedly; it does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libssl-dev
  libicu-dev
  portaudio19-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libhamlib-utils libhamlib-dev wsjtx sox alsa-utils hamradio-files
  chromium ccache
  clang-14 libclang-rt-14-dev
  libfftw3-dev wrk nginx-light
  libwebkit2gtk-4.1-dev xvfb x11-utils
  curl procps
  tshark
  python3 python3-jsonschema
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm (for the browser tests and benchmark peers) come from Debian only when the
# machine has none of its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
