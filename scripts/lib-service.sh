# Sourced by the run scripts: starts a local sync service (SQLite, development codes, loopback
# only) in the background and stops it when the calling script exits. The page has the address
# http://127.0.0.1:8787/api compiled in (TAVO_SYNC_URL at build time), so the service listens there.
# When no service can start, the app still runs; only signing in is unavailable.
start_local_service() {
  local bin="$1/build/bin/tavo-sync"
  if [ ! -x "$bin" ]; then
    echo "run: no sync service built yet; the page works without signing in"
    return 0
  fi
  if curl -fsS http://127.0.0.1:8787/api/health >/dev/null 2>&1; then
    echo "run: a sync service already answers on 127.0.0.1:8787; using it"
    return 0
  fi
  "$bin" --listen 127.0.0.1:8787 --dev-codes &
  service_pid=$!
  trap 'kill -TERM $service_pid 2>/dev/null; wait $service_pid 2>/dev/null' EXIT
  for _ in $(seq 100); do
    curl -fsS http://127.0.0.1:8787/api/health >/dev/null 2>&1 && return 0
    if ! kill -0 "$service_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run: the sync service did not start (is 127.0.0.1:8787 taken?); going on without it," \
    "so signing in will fail" >&2
  return 0
}
