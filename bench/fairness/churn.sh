#!/usr/bin/env bash
# How many honest slow clients a full room serves: the real VLTRelay of
# BUILD_DIR against the relay of an older revision, both running at once in
# one run, each with clients of its own (bench_fairness_load churn), each
# client at a loopback address of its own on a new connection per request.
#
# Shapes:
#   heads   HEAD_CLIENTS (200) clients send GET /small.txt, the head a byte at
#           a time spread over 2 to 5 s (drawn for each request), to a relay
#           at MaxConnections HEAD_ROOM (160); new relay's clients at
#           127.1.0.x, the older's at 127.2.0.x
#   bodies  BODY_CLIENTS (40) clients post a 20 KB "mailbox-request" body (560
#           computers not registered there) at 10 KB/s to a relay whose
#           mailbox-request plug-in has ThreadLimit BODY_THREADS (16); at
#           127.3.0.x and 127.4.0.x
# A client asks again at once after an answer 200, and RETRY seconds (0.5)
# after the relay closed its connection or refused it. Each shape runs
# DURATION seconds (40) on relays started for it. Per shape: the requests
# each relay answered 200 (the figure to read: as many as the room can
# serve), their ratio (new / older: below 1 means the newer serves fewer),
# and how the others ended: refused (503 and other statuses), closed by the
# relay before an answer, no connection; and the median time from a
# connection to its answer 200. With REPEAT runs, the medians.
#
#   bench/fairness/churn.sh [BUILD_DIR [OLDER]]
#       OLDER: a build tree with VLTRelay and test-pki, or a revision
#       (default 111c5ee), built as bench/fairness/against-older.sh builds
#       it (<checkout>-older-<revision>/build)
#   SHAPES="heads bodies" DURATION=40 REPEAT=1 RETRY=0.5
#   HEAD_CLIENTS=200 HEAD_ROOM=160 BODY_CLIENTS=40 BODY_THREADS=16 BUILD_JOBS=4
#
# One run with the defaults takes about two minutes. `make test` never runs
# this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLDER=${2:-111c5ee}
source "$ROOT_DIR/bench/lib.sh"
bench_defaults SHAPES="heads bodies" DURATION=40 REPEAT=1 RETRY=0.5 HEAD_CLIENTS=200 HEAD_ROOM=160 \
  BODY_CLIENTS=40 BODY_THREADS=16 BUILD_JOBS=4
STARTED=$SECONDS

cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files vlt-stand-in-parent \
  bench_fairness_load >/dev/null
LOAD="$BUILD/bench/bench_fairness_load"
MAKER="$BUILD/tools/deployment/vlt-make-deployment"
bench_older_relay "$BUILD" "$OLDER" "$BUILD_JOBS"

bench_workdir churn NEW_PID OLD_PID PARENT_PID
bench_open_files
bench_stand_in_parent "$BUILD"

# A mailbox request of 20 KB (20,480 bytes): computers that are not
# registered at the relay, which it answers with nothing for them (one line
# per request), the JSON filled up with blanks.
MAILBOX=$(python3 -c '
entries = ",".join("{\"computerID\":%d,\"version\":\"\"}" % (2000000 + i) for i in range(560))
body = "{\"version\":1,\"actionSiteEpoch\":null,\"mailboxVersions\":[%s],\"clientVersions\":[]" % entries
print(body + " " * (20479 - len(body)) + "}")')

# shape SHAPE SIDE: the shape's relay settings (SIDE empty) or the load's
# options for SIDE's clients.
shape() {
  local first
  case $1 in
    heads)
      [[ -z "$2" ]] && { bench_relay_setting VLTRelay HTTPServer MaxConnections "$HEAD_ROOM"; return; }
      [[ "$2" == NEW ]] && first=127.1.0.1 || first=127.2.0.1
      SHAPE_LOAD=("$HEAD_CLIENTS" "$DURATION" --path /small.txt --head-seconds 2:5 --retry "$RETRY" --from "$first") ;;
    bodies)
      [[ -z "$2" ]] && { bench_relay_setting HTTPServer ThreadLimit mailbox-request "$BODY_THREADS"; return; }
      [[ "$2" == NEW ]] && first=127.3.0.1 || first=127.4.0.1
      SHAPE_LOAD=("$BODY_CLIENTS" "$DURATION" --path /mailbox-request --post --header "Content-Type: application/json"
        --body "$MAILBOX" --body-rate 10240 --retry "$RETRY" --from "$first") ;;
    *) echo "bench: no shape $1 (shapes: heads bodies)" >&2; exit 1 ;;
  esac
}

