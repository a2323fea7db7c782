#!/usr/bin/env bash
# Runs the relay in the foreground on the demo deployment that
# scripts/make-demo.sh made, showing its log on the terminal. Ctrl-C stops
# the relay cleanly (it logs "VLT Relay received stop request" and shuts down).
set -uo pipefail

build="${1:-build}"
demo="$build/demo"
demo="$(cd "$demo" && pwd)"
log="$demo/var/log/VLTRelay.log"
touch "$log"

export VLT_ROOT="$demo"
# Where the deployment's action-site masthead would lie.
export VLTClientActionMastheadPath="$demo/var/opt/VLTRelay/actionsite.afxm"

echo "run-demo: VLT_ROOT=$VLT_ROOT"
echo "run-demo: log $log"
# The terminal's Ctrl-C must not end the display before the relay's last lines.
( trap '' INT; exec tail -n 0 -F "$log" 2>/dev/null ) &
tailer=$!

"$build/VLTRelay" -noservice &
relay=$!
# Ctrl-C reaches the relay directly (same process group); this script only
# waits for it to finish its shutdown. A TERM sent to the script is passed on.
trap ':' INT
trap 'kill -TERM "$relay" 2>/dev/null' TERM
wait "$relay"
status=$?
while kill -0 "$relay" 2>/dev/null; do wait "$relay"; status=$?; done
sleep 1  # the last lines reach the terminal
kill "$tailer" 2>/dev/null
wait "$tailer" 2>/dev/null
echo "run-demo: VLTRelay exited with status $status"
exit 0
