#!/usr/bin/env bash
# Runs the extension Wendrow for real, inside two network namespaces made
# for the demo, and shows traffic going through its tunnel:
#
#   server namespace: ss-server, a web server and dnsmasq on 44.99.0.1
#                     (reached from the app namespace only through the link)
#   app namespace:    Wendrow with a demo profile whose transport is that
#                     Shadowsocks server; curl, a DNS lookup and a download
#                     run here and go through Wendrow's TUN
#
#   sudo scripts/wendrow-demo.sh                  # builds Wendrow in build/ when needed
#   sudo BUILD_DIR=/path scripts/wendrow-demo.sh
#   sudo KILL_SWITCH=1 scripts/wendrow-demo.sh    # with includeAllNetworks/excludeLocalNetworks
#
# Everything (namespaces, processes, files) is removed at the end.  Needs
# root, ss-server, dnsmasq, curl, dig, nft and python3 (scripts/install-deps.sh);
# exits with status 77 when one of them is missing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
WENDROW="$BUILD_DIR/extension/main/Wendrow"
KILL_SWITCH="${KILL_SWITCH:-0}"
CIPHER=chacha20-ietf-poly1305
SERVER=44.99.0.1

[ "$(id -u)" = 0 ] || { echo "wendrow-demo: needs root (network namespaces, TUN, routes)" >&2; exit 77; }
for tool in ip ss-server dnsmasq curl dig nft python3; do
  command -v "$tool" >/dev/null || { echo "wendrow-demo: $tool is missing; run scripts/install-deps.sh" >&2; exit 77; }
done
[ -e /dev/net/tun ] || { echo "wendrow-demo: /dev/net/tun is missing" >&2; exit 77; }

if [ ! -x "$WENDROW" ]; then
  echo "wendrow-demo: building Wendrow in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DZEPHLIN_BENCH=OFF >/dev/null
  ninja -C "$BUILD_DIR" Wendrow >/dev/null
fi