# run SIDE SHAPE: "answered refused closed unconnected unfinished ms statuses" of one run.
run() {
  local side=$1 port_var="${1}_PORT" out
  shape "$2" "$side"
  out=$("$LOAD" churn "${!port_var}" "${SHAPE_LOAD[@]}") || { echo "bench: the $side load failed" >&2; exit 1; }
  awk '$1 == "answered" { a = $2 } $1 == "refused" { r = $2 } $1 == "closed" { c = $2 }
       $1 == "unconnected" { u = $2 } $1 == "unfinished" { f = $2 } $1 == "answer_ms_median" { m = $2 }
       $1 == "statuses" { sub(/^statuses /, ""); gsub(/ /, ","); s = $0 }
       END { print a, r, c, u, f, m, s }' <<<"$out"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'new: %s\nolder: %s\n%s s per shape, %s run(s)\n' "$BUILD" "$OLD" "$DURATION" "$REPEAT"
declare -A RUNS
for shape_name in $SHAPES; do
  settings="$PARENT_CONFIG$(shape "$shape_name" "")"
  for ((rep = 1; rep <= REPEAT; rep++)); do
    bench_start_relay NEW "$BUILD" "$MAKER" "$settings"
    bench_start_relay OLD "$OLD" "$MAKER" "$settings"
    # Both relays at once, each under clients of its own: whatever else
    # the machine does falls on both alike.
    run NEW "$shape_name" >"$WORK/NEW.run" &
    new_load=$!
    run OLD "$shape_name" >"$WORK/OLD.run" &
    old_load=$!
    wait "$new_load"
    wait "$old_load"
    for side in NEW OLD; do
      pid_var=${side}_PID
      kill -0 "${!pid_var}" 2>/dev/null || { echo "bench: the $side relay is gone" >&2; exit 1; }
      RUNS[$shape_name/$side]+="$(cat "$WORK/$side.run")"$'\n'
    done
    printf '  run %d, %s: new %s; older %s (answered refused closed unconnected unfinished ms statuses)\n' "$rep" \
      "$shape_name" "$(cat "$WORK/NEW.run")" "$(cat "$WORK/OLD.run")" >&2
    bench_stop_relay NEW
    bench_stop_relay OLD
  done
done

field() { awk -v n="$2" 'NF { print $n }' <<<"$1"; }
middle() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '\nRequests answered 200 in %s s (medians of %s run(s)); ratio: new / older (below 1: the newer\n' \
  "$DURATION" "$REPEAT"
printf 'serves fewer). Not answered: refused (503 and the like), closed by the relay first; ms: the median\n'
printf 'time from a connection to its answer 200\n\n'
COLUMNS_OF='%-7s %7s | %8s %8s %6s | %8s %8s %7s | %8s %8s %7s\n'
# shellcheck disable=SC2059 # the format is the columns'
{
  printf "$COLUMNS_OF" "" "" "" answered "" "" new "" "" older ""
  printf "$COLUMNS_OF" shape clients new older ratio refused closed ms refused closed ms
}
for shape_name in $SHAPES; do
  new=${RUNS[$shape_name/NEW]} old=${RUNS[$shape_name/OLD]}
  case $shape_name in heads) clients=$HEAD_CLIENTS ;; *) clients=$BODY_CLIENTS ;; esac
  awk -v shape="$shape_name" -v clients="$clients" \
    -v a="$(field "$new" 1 | middle)" -v b="$(field "$old" 1 | middle)" \
    -v nr="$(field "$new" 2 | middle)" -v nc="$(field "$new" 3 | middle)" -v nm="$(field "$new" 6 | middle)" \
    -v or="$(field "$old" 2 | middle)" -v oc="$(field "$old" 3 | middle)" -v om="$(field "$old" 6 | middle)" 'BEGIN {
    printf "%-7s %7s | %8d %8d %6s | %8d %8d %7d | %8d %8d %7d\n", shape, clients, a, b,
      (b > 0 ? sprintf("%.3f", a / b) : "-"), nr, nc, nm, or, oc, om }'
done
printf '(every run'"'"'s figures, with no connections, unfinished requests and statuses, above)\n'
printf 'Load average at end: %s; %d s in all\n' "$(cut -d' ' -f1-3 /proc/loadavg)" $((SECONDS - STARTED))
