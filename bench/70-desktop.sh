#!/usr/bin/env bash
# The main screen inside the real desktop program with 10,000 tasks, and a two-desktop sync round
# trip, against a local tavo-sync; uses the desktop tier's test copy of the program.
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/desktop/build.sh >&2 || exit 1
home=$(mktemp -d)
mkdir -m 700 "$home/run"
trap 'rm -rf "$home"' EXIT
timeout 900 env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
  TAVO_AUTOMATION_BIN="$automation_bin" TAVO_SYNC_BIN="$sync_bin" TAVO_E2E_PORT="$port" \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  /usr/bin/python3 bench/desktop/measure.py
