#!/usr/bin/env bash
# Sync figures: push and pull of 10,000 between the page core and a local service, and many
# convergence seeds (TAVO_SYNC_SEED_COUNT, default 25, from TAVO_SYNC_SEED_FROM).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${TAVO_SYNC_BIN:-build/bin/tavo-sync}"
if [ ! -x "$bin" ]; then
  echo "50-sync: $bin is missing; build the service first (make build)" >&2
  exit 1
fi
export TAVO_SYNC_BIN="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
TAVO_BENCH_OUT="$out" TAVO_SYNC_BENCH=1 timeout 3600 npx vitest run --config vitest.integration.config.ts \
  --reporter=dot >/dev/null 2>&1 || status=$?
cat "$out"
if [ $status -ne 0 ]; then
  echo "50-sync: a benchmark run failed (status $status); rerun with TAVO_SYNC_BENCH=1 npx vitest run --config vitest.integration.config.ts" >&2
fi
exit $status
