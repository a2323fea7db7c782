#!/usr/bin/env bash
# What the shared limits' bookkeeping costs the relay per request: the real
# VLTRelay of BUILD_DIR against the relay of an older revision, both running
# in one run, on the accept path and on every road that reads a JSON body
# from outside, at 1, 96 and 250 concurrent clients.
#
# Roads (the client's address, its connection, its body):
#   accept          GET of a 3-byte static file, a new connection per request
#                   ("Connection: close"): the accept, the connection's
#                   admission and its close; clients at 127.0.1.x
#   mailbox-request a client's ask for one computer not registered here,
#                   kept alive; strangers at 127.0.2.x
#   relay-status    a relay's own status (two sites), deflated, kept alive;
#                   relays registered below, at 127.0.3.x
#   notify          a mailbox version for a computer not below this relay,
#                   deflated, kept alive; from 127.0.0.1, the parent's
#                   address in both relays' settings (and this machine's)
#   bulk            a bulk registration of ten computers
#                   (".../BulkClientRegister.exe"), kept alive, from the
#                   relays registered below; each goes on to the stand-in
#                   parent, whose answer the relay reads as JSON too
# Other JSON the relay reads comes from its own side (the parent's answer to
# a bulk registration, frames on its persistent connection to the parent)
# or from its own files.
#
# Every client has a thread and a connection of its own (bench_fairness_load)
# and sends one request after another: WARMUP seconds, then DURATION seconds
# counted. The relay's CPU time over the counted part (its utime + stime, to
# the nanosecond, ended threads' too) is divided by the requests answered 2xx
# in it: a figure that holds far better than the rate when other work shares
# the machine. Both relays stay up for the whole run, pinned to the same
# cores (RELAY_CPUS); the clients and the stand-in parent run on LOAD_CPUS.
# Each run loads both relays at once, each with clients of its own, so that
# whatever else the machine does falls on both alike: their figures are those
# of two relays sharing the cores, and only their ratio is to be read. On a
# busy machine the pairs' ratio scatters far less than either relay's own
# figure from one run to the next. Per row: each relay's CPU time per request
# (min and median over REPEAT runs), the median and range of the runs'
# ratios (new / older: above 1 means the newer costs more), the median
# rates, and the requests answered otherwise than 2xx (a refusal costs the
# relay too and answers nothing: look at those first).
#
# An older relay whose request's thread woke the server loop before the
# thread list let the request go answers one kept-alive client only a few
# hundred requests a second on the threaded roads: part of its requests wait
# for the server's 100 ms pass. Its one-client rows then hold the fewest
# requests, and its idle work weighs more in them.
#
#   bench/fairness/against-older.sh [BUILD_DIR [OLDER]]
#       OLDER: a build tree with VLTRelay and test-pki, or a revision
#       (default 111c5ee), built into a worktree beside this checkout
#       (<checkout>-older-<revision>/build, made once, then reused) with the
#       build type and debug information of BUILD_DIR
#   DURATION=3 WARMUP=0.5 REPEAT=9 CLIENTS="1 96 250"
#   ROADS="accept mailbox-request relay-status notify bulk"
#   RELAY_CPUS=<the last three> LOAD_CPUS=<the others> BUILD_JOBS=4
#
# One run with the defaults takes eight to nine minutes on an 8-core machine
# (and a first build of the older revision before it). `make test` never
# runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLDER=${2:-111c5ee}
source "$ROOT_DIR/bench/lib.sh"
mapfile -t CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
(( ${#CPUS[@]} >= 4 )) || { echo "bench: needs four cores or more" >&2; exit 1; }
bench_defaults DURATION=3 WARMUP=0.5 REPEAT=9 CLIENTS="1 96 250" BUILD_JOBS=4 \
  ROADS="accept mailbox-request relay-status notify bulk" \
  RELAY_CPUS="$(IFS=,; echo "${CPUS[*]: -3}")" LOAD_CPUS="$(IFS=,; echo "${CPUS[*]:0:${#CPUS[@]}-3}")"
STARTED=$SECONDS

cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files vlt-stand-in-parent \
  bench_fairness_load >/dev/null
LOAD="$BUILD/bench/bench_fairness_load"
# One deployment maker for both: the deployment's files have the same shape;
# each relay gets its own build's certificates, which it has built in.
MAKER="$BUILD/tools/deployment/vlt-make-deployment"

# The older relay: a build tree as given, or the revision built beside this
# checkout, as BUILD_DIR is configured.
bench_older_relay "$BUILD" "$OLDER" "$BUILD_JOBS"

bench_workdir fairness NEW_PID OLD_PID PARENT_PID
bench_open_files
load() { taskset -c "$LOAD_CPUS" "$@"; }

# The stand-in parent of both relays, on the load's cores. It answers
# registrations, single and bulk.
bench_stand_in_parent "$BUILD" taskset -c "$LOAD_CPUS"

MAX_CLIENTS=$(tr ' ' '\n' <<<"$CLIENTS" | sort -n | tail -1)
FIRST_RELAY_ID=4000

# start_relay SIDE BUILD: the relay on its cores, with the stand-in parent
# as its parent and MAX_CLIENTS relays registered below it; sets SIDE_PID
# and SIDE_PORT.
start_relay() {
  bench_start_relay "$1" "$2" "$MAKER" "$PARENT_CONFIG" taskset -c "$RELAY_CPUS"
  local port_var="${1}_PORT"
  load "$LOAD" register "${!port_var}" 127.0.3.1 "$MAX_CLIENTS" "$FIRST_RELAY_ID"
}

# The bodies: honest and small. "{id}" is each client's own ID: the ask of
# its own computer, the status of its own relay (registered as that ID), ten
# computers of its own in a bulk registration.
MAILBOX='{"version":1,"actionSiteEpoch":null,"mailboxVersions":[{"computerID":{id},"version":""}],"clientVersions":[]}'
STATUS='[{"ComputerID":{id},"Status":[{"SiteURL":"http://sites.example.com/cgi-bin/bfgather.exe/actionsite","SiteVersion":4711},{"SiteURL":"http://sites.example.com/cgi-bin/bfgather.exe/site_12","SiteVersion":86}]}]'
NOTIFY='{"mailboxes":[{"computer":{id},"version":"1"}]}'
entries=()
for j in 0 1 2 3 4 5 6 7 8 9; do
  entries+=("{\"headers\":[{\"first\":\"x-veltro-zorezazo-register-signature\",\"second\":\"c2lnbmF0dXJl\"}],\"query\":[{\"first\":\"Body\",\"second\":\"{id}$j\"},{\"first\":\"ClientVersion\",\"second\":\"11.0.1\"},{\"first\":\"RequestType\",\"second\":\"RegisterMe60\"},{\"first\":\"SequenceNumber\",\"second\":\"1\"}]}")
done
BULK="{\"clientData\":[$(IFS=,; echo "${entries[*]}")]}"
JSON=(--post --header "Content-Type: application/json")

# road_options ROAD: the load program's options for the road.
road_options() {
  case $1 in
    accept) ROAD_OPTIONS=(--path /small.txt --close --from 127.0.1.1) ;;
    mailbox-request) ROAD_OPTIONS=(--path /mailbox-request "${JSON[@]}" --body "$MAILBOX" --first-id 2000000 --from 127.0.2.1) ;;
    relay-status) ROAD_OPTIONS=(--path /relay-status "${JSON[@]}" --deflate --body "$STATUS" --first-id "$FIRST_RELAY_ID" --from 127.0.3.1) ;;
    notify) ROAD_OPTIONS=(--path /notify "${JSON[@]}" --deflate --body "$NOTIFY" --first-id 3000000 --from 127.0.0.1 --one-address) ;;
    bulk) ROAD_OPTIONS=(--path /cgi-bin/zodudiveve/BulkClientRegister.exe "${JSON[@]}" --body "$BULK" --first-id 10000 --from 127.0.3.1) ;;
    *) echo "bench: no road $1 (roads: accept mailbox-request relay-status notify bulk)" >&2; exit 1 ;;
  esac
}

