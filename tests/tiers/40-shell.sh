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

# The portable rules built for Windows (mingw-w64) and their tests run under Wine, in a prefix of
# their own that is removed afterwards.
echo "-- shell portable rules on Windows (mingw-w64 + Wine)"
win_build=build/shell-windows
if ! { cmake -S shell/tests/windows -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/shell/tests/windows/mingw-w64.cmake" >"$win_build.log" 2>&1 &&
  timeout 900 cmake --build "$win_build" -j2 >>"$win_build.log" 2>&1; }; then
  status=1
  echo "shell: the Windows build of the portable rules failed"
  tail -n 30 "$win_build.log"
else
  prefix=$(mktemp -d)
  if WINEDEBUG=-all WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml=" \
    timeout 300 /usr/lib/wine/wine64 "$win_build/tavo-shell-rules-tests.exe" --gtest_brief=1 \
    >"$win_build/wine.log" 2>&1; then
    grep -E '^\[  PASSED  \]' "$win_build/wine.log"
  else
    status=1
    echo "shell: the portable rules' tests failed under Wine"
    grep -E '(FAILED|Failure|error|Expected|Which is|actual)' "$win_build/wine.log" | head -n 40
    tail -n 5 "$win_build/wine.log"
  fi
  wineserver_bin=/usr/lib/wine/wineserver64
  [ -x "$wineserver_bin" ] || wineserver_bin=/usr/lib/wine/wineserver
  WINEPREFIX="$prefix" "$wineserver_bin" -k 2>/dev/null
  rm -rf "$prefix"
fi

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
