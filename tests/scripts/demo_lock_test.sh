#!/usr/bin/env bash
# `make run` on a demo where a relay already runs: scripts/make-demo.sh,
# scripts/demo-parent.sh and scripts/run-demo.sh find the relay's
# single-instance lock held, say so, change nothing and fail; with the lock
# free they go on. A small holder process plays the running relay, holding
# the same kind of record lock on the same file.
set -uo pipefail
scripts="$(cd "$(dirname "$0")/../../scripts" && pwd)"
work=$(mktemp -d)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

demo="$work/demo"
storage="$demo/var/opt/VLTRelay"
mkdir -p "$storage"
config="$storage/vltrelay.config"
printf '[the running relay'"'"'s settings]\nvalue = 1\n' >"$config"
before=$(cat "$config")

python3 -c '
import fcntl, sys, time
lock = open(sys.argv[1], "a")
fcntl.lockf(lock, fcntl.LOCK_EX)
open(sys.argv[2], "w").write("held\n")
time.sleep(600)' "$storage/.VLTServiceRunning.write" "$work/held" &
holder=$!
for _ in $(seq 1 3000); do [ -s "$work/held" ] && break; sleep 0.01; done
[ -s "$work/held" ] || { echo "FAIL: the holder never took the lock"; exit 1; }

failures=0
expect() {  # what, command... : the command must fail, name the holder and leave the configuration alone
  local what=$1
  shift
  local out
  out=$("$@" 2>&1)
  local status=$?
  if [ "$status" -eq 0 ]; then echo "FAIL: $what went on with a relay running: $out"; failures=$((failures + 1)); fi
  if [[ "$out" != *"a relay (process $holder) already runs on"* ]]; then
    echo "FAIL: $what did not say what it found: $out"
    failures=$((failures + 1))
  fi
  if [ "$(cat "$config")" != "$before" ]; then
    echo "FAIL: $what changed the running relay's configuration"
    failures=$((failures + 1))
  fi
}
expect make-demo "$scripts/make-demo.sh" "$demo"
expect demo-parent "$scripts/demo-parent.sh" "$demo" http://127.0.0.1:1
mkdir -p "$work/build"
ln -s "$demo" "$work/build/demo"
expect run-demo env VLT_DEMO_PARENT=standin "$scripts/run-demo.sh" "$work/build"
[ -e "$work/build/demo/var/log/stand-in-root.log" ] && { echo "FAIL: run-demo started a parent"; failures=$((failures + 1)); }

# The relay gone, the demo is made again.
kill "$holder"
wait "$holder" 2>/dev/null
holder=""
out=$(VLT_TEST_PKI_DIR="$work/no-pki" VLT_DEPLOYMENT_MAKER=/nonexistent "$scripts/make-demo.sh" "$demo" 2>&1)
if [ $? -ne 0 ] || [[ "$out" != *"no relay runs on"* ]]; then
  echo "FAIL: make-demo with the lock free: $out"
  failures=$((failures + 1))
fi
grep -q "_VLTRelay_HTTPServer_PortNumber" "$config" || { echo "FAIL: the configuration was not written"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "PASS"
exit $((failures > 0))
