#!/usr/bin/env bash
# `make run` on a demo where a relay already runs: scripts/make-demo.sh,
# scripts/demo-parent.sh and scripts/run-demo.sh find the relay's
# single-instance lock held, say so, change nothing and fail; with the lock
# free they go on, and run-demo.sh exits with the relay's status. A small
# holder process plays the running relay, holding the same kind of record
# lock on the same file.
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

# On the demo made, run-demo.sh exits with the relay's status. A stand-in
# plays the relay: it refuses to start, or it stops on Ctrl-C as the relay
# does on a stop request (a moment's shutdown, then status 0). Ctrl-C goes
# to the script's whole process group, as from a terminal.
cat >"$work/build/VLTRelay" <<'RELAY'
#!/usr/bin/env python3
import os, signal, sys, time
if os.environ["STAND_IN"] == "refuses":
    sys.exit(1)
stopped = []
signal.signal(signal.SIGINT, lambda *_: stopped.append(1))
open(os.environ["STAND_IN_READY"], "w").close()
while not stopped:
    time.sleep(0.01)
time.sleep(0.2)
RELAY
chmod +x "$work/build/VLTRelay"
cases=(
  # the stand-in relay | run-demo.sh's status
  "refuses | 1"  # a relay that cannot start (a damaged revocation store, say)
  "stops | 0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r relay expected <<<"$c"
  relay=$(echo "$relay" | xargs)
  expected=$(echo "${expected%%#*}" | xargs)
  rm -f "$work/ready"
  set -m  # a process group of its own, with Ctrl-C not ignored
  STAND_IN=$relay STAND_IN_READY="$work/ready" VLT_DEMO_PARENT='' "$scripts/run-demo.sh" "$work/build" >"$work/out" 2>&1 &
  run=$!
  set +m
  if [ "$relay" = stops ]; then
    for _ in $(seq 1 3000); do [ -e "$work/ready" ] && break; sleep 0.01; done
    kill -INT -- -"$run"
  fi
  for _ in $(seq 1 6000); do kill -0 "$run" 2>/dev/null || break; sleep 0.01; done
  kill -KILL -- -"$run" 2>/dev/null
  wait "$run"
  status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL: run-demo with a relay that $relay: status $status, expected $expected: $(cat "$work/out")"
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] && echo "PASS"
exit $((failures > 0))
