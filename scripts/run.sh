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
cmake --build build -j2 --target quillmere-server quillmere-desktop decoder_arecord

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
  # Receive audio: one FT8 cycle of three stations made with WSJT-X's ft8sim, played by a
  # stand-in arecord in step with the UTC 15-second cycle.
  demo="$PWD/build/demo-station"
  if [ -z "${FT8_AUDIO_DEVICE:-}" ] && command -v ft8sim >/dev/null && command -v sox >/dev/null \
     && [ -x build/test-tools/decoder_arecord ]; then
    if [ ! -f "$demo/cycle.raw" ]; then
      rm -rf "$demo" && mkdir -p "$demo/work"
      (
        cd "$demo/work"
        i=0
        for station in "CQ K1ABC FN42:1000:-8" "CQ DL1XYZ JO62:1600:-14" "K1ABC W9XYZ EN37:2200:-11"; do
          IFS=: read -r message offset snr <<<"$station"
          ft8sim "$message" "$offset" 0 0 0 1 "$snr" >/dev/null
          mv 000000_000001.wav "signal$i.wav"
          i=$((i + 1))
        done
        sox -m signal*.wav mix.wav
        sox mix.wav -r 48000 -t raw -e signed-integer -b 16 -c 1 ../cycle.raw
      )
    fi
    ln -sf "$PWD/build/test-tools/decoder_arecord" "$demo/arecord"
    export PATH="$demo:$PATH"
    export DECODER_ARECORD_CYCLE_FILE="$demo/cycle.raw"
    export FT8_AUDIO_DEVICE="plughw:CARD=DEMO,DEV=0"
    export FT8_STATION_GRID="${FT8_STATION_GRID:-FN31PR}"
    echo "Simulated station: FT8 receive audio from three ft8sim stations"
  fi
fi

export FT8_DATA_DIR="${FT8_DATA_DIR:-$PWD/data}"
build/quillmere-server --host "${QUILLMERE_HOST:-127.0.0.1}" --port "${QUILLMERE_PORT:-8737}" &
pids+=($!)
wait "${pids[-1]}"
