#!/usr/bin/env bash
# Tavo end to end on the desktop: the real program (its automation build, driven through
# WebKitWebDriver) against a real tavo-sync, each test module under its own X server (Xvfb,
# openbox) and D-Bus session. The page has the service address compiled in, so this tier builds
# its own copy of the page for its service port, and the automation build from that page.
# Then the Debian package: built with CPack from the CMake build (${TAVO_CMAKE_DIR:-build/cmake}),
# checked and installed into an empty root.
# TAVO_E2E_MODULES picks modules (default: all of tests/desktop/test_*.py).
set -uo pipefail
cd "$(dirname "$0")/../.."
. tests/desktop/build.sh || exit 1

modules=${TAVO_E2E_MODULES:-$(cd tests/desktop && ls test_*.py | sed 's/\.py$//')}
status=0
mkdir -p "$work/logs"
for module in $modules; do
  home=$(mktemp -d)
  mkdir -m 700 "$home/run"
  log=$work/logs/$module.log
  echo "-- desktop end to end: $module"
  if (cd tests/desktop &&
    timeout 600 env -u GTK_USE_PORTAL HOME="$home" XDG_RUNTIME_DIR="$home/run" \
      XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
      TAVO_AUTOMATION_BIN="$automation_bin" \
      TAVO_SYNC_BIN="$sync_bin" TAVO_E2E_PORT="$port" \
      xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
      /usr/bin/python3 -m unittest -v "$module") >"$log" 2>&1; then
    grep -E '^(Ran|OK)' "$log"
  else
    status=1
    grep -E '(\.\.\. |^(FAIL|ERROR|Ran|OK))' "$log" | grep -v '\.\.\. ok$' | tail -n 40
    grep -A 25 '^Traceback' "$log" | tail -n 120
    echo "(whole log: $log)"
  fi
  rm -rf "$home"
done

cmake_dir=${TAVO_CMAKE_DIR:-build/cmake}
echo "-- package from $cmake_dir"
rm -rf "$work/package"
if [ ! -f "$cmake_dir/CPackConfig.cmake" ]; then
  echo "desktop-e2e: $cmake_dir has no CPack configuration; configure and build it first"
  exit 1
fi
if ! timeout 600 cpack --config "$cmake_dir/CPackConfig.cmake" -B "$root/$work/package" \
  >"$work/logs/cpack.log" 2>&1; then
  tail -n 20 "$work/logs/cpack.log"
  echo "desktop-e2e: cpack failed"
  exit 1
fi
deb=$(ls "$work"/package/*.deb)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$cmake_dir/CPackConfig.cmake")
if (cd tests/desktop && TAVO_DEB="$root/$deb" TAVO_VERSION="$version" \
  timeout 300 /usr/bin/python3 -m unittest -v package_test) >"$work/logs/package.log" 2>&1; then
  grep -E '^(Ran|OK)' "$work/logs/package.log"
else
  status=1
  grep -v '\.\.\. ok$' "$work/logs/package.log" | tail -n 60
fi
exit $status
