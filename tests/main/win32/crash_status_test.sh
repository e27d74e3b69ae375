#!/usr/bin/env bash
# A crashed test program must fail where CTest looks: the exit status Wine
# hands back to Linux. Without the test main's crash guard Wine sometimes
# reports 0 for an unhandled exception (2 or 3 runs in 8, measured), so each
# crash is repeated.
#   crash_status_test.sh WINE_RUN CRASH_PROBE_EXE [RUNS]
set -u
wine_run=$1 probe=$2 runs=${3:-8}
status=0
expect() {
  local want=$1 times=$2 got
  shift 2
  for ((i = 1; i <= times; i++)); do
    timeout 60 "$wine_run" "$probe" "$@" >/dev/null 2>&1
    got=$?
    if [ "$got" -ne "$want" ]; then
      echo "FAIL: $* exited with $got (run $i), expected $want"
      status=1
      return
    fi
  done
  echo "ok: $* exits with $want ($times runs)"
}
# The control: the probe starts and reports success.
expect 0 1 --gtest_filter=Probe.Passes
# Linux sees the low byte of the Windows exit code, here the exception code.
expect 5 "$runs" --gtest_filter=Probe.NullWrite                                    # 0xC0000005
expect 238 "$runs" --gtest_filter=Probe.RaisesException                            # 0xE0C0FFEE
# GoogleTest would report it as a failed test; without its catching the
# exception leaves RUN_ALL_TESTS and main turns it into 2.
expect 2 "$runs" --gtest_filter=Probe.Throws --gtest_catch_exceptions=0
exit $status
