#!/usr/bin/env bash
# The main screen inside the real desktop program with 10,000 tasks, a two-desktop sync round trip,
# and sync at the scale of years of use, against a local tavo-sync; uses the desktop tier's test
# copy of the program.
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/desktop/build.sh >&2 || exit 1
home=$(mktemp -d)
mkdir -m 700 "$home/run"
trap 'rm -rf "$home"' EXIT
desktop() { # seconds script
  timeout "$1" env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    TAVO_AUTOMATION_BIN="$automation_bin" TAVO_SYNC_BIN="$sync_bin" TAVO_E2E_PORT="$port" \
    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 "$2"
}
status=0
desktop 900 bench/desktop/measure.py || status=1
# Sync at the scale of years of use, as bench/sync-scale.ts measures it in chromium
# (TAVO_BENCH_SKIP_SCALE=1 leaves it out).
if [ -z "${TAVO_BENCH_SKIP_SCALE:-}" ]; then
  desktop 5400 bench/desktop/sync_scale.py || status=1
fi
exit $status
