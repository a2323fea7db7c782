#!/usr/bin/env bash
# The real VLTRelay of BUILD_DIR against the relay of an older build on the
# same static files: a 1 MiB file and a 4 KiB file, each asked on a new
# connection per request ("Connection: close", every request pays the
# accept, the connection's admission and its close) and on kept-alive
# connections. Prints requests per second and, counted by perf while wrk
# runs, each relay's CPU time, context switches and system calls per request,
# with the ratios: the CPU time holds where the rate does not on a busy
# machine, the counts of system calls do not depend on it at all.
#
#   bench/http-server/against-older.sh [BUILD_DIR [OLD_BUILD_DIR]]
#       OLD_BUILD_DIR defaults to /work/wt/base-7501c6b/build; it needs a built
#       VLTRelay and test-pki (cmake --build OLD --target VLTRelay vlt_test_pki_files)
#   DURATION=5s CONNECTIONS=16 THREADS=2 REPEAT=5 PIN_CORE=<the last core>
#
# Both relays run on core PIN_CORE in turn (ours, then the older one, REPEAT
# times; medians), wrk on the other cores. Installs wrk from Debian when it
# is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLD=$(cd "${2:-/work/wt/base-7501c6b/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults DURATION=5s CONNECTIONS=16 THREADS=2 REPEAT=5 \
  PIN_CORE="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
source "$ROOT_DIR/bench/pinned.sh"
bench_need wrk

RELAY=1
source "$ROOT_DIR/bench/http-server/servers.sh"
serving_build "$BUILD"
[[ -x "$OLD/VLTRelay" && -d "$OLD/test-pki" ]] || {
  echo "bench: $OLD has no VLTRelay or test-pki; build them there first" >&2
  exit 1
}

bench_workdir against SERVER_PID
mkdir -p "$WORK/www"
head -c 4096 /dev/urandom >"$WORK/www/4k.bin"
head -c 1048576 /dev/urandom >"$WORK/www/1m.bin"

# measure BUILD PATH MODE: "rps cpu_us cs syscalls" per request of one run
# on a relay started for it.
measure() {
  local build=$1 path=$2 mode=$3
  local -a close=()
  [[ "$mode" == new ]] && close=(-H "Connection: close")
  # An older build may have no deployment maker: ours makes its deployment
  # (the deployment's files have the same shape), with its own certificates.
  # Each run is a subshell of its own, whose relay the cleanup on exit does
  # not see: it is stopped here on every way out.
  DEPLOYMENT_MAKER="$BUILD/tools/deployment/vlt-make-deployment" serving_start "$build" 100 $(pin_server) || {
    kill "${SERVER_PID:-}" 2>/dev/null || true
    exit 1
  }
  local url="http://127.0.0.1:$OUR_PORT$path"
  $(pin_client) wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "${close[@]}" "$url" >/dev/null
  perf_begin "$SERVER_PID" "$WORK/perf.out"
  local out
  out=$($(pin_client) wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "${close[@]}" "$url")
  perf_end
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
  if grep -q Non-2xx <<<"$out"; then
    echo "bench: a relay answered with errors: $(grep Non-2xx <<<"$out")" >&2
    exit 1
  fi
  local requests
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  echo "$(awk '/Requests\/sec/ { print $2 }' <<<"$out") $(perf_per_op "$WORK/perf.out" "${requests:-0}")"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'ours: %s\nolder: %s\n' "$BUILD" "$OLD"
printf 'wrk: %s threads, %s connections, %s per run, %s run(s) per row (medians); both relays on core %s\n\n' \
  "$THREADS" "$CONNECTIONS" "$DURATION" "$REPEAT" "$PIN_CORE"
printf '%-22s | %9s %9s | %9s %9s %6s | %11s %11s\n' case "rps ours" "older" "CPU us/req" "older" ratio \
  "syscalls o" "older"
printf '%s\n' "-----------------------+---------------------+----------------------------+------------------------"
for row in "1MiB, new connection:/1m.bin:new" "1MiB, kept alive:/1m.bin:kept" \
  "4KiB, new connection:/4k.bin:new" "4KiB, kept alive:/4k.bin:kept"; do
  IFS=: read -r name path mode <<<"$row"
  ours=() theirs=()
  for ((i = 0; i < REPEAT; i++)); do
    ours+=("$(measure "$BUILD" "$path" "$mode")")
    theirs+=("$(measure "$OLD" "$path" "$mode")")
  done
  col() { median $(printf '%s\n' "${@:2}" | cut -d' ' -f"$1"); }
  awk -v n="$name" -v a="$(col 1 "${ours[@]}")" -v b="$(col 1 "${theirs[@]}")" \
    -v c="$(col 2 "${ours[@]}")" -v d="$(col 2 "${theirs[@]}")" \
    -v e="$(col 4 "${ours[@]}")" -v f="$(col 4 "${theirs[@]}")" 'BEGIN {
    printf "%-22s | %9.0f %9.0f | %9s %9s %6.2f | %11s %11s\n", n, a, b, c, d, (c > 0 ? d / c : 0), e, f }'
  printf '  %-20s   CPU us/req per run: ours %s; older %s\n' "" \
    "$(printf '%s\n' "${ours[@]}" | cut -d' ' -f2 | paste -sd' ')" "$(printf '%s\n' "${theirs[@]}" | cut -d' ' -f2 | paste -sd' ')"
done
echo "(CPU ratio: older / ours; above 1 means ours is cheaper)"
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
