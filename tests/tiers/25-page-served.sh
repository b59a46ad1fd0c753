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

free_port() { # a port nobody listens on, at random
  python3 - <<'PY'
import random, socket, sys
for _ in range(200):
    port = random.randint(20000, 60000)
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

# The changed build: another built-in service address changes the bundle, so its hashed files,
# the worker's list and index.html all differ from build/page.
TAVO_SYNC_URL=http://127.0.0.1:1/api npx vite build --logLevel warn --outDir build/page-next --emptyOutDir
cmake --build --preset default --target tavo-sync-page-next -j4 >/dev/null
next_bin="$bin_dir/tavo-sync-page-next"

port=$(free_port)
work=$(mktemp -d)
sync_pid=
cleanup() {
  if [ -n "$sync_pid" ]; then kill "$sync_pid" 2>/dev/null || true; wait "$sync_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sync_bin" --listen "127.0.0.1:$port" --db "sqlite:$work/sync.db" --dev-codes 2>"$work/sync.log" &
sync_pid=$!
for _ in $(seq 100); do
  if curl -fs "http://127.0.0.1:$port/api/health" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$sync_pid" 2>/dev/null; then cat "$work/sync.log" >&2; exit 1; fi
  sleep 0.1
done

status=0
TAVO_SERVED_URL="http://127.0.0.1:$port/" TAVO_SYNC_BIN="$sync_bin" TAVO_SYNC_NEXT_BIN="$next_bin" \
  TAVO_TEST_RESULTS=build/test-results/page-served \
  npx playwright test -c playwright.served.config.ts "$@" || status=$?
if [ $status -ne 0 ]; then
  echo "---- tavo-sync log (last lines)"
  tail -n 40 "$work/sync.log"
fi
exit $status
