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

free_port() { # [low high]: a port nobody listens on, at random within the range
  python3 - "$@" <<'PY'
import random, socket, sys
low, high = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (20000, 60000)
for _ in range(200):
    port = random.randint(low, high)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        sys.exit(0)
sys.exit("no free port")
PY
}

page_port=$(free_port 8790 8989)
sync_port=$(free_port)
while [ "$sync_port" = "$page_port" ]; do sync_port=$(free_port); done
work=$(mktemp -d)
sync_pid=
cleanup() {
  if [ -n "$sync_pid" ]; then kill "$sync_pid" 2>/dev/null || true; wait "$sync_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export TAVO_SYNC_URL="http://127.0.0.1:$sync_port/api"
npx vite build --logLevel warn --outDir build/page-e2e

# A small body limit: a long journal must still sync, in several push batches.
"$sync_bin" --listen "127.0.0.1:$sync_port" --db "sqlite:$work/sync.db" --dev-codes \
  --max-body 5242880 --allow-origin "http://127.0.0.1:$page_port" 2>"$work/sync.log" &
sync_pid=$!
for _ in $(seq 100); do
  if curl -fs "$TAVO_SYNC_URL/health" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$sync_pid" 2>/dev/null; then cat "$work/sync.log" >&2; exit 1; fi
  sleep 0.1
done

# Test files run side by side (the tests of one file in order), each test with its own
# browser context and account; about one browser per four cores.
workers=$((($(nproc) + 1) / 4))
[ "$workers" -le 4 ] || workers=4
workers=${TAVO_BROWSER_WORKERS:-$workers}
[ "$workers" -ge 1 ] 2>/dev/null || workers=1

status=0
TAVO_PAGE_DIR=build/page-e2e TAVO_PAGE_PORT=$page_port TAVO_TEST_RESULTS=build/test-results/page-browser \
  npx playwright test --workers="$workers" "$@" || status=$?
if [ $status -ne 0 ]; then
  echo "---- tavo-sync log (last lines)"
  tail -n 40 "$work/sync.log"
fi
exit $status
