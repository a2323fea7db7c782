#!/usr/bin/env bash
# Whether the computers behind one address that download over a slow link
# keep their place, and whether answers nobody reads keep others out: the
# real VLTRelay of BUILD_DIR against the relay of an older revision, both
# running at once in one run, each with clients of its own (bench_fairness_load
# site, strangers and paused), on relays started for each row. Each relay
# serves /small.txt and a FILE_MIB (16) MiB /big.bin from its document root.
#
# Parts (PARTS) and their rows:
#   site       ROWS, each DOWNLOADS@ROOM: DOWNLOADS computers behind one
#              address (new relay's at 127.10.0.1, older's at 127.20.0.1)
#              download /big.bin at once, each reading READ bytes (2048)
#              every EVERY seconds (1.5) off a receive window of WINDOW
#              bytes (4096), so that the relay's writes block; SETTLE
#              seconds (5) after every download's answer began the next
#              computer behind the address asks for /small.txt, and asks
#              again every EVERY seconds, ASKS asks (10) in all. ROOM is the
#              relay's MaxConnections, or files1024 for a relay run at the
#              open-file limit 1024:1024, which sizes itself to 360.
#              Default: 100@files1024 520@2048 300@256.
#   strangers  STRANGER_ROWS, each ADDRESSESxCONNECTIONS: ADDRESSES
#              strangers (127.x.9.1 on) each ask for /big.bin on CONNECTIONS
#              connections, never reading a byte (receive window 4096), and
#              open a connection again a second after the relay ended one,
#              at MaxConnections STRANGER_ROOM (256: the strangers' room is
#              192, one address's part 64); SETTLE seconds after each
#              connection was tried, CLIENTS ordinary clients (20) at
#              addresses of their own ask for /small.txt, once each, and
#              wait 10 s for the answer. Default: 1x200 5x80.
#   paused     PAUSED_RUNS runs (4) at MaxConnections PAUSED_ROOM (40: the
#              strangers' room is 30): 25 addresses each hold one connection
#              whose head never ends; X downloads PAUSED_MIB MiB (20) at 64
#              KB/s off a 64 KiB window for 4 s, then takes nothing for 8 s;
#              2 s into the pause X opens 4 kept-alive connections and leaves
#              them idle, 4 s into it 3 newcomers at addresses of their own
#              ask for /small.txt; then X reads the rest at full speed.
#
# Figures, per row and build: site: the room in force, the downloads whose
# answer began, those still held at the end and those the relay cut, the
# next computer's first ask (200, or "closed") and how many of the later
# asks were answered, the relay's log lines that refuse the address's
# connections ("... are closed: ...") and that close its waiting
# connections to make room ("... closed to make room ..."). strangers: the
# answers held unread when the clients came, the holders' connections cut
# meanwhile, and the clients answered of CLIENTS. paused: the runs whose
# download finished, the idle connections closed (in all), the newcomers
# answered (in all).
#
#   bench/fairness/slow-site.sh [BUILD_DIR [OLDER]]
#       OLDER: a build tree with VLTRelay and test-pki, or a revision
#       (default 56d0caf), built as bench/fairness/against-older.sh builds
#       it (<checkout>-older-<revision>/build)
#   PARTS="site strangers paused" ROWS="100@files1024 520@2048 300@256"
#   SETTLE=5 ASKS=10 EVERY=1.5 READ=2048 WINDOW=4096 FILE_MIB=16
#   STRANGER_ROWS="1x200 5x80" STRANGER_ROOM=256 CLIENTS=20
#   PAUSED_RUNS=4 PAUSED_ROOM=40 PAUSED_MIB=20 BUILD_JOBS=4
#
# A site row takes about 30 s, a strangers row 15 s, a paused run 25 s; the
# defaults about three minutes. BENCH_KEEP=1 keeps the work folder (each
# row's relay logs and the load's lines). `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLDER=${2:-56d0caf}
source "$ROOT_DIR/bench/lib.sh"
bench_need curl python3 prlimit:util-linux
bench_defaults PARTS="site strangers paused" ROWS="100@files1024 520@2048 300@256" SETTLE=5 ASKS=10 EVERY=1.5 \
  READ=2048 WINDOW=4096 FILE_MIB=16 STRANGER_ROWS="1x200 5x80" STRANGER_ROOM=256 CLIENTS=20 \
  PAUSED_RUNS=4 PAUSED_ROOM=40 PAUSED_MIB=20 BUILD_JOBS=4
