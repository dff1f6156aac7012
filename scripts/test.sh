#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the
# plain build (all tests, integration included), then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer.  Run as root (the
# integration tests create network namespaces and TUN devices).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

bash scripts/install-deps.sh

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir" -j "$JOBS"
  # Integration tests own network namespaces and ports: RUN_SERIAL keeps them
  # apart; unit tests run in parallel.
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

echo "== plain build =="
run_suite build
if [ "${ZEPHLIN_SKIP_SANITIZED:-0}" != "1" ]; then
  echo "== sanitized build (ASan + UBSan) =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DZEPHLIN_SANITIZE=ON -DZEPHLIN_BENCH=OFF
fi
