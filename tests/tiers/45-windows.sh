#!/usr/bin/env bash
# The Windows form of the desktop app under Wine: scripts/package-windows cross-builds tavo.exe,
# its test build and the installer, then the process tests (shell/tests/windows/process/) run
# them in an X server of their own (Xvfb, openbox) and a Wine prefix made for this run, removed
# afterwards. Without dotnet (no WebView2 SDK) the tier is skipped with one line.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if ! command -v dotnet >/dev/null 2>&1; then
  echo "45-windows: skipped: the Windows build needs the .NET SDK (dotnet) to restore the WebView2 SDK"
  exit 0
fi

echo "-- building the Windows form and its installer (scripts/package-windows)"
status=0
scripts/package-windows || status=$?
[ "$status" -eq 0 ] || { echo "45-windows: the Windows build failed"; exit 1; }

version=$(sed -n 's/^  "version": "\([^"]*\)".*/\1/p' package.json | head -n 1)
work=$(mktemp -d)
mkdir -p "$work/home"
wineserver_bin=/usr/lib/wine/wineserver64
[ -x "$wineserver_bin" ] || wineserver_bin=/usr/lib/wine/wineserver

cat >"$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
# Inside xvfb-run: a window manager, the prefix, one wineserver for the whole run (started first,
# so that no test's program spawns it and hands it the test's pipes), then the tests.
set -u
openbox >/dev/null 2>&1 &
wm=$!
"$WINESERVER" -p >/dev/null 2>&1 </dev/null
timeout 180 /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
cd shell/tests/windows/process
timeout 900 /usr/bin/python3 -m unittest -v test_program test_instance test_tray test_host test_installer
status=$?
"$WINESERVER" -k 2>/dev/null
kill "$wm" 2>/dev/null
exit $status
SESSION

echo "-- Windows process tests under Wine"
env HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  WINESERVER="$wineserver_bin" \
  TAVO_EXE="$root/build/windows/bin/tavo.exe" \
  TAVO_TEST_EXE="$root/build/windows-cmake/shell/windows/test/tavo-test.exe" \
  TAVO_SETUP_EXE="$root/build/windows/tavo-$version-setup.exe" \
  xvfb-run -a -s "-screen 0 2000x1400x24" bash "$work/session.sh" >"$work/tests.log" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
  grep -E '^(Ran|OK)' "$work/tests.log"
else
  grep -E '(\.\.\. |^(FAIL|ERROR|Ran|OK))' "$work/tests.log" | grep -v '\.\.\. ok$' | tail -n 40
  grep -A 15 '^Traceback' "$work/tests.log" | tail -n 80
fi
WINEPREFIX="$work/prefix" "$wineserver_bin" -k 2>/dev/null
rm -rf "$work"
exit $status
