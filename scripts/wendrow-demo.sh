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
KILL_SWITCH="${KILL_SWITCH:-0}"
BED=wdemo
# shellcheck source=wendrow-bed.sh
source "$ROOT/scripts/wendrow-bed.sh"
bed_check_tools wendrow-demo

echo "== building Wendrow in $BUILD_DIR"
bash "$ROOT/scripts/build-optimised.sh" "$BUILD_DIR" Wendrow

bed_up
KS=false; [ "$KILL_SWITCH" = 1 ] && KS=true
bed_profile "$KS"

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

bed_start || true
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
