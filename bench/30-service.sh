#!/usr/bin/env bash
# The sync service on loopback, for SQLite and PostgreSQL: 64 clients, each its own account,
# each pushing a few operations and pulling, again and again; then durable single-operation
# pushes against the storage's own ceiling (one commit after another, no batching).
# The paced run has each client sync every 250 ms, already far more often than the page's
# scheduler (2 s after a change); the flat-out runs show the ceiling of the whole machine.
# Prints figures only; targets: sync p99 under 20 ms, pushes/s well above the ceiling.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
seconds=${TAVO_BENCH_SECONDS:-10}
clients=64
sync_bin=build/bin/tavo-sync

cmake --build "$cmake_dir" --target tavo_sync_load >/dev/null
load="$cmake_dir/service/tavo_sync_load"
. service/tests/lib-pg.sh
. bench/service/lib.sh

work=$(mktemp -d /tmp/tavo-sync-bench.XXXXXX)
cleanup() {
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  stop_pg
  rm -rf "$work"
}
trap cleanup EXIT

rate_of() { awk '{for (i = 1; i < NF; i++) if ($(i + 1) == "/s") { print $i; exit }}'; }

# Syncs flat out, then the service's CPU per sync: on a shared machine rates swing with the
# neighbours' load, while the CPU a sync costs barely moves, so builds compare by it too.
sync_flat_out() {
  local t0 t1 line n
  t0=$(awk '{print $14 + $15}' "/proc/$service_pid/stat")
  line=$("$load" sync "$port" "$clients" "$seconds")
  t1=$(awk '{print $14 + $15}' "/proc/$service_pid/stat")
  echo "$line"
  n=$(grep -o '([0-9]* in' <<<"$line" | tr -dc 0-9)
  awk -v a="$t0" -v b="$t1" -v n="$n" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%-38s %7.3f ms (user + system)\n", "service CPU per sync", (b - a) * 1000 / hz / n }'
}

run_engine() {
  local name=$1 db=$2
  echo "-- $name ($clients clients, ${seconds} s per figure, $(nproc) cores)"
  local line ceiling pushes
  line=$("$load" ceiling "$db" 3)
  echo "$line"
  ceiling=$(rate_of <<<"$line")
  start_service "$sync_bin" "$db"
  "$load" sync "$port" "$clients" "$seconds" 250
  sync_flat_out
  line=$("$load" push1 "$port" "$clients" "$seconds")
  echo "$line"
  pushes=$(rate_of <<<"$line")
  stop_service
  awk -v p="$pushes" -v c="$ceiling" 'BEGIN { if (c > 0) printf "%-38s %7.1f x the ceiling (commits shared across clients)\n", "durable pushes", p / c }'
}

# TAVO_SYNC_BASELINE=path/to/an/older/tavo-sync also measures that build's sync figures on
# SQLite, for a before/after comparison of a change.
if [ -n "${TAVO_SYNC_BASELINE:-}" ]; then
  echo "-- baseline $TAVO_SYNC_BASELINE (sqlite)"
  start_service "$TAVO_SYNC_BASELINE" "sqlite:$work/baseline.db"
  sync_flat_out
  stop_service
fi

run_engine sqlite "sqlite:$work/bench.db"
if start_pg; then
  psql "$TAVO_TEST_PG_URL" -qc "CREATE DATABASE tavo_bench"
  run_engine postgresql "${TAVO_TEST_PG_URL/\/postgres\?//tavo_bench?}"
else
  echo "-- postgresql: no server available, skipped"
fi

echo "-- peak resident memory under attack (defaults, SQLite)"
/usr/bin/python3 -W ignore::ResourceWarning bench/service/attacks.py "$work"
