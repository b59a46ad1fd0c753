#!/usr/bin/env bash
# The page in a real browser: Playwright driving Debian's chromium against a test build of the page
# and a real tavo-sync in development mode, both on free loopback ports of their own.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin_dir=${TAVO_BIN_DIR:-build/bin}
sync_bin="$bin_dir/tavo-sync"
if [ ! -x "$sync_bin" ]; then
  echo "20-page-browser: $sync_bin is missing; run make build first" >&2
  exit 1
fi

. tests/tiers/lib-sync.sh

page_port=$(free_port 8790 8989)
sync_port=$(free_port)
while [ "$sync_port" = "$page_port" ]; do sync_port=$(free_port); done
# A small body limit: a long journal must still sync, in several push batches. The page is built
# for the port the service got (start_sync moves it when another process took it first).
start_sync "$sync_bin" sync_port --max-body 5242880 --allow-origin "http://127.0.0.1:$page_port"
export TAVO_SYNC_URL="http://127.0.0.1:$sync_port/api"
npx vite build --logLevel warn --outDir build/page-e2e

# Test files run side by side (the tests of one file in order), each test with its own
# browser context and account; about one browser per four cores, and two on a smaller machine:
# the tests mostly wait (on the page, the service, their own timers), so a second browser
# nearly halves the tier on two cores.
workers=$((($(nproc) + 1) / 4))
[ "$workers" -ge 2 ] || workers=2
[ "$workers" -le 4 ] || workers=4
workers=${TAVO_BROWSER_WORKERS:-$workers}
[ "$workers" -ge 1 ] 2>/dev/null || workers=1

status=0
TAVO_PAGE_DIR=build/page-e2e TAVO_PAGE_PORT=$page_port TAVO_TEST_RESULTS=build/test-results/page-browser \
  npx playwright test --workers="$workers" "$@" || status=$?
if [ $status -ne 0 ]; then sync_log_tail; fi
exit $status
