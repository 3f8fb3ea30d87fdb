#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages with apt-get, uses them as a new user would,
# and purges them again; run as root by scripts/check-packages --install,
# inside a clean Debian root or on the CI machine itself.
#   installed-packages.sh <folder>
# The folder holds the packages (*.deb, any *.ddeb), README.md and tests/install/.
# Checks: kvcapture from PATH captures, records and replays on the simulator;
# the four man pages open; the hosts of tests/install/ (find_package and
# pkg-config) and the README's examples build against /usr and capture, one
# of them a test that links KvCapture::simulator and calls no ufsim_
# function; after apt-get purge, no file of the packages is left behind.
set -eu
dir=$(cd "$1" && pwd)
say() { echo "installed-packages: $*"; }
fail() { echo "installed-packages: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

# apt installs a debug package only by a .deb name (dh_strip's -dbgsym
# packages have one; a .ddeb is copied to one).
debs=""
for deb in "$dir"/*.deb "$dir"/*.ddeb; do
  [ -e "$deb" ] || continue
  case "$deb" in
    *.ddeb) cp "$deb" "${deb%.ddeb}.deb"; deb=${deb%.ddeb}.deb ;;
  esac
  debs="$debs $deb"
done
packages=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done | sort -u)
# Every path the packages hold, and which of them were there before.
paths=$(for deb in $debs; do dpkg-deb -c "$deb" | awk '{print $6}'; done |
        sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u)
before=$(for p in $paths; do [ -e "$p" ] && echo "$p"; done || true)

# shellcheck disable=SC2086
apt-get install -y -qq $debs >/dev/null

work=$(mktemp -d)
cd "$work"
version=$(dpkg-query -W -f '${Version}' kvcapture-tools)
kvcapture --version | grep -qx "kvcapture $version" ||
  fail "kvcapture --version does not say $version"
timeout 120 kvcapture --simulate --count 1 --out captures
[ -f captures/index.html ] || fail "kvcapture wrote no index page"
[ "$(stat -c %a captures)" = 700 ] || fail "captures/ is not mode 0700"
timeout 120 kvcapture --simulate --count 1 --out recorded --record recording
[ -f recording/record.jsonl ] || fail "kvcapture --record wrote no record"
timeout 120 kvcapture --replay recording --count 1 --out replayed

for page in kvcapture synth-print ufsrec-scenario; do
  man -P cat "$page" 2>/dev/null | grep -q "EXIT STATUS" ||
    fail "man $page shows no page with the exit status"
done
man -P cat 5 kvcapture-scenario 2>/dev/null | grep -q "EXAMPLE" ||
  fail "man 5 kvcapture-scenario shows no page with an example"

# The hosts, against what the packages installed in /usr.
cmake -DPREFIX=/usr -DSOURCE_DIR="$dir/tests/install" -DWORK="$work/hosts" \
      -DCXX=c++ "-DGENERATOR=Unix Makefiles" -DPKG_CONFIG=pkg-config \
      -DVERSION="$version" -P "$dir/tests/install/InstalledHostTest.cmake"
cmake -DPREFIX=/usr -DSOURCE="$dir" -DWORK="$work/readme" -DCXX=c++ \
      "-DGENERATOR=Unix Makefiles" -DPKG_CONFIG=pkg-config \
      -P "$dir/tests/install/ReadmeExamples.cmake"
cd /
rm -rf "$work"

# shellcheck disable=SC2086
apt-get purge -y -qq $packages >/dev/null
left=""
for p in $paths; do
  if [ -e "$p" ] || [ -L "$p" ]; then
    echo "$before" | grep -qx "$p" || left="$left $p"
  fi
done
for p in $packages; do
  for f in /var/lib/dpkg/info/"$p".* /var/lib/dpkg/info/"$p":*; do
    [ -e "$f" ] && left="$left $f"
  done
done
ldconfig -p | grep -q libKvCaptureSuprema && left="$left (ldconfig cache)"
[ -z "$left" ] || fail "apt-get purge left behind:$left"
say "$(echo $packages): installed, used and purged without a trace"
