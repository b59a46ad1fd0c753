#!/usr/bin/env bash
# End-to-end encryption: at 10,000 tasks in the page core against a local service (switching
# on, a new device's first pull, one change's sync run against the same unencrypted, envelope
# bytes; bench/e2e.run.ts), then Argon2id's time in chromium and in the desktop app
# (bench/e2e-argon.ts; TAVO_BENCH_SKIP_DESKTOP=1 leaves the desktop app out).
set -uo pipefail
cd "$(dirname "$0")/.."
bin="${TAVO_SYNC_BIN:-build/bin/tavo-sync}"
[ -x "$bin" ] || { echo "55-e2e: $bin is missing; build the service first (make build)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/figures" log="$work/vitest.log"
cp "$bin" "$work/tavo-sync"
status=0
TAVO_SYNC_BIN="$work/tavo-sync" TAVO_BENCH_OUT="$out" TAVO_SYNC_BENCH=1 timeout 1800 \
  npx vitest run --config vitest.integration.config.ts --reporter=dot bench/e2e.run.ts \
  >"$log" 2>&1 || status=$?
[ -f "$out" ] && cat "$out"
if [ $status -ne 0 ]; then
  echo "55-e2e: the run failed (status $status):" >&2
  tail -n 40 "$log" >&2
fi
[ -f "${TAVO_PAGE_DIR:-build/page}/index.html" ] || npm run --silent build:fast
timeout 600 npx vite-node bench/e2e-argon.ts || status=1
if [ -z "${TAVO_BENCH_SKIP_DESKTOP:-}" ]; then
  . tests/desktop/build.sh >&2 || exit 1
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  timeout 900 env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    TAVO_AUTOMATION_BIN="$automation_bin" TAVO_SYNC_BIN="$sync_bin" TAVO_E2E_PORT="$port" \
    TAVO_BENCH_APP=desktop xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    node_modules/.bin/vite-node bench/e2e-argon.ts || status=1
  rm -rf "$home"
fi
exit $status
