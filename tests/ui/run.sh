#!/usr/bin/env bash
# Browser tests of the station page: installs playwright-core (npm ci; no browser is
# downloaded, Debian's /usr/bin/chromium is used), starts quillmere-server on a free port
# with its own data directory, and runs the tests with node's test runner.
#
#   tests/ui/run.sh [path/to/quillmere-server [test files...]]
#
# The server binary comes from the argument, else $QUILLMERE_SERVER, else build/ of the
# repository. When Hamlib's rigctld is installed, a dummy rig (`rigctld -m 1 -P RIG`) is the
# radio; otherwise (or with QUILLMERE_UI_NO_RIG=1) the service is pointed at a port where
# nothing listens, and the tests check the disconnected answers instead. A stand-in
# `arecord` (fake-arecord.mjs) feeds the audio capture two steady tones over noise. Tests
# that need FT8 decoding start a second server of their own (helpers.mjs startStation).
# Screenshots of every panel go to tests/ui/artefacts (not committed; or $QUILLMERE_UI_ARTEFACTS).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
server=${1:-${QUILLMERE_SERVER:-$root/build/quillmere-server}}
server=$(cd "$(dirname "$server")" && pwd)/$(basename "$server")
shift $(( $# > 0 ? 1 : 0 ))

if [[ ! -x "$server" ]]; then
  echo "run.sh: server binary not found or not executable: $server" >&2
  exit 2
fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "run.sh: /usr/bin/chromium is required (Debian package chromium)" >&2
  exit 2
fi

tests=()
for t in "$@"; do tests+=("$(cd "$(dirname "$t")" && pwd)/$(basename "$t")"); done
if [[ ${#tests[@]} -eq 0 ]]; then tests=("$here"/tests/*.test.mjs); fi

cd "$here"
npm ci --no-audit --no-fund --loglevel=error

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-ui.XXXXXX")
server_pid=""
rigctld_pid=""
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  if [[ -n "$rigctld_pid" ]] && kill -0 "$rigctld_pid" 2>/dev/null; then
    kill -TERM "$rigctld_pid" 2>/dev/null || true
    wait "$rigctld_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();});'
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

rig_port=$(free_port)
rig_connected=0
if [[ "${QUILLMERE_UI_NO_RIG:-0}" == 1 ]]; then
  echo "run.sh: QUILLMERE_UI_NO_RIG=1: testing without a radio" >&2
elif command -v rigctld >/dev/null 2>&1; then
  rigctld -m 1 -P RIG -T 127.0.0.1 -t "$rig_port" >"$work/rigctld.log" 2>&1 &
  rigctld_pid=$!
  for _ in $(seq 1 100); do
    if port_open "$rig_port"; then rig_connected=1; break; fi
    sleep 0.1
  done
  if [[ "$rig_connected" != 1 ]]; then
    echo "run.sh: rigctld did not open port $rig_port; testing without a radio" >&2
    kill -TERM "$rigctld_pid" 2>/dev/null || true
    rigctld_pid=""
    rig_port=$(free_port)
  fi
else
  echo "run.sh: rigctld is not installed; testing without a radio" >&2
fi

mkdir -p "$work/bin" "$work/data"
cat >"$work/bin/arecord" <<WRAPPER
#!/bin/sh
exec node "$here/fake-arecord.mjs" "\$@"
WRAPPER
chmod +x "$work/bin/arecord"

# The server's configuration comes from this script alone, not from the caller's environment.
while read -r name; do unset "$name"; done < <(compgen -e | grep -E '^(FT8_|QUILLMERE_RUNTIME_DIR$)' || true)

admin_token=$(node -e 'console.log(require("crypto").randomBytes(18).toString("hex"))')

PATH="$work/bin:$PATH" \
FT8_DATA_DIR="$work/data" \
FT8_DECODER_ENABLED=0 \
FT8_LIVE_RADIO=0 \
FT8_RIGCTLD_HOST=127.0.0.1 \
FT8_RIGCTLD_PORT="$rig_port" \
FT8_ADMIN_TOKEN="$admin_token" \
FT8_STATION_GRID=FN31PR \
  "$server" --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

url=""
for _ in $(seq 1 300); do
  line=$(grep -m1 -o 'Quillmere listening on http://[^[:space:]]*' "$work/server.out" || true)
  if [[ -n "$line" ]]; then url=${line#Quillmere listening on }; break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "run.sh: the server did not report its address" >&2
  cat "$work/server.err" >&2 || true
  exit 1
fi
echo "run.sh: server at $url (radio: $([[ $rig_connected == 1 ]] && echo "dummy rig on $rig_port" || echo none))"

status=0
QUILLMERE_URL="$url" \
QUILLMERE_ADMIN_TOKEN="$admin_token" \
QUILLMERE_RIG_CONNECTED="$rig_connected" \
QUILLMERE_DATA_DIR="$work/data" \
QUILLMERE_SERVER="$server" \
QUILLMERE_FAKE_ARECORD="$work/bin/arecord" \
QUILLMERE_UI_ARTEFACTS="${QUILLMERE_UI_ARTEFACTS:-$here/artefacts}" \
  node --test --test-concurrency=1 "${tests[@]}" || status=$?

if [[ $status -ne 0 ]]; then
  echo "---- server standard error ----" >&2
  tail -n 50 "$work/server.err" >&2 || true
fi
exit $status
