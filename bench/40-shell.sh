#!/usr/bin/env bash
# The desktop shell against a bare WebKitGTK window showing the same page: time from process start
# to the first drawn frame after the page's load, and memory of all processes after load.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
page=${TAVO_PAGE_DIR:-$root/build/page}
out=build/shell-bench
if [ ! -f "$page/index.html" ]; then
  echo "bench shell: build the page first (npm run build)" >&2
  exit 1
fi
# tavo-bench is tavo plus one stderr line at the first frame; it lives in its own build folder.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_BUILD_SERVICE=OFF \
  -DTAVO_BENCH=ON -DTAVO_PAGE_DIR="$page" -DTAVO_BIN_DIR="$root/$out/bin" >/dev/null
cmake --build "$out" --target tavo-bench >/dev/null
cc -O2 -o "$out/bare-webkit" bench/shell/bare-webkit.c \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The figures go to a report file; the session's chatter to a log shown only on failure.
if ! timeout 900 env -u GTK_USE_PORTAL HOME="$home" \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  /usr/bin/python3 bench/shell/measure.py "$out/shell/tavo-bench" "$out/bare-webkit" "$page" \
  "$home/report" >"$home/log" 2>&1; then
  tail -n 20 "$home/log" >&2
  exit 1
fi
cat "$home/report"
