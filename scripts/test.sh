#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.  Run as
# root (the integration tests create network namespaces and TUN devices).
#
#  1. build/      g++, -O2 without debug info: unit tests, the corpus replays
#                 of the fuzz targets, then the integration tests with real
#                 peers in network namespaces.
#  2. build-asan/ clang, AddressSanitizer + UndefinedBehaviorSanitizer, with
#                 the libFuzzer targets and without tests/integration: unit
#                 tests, then every fuzz target for FUZZ_SECONDS
#                 (scripts/fuzz.sh).
#
# Both builds and every test phase run under scripts/net-guard.sh: a packet
# that a test sends off the machine is dropped and counted, and the run fails
# with its destination (the installation before them is not guarded).
#
# Both builds compile each target in unity batches (CMAKE_UNITY_BUILD), which
# more than halves the compile time on two cores, and the test binaries' own
# sources at -O0 (ZEPHLIN_TEST_COMPILE_OPTIONS), which halves theirs; the
# libraries under test keep -O2 in the g++ build.  The sanitized build is all
# -O0: clang's optimiser doubles the time of an instrumented compile, and the
# unit tests, which mostly wait on sockets and timers, ran no slower for it
# (the fuzz targets make fewer runs in their time).  A plain `cmake -B build`
# builds file by file and everything alike.
#
# Settings (environment): JOBS (default: the number of cores), IJOBS
# (integration tests at a time, at most 4), FUZZ_SECONDS (default 30),
# ZEPHLIN_SKIP_SANITIZED=1 (stop after the first build).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
# Integration tests start servers and move real traffic: fewer at a time.
IJOBS="${IJOBS:-$(( JOBS > 4 ? 4 : JOBS ))}"
export FUZZ_SECONDS="${FUZZ_SECONDS:-30}"

# The run's start, kept across the run under the guard below.
export ZEPHLIN_TEST_START="${ZEPHLIN_TEST_START:-$(date +%s)}"
stamp() {
  local t=$(( $(date +%s) - ZEPHLIN_TEST_START ))
  printf '== %s (%d min %02d s since start) ==\n' "$1" $(( t / 60 )) $(( t % 60 ))
}

# Everything after the installation runs under the network guard
# (scripts/net-guard.sh): no test may send a packet off the machine, and
# the run fails, naming the destinations, when one tried.
if [ "${ZEPHLIN_NET_GUARDED:-0}" != "1" ]; then
  bash scripts/install-deps.sh
  ZEPHLIN_NET_GUARDED=1 exec bash scripts/net-guard.sh bash "$ROOT/scripts/test.sh" "$@"
fi

# Programs are linked with lld where it is installed: the programs of a
# build link in about 60 % of ld.bfd's time (bench/README.md).
LINKER=()
if command -v ld.lld >/dev/null; then LINKER=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld); fi

# Unity batches put files of one target into one translation unit, so two
# files that define the same file-local name no longer compile together.  Such
# a clash is a fault to mend, but it must not hide the tests: the build then
# says so and finishes file by file.
configure_and_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 "${LINKER[@]}" "$@" >/dev/null
  if ! ninja -C "$dir" -j "$JOBS" -k 0; then
    echo "!! the unity build of $dir failed (see above); building file by file" >&2
    cmake -S . -B "$dir" -DCMAKE_UNITY_BUILD=OFF >/dev/null
    ninja -C "$dir" -j "$JOBS"
  fi
}

# Every test run is also kept in $LOGS, so the last lines of this script can
# list each test that failed (or failed once and passed when run again) where
# a reader of only the tail of the output sees them.
LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT
run_tests() {
  local name="$1" dir="$2"; shift 2
  (cd "$dir" && "$@") 2>&1 | tee "$LOGS/$name.log"
}
summary() {
  local f any=0
  for f in "$LOGS"/*.log; do
    [ -e "$f" ] || continue
    if grep -qE 'Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout|Not Run)' "$f"; then
      [ $any = 1 ] || echo "Tests that failed at least once (a test run again and passed counts here too):"
      any=1
      grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout|Not Run)' "$f" | sed -E "s/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) \.+ *(.*)$/  $(basename "$f" .log): \1 \2/"
    fi
  done
  [ $any = 1 ] || echo "No test failed, not even once."
}

status=0
stamp "plain build (g++)"
configure_and_build build -DCMAKE_BUILD_TYPE=Release -DZEPHLIN_TEST_COMPILE_OPTIONS=-O0 \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
stamp "unit tests"
run_tests unit build ctest --output-on-failure -j "$JOBS" -LE integration --timeout 300 --repeat until-pass:2 || status=1
stamp "integration tests"
# Real traffic on a busy machine: a failed integration test runs once more,
# and the summary at the end lists it.
run_tests integration build ctest --output-on-failure -j "$IJOBS" -L integration --timeout 600 --repeat until-pass:2 || status=1

if [ "${ZEPHLIN_SKIP_SANITIZED:-0}" != "1" ]; then
  stamp "sanitized build (clang, ASan + UBSan, fuzz targets)"
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only" \
    -DZEPHLIN_SANITIZE=ON -DZEPHLIN_FUZZ=ON -DZEPHLIN_BENCH=OFF -DZEPHLIN_INTEGRATION_TESTS=OFF \
    -DZEPHLIN_TEST_COMPILE_OPTIONS=-O0
  stamp "unit tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests sanitized build-asan ctest --output-on-failure -j "$JOBS" -LE integration --timeout 600 --repeat until-pass:2 || status=1
  stamp "fuzz targets, ${FUZZ_SECONDS} s each"
  JOBS="$JOBS" bash scripts/fuzz.sh build-asan || status=1
fi
summary
stamp "done (status $status)"
exit $status
