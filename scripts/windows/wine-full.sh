#!/usr/bin/env bash
# The whole Windows check under Wine: cross-builds the programs, the unit tests and the
# installer (scripts/build-windows.sh), runs the unit tests under wine64, checks the server
# over HTTP (wine-check.py), then installs the installer silently into a fresh Wine prefix
# and checks the installed launcher (installer-check.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build-windows.sh --tests --package
status=0
(cd build-windows && ctest -L windows --output-on-failure --timeout 600) || status=1
python3 scripts/windows/wine-check.py || status=1
python3 scripts/windows/installer-check.py build-windows/Quillmere-*-win64.exe || status=1
exit $status
