#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ tests through
# CTest (unit, endpoint and integration tests against real rigctld, sox, jt9 and SQLite) and
# the browser tests in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j2

status=0
(cd build && ctest --output-on-failure -j2 --timeout 900) || status=1

if [ -f tests/ui/run.sh ]; then
  bash tests/ui/run.sh "$PWD/build/quillmere-server" || status=1
fi

# The Windows build, short form: the server cross-built with MinGW-w64 and checked under Wine
# over HTTP from here (scripts/windows/wine-full.sh runs the unit tests under Wine, the
# launcher and the installer as well).
if ! { bash scripts/build-windows.sh quillmere-server && python3 scripts/windows/wine-check.py; }; then
  status=1
fi

exit $status
