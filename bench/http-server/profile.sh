#!/usr/bin/env bash
# The bare server core's own cost per request, in figures that hardly depend
# on how busy the machine is: instructions per request (the server under
# callgrind, counters zeroed once it listens and dumped after the load) and
# system calls per request (the server under strace -c), for each path given.
#
#   bench/http-server/profile.sh [BUILD_DIR]     PATHS="/4k.bin /missing" CONNECTIONS=8 DURATION=3s OUT=
#
# Prints one line per path: "<path> instructions/request N syscalls/request M"
# and, for each path, the system calls by name. OUT names a folder to keep the
# callgrind outputs in (callgrind_annotate OUT/callgrind.<name>), for where the
# instructions go.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults PATHS="/4k.bin /missing" CONNECTIONS=8 DURATION=3s THREADS=2
bench_need wrk valgrind strace
cmake --build "$BUILD" --target bench_http_server >/dev/null
SERVE="$BUILD/bench/bench_http_server"
bench_workdir http-profile SERVER_PID STRACE_PID

mkdir -p "$WORK/www"
head -c 4096 /dev/urandom >"$WORK/www/4k.bin"

# start_server PREFIX...: the server under the given tool; sets SERVER_PID
# (the tool's, which is the server's own for both tools used here) and PORT.
start_server() {
  rm -f "$WORK/serve.out"
  "$@" "$SERVE" "$WORK/www" 0 >"$WORK/serve.out" 2>"$WORK/serve.err" &
  SERVER_PID=$!
  for _ in $(seq 300); do grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
  PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
  [[ -n "$PORT" ]] || { echo "profile: the server did not start" >&2; cat "$WORK/serve.err" >&2; exit 1; }
}

stop_server() {
  kill -INT "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# The number of requests wrk completed against PATH.
load() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$PORT$1" | awk '/requests in/ { print $1 }'
}

for path in $PATHS; do
  name=$(tr -c 'A-Za-z0-9.\n' '_' <<<"${path#/}")
  start_server valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.$name.%p"
  callgrind_control --zero "$SERVER_PID" >/dev/null 2>&1
  requests=$(load "$path")
  callgrind_control --dump=load "$SERVER_PID" >/dev/null 2>&1
  stop_server
  dump=$(grep -l '^desc: Trigger: dump load' "$WORK"/callgrind."$name".* | head -1)
  instructions=$(awk '/^summary:/ { print $2 }' "$dump")
  [[ -n "${OUT:-}" ]] && mkdir -p "$OUT" && cp "$dump" "$OUT/callgrind.$name"

  start_server
  strace -c -f -o "$WORK/strace.$name" -p "$SERVER_PID" 2>/dev/null &
  STRACE_PID=$!
  # strace stops the threads one by one as it attaches; the load starts once
  # it reports back, else its first requests go uncounted.
  sleep 1
  requests_traced=$(load "$path")
  kill -INT "$STRACE_PID"
  wait "$STRACE_PID" || true
  STRACE_PID=
  stop_server
  calls=$(awk '$NF == "total" { print $4 }' "$WORK/strace.$name")
  python3 -c "print(f'$path instructions/request {$instructions / max($requests, 1):.0f} syscalls/request {$calls / max($requests_traced, 1):.2f}')"
  awk -v n="$requests_traced" '$1 ~ /^[0-9.]+$/ && $NF != "total" { printf "    %-14s %.2f/request\n", $NF, $4 / n }' \
    "$WORK/strace.$name" | sort -k2 -g -r | head -8
done
