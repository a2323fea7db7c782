#!/usr/bin/env bash
# Whether two computers that registered as relays below, each holding all
# it may of the memory for JSON from outside, end each other's bodies, and
# how long a child relay's bulk registration takes beside them: the real
# VLTRelay of BUILD_DIR against the relay of an older revision, both running
# at once in one run, each with its own holders and child
# (bench_fairness_load claimed).
#
# Each relay runs with its default limits below the stand-in parent, which
# answers the registrations it forwards. Per row (ROWS, each a number of
# holders: 2 3), that many peers at addresses of their own (the new relay's
# at 127.1.12.x, the older's at 127.2.12.x) and a child (127.1.3.1,
# 127.2.3.1) register at a relay started for the row as relays (IsRelay=1),
# as anybody can. The child stands for a real child relay: it posts a bulk
# registration of CHILD_ENTRIES computers (10,000), first POSTS times (3)
# alone, one after another. Then each holder keeps BODIES bulk-registration
# bodies (48) arriving for DURATION seconds (90): a body declares BURST_KIB
# + 125 KiB, sends BURST_KIB KiB (2560) at once and then 1 KB a second, and
# a body the relay ended (or answered) is opened again PAUSE seconds (0.2)
# later. Once every body was held or ended, the child posts again SETTLE
# seconds (10) later and every CHILD_EVERY seconds (20), POSTS times.
#
# A relay below holds at most 120 MiB of the memory for JSON from outside,
# and strangers and relays below together 240 MiB: two holders fill the
# room at their parts (some thirty bodies each, a body's text taking a 4 MiB
# block), and only the child's document squeezes them; three hold some
# twenty bodies each and keep the room full below their parts, where a
# holder's new body finds the room full as long as the run lasts. Holders
# that hold as much have no claim on each other's bodies.
#
# Per holder and build: the bodies opened; held at once (a body is held
# from its first second of trickle on: median of the run's seconds, and
# most); taken (answered 503 "Server too busy": ended to make room for
# another address, the figure to read); refused (another 503: the memory
# its body asked for was refused, as it is to a holder pressing past its
# part); cut (closed or reset unanswered); other (sent whole and answered,
# or another status). Per build: the child's post times alone and beside
# the holders (median and most, in ms, and each beside the holders), with
# their statuses.
#
#   bench/fairness/claimed-relays.sh [BUILD_DIR [OLDER]]
#       OLDER: a build tree with VLTRelay and test-pki, or a revision
#       (default 56d0caf), built as bench/fairness/against-older.sh builds
#       it (<checkout>-older-<revision>/build)
#   ROWS="2 3" BODIES=48 DURATION=90 BURST_KIB=2560 PAUSE=0.2 CHILD_ENTRIES=10000
#   POSTS=3 SETTLE=10 CHILD_EVERY=20 BUILD_JOBS=4
#
# A row takes DURATION seconds and some fifteen more; the defaults about
# three and a half minutes. The holders press hard: each body refused at a
# holder's part is opened again, some ninety a second per holder, each
# sending its 2.5 MiB over loopback, so the machine is busy throughout. BENCH_KEEP=1 keeps the work folder (each row's
# relay logs and the load's lines). `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLDER=${2:-56d0caf}
source "$ROOT_DIR/bench/lib.sh"
bench_need curl python3
bench_defaults ROWS="2 3" BODIES=48 DURATION=90 BURST_KIB=2560 PAUSE=0.2 CHILD_ENTRIES=10000 POSTS=3 SETTLE=10 \
  CHILD_EVERY=20 BUILD_JOBS=4
STARTED=$SECONDS

cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files vlt-stand-in-parent \
  bench_fairness_load >/dev/null
LOAD="$BUILD/bench/bench_fairness_load"
MAKER="$BUILD/tools/deployment/vlt-make-deployment"
bench_older_relay "$BUILD" "$OLDER" "$BUILD_JOBS"

bench_workdir claimed-relays NEW_PID OLD_PID PARENT_PID
bench_open_files
bench_stand_in_parent "$BUILD"

# side_net SIDE: the first two parts of the side's loopback addresses.
side_net() { [[ "$1" == NEW ]] && echo 127.1 || echo 127.2; }

# start SIDE: the side's relay below the stand-in parent, the holders and
# the child registered at it as relays.
start() {
  local side=$1 build port_var="${1}_PORT" net
  [[ "$side" == NEW ]] && build=$BUILD || build=$OLD
  net=$(side_net "$side")
  bench_start_relay "$side" "$build" "$MAKER" "$PARENT_CONFIG"
  "$LOAD" register "${!port_var}" "$net.12.1" "$HOLDERS" 5001
  "$LOAD" register "${!port_var}" "$net.3.1" 1 5100
}

