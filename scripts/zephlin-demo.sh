#!/usr/bin/env bash
# Shows the app Zephlin: its window with the app's own test page, which calls
# every bridge method and shows the answers, and saves a screenshot of it.
#
#   bash scripts/zephlin-demo.sh                 # builds Zephlin (optimised) in build/
#   sudo BUILD_DIR=/path bash scripts/zephlin-demo.sh
#   SHOT=/tmp/zephlin.png bash scripts/zephlin-demo.sh
#
# With a display ($DISPLAY set) the window opens there and stays until it is
# quit from its tray menu or with Ctrl-C here; without one it runs on a
# virtual display (xvfb-run) and ends after the screenshot.  Either way it
# prints "screenshot: PATH".  Exits with status 77 when neither a display nor
# xvfb-run is there.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SHOT="${SHOT:-/tmp/zephlin-window.png}"

if [ -z "${DISPLAY:-}" ] && ! command -v xvfb-run >/dev/null; then
  echo "zephlin-demo: no display and no xvfb-run (scripts/install-deps.sh installs xvfb)" >&2
  exit 77
fi

echo "== building Zephlin in $BUILD_DIR"
bash "$ROOT/scripts/build-optimised.sh" "$BUILD_DIR" Zephlin zephlin-webext
APP="$BUILD_DIR/app/zephlin/Zephlin"
rm -f "$SHOT"

if [ -n "${DISPLAY:-}" ]; then
  echo "== Zephlin on $DISPLAY"
  "$APP" --screenshot "$SHOT"
else
  WORK="$(mktemp -d /tmp/zephlin-demo.XXXXXX)"
  trap 'rm -rf "$WORK"' EXIT
  echo "== Zephlin on a virtual display"
  HOME="$WORK" XDG_CONFIG_HOME="$WORK/config" timeout 120 \
    xvfb-run -a -s "-screen 0 1024x900x24" \
    "$APP" --defaults "$WORK/defaults.json" --open-with true --screenshot "$SHOT" --exit-after-screenshot
fi
[ -s "$SHOT" ] || { echo "zephlin-demo: no screenshot was saved" >&2; exit 1; }
