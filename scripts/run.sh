#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillmere: with a simulated station by default,
# with the station's own radio under --radio. Run with --help for the details.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--radio] [--no-install] [--no-build] [--seed N] [--dt-shift S] [--help]

Installs the Debian packages Quillmere needs (scripts/install-deps.sh, as root or with sudo),
builds the server and starts it on http://127.0.0.1:8737 (QUILLMERE_HOST and QUILLMERE_PORT
change the address).

By default it first brings up a simulated station, so that a newcomer without a radio sees
the service work: Hamlib's dummy rig as rigctld on 127.0.0.1:4532 (FT8_RIGCTLD_PORT changes
the port), tuned to 20m, and a living FT8 band as the receive audio: stations from around the
world call CQ, answer each other and finish their QSOs, come and go, and now and then call
you (FT8_STATION_CALL, K1ABC unless set). What is heard follows the band the dummy rig is
tuned to; pick another band in the page. Decodes appear within about 30 seconds.

  --radio       use the station's own radio instead: rigctld already running for it and the
                FT8_ settings of the environment (FT8_RIGCTLD_HOST, FT8_RIGCTLD_PORT,
                FT8_AUDIO_DEVICE, FT8_STATION_CALL, ...), passed through unchanged
  --no-install  skip scripts/install-deps.sh
  --no-build    start the programs already built in build/
  --seed N      the simulated stations and noise are the same in every run with the same N
  --dt-shift S  every simulated station's time offset is S seconds off (a clock that is off)
  --help        this text

Ctrl-C stops the service and everything this script started.
EOF
}

radio=0
install=1
build=1
seed=""
dt_shift=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --radio) radio=1 ;;
    --no-install) install=0 ;;
    --no-build) build=0 ;;
    --seed) seed="${2:?--seed needs a number}"; shift ;;
    --dt-shift) dt_shift="${2:?--dt-shift needs seconds}"; shift ;;
    *) echo "run.sh: unknown option $1 (see scripts/run.sh --help)" >&2; exit 2 ;;
  esac
  shift
done

host="${QUILLMERE_HOST:-127.0.0.1}"
port="${QUILLMERE_PORT:-8737}"
rig_port="${FT8_RIGCTLD_PORT:-4532}"

# True when something accepts connections on 127.0.0.1:$1.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

fail() { echo "run.sh: $*" >&2; exit 1; }

if listening "$port"; then
  fail "port $port is already in use (another Quillmere?): stop that program or choose another port, e.g. QUILLMERE_PORT=8738 scripts/run.sh"
fi
if [ "$radio" = 0 ] && listening "$rig_port"; then
  fail "port $rig_port for the simulated radio's rigctld is already in use: stop that rigctld, set FT8_RIGCTLD_PORT to a free port, or use --radio to work with it"
fi

if [ "$install" = 1 ]; then
  bash scripts/install-deps.sh
fi

need() {  # program, Debian package
  command -v "$1" >/dev/null 2>&1 || fail "$1 was not found: install the Debian package $2 (sudo apt-get install $2)"
}
if [ "$radio" = 0 ]; then
  need rigctld libhamlib-utils
  need rigctl libhamlib-utils
  need ft8sim wsjtx
fi
need jt9 wsjtx
need sox sox

if [ "$build" = 1 ]; then
  need cmake cmake
  targets=(quillmere-server)
  [ "$radio" = 0 ] && targets+=(living_band)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j2 --target "${targets[@]}"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

service_path="$PATH"
if [ "$radio" = 0 ]; then
  rigctld -m 1 -P RIG -T 127.0.0.1 -t "$rig_port" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do listening "$rig_port" && break; sleep 0.1; done
  listening "$rig_port" || fail "rigctld did not start on port $rig_port"
  rigctl -m 2 -r "127.0.0.1:$rig_port" F 14074000 M PKTUSB 3000 >/dev/null 2>&1 || true
  export FT8_RIGCTLD_HOST=127.0.0.1 FT8_RIGCTLD_PORT="$rig_port"
  export FT8_STATION_CALL="${FT8_STATION_CALL:-K1ABC}" FT8_STATION_GRID="${FT8_STATION_GRID:-FN42}"
  # The service records through `arecord`; for the service alone that is the living band.
  band_bin="$PWD/build/living-band-bin"
  mkdir -p "$band_bin"
  ln -sf "$PWD/build/living_band" "$band_bin/arecord"
  service_path="$band_bin:$PATH"
  export FT8_AUDIO_DEVICE="plughw:CARD=BAND,DEV=0"
  [ -n "$seed" ] && export QUILLMERE_BAND_SEED="$seed"
  [ -n "$dt_shift" ] && export QUILLMERE_BAND_DT_SHIFT="$dt_shift"
  echo "Simulated station: Hamlib dummy rig on 127.0.0.1:$rig_port (20m), living FT8 band as the receive audio"
else
  if ! (exec 3<>"/dev/tcp/${FT8_RIGCTLD_HOST:-127.0.0.1}/$rig_port") 2>/dev/null; then
    echo "run.sh: no rigctld answers on ${FT8_RIGCTLD_HOST:-127.0.0.1}:$rig_port yet: start it for your radio (see README, \"With a real radio\")" >&2
  fi
fi

export FT8_DATA_DIR="${FT8_DATA_DIR:-$PWD/data}"
PATH="$service_path" build/quillmere-server --host "$host" --port "$port" &
server=$!
pids+=("$server")
status=0
wait "$server" || status=$?
exit "$status"
