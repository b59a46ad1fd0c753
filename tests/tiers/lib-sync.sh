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

start_sync() { # BIN PORTVAR [FLAG...]: starts the service on 127.0.0.1:$PORTVAR and waits until
  # it answers. Another process may take the port between its choice and the bind: the service
  # then ends ("Address already in use") and starts again on another free port, which PORTVAR is
  # set to. Only our own process counts as started (its log names the address it listens on): a
  # health answer from whoever holds the port once passed for it.
  # The locals' names are the caller's own to pass: PORTVAR is read and set by name.
  local start_bin=$1 start_var=$2 start_port start_try
  shift 2
  for start_try in 1 2 3; do
    start_port=${!start_var}
    "$start_bin" --listen "127.0.0.1:$start_port" --db "sqlite:$work/sync.db" --dev-codes "$@" 2>"$work/sync.log" &
    sync_pid=$!
    for _ in $(seq 100); do
      if grep -q "listening on 127.0.0.1:$start_port " "$work/sync.log" &&
        curl -fs "http://127.0.0.1:$start_port/api/health" >/dev/null 2>&1; then return 0; fi
      kill -0 "$sync_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$sync_pid" 2>/dev/null; then
      echo "tavo-sync did not answer on port $start_port within 10 s" >&2
      return 1
    fi
    wait "$sync_pid" 2>/dev/null || true
    sync_pid=
    if ! grep -q "Address already in use" "$work/sync.log" || [ "$start_try" -eq 3 ]; then
      cat "$work/sync.log" >&2
      return 1
    fi
    printf -v "$start_var" '%s' "$(free_port)"
  done
}

sync_log_tail() {
  echo "---- tavo-sync log (last lines)"
  tail -n 40 "$work/sync.log"
}