STARTED=$SECONDS

cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files bench_fairness_load >/dev/null
LOAD="$BUILD/bench/bench_fairness_load"
MAKER="$BUILD/tools/deployment/vlt-make-deployment"
bench_older_relay "$BUILD" "$OLDER" "$BUILD_JOBS"

bench_workdir slow-site NEW_PID OLD_PID
bench_open_files
head -c "$((FILE_MIB << 20))" /dev/urandom >"$WORK/big.bin"
head -c "$((PAUSED_MIB << 20))" /dev/urandom >"$WORK/paused.bin"

# start SIDE SETTINGS [LAUNCHER...]: SIDE's relay with the row's settings,
# serving the large files beside /small.txt.
start() {
  local side=$1 settings=$2 build
  shift 2
  [[ "$side" == NEW ]] && build=$BUILD || build=$OLD
  bench_start_relay "$side" "$build" "$MAKER" "$settings" "$@"
  ln -f "$WORK/big.bin" "$WORK/paused.bin" "$WORK/$side/demo/var/opt/VLTRelay/wwwrootvlt/"
}

# side_net SIDE: the first two parts of the side's loopback addresses.
side_net() { [[ "$1" == NEW ]] && echo 127.1 || echo 127.2; }

# log_lines SIDE TEXT...: how many lines of SIDE's relay log hold every TEXT.
log_lines() {
  local side=$1
  shift
  awk 'BEGIN { n = ARGC - 2; for (i = 1; i <= n; i++) t[i] = ARGV[i + 1]; ARGC = 2 }
    { hit = 1; for (i = 1; i <= n; i++) if (index($0, t[i]) == 0) hit = 0; c += hit } END { print c + 0 }' \
    "$WORK/$side/demo/var/log/VLTRelay.log" "$@"
}

# both SIDE_COMMAND...: runs `SIDE_COMMAND NEW` and `SIDE_COMMAND OLD` at
# once, into $WORK/NEW.row and $WORK/OLD.row; whatever else the machine
# does falls on both alike.
both() {
  "$@" NEW >"$WORK/NEW.row" &
  local new=$!
  "$@" OLD >"$WORK/OLD.row" &
  local old=$!
  wait "$new"
  wait "$old"
  for side in NEW OLD; do
    local pid_var=${side}_PID
    kill -0 "${!pid_var}" 2>/dev/null || { echo "bench: the $side relay is gone" >&2; exit 1; }
  done
}

# keep NAME: the row's logs and lines, with BENCH_KEEP.
keep() {
  [[ -n "${BENCH_KEEP:-}" ]] || return 0
  for side in NEW OLD; do
    cp "$WORK/$side/demo/var/log/VLTRelay.log" "$WORK/$1.$side.log"
    cp "$WORK/$side.row" "$WORK/$1.$side.row"
  done
}

name_of() { [[ "$1" == NEW ]] && echo new || echo older; }

# --- site ---------------------------------------------------------------------
site_run() {
  local side=$1 port_var="${1}_PORT" net
  net=$(side_net "$side")
  "$LOAD" site "${!port_var}" "$DOWNLOADS" --from "$net.0.1" --path /big.bin --window "$WINDOW" --read "$READ" \
    --every "$EVERY" --settle "$SETTLE" --asks "$ASKS"
}

