# A real Wendrow in network namespaces, for the demo and the benchmarks
# (sourced, not run):
#
#   server namespace: ss-server, a web server and dnsmasq on $SERVER
#                     (reached from the app namespace only through the link)
#   app namespace:    Wendrow with a profile whose transport is that
#                     Shadowsocks server; clients run here with `in_app`
#
# The caller sets ROOT, BUILD_DIR and BED (a short name for the namespaces
# and links, unique per run), then calls bed_check_tools, bed_up,
# bed_profile and bed_start; bed_cleanup (installed as the EXIT trap by
# bed_up) removes everything.  WORK is the run's folder.
WENDROW="$BUILD_DIR/extension/main/Wendrow"
CIPHER="${CIPHER:-chacha20-ietf-poly1305}"
SERVER=44.99.0.1
APP="$BED-app-$$"
SRV="$BED-srv-$$"
WORK="$(mktemp -d)"
chmod 755 "$WORK"
PIDS=()
WENDROW_PID=""

bed_check_tools() {  # name used in messages
  [ "$(id -u)" = 0 ] || { echo "$1: needs root (network namespaces, TUN, routes)" >&2; exit 77; }
  for tool in ip ss-server dnsmasq curl dig nft python3; do
    command -v "$tool" >/dev/null || { echo "$1: $tool is missing; run scripts/install-deps.sh" >&2; exit 77; }
  done
  [ -e /dev/net/tun ] || { echo "$1: /dev/net/tun is missing" >&2; exit 77; }
}

bed_cleanup() {
  if [ -n "$WENDROW_PID" ]; then kill -TERM "$WENDROW_PID" 2>/dev/null || true; wait "$WENDROW_PID" 2>/dev/null || true; fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$APP" 2>/dev/null || true
  ip netns del "$SRV" 2>/dev/null || true
  rm -rf "$WORK"
}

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
  echo "$BED: nothing listens on $2:$3" >&2
  return 1
}

# The namespaces, their link and the servers; BLOB_MIB (default 8) is the
# size of www/blob.bin.
bed_up() {
  trap bed_cleanup EXIT
  echo "== namespaces: $APP (Wendrow, clients) and $SRV (servers)"
  ip netns add "$APP"
  ip netns add "$SRV"
  ip link add "$BED-a" type veth peer name "$BED-s"
  ip link set "$BED-a" netns "$APP"
  ip link set "$BED-s" netns "$SRV"
  ip -n "$APP" addr add 10.99.0.2/24 dev "$BED-a"
  ip -n "$SRV" addr add 10.99.0.1/24 dev "$BED-s"
  for ns in "$APP" "$SRV"; do ip -n "$ns" link set lo up; done
  ip -n "$APP" link set "$BED-a" up
  ip -n "$SRV" link set "$BED-s" up
  ip -n "$SRV" addr add "$SERVER/32" dev lo
  ip -n "$APP" route add "$SERVER/32" via 10.99.0.1

  echo "== servers on $SERVER: web (8080), dnsmasq (53), ss-server (8388)"
  mkdir -p "$WORK/www"
  printf '<!doctype html>\n<title>Wendrow demo</title>\n<h1>Hello through Wendrow</h1>\n' > "$WORK/www/index.html"
  head -c $(( ${BLOB_MIB:-8} * 1048576 )) /dev/urandom > "$WORK/www/blob.bin"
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
}

# Writes $WORK/profile.json (0600); the argument is the kill switch (true or
# false).
bed_profile() {
  USERINFO="$(printf '%s:%s' "$CIPHER" "$PASSWORD" | base64 -w0 | tr -d '=')"
  umask 077
  python3 - "$WORK/profile.json" "$USERINFO" "$SERVER" "$1" <<'PY'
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
}

# Starts Wendrow in the app namespace with the TUN $BED"0" and waits for
# "tunnel up"; false when it did not come up (its output is in
# $WORK/wendrow.out).
bed_start() {
  echo "== starting Wendrow in $APP"
  mkdir -p "$WORK/run"
  chmod 755 "$WORK/run"
  ip netns exec "$APP" "$WENDROW" run --profile "$WORK/profile.json" --state-dir "$WORK/state" \
    --runtime-dir "$WORK/run" --log-folder "$WORK/logs" --tun "$BED"0 >"$WORK/wendrow.out" 2>&1 &
  WENDROW_PID=$!
  for _ in $(seq 1 300); do
    grep -q "tunnel up" "$WORK/wendrow.out" && break
    kill -0 "$WENDROW_PID" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "tunnel up" "$WORK/wendrow.out"
}
