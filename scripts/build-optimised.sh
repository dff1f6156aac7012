#!/usr/bin/env bash
# Builds the given targets with optimisation in a build folder, showing the
# build's progress.  A folder configured without a build type (or as Debug)
# is configured again as RelWithDebInfo.
#
#   scripts/build-optimised.sh BUILD_DIR TARGET...
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$1"; shift
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -z "$build_type" ] || [ "$build_type" = Debug ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$BUILD_DIR" "$@"
