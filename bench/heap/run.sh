#!/usr/bin/env bash
# Many request threads and the process's heap: the relay of BUILD_DIR against
# the relay of an older build (OLD_BUILD_DIR), on the same work in one run.
#
#  1. Throughput: CLIENTS kept-alive wrk connections from this machine ask
#     "mailbox-request" for DURATION: one computer each, as a client asks,
#     then with TREE_VALUES (2,000) more values in each document (a tree
#     per request; 25,000 make a tree of about 10 MiB, past the size at
#     which a tree's end gives the freed heap back);
#     each relay pinned to RELAY_CPUS (three cores by default), wrk on
#     LOAD_CPUS. Requests per second and the relay's CPU time per request
#     (its utime + stime from /proc over the run: a figure that holds far
#     better than the rate when other work shares the machine), REPEAT runs
#     each, the two relays alternating; medians and ratios.
#  2. Memory: 8, 32 and 100 hostile JSON posts at once (hostile.py), on a
#     relay started anew for each count, with a stand-in parent; the peak
#     resident growth (VmHWM) beside the bound the end-to-end test holds the
#     relay to (OutsideJSON.HostileDocumentsAtOnceStayWithinTheStatedMemory:
#     the JSON budget, 256 MiB, + 64 MiB + 128 KiB per post). Not pinned:
#     the allocator sizes its arenas by the cores it may use, and the test
#     runs on all of them.
#
#   bench/heap/run.sh [BUILD_DIR [OLD_BUILD_DIR]]
#       OLD_BUILD_DIR defaults to /work/wt/base-7501c6b/build; it needs a built
#       VLTRelay and test-pki (cmake --build OLD --target VLTRelay vlt_test_pki_files)
#   DURATION=10s CLIENTS=96 REPEAT=3 RELAY_CPUS=<the last three> LOAD_CPUS=<the others> POSTS="8 32 100"
#   TREE_VALUES=2000
#   OURS_ENV="NAME=VALUE ..." OLD_ENV="..."   environment for one side only, e.g.
#       OURS_ENV="LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2" to weigh another allocator,
#       OLD_ENV="MALLOC_ARENA_MAX=8"
#   SKIP_THROUGHPUT=1 / SKIP_MEMORY=1          one part only
#
# Installs wrk from Debian when it is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLD=$(cd "${2:-/work/wt/base-7501c6b/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
mapfile -t CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
(( ${#CPUS[@]} >= 4 )) || { echo "bench: needs four cores or more" >&2; exit 1; }
bench_defaults DURATION=10s CLIENTS=96 REPEAT=3 POSTS="8 32 100" TREE_VALUES=2000 \
  RELAY_CPUS="$(IFS=,; echo "${CPUS[*]: -3}")" LOAD_CPUS="$(IFS=,; echo "${CPUS[*]:0:${#CPUS[@]}-3}")"
# median(), after the defaults: REPEAT is ours.
source "$ROOT_DIR/bench/pinned.sh"
OURS_ENV=${OURS_ENV:-}
OLD_ENV=${OLD_ENV:-}

bench_need wrk
cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files vlt-stand-in-parent >/dev/null
[[ -x "$OLD/VLTRelay" && -d "$OLD/test-pki" ]] || {
  echo "bench: $OLD has no VLTRelay or test-pki; build them there first" >&2
  exit 1
}
# One deployment maker for both: the deployment's files have not changed
# shape; each relay gets its own build's certificates, which it has built in.
MAKER="$BUILD/tools/deployment/vlt-make-deployment"

bench_workdir heap RELAY_PID PARENT_PID
bench_open_files

# start_relay BUILD SIDE_ENV CPUS [PARENT_CONFIG]: a relay on a fresh demo
# deployment on a free port; sets RELAY_PID and RELAY_PORT.
start_relay() {
  local build=$1 side_env=$2 cpus=$3 more=${4:-}
  local demo="$WORK/demo"
  rm -rf "$demo"
  RELAY_PORT=$(bench_free_port)
  VLT_TEST_PKI_DIR="$build/test-pki" VLT_DEPLOYMENT_MAKER="$MAKER" "$ROOT_DIR/scripts/make-demo.sh" "$demo" >/dev/null
  local config="$demo/var/opt/VLTRelay/vltrelay.config"
  sed -i -e "s/^value = 52311$/value = $RELAY_PORT/" -e '/_VLTRelay_Log_Verbose\]/{n;s/^value = 1$/value = 0/}' "$config"
  if [[ -n "$more" ]]; then
    printf '%s' "$more" >>"$config"
    # Without a client certificate the relay speaks plain HTTP to its parent,
    # as in the end-to-end test.
    rm -rf "$demo/var/opt/VLTClient/KeyStorage"
  fi
  mkdir -p "$demo/var/opt/VLTRelay/wwwrootvlt"
  echo ok >"$demo/var/opt/VLTRelay/wwwrootvlt/ok.txt"
  # shellcheck disable=SC2086 # side_env is a list of NAME=VALUE words
  env $side_env VLT_ROOT="$demo" VLTClientActionMastheadPath="$demo/var/opt/VLTRelay/actionsite.afxm" \
    taskset -c "$cpus" "$build/VLTRelay" -noservice >"$WORK/relay.out" 2>"$WORK/relay.err" &
  RELAY_PID=$!
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$RELAY_PORT/ok.txt" && return 0; sleep 0.1; done
  echo "bench: VLTRelay of $build did not start" >&2
  tail -5 "$demo/var/log/VLTRelay.log" >&2 || true
  stop_relay
  exit 1
}

stop_relay() {
  kill "$RELAY_PID" 2>/dev/null || true
  wait "$RELAY_PID" 2>/dev/null || true
  RELAY_PID=
}

# A process's CPU time so far, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# Two bodies of "mailbox-request", each asking for one computer not
# registered here (answered from the relay's own mailbox database): a
# client's request as it is, and one that carries 2,000 more values, which
# the road reads and drops: every request's thread then builds and frees a
# tree of a few hundred kilobytes, the allocation-heavy work the allocator's
# arenas are bounded for.
ASK='"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":1000,"version":""}],"clientVersions":[]'
EXTRA=$(python3 -c 'import sys; print(",\"x\":[" + ",".join("{\"a\":\"value %d\"}" % i for i in range(int(sys.argv[1]))) + "]")' "$TREE_VALUES")
for body in "client:{$ASK}" "tree:{$ASK$EXTRA}"; do
  printf 'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = [[%s]]\n' \
    "${body#*:}" >"$WORK/${body%%:*}.lua"
done

# throughput BUILD SIDE_ENV BODY: "rps cpu_ms_per_request" of one run.
throughput() {
  start_relay "$1" "$2" "$RELAY_CPUS"
  local url="http://127.0.0.1:$RELAY_PORT/mailbox-request" lua="$WORK/$3.lua"
  # The plug-in's threads and the database's first pages, before counting.
  taskset -c "$LOAD_CPUS" wrk -t4 -c"$CLIENTS" -d2s -s "$lua" "$url" >/dev/null
  local before after out
  before=$(cpu_ticks "$RELAY_PID")
  out=$(taskset -c "$LOAD_CPUS" wrk -t4 -c"$CLIENTS" -d"$DURATION" -s "$lua" "$url")
  after=$(cpu_ticks "$RELAY_PID")
  stop_relay
  if grep -q Non-2xx <<<"$out"; then
    echo "bench: a relay answered with errors: $(grep Non-2xx <<<"$out")" >&2
    exit 1
  fi
  awk -v t=$((after - before)) -v hz="$HZ" '
    /requests in/ { n = $1 } /Requests\/sec/ { rps = $2 }
    END { printf "%s %.3f\n", rps, (n > 0 ? t * 1000 / hz / n : 0) }' <<<"$out"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'ours: %s%s\nolder: %s%s\n' "$BUILD" "${OURS_ENV:+ ($OURS_ENV)}" "$OLD" "${OLD_ENV:+ ($OLD_ENV)}"

if [[ -z "${SKIP_THROUGHPUT:-}" ]]; then
  printf '\n"mailbox-request", %s kept-alive clients from this machine, relay on cores %s, wrk on %s, %s per run, %s run(s) each (medians)\n' \
    "$CLIENTS" "$RELAY_CPUS" "$LOAD_CPUS" "$DURATION" "$REPEAT"
  for row in "client:a client's request" "tree:with $TREE_VALUES values more"; do
    body=${row%%:*}
    ours=() theirs=()
    for ((i = 0; i < REPEAT; i++)); do
      ours+=("$(throughput "$BUILD" "$OURS_ENV" "$body")")
      theirs+=("$(throughput "$OLD" "$OLD_ENV" "$body")")
      printf '  %s, run %d: ours %s, older %s (requests/s, CPU ms per request)\n' "$body" $((i + 1)) \
        "${ours[-1]}" "${theirs[-1]}"
    done
    o_rps=$(median $(printf '%s\n' "${ours[@]}" | cut -d' ' -f1))
    o_cpu=$(median $(printf '%s\n' "${ours[@]}" | cut -d' ' -f2))
    t_rps=$(median $(printf '%s\n' "${theirs[@]}" | cut -d' ' -f1))
    t_cpu=$(median $(printf '%s\n' "${theirs[@]}" | cut -d' ' -f2))
    printf '%-30s %10s %10s %8s\n' "${row#*:}" ours older ratio
    awk -v a="$o_rps" -v b="$t_rps" -v c="$o_cpu" -v d="$t_cpu" 'BEGIN {
      printf "  %-28s %10.0f %10.0f %8.3f   (ours / older; above 1: ours ahead)\n", "requests per second", a, b, a / b
      printf "  %-28s %10.3f %10.3f %8.3f   (older / ours; above 1: ours cheaper)\n", "CPU ms per request", c, d, d / c }'
  done
fi

if [[ -z "${SKIP_MEMORY:-}" ]]; then
  # Under a root of its own: it reads settings where a relay would.
  mkdir -p "$WORK/parent"
  VLT_ROOT="$WORK/parent" "$BUILD/vlt-stand-in-parent" "$WORK/parent" >"$WORK/parent.out" 2>&1 &
  PARENT_PID=$!
  for _ in $(seq 100); do grep -q '^port ' "$WORK/parent.out" 2>/dev/null && break; sleep 0.1; done
  PARENT_PORT=$(awk '/^port / { print $2; exit }' "$WORK/parent.out")
  [[ -n "$PARENT_PORT" ]] || { echo "bench: the stand-in parent did not start" >&2; exit 1; }
  SECTION='Software\Veltro\KeystoneClient\Settings\Client'
  PARENT_CONFIG=$(printf '\n[%s\\_Keystone Server_ClientRegister_ParentRelayURL]\nvalue = %s\n\n[%s\\__Relay_Control_Server1]\nvalue = %s\n' \
    "$SECTION" "http://127.0.0.1:$PARENT_PORT/cgi-bin/zodudiveve/clientregister.exe" \
    "$SECTION" "http://127.0.0.1:$PARENT_PORT/")
  ALL_CPUS=$(IFS=,; echo "${CPUS[*]}")

  # hostile BUILD SIDE_ENV POSTS: "grown_mib statuses after" of one run.
  hostile() {
    start_relay "$1" "$2" "$ALL_CPUS" "$PARENT_CONFIG"
    # Each run is a subshell of its own: the cleanup on exit does not see
    # its relay, so the relay is stopped here whatever the posts came to.
    python3 "$ROOT_DIR/bench/heap/hostile.py" "$RELAY_PORT" "$RELAY_PID" "$3" >"$WORK/hostile.out" || {
      stop_relay
      exit 1
    }
    stop_relay
    awk '/^grown / { g = $2 / 1048576 } /^statuses / { sub(/^statuses /, ""); s = $0 }
         /^after / { a = $2 "," $3 } END { printf "%.0f|%s|%s\n", g, s, a }' "$WORK/hostile.out"
  }

  printf '\nHostile JSON posts at once (relay-status, notify, bulk registration, mailbox-request in turn), relay on cores %s\n' "$ALL_CPUS"
  printf '%-6s %10s %10s %8s %10s   %-22s %-22s %s\n' posts "ours MiB" "older MiB" ratio "bound MiB" "statuses ours" "statuses older" "small posts after (ours; older)"
  for n in $POSTS; do
    IFS='|' read -r o_grown o_statuses o_after < <(hostile "$BUILD" "$OURS_ENV" "$n")
    IFS='|' read -r t_grown t_statuses t_after < <(hostile "$OLD" "$OLD_ENV" "$n")
    bound=$(( 256 + 64 + n * 128 / 1024 ))
    awk -v n="$n" -v a="$o_grown" -v b="$t_grown" -v m="$bound" -v s="$o_statuses" -v t="$t_statuses" \
      -v x="$o_after; $t_after" 'BEGIN {
      printf "%-6s %10d %10d %8.2f %10d   %-22s %-22s %s\n", n, a, b, (a > 0 ? b / a : 0), m, s, t, x }'
  done
  echo "(ratio: older / ours; the bound holds for ours: peak growth below it, the test's figure)"
fi
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
