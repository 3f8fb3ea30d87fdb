#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages with apt-get, uses them as a new user would,
# and purges them again; run as root by scripts/check-packages --install,
# inside a clean Debian root or on the CI machine itself.
#   installed-packages.sh <folder>
# The folder holds the packages (*.deb, any *.ddeb), README.md and tests/install/.
# Checks: kvcapture from PATH captures, records and replays on the simulator;
# the README's Python example runs as a user who is not root;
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

# The Python module, imported and used by a user who is not root, from
# Debian's python3, with the README's ten-line example; its pytest plugin
# is registered. Nothing is written beside the module (no byte code).
pywork=$(mktemp -d)
chown nobody "$pywork"
python3 - "$dir/README.md" >"$pywork/example.py" <<'EOF'
import re, sys
blocks = re.findall(r"```python\n(.*?)```", open(sys.argv[1]).read(), re.S)
print(next((b for b in blocks if "kvcapture.Plugin" in b), ""), end="")
EOF
grep -q "kvcapture.Plugin" "$pywork/example.py" ||
  fail "README.md has no Python example"
chmod 644 "$pywork/example.py"
(cd "$pywork" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
   env HOME="$pywork" timeout 120 python3 example.py) >"$pywork/out" ||
  fail "the README's Python example failed as a user who is not root"
grep -q "^Supr000001 (480, 320) 500$" "$pywork/out" ||
  fail "the README's Python example printed: $(cat "$pywork/out")"
[ "$(stat -c %a "$pywork/finger.png")" = 600 ] ||
  fail "kvcapture.save_png wrote no file of mode 0600"
(cd "$pywork" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
   env HOME="$pywork" python3 -c "
import importlib.metadata as m, kvcapture
assert not kvcapture.default_paths()['build_tree']
assert 'kvcapture.pytest_plugin' in [e.value for e in m.entry_points(group='pytest11')]
") || fail "python3-kvcapture: no pytest11 entry point, or it takes the build tree"
rm -rf "$pywork"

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
    # A folder the packages' dependencies brought (python3's
    # /usr/lib/python3) stays with them.
    echo "$before" | grep -qx "$p" || dpkg -S "$p" >/dev/null 2>&1 ||
      left="$left $p"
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
