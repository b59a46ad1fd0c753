#!/usr/bin/env bash
# The page as tavo-sync serves it, first and repeat visit, against the floor page served by the
# same service: a service binary of the benchmark's own embeds the page build with the floor
# beside it (the floor's script moved into a file, as the served policy runs no inline script but
# the page's own).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/page-floor
npx vite build --logLevel warn --outDir "$dir" --emptyOutDir
python3 - "$dir" <<'PY'
import re, sys
html = open('bench/floor/floor.html', encoding='utf-8').read()
script = re.search(r'<script>(.*?)</script>', html, re.S)
open(f'{sys.argv[1]}/floor.js', 'w', encoding='utf-8').write(script.group(1))
open(f'{sys.argv[1]}/floor.html', 'w', encoding='utf-8').write(
    html[:script.start()] + '<script src="floor.js"></script>' + html[script.end():])
PY
cmake --build --preset default --target tavo-sync-page-floor -j4 >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
work=$(mktemp -d)
build/bin/tavo-sync-page-floor --listen "127.0.0.1:$port" --db "sqlite:$work/sync.db" --dev-codes 2>"$work/sync.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  if ! kill -0 "$pid" 2>/dev/null; then cat "$work/sync.log" >&2; exit 1; fi
  sleep 0.1
done
TAVO_SERVED_PORT=$port timeout 1200 npx vite-node bench/served-bench.ts
