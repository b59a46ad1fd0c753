# Sourced by the service benchmarks: one tavo-sync on a free loopback port, its log in $work.
# start_service BIN DB [FLAG...] sets $service_pid and $port; stop_service ends it with SIGTERM.
service_pid=""
start_service() {
  local bin=$1 db=$2
  shift 2
  "$bin" --listen 127.0.0.1:0 --db "$db" --dev-codes --rate-limit 0 --codes-per-client 100000 \
    "$@" 2>"$work/service.log" &
  service_pid=$!
  for _ in $(seq 100); do
    port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/service.log" | cut -d: -f2 || true)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$work/service.log" >&2
  return 1
}

stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=""
}