APP="wdemo-app-$$"
SRV="wdemo-srv-$$"
WORK="$(mktemp -d)"
chmod 755 "$WORK"
PIDS=()
WENDROW_PID=""
cleanup() {
  if [ -n "$WENDROW_PID" ]; then kill -TERM "$WENDROW_PID" 2>/dev/null || true; wait "$WENDROW_PID" 2>/dev/null || true; fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$APP" 2>/dev/null || true
  ip netns del "$SRV" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Background processes are started with `ip netns exec` itself (which
# becomes the program), so $! is the program's own id.
in_app() { ip netns exec "$APP" "$@"; }

wait_tcp() {  # namespace host port
  for _ in $(seq 1 100); do
    if ip netns exec "$1" python3 -c 'import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=0.2)' "$2" "$3" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "wendrow-demo: nothing listens on $2:$3" >&2
  return 1
}

echo "== namespaces: $APP (Wendrow, clients) and $SRV (servers)"
ip netns add "$APP"
ip netns add "$SRV"
ip link add wdemo-a type veth peer name wdemo-s
ip link set wdemo-a netns "$APP"
ip link set wdemo-s netns "$SRV"
ip -n "$APP" addr add 10.99.0.2/24 dev wdemo-a
ip -n "$SRV" addr add 10.99.0.1/24 dev wdemo-s
for ns in "$APP" "$SRV"; do ip -n "$ns" link set lo up; done
ip -n "$APP" link set wdemo-a up
ip -n "$SRV" link set wdemo-s up
ip -n "$SRV" addr add "$SERVER/32" dev lo
ip -n "$APP" route add "$SERVER/32" via 10.99.0.1

echo "== servers on $SERVER: web (8080), dnsmasq (53), ss-server (8388)"
mkdir -p "$WORK/www"
printf '<!doctype html>\n<title>Wendrow demo</title>\n<h1>Hello through Wendrow</h1>\n' > "$WORK/www/index.html"
head -c 8388608 /dev/urandom > "$WORK/www/blob.bin"
ip netns exec "$SRV" python3 -m http.server 8080 --bind "$SERVER" --directory "$WORK/www" >"$WORK/http.log" 2>&1 &
PIDS+=($!)
ip netns exec "$SRV" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address="$SERVER" --port=53 \
  --user=root --pid-file="$WORK/dnsmasq.pid" --address=/www.wendrow.test/"$SERVER" >"$WORK/dns.log" 2>&1 &
PIDS+=($!)
PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -d '+/=')"
ip netns exec "$SRV" ss-server -s "$SERVER" -p 8388 -k "$PASSWORD" -m "$CIPHER" -u >"$WORK/ss.log" 2>&1 &
PIDS+=($!)
wait_tcp "$SRV" "$SERVER" 8080
wait_tcp "$SRV" "$SERVER" 53
wait_tcp "$SRV" "$SERVER" 8388

USERINFO="$(printf '%s:%s' "$CIPHER" "$PASSWORD" | base64 -w0 | tr -d '=')"
KS=false; [ "$KILL_SWITCH" = 1 ] && KS=true
umask 077
python3 - "$WORK/profile.json" "$USERINFO" "$SERVER" "$KS" <<'PY'
import json, sys
path, userinfo, server, ks = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "true"
json.dump({
    "id": "wendrow-demo",
    "transport": "transport: ss://%s@%s:8388#demo\n" % (userinfo, server),
    "includeAllNetworks": ks,
    "excludeLocalNetworks": ks,
    "dnsServers": [server],
    "connectivityTestURLs": ["http://%s:8080/" % server],
    "udpCheckResolver": "%s:53" % server,
}, open(path, "w"), indent=2)
PY
umask 022

echo "== starting Wendrow in $APP"
mkdir -p "$WORK/run"
chmod 755 "$WORK/run"
ip netns exec "$APP" "$WENDROW" run --profile "$WORK/profile.json" --state-dir "$WORK/state" --socket "$WORK/run/app.sock" \
  --log-folder "$WORK/logs" --tun wdemo0 >"$WORK/wendrow.out" 2>&1 &
WENDROW_PID=$!
for _ in $(seq 1 300); do
  grep -q "tunnel up" "$WORK/wendrow.out" && break
  kill -0 "$WENDROW_PID" 2>/dev/null || break
  sleep 0.1
done
cat "$WORK/wendrow.out"
grep -q "tunnel up" "$WORK/wendrow.out" || { echo "wendrow-demo: Wendrow did not start" >&2; exit 1; }

echo
echo "== page: curl http://$SERVER:8080/ (through the tunnel)"
in_app curl -s -m 15 "http://$SERVER:8080/"
echo
echo "== DNS: dig www.wendrow.test (resolver file points at $SERVER, through the tunnel)"
in_app dig +short +time=3 +tries=2 www.wendrow.test
echo
echo "== download: 8 MiB through the tunnel"
in_app curl -s -m 60 -o "$WORK/blob.out" -w 'got %{size_download} bytes at %{speed_download} bytes/s\n' \
  "http://$SERVER:8080/blob.bin"
if cmp -s "$WORK/www/blob.bin" "$WORK/blob.out"; then echo "download intact"; else echo "download differs"; fi
echo
echo "== tunnel status"
echo "-- ip rule"; ip -n "$APP" rule show
echo "-- ip route show table 5257 (first lines)"; ip -n "$APP" route show table 5257 | head -8
echo "-- ip addr show wdemo0"; ip -n "$APP" addr show wdemo0
echo "-- resolver file of $APP"; cat "/etc/netns/$APP/resolv.conf"
if [ "$KS" = true ]; then
  echo "-- kill switch: a socket outside the tunnel (curl --interface wdemo-a)"
  if in_app curl -s -m 3 --interface wdemo-a "http://$SERVER:8080/" >/dev/null; then echo "got out (unexpected)"; else echo "blocked"; fi
fi
echo "-- last error (app message fetchLastDisconnectDetailedJsonError)"
"$WENDROW" message --socket "$WORK/run/app.sock" fetchLastDisconnectDetailedJsonError
echo "-- Wendrow's log"
cat "$WORK"/logs/*.log | sed 's/^/   /'

echo
echo "== stopping Wendrow (SIGTERM)"
kill -TERM "$WENDROW_PID"
wait "$WENDROW_PID" || true
WENDROW_PID=""
tail -1 "$WORK/wendrow.out"
echo "-- ip rule after the stop"; ip -n "$APP" rule show
[ -e "/etc/netns/$APP/resolv.conf" ] && echo "resolver file still there (unexpected)" || echo "resolver file removed"
