#!/usr/bin/env bash
# The main screen inside the real desktop program with 10,000 tasks, and a two-desktop sync round
# trip, against a local tavo-sync; then sync at the scale of years of use in the desktop program
# (bench/sync-scale.ts, as bench/50-sync.sh runs it in chromium; TAVO_BENCH_SKIP_SCALE=1 leaves it
# out, TAVO_BENCH_SKIP_SCREEN=1 the first part). Uses the desktop tier's test copy of the program.
set -uo pipefail
cd "$(dirname "$0")/.."
. tests/desktop/build.sh >&2 || exit 1
home=$(mktemp -d)
mkdir -m 700 "$home/run"
trap 'rm -rf "$home"' EXIT
desktop() { # seconds command...
  local seconds=$1
  shift
  timeout "$seconds" env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    TAVO_AUTOMATION_BIN="$automation_bin" TAVO_SYNC_BIN="$sync_bin" TAVO_E2E_PORT="$port" \
    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"
}
status=0
if [ -z "${TAVO_BENCH_SKIP_SCREEN:-}" ]; then
  desktop 900 /usr/bin/python3 bench/desktop/measure.py || status=$?
fi
if [ -z "${TAVO_BENCH_SKIP_SCALE:-}" ]; then
  # A private copy of the service: a rebuild while the benchmark runs must not pull it away.
  cp "$sync_bin" "$home/tavo-sync"
  sync_bin=$home/tavo-sync
  desktop 5400 env TAVO_BENCH_APP=desktop node_modules/.bin/vite-node bench/sync-scale.ts || status=$?
fi
exit $status
