#!/usr/bin/env bash
# Live change events: the service's memory with 10,000 idle streams; syncs per second at 64
# clients with no stream open, then with 1,000 streams on those same accounts (so every push is
# announced to about 16 of them); and in chromium the time from the push's reply on one device to
# the row drawn on another, over 50 edits. Prints figures only; goals: under 200 MB, within 10 %,
# under 500 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
seconds=${TAVO_BENCH_SECONDS:-10}

cmake --build "$cmake_dir" --target tavo_sync_load >/dev/null
load="$cmake_dir/service/tavo_sync_load"
work=$(mktemp -d /tmp/tavo-events-bench.XXXXXX)
# A private copy: a rebuild of the service while the benchmark runs must not pull it away.
cp build/bin/tavo-sync "$work/tavo-sync"
. bench/service/lib.sh
cleanup() {
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
stream_flags=(--max-streams 20000 --max-account-streams 1000 --max-connections 20000
  --max-connections-per-client 20000)

echo "-- memory (SQLite, $(nproc) cores)"
start_service "$work/tavo-sync" "sqlite:$work/memory.db" "${stream_flags[@]}"
python3 bench/service/streams.py rss "$port" "$service_pid" 10000
stop_service

echo "-- throughput: 64 clients syncing flat out for ${seconds} s"
start_service "$work/tavo-sync" "sqlite:$work/load.db" "${stream_flags[@]}"
export TAVO_LOAD_RUN=events
echo "no streams open:"
"$load" sync "$port" 64 "$seconds"
coproc holder { python3 bench/service/streams.py hold "$port" 1000 "bench-$TAVO_LOAD_RUN-%d@example.com" 64; }
read -r ready <&"${holder[0]}"
[ "$ready" = open ] || { echo "35-events: the streams did not open" >&2; exit 1; }
echo "1000 streams open on the same accounts:"
"$load" sync "$port" 64 "$seconds"
exec {holder[1]}>&-
wait "$holder_PID" || true
stop_service

echo "-- end to end in chromium"
[ -f "${TAVO_PAGE_DIR:-build/page}/index.html" ] || npm run --silent build:fast
TAVO_SYNC_BIN="$work/tavo-sync" timeout 900 npx vite-node bench/live-bench.ts
