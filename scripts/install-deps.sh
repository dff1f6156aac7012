#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: a second run only checks and returns.  Run as root.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LWIP_DIR="${LWIP_SRC_DIR:-/opt/zephlin/lwip-src}"
NGTCP2_DIR="${NGTCP2_SRC_DIR:-/opt/zephlin/ngtcp2-src}"

# Each package is used by the build, a test or a benchmark (nothing else is
# installed): dpkg-dev unpacks lwIP's and ngtcp2's source packages below.
PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libgtest-dev libbenchmark-dev
  libyaml-cpp-dev nlohmann-json3-dev libssl-dev libsodium-dev libfmt-dev
  libspdlog-dev libre2-dev libplist-dev libicu-dev
  # DNS messages of the control plane's look-ups
  libc-ares-dev
  # the VPN service asks consent through polkit (pkcheck)
  polkitd
  # real peers and tools for the integration tests
  shadowsocks-libev dnsmasq iperf3 curl dnsutils iproute2 nftables iptables
  python3 procps
  # the AmneziaWG device's interop peer and the tunnel tests' tools
  wireguard-go wireguard-tools iputils-ping
  # the proxy engine's real peers (v2ray, trojan, microsocks, nginx), b3sum to check our BLAKE3
  v2ray trojan microsocks nginx-light b3sum
  # the engine's HTTP/2 transport
  libnghttp2-dev
  # the engine's Hysteria 2 transport: GnuTLS for QUIC's TLS (ngtcp2 itself is
  # built from its source package below), QPACK for its HTTP/3 request
  libgnutls28-dev libnghttp3-dev
  # the task runtime's context switch (Boost.Context's fcontext)
  libboost-context-dev
  # the packet-path benchmark's profile (bench/packetpath/run.sh PROFILE=1)
  linux-perf
  # the fingerprinted TLS client's certificate decompression (brotli, zlib, zstd)
  libbrotli-dev zlib1g-dev libzstd-dev
  # the clang sanitized build with the libFuzzer targets (-DZEPHLIN_FUZZ=ON)
  clang-14 libclang-rt-14-dev
  # the app's window, web view and tray item (StatusNotifierItem), and its test under a virtual display
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth
  # the app's tests press keys (xdotool), read window sizes (x11-utils) and change a nested screen's size (Xephyr, xrandr)
  xdotool x11-utils xserver-xephyr x11-xserver-utils
  # the app's extension activation asks systemd over D-Bus (sd-bus); its test runs a private dbus-daemon
  libsystemd-dev dbus-daemon
  # the page scripts of the app's services run in node in their tests
  nodejs
  # release builds link the client programs with their hot functions together (lld); scripts/hot-functions.sh profiles them (valgrind)
  lld valgrind
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# apt-get source needs source lists (lwIP comes from Debian's source
# package).  When none is configured, one is written for each binary-package
# entry of this release that the machine's own apt sources name, with the
# same address, suites, components and key: no mirror is named here.
write_source_entries() {
  local codename out=/etc/apt/sources.list.d/zephlin-src.sources files=()
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$out" ] && files+=("$f")
  done
  if [ -z "$codename" ] || [ ${#files[@]} -eq 0 ] ||
     ! bash "$ROOT/scripts/apt-source-entries.sh" "$codename" "${files[@]}" >"$out.new"; then
    rm -f "$out.new"
    echo "install-deps: no apt source of this release (${codename:-unknown}) to take a source entry from;" \
         "add a deb-src entry for it" >&2
    exit 1
  fi
  mv "$out.new" "$out"
}
if ! grep -rqs --include='*.list' --include='*.sources' --include=sources.list \
       '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  write_source_entries
  NEED_UPDATE=1
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${NEED_UPDATE:-}" ] || [ ! -f "$LWIP_DIR/.ready" ] ||
   [ ! -f "$NGTCP2_DIR/.ready" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  # The peers are started by the tests themselves, never as system services:
  # a service that this run installs is stopped and disabled; one that was
  # there before (the machine's own) is left as it is.
  PEER_SERVICES=(shadowsocks-libev dnsmasq v2ray trojan nginx)
  preexisting=()
  for svc in "${PEER_SERVICES[@]}"; do
    if [ -e "/lib/systemd/system/$svc.service" ] || [ -e "/etc/systemd/system/$svc.service" ] || [ -e "/etc/init.d/$svc" ]; then
      preexisting+=("$svc")
    fi
  done
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  for svc in "${PEER_SERVICES[@]}"; do
    [[ " ${preexisting[*]} " == *" $svc "* ]] && continue
    if [ -e "/lib/systemd/system/$svc.service" ] || [ -e "/etc/init.d/$svc" ]; then
      systemctl disable --now "$svc" >/dev/null 2>&1 || true
      service "$svc" stop >/dev/null 2>&1 || true
    fi
  done
fi

# lwIP 2.1.3 from Debian's source package, unpacked outside the tracked tree.
if [ ! -f "$LWIP_DIR/.ready" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get source -qq --download-only lwip >/dev/null && dpkg-source -x --skip-patches lwip_*.dsc src >/dev/null)
  rm -rf "$LWIP_DIR"
  mkdir -p "$(dirname "$LWIP_DIR")"
  mv "$tmp/src" "$LWIP_DIR"
  rm -rf "$tmp"
  touch "$LWIP_DIR/.ready"
fi
# ngtcp2 0.12 from Debian's source package with Debian's own patches (its
# security fixes) applied; our patch (ngtcp2/) is applied to a copy in the
# build directory.
if [ ! -f "$NGTCP2_DIR/.ready" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get source -qq --download-only ngtcp2 >/dev/null && dpkg-source -x ngtcp2_*.dsc src >/dev/null)
  rm -rf "$NGTCP2_DIR"
  mkdir -p "$(dirname "$NGTCP2_DIR")"
  mv "$tmp/src" "$NGTCP2_DIR"
  rm -rf "$tmp"
  touch "$NGTCP2_DIR/.ready"
fi
echo "dependencies ready (lwIP at $LWIP_DIR, ngtcp2 at $NGTCP2_DIR)"
