#!/usr/bin/env bash
# The sync service on loopback, for SQLite and PostgreSQL:
# - durable single-operation pushes against the storage's own ceiling (one commit after
#   another, no batching), and syncs paced at one every 250 ms per client, already far more
#   often than the page's scheduler (2 s after a change);
# - syncs flat out (push 3 operations, then pull) at 1, 16 and 64 clients, each its own
#   account: syncs per second, p50 and p99, and the service's CPU time per sync and context
#   switches per request (all its threads; medians of TAVO_BENCH_RUNS runs);
# - one account of 1,000, 10,000 and 100,000 records: a full pull from cursor 0, a snapshot,
#   push 3 + pull, and resident memory after one snapshot and after 30 (medians of 5);
# - one account of 1,000 records alone in its database and among a thousand accounts holding a
#   million records (written by direct SQL);
# - peak resident memory under attack (SQLite).
# TAVO_SYNC_BASELINE=path/to/an/older/tavo-sync measures that build the same way first, in the
# same run, for a before/after comparison.
# Prints figures only. Targets: sync p99 under 20 ms at 64 clients, pushes/s well above the
# ceiling; a full pull of 100k records within 110x of 1k; resident after 30 snapshots within
# 1.3x of after one; one account among a thousand within 1.2x of alone.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
seconds=${TAVO_BENCH_SECONDS:-10}
sync_seconds=${TAVO_BENCH_SYNC_SECONDS:-3}
export TAVO_LOAD_RUNS=${TAVO_BENCH_RUNS:-3}
sizes=${TAVO_BENCH_SIZES:-1000 10000 100000}
fill_accounts=${TAVO_BENCH_ACCOUNTS:-999}
clients=64
sync_bin=${TAVO_SYNC_BIN:-build/bin/tavo-sync}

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

# A fresh, empty database of the engine: its URL.
fresh_db() {
  local engine=$1 name
  name=tavo_bench_$(date +%s%N)
  if [ "$engine" = sqlite ]; then
    echo "sqlite:$work/$name.db"
  else
    psql "$TAVO_TEST_PG_URL" -qc "CREATE DATABASE $name" >/dev/null
    echo "${TAVO_TEST_PG_URL/\/postgres\?//$name?}"
  fi
}

# Accounts of 100,000 records need a record quota above the default's 100,000.
big_flags=(--max-records 1000000)

run_engine() {
  local engine=$1 bin=$2 db line ceiling pushes
  echo "-- $engine, $bin ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
  line=$("$load" ceiling "$(fresh_db "$engine")" 3)
  echo "$line"
  ceiling=$(rate_of <<<"$line")
  start_service "$bin" "$(fresh_db "$engine")"
  TAVO_LOAD_RUNS=1 "$load" sync "$port" "$clients" "$seconds" 250
  for n in 1 16 64; do TAVO_LOAD_PID=$service_pid "$load" sync "$port" "$n" "$sync_seconds"; done
  line=$(TAVO_LOAD_RUNS=1 "$load" push1 "$port" "$clients" "$seconds")
  echo "$line"
  pushes=$(rate_of <<<"$line")
  stop_service
  awk -v p="$pushes" -v c="$ceiling" 'BEGIN { if (c > 0) printf "%-42s %7.1f x the ceiling (commits shared across clients)\n", "durable pushes", p / c }'

  echo "   one account near the limit (each service fresh; load $(cut -d' ' -f1-3 /proc/loadavg))"
  for n in $sizes; do
    start_service "$bin" "$(fresh_db "$engine")" "${big_flags[@]}"
    "$load" table "$port" "$service_pid" "$n"
    stop_service
  done

  echo "   one account of 1,000 records: alone, then among $fill_accounts others of 1,000"
  start_service "$bin" "$(fresh_db "$engine")"
  "$load" table "$port" "$service_pid" 1000 5 | sed 's/^/  alone /'
  stop_service
  db=$(fresh_db "$engine")
  start_service "$bin" "$db" # its schema
  stop_service
  "$load" fill "$db" "$fill_accounts" 1000
  start_service "$bin" "$db"
  "$load" table "$port" "$service_pid" 1000 5 | sed 's/^/  among /'
  stop_service
}

have_pg=0
if start_pg; then have_pg=1; fi
for bin in ${TAVO_SYNC_BASELINE:+"$TAVO_SYNC_BASELINE"} "$sync_bin"; do
  run_engine sqlite "$bin"
  if [ "$have_pg" = 1 ]; then
    run_engine postgresql "$bin"
  else
    echo "-- postgresql: no server available, skipped"
  fi
done

echo "-- peak resident memory under attack (defaults, SQLite)"
/usr/bin/python3 -W ignore::ResourceWarning bench/service/attacks.py "$work"
