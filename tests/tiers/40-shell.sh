#!/usr/bin/env bash
# The desktop shell: its unit tests (ctest), then process tests of the real program, each module
# under its own X server (Xvfb, openbox) and D-Bus session with a private HOME and runtime folder.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
status=0

echo "-- shell unit tests"
timeout 300 ctest --test-dir "$cmake_dir" -L shell --output-on-failure --timeout 60 -j2 | tail -n 3 ||
  status=1

# WebKitWebDriver may only drive a test build: it lives in its own folder, with the test page.
test_build=build/shell-test
echo "-- building the automation build in $test_build"
if ! "$root/scripts/build-automation" "$test_build" "$root/shell/tests/page"; then
  echo "shell: the automation build failed"
  exit 1
fi

for module in test_window test_tray test_bridge; do
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  echo "-- shell process tests: $module"
  if (cd shell/tests/process &&
    timeout 420 env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
      XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
      TAVO_BIN="$root/build/bin/tavo" \
      TAVO_AUTOMATION_BIN="$root/$test_build/shell/tavo-automation" \
      xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
      /usr/bin/python3 -m unittest -v "$module") >"$home/log" 2>&1; then
    grep -E '^(Ran|OK)' "$home/log"
  else
    status=1
    grep -E '(\.\.\. |^(FAIL|ERROR|Ran|OK))' "$home/log" | grep -v '\.\.\. ok$' | tail -n 40
    grep -A 15 '^Traceback' "$home/log" | tail -n 80
  fi
  rm -rf "$home"
done
exit $status
