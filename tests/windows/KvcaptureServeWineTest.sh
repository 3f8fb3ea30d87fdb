#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# kvcapture.exe --serve under wine, asked from the Linux side with curl: the
# page and an image with the printed token, 403 without it, the event stream
# with both sensors of the demo, and a port in use refused.
#   KvcaptureServeWineTest.sh RUN PROGRAM WORK
set -uo pipefail
run="$1" program="$2" work="$3"
rm -rf "$work" && mkdir -p "$work"
log="$work/out.txt"
"$run" "$program" --simulate --serve 0 --no-save --seconds 40 >"$log" 2>&1 &
tool=$!
fail() { echo "FAIL: $*"; cat "$log"; kill "$tool" 2>/dev/null; exit 1; }
for _ in $(seq 1 120); do
  grep -q "token=" "$log" && break
  kill -0 "$tool" 2>/dev/null || fail "kvcapture.exe ended early"
  sleep 0.5
done
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$log" | head -1)
[[ -n "$url" ]] || fail "no URL printed"
base="${url%\?token=*}" token="${url#*token=}"
[[ ${#token} -ge 32 ]] || fail "token too short: $token"

code=$(curl -s -o "$work/page.html" -D "$work/headers.txt" -w '%{http_code}' "$url")
[[ "$code" == 200 ]] || fail "page: $code"
grep -qi '^Content-Security-Policy: default-src' "$work/headers.txt" || fail "no CSP"
grep -qi '^Cache-Control: no-store' "$work/headers.txt" || fail "no Cache-Control"
for path in "" "events" "image?sensor=Supr012345"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 5 "$base$path")
  [[ "$code" == 403 ]] || fail "/$path without the token: $code"
done
timeout 6 curl -s -N "${base}events?token=$token" >"$work/events.txt"
grep -q '"sensor":"Supr012345"' "$work/events.txt" || fail "stream lacks Supr012345"
grep -q '"sensor":"Supr067890"' "$work/events.txt" || fail "stream lacks Supr067890"
for _ in $(seq 1 30); do
  curl -s -o "$work/image.png" "${base}image?token=$token&sensor=Supr012345"
  [[ "$(head -c 4 "$work/image.png" | od -An -tx1 | tr -d ' ')" == 89504e47 ]] && break
  sleep 0.5
done
[[ "$(head -c 4 "$work/image.png" | od -An -tx1 | tr -d ' ')" == 89504e47 ]] ||
  fail "no PNG image"
# The same port again: refused, clearly.
port="${base##*:}" port="${port%/}"
"$run" "$program" --simulate --serve "$port" --no-save --seconds 5 \
  >"$work/second.txt" 2>&1
status=$?
[[ $status -ne 0 ]] || fail "a second run on port $port did not fail"
grep -q "in use" "$work/second.txt" || fail "no clear word: $(cat "$work/second.txt")"
kill -INT "$tool" 2>/dev/null
wait "$tool"
echo "kvcapture.exe --serve answered as it should"
