#!/usr/bin/env bash
# Sync figures: push and pull of 10,000 between the page core (Node, fake-indexeddb) and a local
# service, the batched push against one request, then convergence with hostile data over fresh
# seeds (TAVO_SYNC_SEED_COUNT, default 1000, from TAVO_SYNC_SEED_FROM, default 100000), stopping
# early when TAVO_SYNC_SEED_BUDGET seconds (default 1200) are spent. Then, in chromium with the
# built page, sync at the scale of years of use (bench/sync-scale.ts; TAVO_BENCH_SKIP_SCALE=1
# leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${TAVO_SYNC_BIN:-build/bin/tavo-sync}"
[ -x "$bin" ] || { echo "50-sync: $bin is missing; build the service first (make build)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/figures" log="$work/vitest.log"
# A private copy: a rebuild of the service while the benchmark runs must not pull it away.
cp "$bin" "$work/tavo-sync"
status=0
TAVO_SYNC_BIN="$work/tavo-sync" TAVO_BENCH_OUT="$out" TAVO_SYNC_BENCH=1 timeout 3600 \
  npx vitest run --config vitest.integration.config.ts --reporter=dot bench/sync- >"$log" 2>&1 || status=$?
[ -f "$out" ] && cat "$out"
if [ $status -ne 0 ]; then
  echo "50-sync: a run failed (status $status):" >&2
  tail -n 40 "$log" >&2
fi
if [ -z "${TAVO_BENCH_SKIP_SCALE:-}" ]; then
  [ -f "${TAVO_PAGE_DIR:-build/page}/index.html" ] || npm run --silent build:fast
  TAVO_SYNC_BIN="$work/tavo-sync" timeout 5400 npx vite-node bench/sync-scale.ts || status=$?
fi
exit $status
