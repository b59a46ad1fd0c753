#!/usr/bin/env bash
# The page as tavo-sync serves it, in Debian's chromium: manifest, service worker, offline use and
# a new build taking over. The update test needs a second service binary embedding a changed page
# build; it is built here only (the same service library, another embedded table).
set -euo pipefail
cd "$(dirname "$0")/../.."

bin_dir=${TAVO_BIN_DIR:-build/bin}
sync_bin="$bin_dir/tavo-sync"
if [ ! -x "$sync_bin" ]; then
  echo "25-page-served: $sync_bin is missing; run make build first" >&2
  exit 1
fi

. tests/tiers/lib-sync.sh

# The changed build: another built-in service address changes the bundle, so its hashed files,
# the worker's list and index.html all differ from build/page.
TAVO_SYNC_URL=http://127.0.0.1:1/api npx vite build --logLevel warn --outDir build/page-next --emptyOutDir
cmake --build --preset default --target tavo-sync-page-next -j4 >/dev/null
next_bin="$bin_dir/tavo-sync-page-next"

port=$(free_port)
start_sync "$sync_bin" port

status=0
TAVO_SERVED_URL="http://127.0.0.1:$port/" TAVO_SYNC_BIN="$sync_bin" TAVO_SYNC_NEXT_BIN="$next_bin" \
  TAVO_TEST_RESULTS=build/test-results/page-served \
  npx playwright test -c playwright.served.config.ts "$@" || status=$?
if [ $status -ne 0 ]; then sync_log_tail; fi
exit $status
