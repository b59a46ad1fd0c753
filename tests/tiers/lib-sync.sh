# Sourced by the page tiers: a free loopback port, and a tavo-sync of the tier's own that ends
# with the tier. Sets work (a temporary folder, removed at exit) and sync_pid.

free_port() { # [low high]: a port nobody listens on, at random within the range (TAVO_TEST_PORTS
  # wins when it is set; tests/shared/ports.py says how ports are chosen)
  python3 tests/shared/ports.py "$@"
}

work=$(mktemp -d)
sync_pid=
cleanup_sync() {
  if [ -n "$sync_pid" ]; then kill "$sync_pid" 2>/dev/null || true; wait "$sync_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup_sync EXIT

start_sync() { # BIN PORT [FLAG...]: starts the service on 127.0.0.1:PORT and waits until it answers
  local bin=$1 port=$2
  shift 2
  "$bin" --listen "127.0.0.1:$port" --db "sqlite:$work/sync.db" --dev-codes "$@" 2>"$work/sync.log" &
  sync_pid=$!
  for _ in $(seq 100); do
    if curl -fs "http://127.0.0.1:$port/api/health" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$sync_pid" 2>/dev/null; then cat "$work/sync.log" >&2; return 1; fi
    sleep 0.1
  done
  echo "tavo-sync did not answer on port $port within 10 s" >&2
  return 1
}

sync_log_tail() {
  echo "---- tavo-sync log (last lines)"
  tail -n 40 "$work/sync.log"
}
