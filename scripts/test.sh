#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the
# plain build (unit tests, then the integration tests with real peers in
# network namespaces), then the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer.  Run as root (the integration tests create
# network namespaces and TUN devices).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
# Integration tests start servers and move real traffic: fewer at a time.
IJOBS="${IJOBS:-$(( JOBS > 4 ? 4 : JOBS ))}"

bash scripts/install-deps.sh

configure_and_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$JOBS"
}

status=0
echo "== plain build =="
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$JOBS" -LE integration --timeout 300) || status=1
(cd build && ctest --output-on-failure -j "$IJOBS" -L integration --timeout 600) || status=1

if [ "${ZEPHLIN_SKIP_SANITIZED:-0}" != "1" ]; then
  echo "== sanitized build (ASan + UBSan), unit tests =="
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" -DZEPHLIN_SANITIZE=ON -DZEPHLIN_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$JOBS" -LE integration --timeout 600) || status=1
fi
exit $status
