#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillmere.
#
# Without FT8_RIGCTLD_PORT in the environment it brings up a simulated station first:
# Hamlib's dummy rig as rigctld, so a newcomer without a radio sees the service work.
# Every FT8_* setting in the environment is passed through unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ -z "${FT8_RIGCTLD_PORT:-}" ]; then
  port=4532
  if command -v rigctld >/dev/null 2>&1; then
    rigctld -m 1 -P RIG -T 127.0.0.1 -t "$port" >/dev/null 2>&1 &
    pids+=($!)
    echo "Simulated station: Hamlib dummy rig on 127.0.0.1:$port"
  fi
  export FT8_RIGCTLD_PORT=$port
  if [ -x build/demo-station/arecord ] && [ -z "${FT8_AUDIO_DEVICE:-}" ]; then
    export PATH="$PWD/build/demo-station:$PATH"
    export FT8_AUDIO_DEVICE="plughw:CARD=DEMO,DEV=0"
    echo "Simulated station: FT8 receive audio from the demo source"
  fi
fi

export FT8_DATA_DIR="${FT8_DATA_DIR:-$PWD/data}"
build/quillmere-server --host "${QUILLMERE_HOST:-127.0.0.1}" --port "${QUILLMERE_PORT:-8737}" &
pids+=($!)
wait "${pids[-1]}"
