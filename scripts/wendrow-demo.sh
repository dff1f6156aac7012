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
#   sudo scripts/wendrow-demo.sh                  # builds Wendrow (optimised) in build/
#   sudo BUILD_DIR=/path scripts/wendrow-demo.sh
#   sudo KILL_SWITCH=1 scripts/wendrow-demo.sh    # with includeAllNetworks/excludeLocalNetworks
#
# It prints the profile it used (the password masked), the TUN's packet
# counters, and one verdict line; the exit status is 0 when every check
# passed, 1 when one failed.  Everything (namespaces, processes, files) is
# removed at the end.  Needs root, ss-server, dnsmasq, curl, dig, nft and
# python3 (scripts/install-deps.sh); exits with status 77 when one of them is
# missing.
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

echo "== building Wendrow in $BUILD_DIR"
bash "$ROOT/scripts/build-optimised.sh" "$BUILD_DIR" Wendrow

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

echo "== the profile ($WORK/profile.json, password masked)"
python3 - "$WORK/profile.json" <<'PY'
import base64, json, re, sys
profile = json.load(open(sys.argv[1]))
def mask(m):
    method, _ = base64.urlsafe_b64decode(m.group(1) + "=" * (-len(m.group(1)) % 4)).decode().split(":", 1)
    return "ss://<%s:****>@" % method
profile["transport"] = re.sub(r"ss://([A-Za-z0-9_-]+)@", mask, profile["transport"])
print(json.dumps(profile, indent=2))
PY

echo "== starting Wendrow in $APP"
mkdir -p "$WORK/run"
chmod 755 "$WORK/run"
ip netns exec "$APP" "$WENDROW" run --profile "$WORK/profile.json" --state-dir "$WORK/state" \
  --runtime-dir "$WORK/run" --log-folder "$WORK/logs" --tun wdemo0 >"$WORK/wendrow.out" 2>&1 &
WENDROW_PID=$!
for _ in $(seq 1 300); do
  grep -q "tunnel up" "$WORK/wendrow.out" && break
  kill -0 "$WENDROW_PID" 2>/dev/null || break
  sleep 0.1
done
cat "$WORK/wendrow.out"
grep -q "tunnel up" "$WORK/wendrow.out" || { echo "wendrow-demo: verdict: FAIL (Wendrow did not start)"; exit 1; }

PASSED=()
FAILED=()
check() {  # name, then a command whose success is the check
  local name="$1"; shift
  if "$@"; then PASSED+=("$name"); echo "   ok: $name"; else FAILED+=("$name"); echo "   FAILED: $name"; fi
}
tun_counter() { ip netns exec "$APP" cat "/sys/class/net/wdemo0/statistics/$1"; }
rx0="$(tun_counter rx_packets)"; tx0="$(tun_counter tx_packets)"

echo
echo "== page: curl http://$SERVER:8080/ (through the tunnel)"
page="$(in_app curl -s -m 15 "http://$SERVER:8080/" || true)"
echo "$page"
check "page through the tunnel" grep -q "Hello through Wendrow" <<<"$page"
echo
echo "== DNS: dig www.wendrow.test (resolver file points at $SERVER, through the tunnel)"
answer="$(in_app dig +short +time=3 +tries=2 www.wendrow.test || true)"
echo "$answer"
check "name resolved through the tunnel" test "$answer" = "$SERVER"
echo
echo "== download: 8 MiB through the tunnel"
in_app curl -s -m 60 -o "$WORK/blob.out" -w 'got %{size_download} bytes at %{speed_download} bytes/s\n' \
  "http://$SERVER:8080/blob.bin" || true
check "download intact" cmp -s "$WORK/www/blob.bin" "$WORK/blob.out"
echo
echo "== the TUN's packet counters (wdemo0, during the checks; the kernel counts a super-packet once)"
rx1="$(tun_counter rx_packets)"; tx1="$(tun_counter tx_packets)"
echo "   applications -> Wendrow (TUN tx): $((tx1 - tx0)) packets, $(tun_counter tx_bytes) bytes since the start"
echo "   Wendrow -> applications (TUN rx): $((rx1 - rx0)) packets, $(tun_counter rx_bytes) bytes since the start"
check "packets crossed the TUN both ways" test $((rx1 - rx0)) -gt 10 -a $((tx1 - tx0)) -gt 10
if [ "$KS" = true ]; then
  echo
  echo "== kill switch: a socket outside the tunnel (curl --interface wdemo-a)"
  check "kill switch blocks traffic outside the tunnel" \
    bash -c "! ip netns exec '$APP' curl -s -m 3 --interface wdemo-a 'http://$SERVER:8080/' >/dev/null"
fi
echo
echo "== Wendrow status"
sleep 1.2  # the status file's byte counts are refreshed every second
in_app "$WENDROW" status --runtime-dir "$WORK/run" --state-dir "$WORK/state" || true
echo "-- ip rule"; ip -n "$APP" rule show
echo "-- ip route show table 5257 (first lines)"; ip -n "$APP" route show table 5257 | sed -n 1,8p
echo "-- resolver file of $APP"; cat "/etc/netns/$APP/resolv.conf"
echo "-- last error (app message fetchLastDisconnectDetailedJsonError)"
"$WENDROW" message --socket "$WORK/run/app.sock" fetchLastDisconnectDetailedJsonError || true
echo "-- Wendrow's log"
cat "$WORK"/logs/*.log | sed 's/^/   /'

echo
echo "== stopping Wendrow (SIGTERM)"
kill -TERM "$WENDROW_PID"
wait "$WENDROW_PID" || true
WENDROW_PID=""
tail -1 "$WORK/wendrow.out"
check "rules removed at the stop" bash -c "! ip -n '$APP' rule show | grep -q 'lookup 5257'"
check "resolver file removed at the stop" test ! -e "/etc/netns/$APP/resolv.conf"

echo
if [ ${#FAILED[@]} -eq 0 ]; then
  echo "wendrow-demo: verdict: PASS (${#PASSED[@]} of ${#PASSED[@]} checks)"
else
  echo "wendrow-demo: verdict: FAIL (${#FAILED[@]} of $((${#PASSED[@]} + ${#FAILED[@]})) checks failed: $(IFS=,; echo "${FAILED[*]}"))"
  exit 1
fi
