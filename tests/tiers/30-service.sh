#!/usr/bin/env bash
# The sync service: unit tests (ctest), the HTTP contract on SQLite and on a PostgreSQL
# server started here, the page it serves, durability under SIGKILL, two instances on one database, mail
# through a real SMTP peer, databases written by version 0.1.0, the operator's commands and
# metrics, the nginx deployment, abuse over loopback, a bounded fuzzing run over request
# handling, and a stop under AddressSanitizer with streams and requests open.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
fuzz_seconds=${TAVO_FUZZ_SECONDS:-30}

if [ ! -x build/bin/tavo-sync ]; then
  echo "30-service: build/bin/tavo-sync is missing; run make build first" >&2
  exit 1
fi

. service/tests/lib-pg.sh
start_pg
trap stop_pg EXIT
echo "30-service: PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}') in $pg_dir"

status=0
# The fuzzer's build and run, then the stop under AddressSanitizer (which needs that build), go on
# beside the other tests; their output is printed once the rest has ended.
fuzz_log=$(mktemp /tmp/tavo-fuzz-log.XXXXXX)
fuzz_and_exit() {
  echo "30-service: fuzzing handle_request for ${fuzz_seconds}s"
  if ! { cmake --preset fuzz >/dev/null && timeout 1800 cmake --build --preset fuzz; }; then
    echo "30-service: the fuzzer did not build" >&2
    return 1
  fi
  local corpus
  corpus=$(mktemp -d /tmp/tavo-fuzz.XXXXXX)
  cp service/tests/fuzz-seeds/* "$corpus"/
  if ! (cd "$corpus" && timeout $((fuzz_seconds + 120)) "$OLDPWD/build/fuzz/bin/fuzz_request" \
    -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$OLDPWD/build/fuzz/" . 2>&1 | tail -15); then
    echo "30-service: the fuzzer found a crash" >&2
    rm -rf "$corpus"
    return 1
  fi
  rm -rf "$corpus"
  echo "30-service: stopping with work under way, under AddressSanitizer"
  timeout 300 /usr/bin/python3 -W ignore::ResourceWarning service/tests/exit_test.py
}
fuzz_and_exit >"$fuzz_log" 2>&1 &
fuzz_pid=$!
stop_all() {
  kill "$fuzz_pid" 2>/dev/null || true # ended already, as it does unless the tier was cut short
  wait "$fuzz_pid" 2>/dev/null || true
  rm -f "$fuzz_log"
  stop_pg
}
trap stop_all EXIT

echo "30-service: unit tests"
timeout 600 ctest --test-dir "$cmake_dir" -L service --output-on-failure || status=1

# Every Python test file (the HTTP contract, the page served beside the API, hostile clients,
# databases of 0.1.0, the operator's commands, metrics, the nginx deployment, change events),
# their tests side by side; exit_test.py runs above, after the fuzzer's build.
echo "30-service: the Python tests, side by side"
mapfile -t py_tests < <(ls service/tests/*_test.py | grep -v '/exit_test\.py$')
timeout 1200 /usr/bin/python3 service/tests/parallel.py --timeout 900 "${py_tests[@]}" || status=1

wait "$fuzz_pid" || status=1
cat "$fuzz_log"
exit $status
