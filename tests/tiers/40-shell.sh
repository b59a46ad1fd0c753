#!/usr/bin/env bash
# The desktop shell: its unit tests (ctest), then process tests of the real program, each test
# class under its own X server (Xvfb, openbox) and D-Bus session with a private HOME and runtime
# folder.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
status=0

echo "-- shell unit tests"
timeout 300 ctest --test-dir "$cmake_dir" -L shell --output-on-failure --timeout 60 -j2 | tail -n 3 ||
  status=1

# The portable rules and the web view layer (against fakes) built for Windows (mingw-w64), their
# tests run under Wine in a prefix of their own that is removed afterwards; beside the automation
# build and the process tests, with the output printed at the end.
windows_rules() {
  local status=0
  echo "-- shell portable rules on Windows (mingw-w64 + Wine)"
  win_build=build/shell-windows
  # The web view layer's test builds against the WebView2 SDK's headers; without dotnet (a user's
  # Debian) the SDK cannot be restored and the rules are built and run without that test.
  local sdk sdk_status=0
  sdk=$(scripts/restore-webview2 2>"$win_build-sdk.log") || sdk_status=$?
  if [ "$sdk_status" -eq 3 ]; then
    cat "$win_build-sdk.log"
    sdk=
  elif [ "$sdk_status" -ne 0 ]; then
    echo "shell: the WebView2 SDK could not be restored"
    tail -n 20 "$win_build-sdk.log"
    return 1
  fi
  if ! { cmake -S shell/tests/windows -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/shell/tests/windows/mingw-w64.cmake" \
    -DTAVO_WEBVIEW2_SDK="$sdk" -DTAVO_EMBED="$root/$cmake_dir/tools/tavo-embed" \
    -DTAVO_PAGE_DIR="$root/build/page" >"$win_build.log" 2>&1 &&
    timeout 900 cmake --build "$win_build" -j2 >>"$win_build.log" 2>&1; }; then
    status=1
    echo "shell: the Windows build of the portable rules failed"
    tail -n 30 "$win_build.log"
  else
    prefix=$(mktemp -d)
    local tests=(tavo-shell-rules-tests)
    [ -n "$sdk" ] && tests+=(tavo-webview2-tests)
    local test
    for test in "${tests[@]}"; do
      echo "-- $test.exe under Wine"
      if WINEDEBUG=-all WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml=" \
        timeout 300 /usr/lib/wine/wine64 "$win_build/$test.exe" --gtest_brief=1 \
        >"$win_build/$test.log" 2>&1; then
        grep -E '^\[  PASSED  \]' "$win_build/$test.log"
      else
        status=1
        echo "shell: $test failed under Wine"
        grep -E '(FAILED|Failure|error|Expected|Which is|actual)' "$win_build/$test.log" | head -n 40
        tail -n 5 "$win_build/$test.log"
      fi
    done
    wineserver_bin=/usr/lib/wine/wineserver64
    [ -x "$wineserver_bin" ] || wineserver_bin=/usr/lib/wine/wineserver
    WINEPREFIX="$prefix" "$wineserver_bin" -k 2>/dev/null
    rm -rf "$prefix"
  fi

  return $status
}
win_log=$(mktemp)
win_status=$(mktemp)
{
  windows_rules
  echo $? >"$win_status" # as for the process tests below: not left to `wait PID`
} >"$win_log" 2>&1 &
win_pid=$!

# WebKitWebDriver may only drive a test build: it lives in its own folder, with the test page.
test_build=build/shell-test
echo "-- building the automation build in $test_build"
if ! "$root/scripts/build-automation" "$test_build" "$root/shell/tests/page"; then
  echo "shell: the automation build failed"
  exit 1
fi

# Each test class under its own X server (Xvfb, openbox) and D-Bus session with a private HOME,
# a few side by side (about one per three cores); the starts are a second apart, so that no two
# xvfb-run pick the same free display at once.
jobs=$(($(nproc) / 3))
[ "$jobs" -le 6 ] || jobs=6
jobs=${TAVO_SHELL_JOBS:-$jobs}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
mapfile -t units < <(cd shell/tests/process && /usr/bin/python3 -c '
import glob, sys, unittest
for name in sorted(glob.glob("test_*.py")):
    for suite in unittest.defaultTestLoader.loadTestsFromName(name[:-3]):
        tests = list(suite)
        if tests:
            print(name[:-3] + "." + type(tests[0]).__name__)
')
if [ ${#units[@]} -eq 0 ]; then
  echo "shell: no process tests found"
  status=1
fi
logs=$(mktemp -d)
run_unit() { # unit
  local home
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  (cd shell/tests/process &&
    timeout 420 env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
      XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
      TAVO_BIN="$root/build/bin/tavo" \
      TAVO_AUTOMATION_BIN="$root/$test_build/shell/tavo-automation" \
      xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
      /usr/bin/python3 -m unittest -v "$1") >"$logs/$1.log" 2>&1
  local unit_status=$?
  # The session's document portal may still be unmounting its folder there: once more after it.
  rm -rf "$home" 2>/dev/null || { sleep 2; rm -rf "$home"; }
  # Kept in a file: a `wait -n` below may reap this job, and bash then sometimes answers a later
  # `wait PID` with "not a child of this shell" (127) instead of its status.
  echo "$unit_status" >"$logs/$1.status"
  return $unit_status
}
declare -A unit_pid=()
running_units() {
  local n=0 pid
  for pid in "${unit_pid[@]}"; do kill -0 "$pid" 2>/dev/null && n=$((n + 1)); done
  echo $n
}
for unit in "${units[@]}"; do
  while [ "$(running_units)" -ge "$jobs" ]; do wait -n; done
  run_unit "$unit" &
  unit_pid[$unit]=$!
  sleep 1
done
for unit in "${units[@]}"; do
  log=$logs/$unit.log
  echo "-- shell process tests: $unit"
  wait "${unit_pid[$unit]}" 2>/dev/null  # until it has ended; its status is in the file
  if [ "$(cat "$logs/$unit.status" 2>/dev/null)" = 0 ]; then
    grep -E '^(Ran|OK)' "$log"
  else
    status=1
    grep -E '(\.\.\. |^(FAIL|ERROR|Ran|OK))' "$log" | grep -v '\.\.\. ok$' | tail -n 40
    grep -A 15 '^Traceback' "$log" | tail -n 80
  fi
done
rm -rf "$logs"

wait "$win_pid" 2>/dev/null
[ "$(cat "$win_status")" = 0 ] || status=1
cat "$win_log"
rm -f "$win_log" "$win_status"
exit $status
