# Sourced by the run scripts: starts a local sync service (SQLite, development codes, loopback
# only) in the background and stops it when the calling script exits. The service serves the
# page at its own address too; the desktop app's page has http://127.0.0.1:8787/api compiled in
# (TAVO_SYNC_URL at build time), so the service listens there.
# When no service can start, the app still runs; only signing in is unavailable.
# Afterwards service_ready=1 says a service answers at $service_address, and service_pid is set
# when this script started it.
service_address=http://127.0.0.1:8787
service_ready=0
service_pid=

start_local_service() {
  local bin="$1/build/bin/tavo-sync"
  if [ ! -x "$bin" ]; then
    echo "run: no sync service built yet; the page works without signing in"
    return 0
  fi
  if curl -fsS "$service_address/api/health" >/dev/null 2>&1; then
    echo "run: a sync service already answers on ${service_address#http://}; using it"
    service_ready=1
    return 0
  fi
  "$bin" --listen "${service_address#http://}" --dev-codes &
  service_pid=$!
  # The service may have stopped on the same Ctrl+C already.
  trap 'kill -TERM $service_pid 2>/dev/null || true; wait $service_pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    if curl -fsS "$service_address/api/health" >/dev/null 2>&1; then
      service_ready=1
      return 0
    fi
    if ! kill -0 "$service_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run: the sync service did not start (is ${service_address#http://} taken?); going on without it," \
    "so signing in will fail" >&2
  return 0
}
