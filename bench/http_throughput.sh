#!/usr/bin/env bash
# Requests per second of non-radio endpoints (/api/v1/decoder/status, /api/v1/openapi.json)
# under wrk at 64 connections, compared in the same run with nginx serving a file of the
# same size as each answer.
#
# Usage: bench/http_throughput.sh [path/to/quillmere-server] [seconds]
set -euo pipefail
server_binary="${1:-build/quillmere-server}"
seconds="${2:-10}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

FT8_DATA_DIR="$work/data" FT8_DECODER_ENABLED=0 FT8_RIGCTLD_PORT="$(free_port)" \
  FT8_AUDIO_DEVICE="plughw:CARD=NONE,DEV=0" "$server_binary" --port 0 >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
qport="$(grep -o '[0-9]*$' "$work/server.out")"
mkdir -p "$work/www"
curl -s "http://127.0.0.1:$qport/api/v1/openapi.json" >"$work/www/openapi.json"
curl -s "http://127.0.0.1:$qport/api/v1/decoder/status" >"$work/www/decoder-status.json"

nport="$(free_port)"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location / { root $work/www; default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.3

run_wrk() { wrk -t2 -c64 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "HTTP throughput, wrk -t2 -c64 -d${seconds}s, against nginx (1 worker) serving a file of the same size"
for pair in "decoder/status:decoder-status.json" "openapi.json:openapi.json"; do
  route="${pair%%:*}"
  file="${pair#*:}"
  size="$(stat -c %s "$work/www/$file")"
  q_rps="$(run_wrk "http://127.0.0.1:$qport/api/v1/$route")"
  n_rps="$(run_wrk "http://127.0.0.1:$nport/$file")"
  printf '  %-24s %6s bytes  quillmere %10s req/s  nginx %10s req/s  ratio %s\n' "/api/v1/$route" "$size" \
    "$q_rps" "$n_rps" "$(python3 -c "print('%.2f' % ($q_rps/$n_rps))")"
done
echo "  goal for /api/v1/decoder/status: ratio >= 0.50"