# measure SIDE ROAD CLIENTS: "cpu_us per_second failed statuses" of one run.
measure() {
  local side=$1 road=$2 count=$3 pid_var="${1}_PID" port_var="${1}_PORT" out
  road_options "$road"
  out=$(load "$LOAD" load "${!port_var}" "${!pid_var}" "$count" "$WARMUP" "$DURATION" "${ROAD_OPTIONS[@]}") || {
    echo "bench: the load on the $side relay failed" >&2
    exit 1
  }
  kill -0 "${!pid_var}" 2>/dev/null || { echo "bench: the $side relay is gone" >&2; tail -5 "$WORK/$side.out" >&2; exit 1; }
  awk '$1 == "cpu_us" { c = $2 } $1 == "per_second" { r = $2 } $1 == "failed" { f = $2 }
       $1 == "statuses" { sub(/^statuses /, ""); gsub(/ /, ","); s = $0 }
       END { print c, r, f, s }' <<<"$out"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'new: %s\nolder: %s\n' "$BUILD" "$OLD"
start_relay NEW "$BUILD"
start_relay OLD "$OLD"
printf 'relays on cores %s, clients and the stand-in parent on %s; both loaded at once, %s s warm-up and %s s counted per run, %s run(s) per row\n' \
  "$RELAY_CPUS" "$LOAD_CPUS" "$WARMUP" "$DURATION" "$REPEAT"

declare -A RUNS
for ((rep = 1; rep <= REPEAT; rep++)); do
  for road in $ROADS; do
    for n in $CLIENTS; do
      # Both relays at once, each under a load of its own: whatever else the
      # machine does at that moment falls on both alike.
      measure NEW "$road" "$n" >"$WORK/NEW.run" &
      new_load=$!
      measure OLD "$road" "$n" >"$WORK/OLD.run" &
      old_load=$!
      wait "$new_load"
      wait "$old_load"
      for side in NEW OLD; do RUNS[$road/$n/$side]+="$(cat "$WORK/$side.run")"$'\n'; done
      printf '  run %d, %s, %s client(s): new %s; older %s (us/request, requests/s, failed, statuses)\n' "$rep" "$road" \
        "$n" "$(cat "$WORK/NEW.run")" "$(cat "$WORK/OLD.run")" >&2
    done
  done
done

# field RUNS N: the Nth figure of each run; lowest and middle FIGURES: theirs.
field() { awk -v n="$2" 'NF { print $n }' <<<"$1"; }
lowest() { sort -g | head -1; }
middle() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '\nThe relay'"'"'s CPU time per request (us); ratio: new / older, the median of the runs'"'"' (above 1: the newer costs more)\n'
printf '%-16s %7s | %8s %8s | %8s %8s | %6s %13s | %8s %8s | %s\n' road clients "new min" median "old min" median ratio \
  "min-max" "new rq/s" "old rq/s" "failed new; old"
printf '%s\n' "-------------------------+-------------------+-------------------+----------------------+-------------------+----------------"
for road in $ROADS; do
  for n in $CLIENTS; do
    new=${RUNS[$road/$n/NEW]} old=${RUNS[$road/$n/OLD]}
    pairs=$(paste -d' ' <(field "$new" 1) <(field "$old" 1) | awk '{ print ($2 > 0 ? $1 / $2 : 0) }')
    failed_new=$(field "$new" 3 | awk '{ n += $1 } END { print n + 0 }')
    failed_old=$(field "$old" 3 | awk '{ n += $1 } END { print n + 0 }')
    awk -v road="$road" -v clients="$n" \
      -v a="$(field "$new" 1 | lowest)" -v b="$(field "$new" 1 | middle)" \
      -v c="$(field "$old" 1 | lowest)" -v d="$(field "$old" 1 | middle)" \
      -v m="$(middle <<<"$pairs")" -v p="$(lowest <<<"$pairs")" -v q="$(sort -g <<<"$pairs" | tail -1)" \
      -v r="$(field "$new" 2 | middle)" -v s="$(field "$old" 2 | middle)" \
      -v f="$failed_new; $failed_old" 'BEGIN {
      printf "%-16s %7s | %8.1f %8.1f | %8.1f %8.1f | %6.3f %6.3f-%-6.3f | %8.0f %8.0f | %s\n",
        road, clients, a, b, c, d, m, p, q, r, s, f }'
  done
done
printf '(failed: requests answered otherwise than 2xx over all runs; statuses per run above)\n'
printf 'Load average at end: %s; %d s in all\n' "$(cut -d' ' -f1-3 /proc/loadavg)" $((SECONDS - STARTED))
