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
echo "30-service: unit tests"
timeout 600 ctest --test-dir "$cmake_dir" -L service --output-on-failure || status=1

echo "30-service: HTTP contract, durability, two instances, mail"
timeout 1200 /usr/bin/python3 -W ignore::ResourceWarning service/tests/http_test.py || status=1

echo "30-service: the page served beside the API: files, caching, headers, paths, budget"
timeout 300 /usr/bin/python3 -W ignore::ResourceWarning service/tests/page_test.py || status=1

echo "30-service: hostile and careless clients (loopback only)"
timeout 900 /usr/bin/python3 -W ignore::ResourceWarning service/tests/abuse_test.py || status=1

echo "30-service: databases written by version 0.1.0 open and go on syncing"
timeout 300 /usr/bin/python3 -W ignore::ResourceWarning service/tests/upgrade_test.py || status=1

echo "30-service: the operator's commands beside a running service"
timeout 300 /usr/bin/python3 -W ignore::ResourceWarning service/tests/admin_test.py || status=1

echo "30-service: figures for the operator, scraped and parsed"
timeout 120 /usr/bin/python3 -W ignore::ResourceWarning service/tests/metrics_test.py || status=1

echo "30-service: the README's deployment: nginx with TLS before two instances on PostgreSQL, the page in chromium"
timeout 300 /usr/bin/python3 -W ignore::ResourceWarning service/tests/deploy_test.py || status=1

echo "30-service: change events on both engines and across two instances"
timeout 600 /usr/bin/python3 -W ignore::ResourceWarning service/tests/events_test.py || status=1

echo "30-service: fuzzing handle_request for ${fuzz_seconds}s"
if cmake --preset fuzz >/dev/null && timeout 1800 cmake --build --preset fuzz; then
  corpus=$(mktemp -d /tmp/tavo-fuzz.XXXXXX)
  cp service/tests/fuzz-seeds/* "$corpus"/
  if ! (cd "$corpus" && timeout $((fuzz_seconds + 120)) "$OLDPWD/build/fuzz/bin/fuzz_request" \
    -max_total_time="$fuzz_seconds" -max_len=65536 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$OLDPWD/build/fuzz/" . 2>&1 | tail -15); then
    echo "30-service: the fuzzer found a crash" >&2
    status=1
  fi
  rm -rf "$corpus"
  echo "30-service: stopping with work under way, under AddressSanitizer"
  if ! timeout 300 /usr/bin/python3 -W ignore::ResourceWarning service/tests/exit_test.py; then
    status=1
  fi
else
  echo "30-service: the fuzzer did not build" >&2
  status=1
fi
exit $status
