#!/bin/sh
# Makes chromium_hello.hex: the first ClientHello of a fresh headless
# chromium profile, as a listener on 127.0.0.1 receives it (hex of the TLS
# record(s)).  Run once by hand (needs Debian's chromium); the result is
# committed.  Every other name resolves to nothing, so the browser makes no
# connection beyond loopback.
set -eu
out="$(dirname "$0")/chromium_hello.hex"
port=18443
profile="$(mktemp -d)"
python3 - "$out" "$port" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[2]))); s.listen(5); s.settimeout(40)
c, _ = s.accept(); c.settimeout(10)
buf = b""
def need(n):
    global buf
    while len(buf) < n:
        d = c.recv(65536)
        if not d: raise SystemExit("closed")
        buf += d
need(5); off = 0; hs = b""
while True:
    need(off + 5); n = int.from_bytes(buf[off + 3:off + 5], "big"); need(off + 5 + n)
    hs += buf[off + 5:off + 5 + n]; off += 5 + n
    if len(hs) >= 4 and len(hs) >= 4 + int.from_bytes(hs[1:4], "big"): break
open(sys.argv[1], "w").write(buf[:off].hex() + "\n")
PY
listener=$!
sleep 0.5
timeout 30 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir="$profile" --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --disable-default-apps \
  --disable-extensions --disable-domain-reliability --no-default-browser-check \
  --host-resolver-rules="MAP capture.test 127.0.0.1, MAP * ~NOTFOUND" \
  --dump-dom "https://capture.test:$port/" >/dev/null 2>&1 || true
wait "$listener"
rm -rf "$profile"
