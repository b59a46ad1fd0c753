# Sourced by the service's test tier and benchmark: a throw-away PostgreSQL cluster in a
# private temporary folder, reachable only through its Unix socket there.
# start_pg sets TAVO_TEST_PG_URL; stop_pg removes everything again.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

as_pg_owner() {
  # initdb refuses root; the cluster then runs as the postgres system user.
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_pg() {
  if [ -z "$pg_bin" ]; then
    echo "no PostgreSQL server binaries found (Debian package postgresql)" >&2
    return 1
  fi
  pg_dir=$(mktemp -d /tmp/tavo-pg.XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pg_dir"; fi
  as_pg_owner "$pg_bin/initdb" -D "$pg_dir/data" -U tavo -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$pg_dir/initdb.log" 2>&1 || { cat "$pg_dir/initdb.log" >&2; return 1; }
  as_pg_owner "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k $pg_dir -c max_connections=200 ${PG_EXTRA_OPTS:-}" start >/dev/null ||
    { cat "$pg_dir/server.log" >&2; return 1; }
  export TAVO_TEST_PG_URL="postgresql:///postgres?host=$pg_dir&user=tavo"
  export PATH="$pg_bin:$PATH"
}

stop_pg() {
  if [ -n "${pg_dir:-}" ] && [ -d "$pg_dir/data" ]; then
    as_pg_owner "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
  fi
}