site_part() {
  local spec room settings launcher table
  local heads='%-14s %-5s | %5s | %5s %5s %5s %5s | %7s %7s | %8s %8s\n'
  # shellcheck disable=SC2059 # the format is the columns'
  table=$(printf "$heads" row build room began held cut unans "next" later refusals reclaims)
  for spec in $ROWS; do
    [[ "$spec" =~ ^([0-9]+)@(files1024|[0-9]+)$ ]] || {
      echo "bench: no row $spec (DOWNLOADS@MAXCONNECTIONS or DOWNLOADS@files1024)" >&2
      exit 1
    }
    DOWNLOADS=${BASH_REMATCH[1]} room=${BASH_REMATCH[2]} settings="" launcher=()
    if [[ "$room" == files1024 ]]; then
      launcher=(prlimit --nofile=1024:1024)
    else
      settings=$(bench_relay_setting VLTRelay HTTPServer MaxConnections "$room")
    fi
    echo "site row $spec ..." >&2
    start NEW "$settings" "${launcher[@]}"
    start OLD "$settings" "${launcher[@]}"
    both site_run
    for side in NEW OLD; do
      local net in_force
      net=$(side_net "$side")
      # The room in force: what the relay says it lowered MaxConnections to
      # at the open-file limit, else the setting.
      in_force=$(grep -o '[0-9]* connections in force (MaxConnections)' "$WORK/$side/demo/var/log/VLTRelay.log" |
        head -1 | cut -d' ' -f1)
      [[ -n "$in_force" ]] || in_force=${room/files1024/?}
      table+=$'\n'$(awk -v spec="$([[ "$side" == NEW ]] && echo "$spec")" -v build="$(name_of "$side")" \
        -v room="$in_force" -v refusals="$(log_lines "$side" "Connections of $net.0.1 are closed")" \
        -v reclaims="$(log_lines "$side" "Connections of $net.0.1 that wait" "closed to make room")" -v fmt="$heads" '
        { v[$1] = $2 }
        END {
          next_ask = v["next"] == 200 ? "200" : v["next"] == 0 ? "closed" : v["next"] == -1 ? "no conn" : v["next"]
          printf fmt, spec, build, room, v["began"], v["held"], v["closed"] + v["reset"],
            v["unanswered"] + v["unconnected"], next_ask, v["later_answered"] "/" v["later_asks"], refusals, reclaims
        }' "$WORK/$side.row")
    done
    keep "site-$spec"
    printf '%s\n' "$table" | tail -2 >&2
    bench_stop_relay NEW
    bench_stop_relay OLD
  done
  printf '\nComputers behind one address, each download read %s bytes every %s s off a %s-byte window;\n' \
    "$READ" "$EVERY" "$WINDOW"
  printf 'the next computer asks %s s after every answer began, then every %s s (%s asks in all).\n' "$SETTLE" \
    "$EVERY" "$ASKS"
  printf 'began: downloads whose answer began; held: still open at the end; cut: ended by the relay after\n'
  printf 'their answer began; unans: never answered; next: the next computer'"'"'s first ask; later: the later\n'
  printf 'asks answered 200; refusals, reclaims: the relay'"'"'s log lines refusing the address'"'"'s connections,\n'
  printf 'and closing its waiting ones to make room\n\n%s\n' "$table"
}

# --- strangers ----------------------------------------------------------------
strangers_run() {
  local side=$1 port_var="${1}_PORT" net
  net=$(side_net "$side")
  "$LOAD" strangers "${!port_var}" "$HOLDERS" "$CONNECTIONS" "$CLIENTS" --from "$net.9.1" \
    --clients-from "$net.2.1" --path /big.bin --settle "$SETTLE" --pause 1
}

strangers_part() {
  local table spec
  local heads='%-14s %-5s | %9s %6s %8s | %9s %-20s\n'
  # shellcheck disable=SC2059 # the format is the columns'
  table=$(printf "$heads" strangers build held cut refused answered "(client statuses)")
  for spec in $STRANGER_ROWS; do
    [[ "$spec" =~ ^([0-9]+)x([0-9]+)$ ]] || {
      echo "bench: no strangers row $spec (ADDRESSESxCONNECTIONS)" >&2
      exit 1
    }
    HOLDERS=${BASH_REMATCH[1]} CONNECTIONS=${BASH_REMATCH[2]}
    echo "strangers row $spec ..." >&2
    start NEW "$(bench_relay_setting VLTRelay HTTPServer MaxConnections "$STRANGER_ROOM")"
    start OLD "$(bench_relay_setting VLTRelay HTTPServer MaxConnections "$STRANGER_ROOM")"
    both strangers_run
    for side in NEW OLD; do
      table+=$'\n'$(awk -v spec="$([[ "$side" == NEW ]] && echo "$spec")" \
        -v build="$(name_of "$side")" -v fmt="$heads" '
        { v[$1] = $2 }
        $1 == "client_statuses" { sub(/^client_statuses /, ""); gsub(/ /, ","); s = $0 }
        END {
          printf fmt, spec, build, v["held"], v["cut"], v["refused"], v["clients_answered"] "/" v["clients"], s
        }' "$WORK/$side.row")
    done
    keep "strangers-$spec"
    printf '%s\n' "$table" | tail -2 >&2
    bench_stop_relay NEW
    bench_stop_relay OLD
  done
  printf '\nStrangers asking for /big.bin on every connection they can and reading none, at MaxConnections %s;\n' \
    "$STRANGER_ROOM"
  printf 'held: answers blocked unread when the clients came; cut: holders'"'"' connections the relay ended after\n'
  printf 'their answer began; refused: ended before it; answered: the %s ordinary clients answered 200\n' "$CLIENTS"
  printf '(their statuses: 0 closed unanswered, -1 not connected, -2 no answer in 10 s)\n\n%s\n' "$table"
}

# --- paused -------------------------------------------------------------------
paused_run() {
  local side=$1 port_var="${1}_PORT" net
  net=$(side_net "$side")
  "$LOAD" paused "${!port_var}" --from "$net.6.1" --path /paused.bin --fill 25 --fill-from "$net.5.1" \
    --newcomers-from "$net.4.1"
}

# paused_figures SIDE: one run's figures, for the progress lines.
paused_figures() {
  awk '{ v[$1] = $2 }
    END {
      print v["finished"], v["received"] "/" v["length"], v["idle_closed"] "/" v["idle"], v["newcomers_answered"]
    }' "$WORK/$1.row"
}

paused_part() {
  local run heads='%-5s | %8s | %11s | %10s\n' table
  declare -A finished idle_closed idle answered
  for run in $(seq "$PAUSED_RUNS"); do
    echo "paused run $run ..." >&2
    start NEW "$(bench_relay_setting VLTRelay HTTPServer MaxConnections "$PAUSED_ROOM")"
    start OLD "$(bench_relay_setting VLTRelay HTTPServer MaxConnections "$PAUSED_ROOM")"
    both paused_run
    for side in NEW OLD; do
      finished[$side]=$((${finished[$side]:-0} + $(bench_value finished "$WORK/$side.row")))
      idle_closed[$side]=$((${idle_closed[$side]:-0} + $(bench_value idle_closed "$WORK/$side.row")))
      idle[$side]=$((${idle[$side]:-0} + $(bench_value idle "$WORK/$side.row")))
      answered[$side]=$((${answered[$side]:-0} + $(bench_value newcomers_answered "$WORK/$side.row")))
      [[ "$(bench_value filled "$WORK/$side.row")" == 1 ]] || echo "bench: the $side room was not filled" >&2
    done
    printf '  run %d: new %s; older %s (finished, received, idle closed, newcomers answered)\n' "$run" \
      "$(paused_figures NEW)" "$(paused_figures OLD)" >&2
    keep "paused-$run"
    bench_stop_relay NEW
    bench_stop_relay OLD
  done
  # shellcheck disable=SC2059 # the format is the columns'
  table=$(printf "$heads" build finished "idle closed" answered
    for side in NEW OLD; do
      printf "$heads" "$(name_of "$side")" "${finished[$side]}/$PAUSED_RUNS" "${idle_closed[$side]}/${idle[$side]}" \
        "${answered[$side]}/$((3 * PAUSED_RUNS))"
    done)
  printf '\nA download paused 8 s beside 4 idle connections of its address, at a full room of MaxConnections %s,\n' \
    "$PAUSED_ROOM"
  printf '3 newcomers; over %s runs: downloads finished, idle connections closed, newcomers answered\n\n%s\n' \
    "$PAUSED_RUNS" "$table"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'new: %s\nolder: %s\n' "$BUILD" "$OLD"
# Each part's table goes to the report, printed when every part is done.
for part in $PARTS; do
  case $part in
    site) site_part >>"$WORK/report" ;;
    strangers) strangers_part >>"$WORK/report" ;;
    paused) paused_part >>"$WORK/report" ;;
    *) echo "bench: no part $part (parts: site strangers paused)" >&2; exit 1 ;;
  esac
done
cat "$WORK/report"
printf 'Load average at end: %s; %d s in all\n' "$(cut -d' ' -f1-3 /proc/loadavg)" $((SECONDS - STARTED))
