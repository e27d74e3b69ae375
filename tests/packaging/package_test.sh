#!/usr/bin/env bash
# The Debian packages as a user gets them: lintian finds no errors, apt
# installs both, the installed relay and host carry one text from
# nimbra-send, and apt removes them again without a trace.
#   package_test.sh PACKAGE_DIR BIN_DIR
# It installs into the running system, so it runs only as root (CI's machine
# is disposable) and skips otherwise. Whatever happens after the install,
# the EXIT trap purges both packages; every step has its own time limit, and
# together they stay below the test's CTest limit, so the trap always runs.
set -euo pipefail
packages_dir=$1
bin_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
skip=77

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing packages needs root; CI runs this as root on a disposable machine"
  exit $skip
fi
host_deb=$(ls "$packages_dir"/nimbra-host_*.deb 2>/dev/null | head -n1 || true)
relay_deb=$(ls "$packages_dir"/nimbra-relay_*.deb 2>/dev/null | head -n1 || true)
if [ -z "$host_deb" ] || [ -z "$relay_deb" ]; then
  echo "FAIL: no nimbra-host_*.deb and nimbra-relay_*.deb in $packages_dir; scripts/build makes them" >&2
  exit 1
fi
command -v lintian >/dev/null || { echo "FAIL: lintian is missing; run scripts/install-deps" >&2; exit 1; }

# A marker says that packages found installed are this test's own leftovers
# (a run killed from outside); anyone else's installation is left alone.
marker=/var/lib/nimbra-package-test.installed
installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'; }
purge() {
  timeout 120 apt-get purge -y -qq nimbra-host nimbra-relay >/dev/null 2>&1 || true
  rm -f "$marker"
}
if installed nimbra-host || installed nimbra-relay; then
  if [ -e "$marker" ]; then
    purge
  else
    echo "SKIP: nimbra-host or nimbra-relay is installed here by someone else; not touching it"
    exit $skip
  fi
fi

echo "== lintian"
lintian_out=$(timeout 300 lintian --fail-on error "$host_deb" "$relay_deb" 2>&1) \
  || { echo "$lintian_out"; echo "FAIL: lintian reports errors (or did not finish)" >&2; exit 1; }
echo "${lintian_out:-no findings}"

echo "== install"
touch "$marker"
trap purge EXIT
export DEBIAN_FRONTEND=noninteractive
timeout 300 apt-get install -y -qq --no-install-recommends "$host_deb" "$relay_deb" >/dev/null \
  || { echo "FAIL: apt-get could not install the packages" >&2; exit 1; }

echo "== installed programs"
timeout 150 "$here/../../scripts/with-desktop" /usr/bin/python3 "$here/installed_test.py" --send "$bin_dir/nimbra-send"

echo "== purge"
trap - EXIT
timeout 120 apt-get purge -y -qq nimbra-host nimbra-relay >/dev/null \
  || { rm -f "$marker"; echo "FAIL: apt-get could not remove the packages" >&2; exit 1; }
rm -f "$marker"
left=()
for f in /usr/bin/nimbra-host /usr/bin/nimbra-relay /etc/default/nimbra-relay /etc/xdg/autostart/nimbra-host.desktop \
         /lib/systemd/system/nimbra-relay.service /usr/share/applications/nimbra-host.desktop \
         /usr/share/icons/hicolor/48x48/apps/nimbra-host.png /usr/share/doc/nimbra-relay; do
  [ -e "$f" ] && left+=("$f")
done
if [ ${#left[@]} -gt 0 ]; then
  echo "FAIL: left behind after purge: ${left[*]}" >&2
  exit 1
fi
for p in nimbra-host nimbra-relay; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'config-files\|installed$' \
     && ! dpkg-query -W -f='${Status}' "$p" | grep -q 'not-installed$'; then
    echo "FAIL: dpkg still holds $p: $(dpkg-query -W -f='${Status}' "$p")" >&2
    exit 1
  fi
done
echo "PASS"
