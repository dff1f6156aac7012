#!/usr/bin/env bash
# Fetches a page through a Shadowsocks server with zephlin-demo, everything
# on loopback: a local web server (python3 -m http.server serving a small
# page from a temporary folder), a local ss-server with a fresh random
# password, and a provider client config whose transport is an ss:// link.
#
#   scripts/demo.sh                 # builds zephlin-demo (optimised) in build/
#   BUILD_DIR=/path scripts/demo.sh
#   CIPHER=aes-256-gcm scripts/demo.sh
#
# Needs ss-server (shadowsocks-libev) and python3 (scripts/install-deps.sh);
# exits with status 77 when one of them is missing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
CIPHER="${CIPHER:-chacha20-ietf-poly1305}"
DEMO="$BUILD_DIR/core/vestrel/demo/zephlin-demo"

for tool in ss-server python3; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing; run scripts/install-deps.sh" >&2; exit 77; }
done

echo "demo: building zephlin-demo in $BUILD_DIR" >&2
bash "$ROOT/scripts/build-optimised.sh" "$BUILD_DIR" zephlin-demo >&2

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 100); do
    if python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.2)' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "demo: nothing listens on 127.0.0.1:$1" >&2
  return 1
}

mkdir -p "$WORK/www"
cat > "$WORK/www/index.html" <<'HTML'
<!doctype html>
<html><head><title>Zephlin demo</title></head>
<body><h1>Hello through the tunnel</h1><p>This page came back through a Shadowsocks server.</p></body></html>
HTML

WEB_PORT="$(free_port)"
python3 -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory "$WORK/www" >"$WORK/web.log" 2>&1 &
PIDS+=($!)

SS_PORT="$(free_port)"
PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
ss-server -s 127.0.0.1 -p "$SS_PORT" -k "$PASSWORD" -m "$CIPHER" -u >"$WORK/ss.log" 2>&1 &
PIDS+=($!)

wait_port "$WEB_PORT"
wait_port "$SS_PORT"

USERINFO="$(printf '%s:%s' "$CIPHER" "$PASSWORD" | base64 | tr -d '\n=' | tr '+/' '-_')"
umask 077
cat > "$WORK/client.yaml" <<YAML
transport: "ss://$USERINFO@127.0.0.1:$SS_PORT#demo"
YAML

echo "demo: web server 127.0.0.1:$WEB_PORT, ss-server 127.0.0.1:$SS_PORT ($CIPHER)" >&2
"$DEMO" --config "$WORK/client.yaml" --url "http://127.0.0.1:$WEB_PORT/index.html"
