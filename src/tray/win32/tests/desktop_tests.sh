#!/usr/bin/env bash
# Runs the Win32 desktop suite under Wine; called inside scripts/with-desktop.
#   desktop_tests.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is the suite's own: Explorer, which draws the tray, belongs to
# the prefix's Wine server and shows on the display that server started
# with. The unit suites' shared server runs without a display.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
export WINEPREFIX=$1
shift
# A server left from an earlier run would still draw on that run's display.
timeout 60 wineserver -k 2>/dev/null || true
trap 'timeout 60 wineserver -k 2>/dev/null || true' EXIT
"$root/scripts/wine-run" --start
status=0
timeout 240 "$root/scripts/wine-run" "$@" || status=$?
exit "$status"
