#!/usr/bin/env bash
# Runs every libFuzzer target of a ZEPHLIN_FUZZ build over its corpus for
# FUZZ_SECONDS each (default 10), or for the target's own least time when it
# names a longer one (SECONDS in zephlin_fuzz_target: the parsers of what
# peers send), JOBS targets at a time, the longest first, and fails when any
# of them finds a crash, a leak, undefined behaviour or a slow input.
#   scripts/fuzz.sh [BUILD_DIR]        (default: build-asan)
# New inputs go to BUILD_DIR/fuzz-work/<name>/, never into the repo's corpus;
# an input that broke a target is kept as BUILD_DIR/fuzz-work/<name>/crash-*
# (copy it into the target's corpus folder together with the fix).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${BUILD_DIR:-$ROOT/build-asan}}"
FUZZ_SECONDS="${FUZZ_SECONDS:-10}"
JOBS="${JOBS:-$(nproc)}"
LIST="$BUILD/fuzz-targets"

if [ ! -d "$LIST" ] || [ -z "$(ls -A "$LIST" 2>/dev/null)" ]; then
  echo "no fuzz targets in $BUILD (configure with clang and -DZEPHLIN_FUZZ=ON, then build)" >&2
  exit 2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# A target's time: its own least time when longer than FUZZ_SECONDS.
seconds_of() {
  local own
  own="$(sed -n 3p "$LIST/$1")"
  if [[ "$own" =~ ^[0-9]+$ ]] && [ "$own" -gt "$FUZZ_SECONDS" ]; then echo "$own"; else echo "$FUZZ_SECONDS"; fi
}

run_one() {
  local name="$1" bin corpus work log seconds
  bin="$(sed -n 1p "$LIST/$name")"
  corpus="$(sed -n 2p "$LIST/$name")"
  seconds="$(seconds_of "$name")"
  work="$BUILD/fuzz-work/$name"
  log="$work.log"
  mkdir -p "$work"
  if [ ! -x "$bin" ]; then
    echo "FAIL $name: $bin is not built" >&2
    touch "$work.failed"
    return 1
  fi
  # Inputs slower than 10 s count as a finding, as do leaks.
  if "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work" ${corpus:+"$corpus"} >"$log" 2>&1; then
    echo "ok   $name ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') runs in $seconds s)"
  else
    echo "FAIL $name: see $log" >&2
    tail -n 40 "$log" >&2
    touch "$work.failed"
    return 1
  fi
}

mkdir -p "$BUILD/fuzz-work"
rm -f "$BUILD"/fuzz-work/*.failed
for name in $(for f in "$LIST"/*; do n="$(basename "$f")"; echo "$(seconds_of "$n") $n"; done | sort -k1,1nr -k2 | cut -d' ' -f2); do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$name" &
done
wait || true
if ls "$BUILD"/fuzz-work/*.failed >/dev/null 2>&1; then
  exit 1
fi
