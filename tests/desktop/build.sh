# Sourced by the desktop tier and benchmark from the repository root: builds the test copy of the
# desktop app and sets root, work, sync_bin, port and automation_bin. The page has the service
# address compiled in, so the copy gets a page built for a free port of its own, embedded in the
# automation build (the one WebKitWebDriver may drive).
root=$PWD
work=build/e2e
sync_bin=${TAVO_SYNC_BIN:-$root/build/bin/tavo-sync}
mkdir -p "$work"

if [ ! -x "$sync_bin" ]; then
  echo "desktop-e2e: $sync_bin is missing; build the service first (make build)"
  return 1
fi

port_free() {
  python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
# Keep the port of the last build while it is free, so the page and the shell are rebuilt only
# when the page's sources changed; one outside TAVO_TEST_PORTS, when that is set, is not kept.
port=$(cat "$work/port" 2>/dev/null || true)
if [ -n "$port" ] && [ -n "${TAVO_TEST_PORTS:-}" ]; then
  if ! { [ "$port" -ge "${TAVO_TEST_PORTS%-*}" ] && [ "$port" -le "${TAVO_TEST_PORTS#*-}" ]; } 2>/dev/null; then
    port=
  fi
fi
if [ -z "$port" ] || ! port_free "$port"; then
  port=$(python3 tests/shared/ports.py) || return 1
fi

stamp=$work/page.stamp
if [ ! -f "$work/page/index.html" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$port" ] ||
  [ -n "$(find core sync ui assets index.html env.d.ts package.json vite.config.ts tailwind.config.js \
    postcss.config.js -newer "$stamp" -print -quit 2>/dev/null)" ]; then
  echo "-- page for the service at 127.0.0.1:$port"
  if ! TAVO_SYNC_URL="http://127.0.0.1:$port/api" TAVO_BUILD=desktop-e2e \
    timeout 300 npx vite build --outDir "$work/page" --emptyOutDir --logLevel warn; then
    echo "desktop-e2e: the page build failed"
    return 1
  fi
  echo "$port" >"$stamp"
fi
echo "$port" >"$work/port"
# The main-screen benchmark's pages ride along in the test copy (same origin, same data): the
# floor and the app, each with the first-row marker inlined at the top of its head, where it runs
# before anything of the page itself.
marked() { # source target
  python3 - "$1" "$2" bench/floor/first-row.js <<'PY'
import sys
source, target, marker = sys.argv[1:]
page = open(source, encoding='utf-8').read()
import base64, hashlib
body = '\n' + open(marker, encoding='utf-8').read()
script = '<script>' + body + '</script>\n'
head = page.index('<head>') + len('<head>')
text = page[:head] + '\n' + script + page[head:]
# A page with a policy runs only the inline scripts it names: name the marker too.
digest = base64.b64encode(hashlib.sha256(body.encode('utf-8')).digest()).decode()
text = text.replace("script-src 'self'", "script-src 'self' 'sha256-%s'" % digest, 1)
try:
    if open(target, encoding='utf-8').read() == text:
        sys.exit(0)
except OSError:
    pass
open(target, 'w', encoding='utf-8').write(text)
PY
}
marked bench/floor/floor.html "$work/page/floor.html" && marked "$work/page/index.html" "$work/page/bench.html" ||
  return 1

echo "-- automation build in $work/cmake"
if ! "$root/scripts/build-automation" "$work/cmake" "$root/$work/page"; then
  echo "desktop-e2e: the automation build failed"
  return 1
fi

automation_bin=$root/$work/cmake/shell/tavo-automation