run() {
  local side=$1 port_var="${1}_PORT" net
  net=$(side_net "$side")
  "$LOAD" claimed "${!port_var}" "$HOLDERS" "$BODIES" "$DURATION" --from "$net.12.1" --child-from "$net.3.1" \
    --burst "$((BURST_KIB << 10))" --declared "$(((BURST_KIB + 125) << 10))" --body-rate 1000 --pause "$PAUSE" \
    --child-entries "$CHILD_ENTRIES" --child-posts "$POSTS" --settle "$SETTLE" --child-every "$CHILD_EVERY"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'new: %s\nolder: %s\n' "$BUILD" "$OLD"
HEADS='%-4s %-5s %-6s | %6s | %6s %4s | %7s %8s %6s %6s\n'
CHILD_HEADS='%-4s %-5s | %-28s | %-40s | %s\n'
# shellcheck disable=SC2059 # the format is the columns'
HOLDER_TABLE=$(printf "$HEADS" row build holder opened held most taken refused cut other)
# shellcheck disable=SC2059 # the format is the columns'
CHILD_TABLE=$(printf "$CHILD_HEADS" row build "alone: median, most (ms)" "beside the holders: median, most; each" \
  "statuses alone; beside")
for HOLDERS in $ROWS; do
  [[ "$HOLDERS" =~ ^[0-9]+$ ]] || { echo "bench: no row $HOLDERS (a number of holders)" >&2; exit 1; }
  echo "row $HOLDERS: the child alone, then beside the holders for $DURATION s ..." >&2
  start NEW
  start OLD
  # Both at once: whatever else the machine does falls on both alike.
  run NEW >"$WORK/NEW.row" &
  new_run=$!
  run OLD >"$WORK/OLD.row" &
  old_run=$!
  wait "$new_run"
  wait "$old_run"
  for side in NEW OLD; do
    pid_var=${side}_PID
    kill -0 "${!pid_var}" 2>/dev/null || { echo "bench: the $side relay is gone" >&2; exit 1; }
    [[ "$(bench_value settled "$WORK/$side.row")" == 1 ]] || echo "bench: not every $side body was held or ended" >&2
    [[ "$(bench_value child_outlasted "$WORK/$side.row")" == 0 ]] ||
      echo "bench: the $side child's posts outlasted the holders' $DURATION s" >&2
    bench_stop_relay "$side"
    if [[ -n "${BENCH_KEEP:-}" ]]; then
      cp "$WORK/$side/demo/var/log/VLTRelay.log" "$WORK/$HOLDERS.$side.log"
      cp "$WORK/$side.row" "$WORK/$HOLDERS.$side.row"
    fi
    build=$([[ "$side" == NEW ]] && echo new || echo older)
    for ((h = 1; h <= HOLDERS; h++)); do
      HOLDER_TABLE+=$'\n'$(awk -v row="$([[ "$side$h" == NEW1 ]] && echo "$HOLDERS")" \
        -v build="$([[ $h == 1 ]] && echo "$build")" -v h="$h" -v fmt="$HEADS" '
        { v[$1] = $2 }
        END {
          p = "holder" h "_"
          printf fmt, row, build, h, v[p "opened"], v[p "held_median"], v[p "held_max"], v[p "taken"],
            v[p "refused"], v[p "cut"], v[p "other"]
        }' "$WORK/$side.row")
    done
    CHILD_TABLE+=$'\n'$(awk -v row="$([[ "$side" == NEW ]] && echo "$HOLDERS")" -v build="$build" \
      -v fmt="$CHILD_HEADS" '
      function middle(list,   n, a, i, j, t) {
        n = split(list, a, ",")
        for (i = 2; i <= n; i++)
          for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return a[int((n + 1) / 2)]
      }
      function most(list,   n, a, i, m) {
        n = split(list, a, ",")
        for (i = 1; i <= n; i++) if (a[i] + 0 > m) m = a[i] + 0
        return m
      }
      { v[$1] = $2 }
      /^child_(alone_)?statuses / { s = $0; sub(/^[a-z_]+ /, "", s); gsub(/ /, ",", s); v[$1] = s }
      END {
        printf fmt, row, build, middle(v["child_alone_ms"]) ", " most(v["child_alone_ms"]),
          middle(v["child_ms"]) ", " most(v["child_ms"]) "; " v["child_ms"],
          v["child_alone_statuses"] "; " v["child_statuses"]
      }' "$WORK/$side.row")
  done
  printf '%s\n' "$HOLDER_TABLE" | tail -$((2 * HOLDERS)) >&2
done

printf '\nHolders: %s bodies each of %s KiB at once, then 1 KB/s, for %s s. held: bodies held at once\n' \
  "$BODIES" "$BURST_KIB" "$DURATION"
printf '(median, most); taken: answered 503 to make room for another address; refused: another 503 (the\n'
printf 'memory asked for refused); cut: closed or reset unanswered; other: sent whole or answered otherwise\n\n'
printf '%s\n' "$HOLDER_TABLE"
printf '\nThe child'"'"'s bulk registration of %s computers, %s times alone, then beside the holders\n\n%s\n' \
  "$CHILD_ENTRIES" "$POSTS" "$CHILD_TABLE"
printf '(statuses: 0 closed unanswered, -1 not connected)\n'
printf 'Load average at end: %s; %d s in all\n' "$(cut -d' ' -f1-3 /proc/loadavg)" $((SECONDS - STARTED))
