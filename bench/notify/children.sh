#!/usr/bin/env bash
# How a relay's news reaches many child relays that answer late, at once or
# not at all, at the usual open-file limit 1024:1024 (89 transfers, fewer
# than the children): the real VLTRelay of BUILD_DIR against the relay of an
# older revision, both running at once in one run, each with children of
# its own.
#
# Each relay runs under RLIMIT_NOFILE 1024 soft and hard, below the stand-in
# parent (its registrations; 127.0.0.1, which posts it news as its parent),
# with its debug lines on (they say which deliveries failed), posting its
# children's news over HTTPS (no held connections). The children are played
# by bench_child_relays: TLS servers at loopback addresses of their own
# (the new relay's at 127.5.0.x, the older's at 127.6.0.x), registered at
# the relay as relays below it, each keeping every body it gets. The parent
# posts a news for every child each EVERY seconds (1) for SECONDS (60), then
# the children go on DRAIN seconds (40).
#
# Rows (ROWS, each N/ANSWER[+live|+newlive|+restartlive][+newchild][+sharedK[v6]]
# [+claimsK[xA][v6][:BEHAVIOUR][:once|:pacedS]][+restartsK][+warm], or the
# name of a set of rows: hostile, flood, shared, v6claims, below):
#   N/D          N children, each answering a POST D seconds after it came
#   N/stop       N children that answer at once for STOP_AFTER seconds (10)
#                after the first news, and from then on take the handshake
#                and the request and never answer
#   ...+live     one more child (after the others, by address and ID) that
#                answers at once: how long its news waits beside the others
#   ...+newlive  the live child, not registered before the news: it
#                registers as a relay for the first time NEW_AFTER seconds
#                (20) after the first news, and the parent's news for it
#                comes as for the others from then on (the relay drops news
#                for a child it does not know: only the news posted after
#                the relay answered its registration is counted for it).
#                Under the table, per build, its first news: from that
#                answer to its first body, and from the first news posted
#                after it to the first body holding it (or a later one).
#                E.g. 200/25+newlive
#   ...+restartlive  the live child, registered before the news, goes down
#                RESTART_LIVE_AT seconds (20) after the first news for
#                DOWN_FOR seconds as a restarting child does (below: its
#                POSTs cut, connections closed before TLS), then registers
#                again. Under the table, per build, its first news back:
#                from the relay's answer to that registration to its first
#                body holding a news it had not got (the news posted while
#                it was down waits in the relay; negative: the relay sent it
#                before answering), and the news it got twice. E.g.
#                200/25+restartlive
#   ...+newchild one more child relay beside the others and the live one,
#                at an address of its own (after the live child's), that
#                answers at once and registers as a relay for the first time
#                NEW_CHILD_BEFORE_END seconds (30) before the news ends
#                (half-way through when the news is not that long); only the
#                news posted after the relay answered that registration is
#                counted for it. Under the table, per build, its first news
#                as with +newlive (from that answer to its first body, and
#                from the first news posted after it to the first body
#                holding it or a later one), its latency, repeats and
#                missing news. E.g. 100/7+live+newchild
#   ...+sharedK  K more child relays, answering as the N do, that share
#                one part of the relay's places: K computers registered as
#                relays from one address (the new relay's 127.5.100.1, the
#                older's 127.6.100.1) where one listener answers for them
#                all, as a gateway in front of K relays would; with v6
#                (+sharedKv6) each at an IPv6 address of its own, all in one
#                /64 (fd00:5:1:1::/64, fd00:6:1:1::/64). A client registers
#                below each and the parent's news names each such client
#                too: a body to their listener is the child's whose client
#                it names, and a shared child's news are those naming its
#                client. Not counted with the N. Under the table, per build:
#                their latency (median, most), repeats, news out of order,
#                missing news, the relay's "not delivered" and "place was
#                taken back" lines naming them, and their median divided by
#                the N's. E.g. 100/7+shared20, 100/7+shared20v6
#   ...+claimsK  beside them, computers that say they are relays: one
#                address (A addresses with xA, K at each: the new relay's at
#                127.5.200.x, the older's at 127.6.200.x) registers K
#                computers as relays before the first news and each again
#                every CLAIM_EVERY seconds (2) for the whole row, one after
#                another in a pass over the address's computers (:once: never
#                again; :pacedS: each computer again every S seconds on a
#                timer of its own, the address's computers at phases spread
#                evenly over S, CLAIM_IN_FLIGHT (8) of an address's
#                registering at once, as many machines behind one address
#                would), and a client below each, which the parent's news
#                names too (so news waits for every one of them). With v6
#                (claimsKxAv6) the A are IPv6 /64s (fd00:5:c8:1::/64 on, the
#                older's fd00:6:c8:1::/64 on) and each claimed computer
#                registers from an address of its own in its /64, K in each,
#                and listens there. What their listeners do, by BEHAVIOUR:
#                  never       (the default) complete TLS, take the request
#                              and never answer
#                  holdS       take the TCP connection, read the ClientHello,
#                              send nothing, and close it S seconds after its
#                              accept (hold1, hold4, hold8, hold9.5)
#                  closeinhs   take the connection and close it as soon as
#                              the ClientHello came
#                  refuse      nobody listens: each connection is refused
#                  quickholdS  answer every POST at once (200) for QUICK_FOR
#                              seconds (15) after the first news, then close
#                              the connections kept from then and hold each
#                              new one's handshake as holdS (quickhold0.2,
#                              quickhold0.5, quickhold0.8, quickhold0.95)
#                  quickcutS   answer at once for QUICK_FOR seconds, then
#                              complete TLS, take each request and close its
#                              connection unanswered S seconds after its body
#                              came (quickcut5)
#                E.g. 100/7+live+claims4 (4 from one address, never
#                answering), 100/7+live+claims40x2 (40 from each of two, 80
#                in all), 100/7+live+newchild+claims20x5:hold8:once,
#                100/7+live+newchild+claims20x5v6:hold8 (20 addresses in each
#                of five /64s), 100/25+live+claims2000x5:hold8:paced20
#   ...+restartsK  K of the N children (spread evenly over them: with 100
#                and 5 the 1st, 21st, 41st, 61st and 81st) restart as relays
#                do, all K at once: every RESTART_EVERY seconds (15) after
#                the first news, while the news lasts (three times in 60 s),
#                they go down for DOWN_FOR seconds (4). Going down ends every
#                connection the child has, as a killed process's end: a POST
#                it holds is cut without an answer, and what it had of that
#                body is lost (the relay sending it again is no repeat).
#                While down, each connection to it is accepted and closed
#                before the TLS handshake. Back up, it answers as before and
#                registers at the relay again, as it was registered before
#                the first news (as a relay, from its own address). E.g.
#                100/7+live+restarts5 (every 15 s five of the 100 go down
#                for 4 s), 100/7+live+restarts20
#   ...+warm     the row from a relay that has heard its children, as one
#                that has run a while has: before the timed news the parent
#                posts one warm-up news for every child the relay knows
#                then (the N, the shared children, the live child where it
#                is registered before the news; not the claimed computers,
#                which register after it, nor a child registering late),
#                and the timed news begins once each of them has answered
#                a POST holding it (and two seconds more, for the relay's
#                log to hold the warm-up's lines). Without it a row starts
#                cold, as a relay does at its own start: it has heard from
#                no child, and serves each as one never heard from (the
#                new relay may take such a child's POST back for a
#                newcomer, and counts an IPv6 address in its /64's part
#                until a child there answered). Every figure is the timed
#                news' alone: the warm-up's news is taken off the bodies (a
#                body holding nothing else is left out), its POSTs and
#                connections are not counted, the relay's log lines ("not
#                delivered", "place was taken back") count from the timed
#                news on and its CPU from the warm-up's end. A child that
#                has not answered it within WARM_WITHIN seconds (300) fails
#                the row, naming the silent ones. Under the table, per build:
#                from the warm-up's post to the last answer to it, the
#                children it waited for, and the bodies that held only its
#                news. E.g. 100/7+shared20+warm, 100/7+shared20v6+warm
# Default: 100/7 200/7 200/25 200/0+live 200/stop+live.
# ROWS=hostile: the rows that show how the children's news fares beside
# computers that claim to be relays and misbehave, each beside the same
# shape's row without them: the baseline 100/7+live+newchild; beside it
# claims20x5 (100 claimed computers from five addresses) of each behaviour:
# never, hold1, hold4, hold8, hold9.5, closeinhs, refuse, quickhold0.2,
# quickhold0.5, quickhold0.8, quickhold0.95, quickcut5; never and hold8 also
# as claims100x1 (the same 100 from one address: what parting by address
# does) and as claims20x5 registering once (:once); all that again with
# +restarts5 (baseline 100/7+live+newchild+restarts5); and the two-address
# shape 100/7+live+claims40x2 with its baseline 100/7+live. 36 rows, about
# an hour and six minutes at the defaults.
# ROWS=flood: the live child beside a flood of claimed computers past the
# 10,000 children's answers the relay keeps: 100/25+live (100 children
# answering 25 s after the body) and beside it claims2000x5 (five addresses,
# 2,000 computers each: 10,000) holding the handshake 8 s (hold8), with
# nobody listening (refuse), and never answering (never), each registering
# paced every 20 s (:paced20). Registering 10,000 computers every
# CLAIM_EVERY (2) seconds is past what a relay answers (measured: some
# 2,000 registrations a second at an idle relay, 5 to 10 at once; 500 to
# 700 a second beside this flood): in passes, as the plain claims2000x5
# rows do, each address registers one computer after another as fast as
# the relay answers, each computer again every 20 to 30 s; paced every
# 20 s (500 a second, about the rate of the passes) the flood keeps its
# pace and its registrations come spread over time, as machines' own
# timers would, not in sweeps. Four rows, about eight minutes.
# ROWS=shared: 100/7+shared20 and 100/7+shared20v6 (news each second, no
# claimed computers): whether children sharing one part get their news as
# the others do, from a cold relay, and the same two rows warm
# (100/7+shared20+warm, 100/7+shared20v6+warm: the relay has heard every
# child, the 20 too, before the timed news). Four rows, about seven and a
# half minutes.
# ROWS=v6claims: the claimed computers of 100/7+live+newchild+claims20x5
# from five IPv6 /64s with 20 addresses each, holding the handshake 8 s
# (claims20x5v6:hold8) and answering at once, then holding it 0.8 s
# (claims20x5v6:quickhold0.8), beside their baseline 100/7+live+newchild.
# Three rows, about five and a half minutes.
# A word of ROWS that names a set stands for its rows (ROWS="hostile
# 200/7", ROWS="flood shared v6claims").
#
# IPv6 rows (+sharedKv6, claims...v6) need addresses of their own: when
# ROWS holds one, the whole bench (both relays, the stand-in parent, the
# children) runs in a network namespace of its own (unshare --net, as root),
# whose loopback gets the IPv6 addresses the rows use (without duplicate
# address detection), and both relays listen at ::1 beside 127.0.0.1
# (BindAddressList) for the IPv6 children's registrations. Without root or
# unshare the bench says so and leaves those rows out.
#
# Per row and build: the news sent; repeats (copies of news a child had got
# before: the relay took a delivery the child had answered, or was about to
# answer, for failed and sent it again), fewest and most per child; news
# that came after a later one (out of order); news some child never got by
# the end (missing); the relay's log lines "not delivered" (but those for
# the claimed computers and the shared children); the POST bodies per child, fewest and most; the
# time from the parent's post to a child's first copy, median and most, over
# all children and news, and the live child's: over all its news, and over
# those posted after its first body came (known: a child not heard from yet
# waits its turn as the others do).
# With claims: the POSTs the claiming listeners took (in all, and fewest-most
# per claimed computer, by the client its body names; most open at once)
# and how long the relay held each before it ended the connection (median
# and most); their registrations, and the longest pass of one address over
# its computers (a pass the relay holds up past CLAIM_EVERY is not made up
# for: they register less often; paced, the longest from one computer's
# registration to its next).
# With restarts: the restarting children's repeats (in all; how many of
# them had any; fewest-most per child) and news out of order, the relay's
# log lines naming one of them that say its "place was taken back" and
# "not delivered", and the other children's repeats and news out of order
# (the live child apart); under the table, per build, the POSTs their going
# down cut, the connections they closed before TLS while down, their
# registrations as they came back (failed ones too), and their first news
# back (median and most over their comings back: from the relay's answer to
# a child's registration again to its first body holding a news it had not
# got; negative: the relay sent it before answering). A restarts row never
# judges: it only reports (an N/stop+live+restartsK row is held to no
# bound). A third line divides the new build's figures by the older's.
# With +newlive or +restartlive the live columns count the live child's news
# as above, and the lines under the table give its registration, first news,
# repeats, missing news and the relay's log lines naming it ("not delivered",
# "place was taken back"); such rows only report, as restarts rows do. So
# do rows with +newchild, +shared, a claims BEHAVIOUR, :once or :paced.
# With claims, under the table per build: their behaviour; the connections
# their listeners took, the POSTs answered (while quick) and those closed
# unanswered; the connections held in the handshake (how long from accept to
# end, median and most, and how many the relay ended first); the most
# places the relay gave them at once (their connections from accept to first
# answer or end, a later POST on a kept one from its body: so for holdS the
# handshakes held, for never the POSTs open), from how many of their
# addresses (IPv6: /64s), and the most from one; and the relay's "not delivered" lines
# naming them (for refuse, its tries).
# Then a summary per row and build: the honest children's latency (median,
# most), the live child's, the new child's first news (from the answer to
# its registration, and from the first news posted after it), the restarted
# children's first news back (median, most), the N children's repeats, news
# out of order and missing (the live, new, shared and claimed apart), the
# shared children's latency (median, most) and their median divided by the
# N's, the most places the claimed computers held at once, from how many
# addresses (IPv6: /64s), and
# the relay's CPU while the children ran (user and system, read from
# /proc), in all and per POST the children took (the honest children's
# bodies and the claimed computers' POSTs; the live and new child's few
# apart). And
# last, for each row with claims whose shape ROWS also holds without them
# (the row less its +claims part: 100/7+live+newchild for
# 100/7+live+newchild+claims20x5:hold8), each build's honest median and
# most divided by the same build's in that row, and the live child's median
# likewise.
#
# The bound of an N/stop+live row: the live child's known news waits at
# most ceil(N / P) x 5 s + 1 s, P the places the relay gives its children
# (PLACES: the relays' part of its transfers, 78 of 89 at 1024 open files;
# the row's figures say how many POSTs it had open to them at once, with
# the connections it was still closing). As the N children stop answering each is still quick by
# its answers, and its POST keeps its place for the five seconds a quick
# child's POST keeps however quickly it answered before (on a busy relay
# the handshake and the answer's way back take their time) before another
# may take it back; the live child's next news came after theirs and takes
# its turn behind them, first come first served (a child served since does
# not pass those whose news waited before), so it waits for at most
# ceil(N / P) waves of P such POSTs, five seconds each, and the second a
# waiting turn is tried again. The bench says each build's figure against
# it, and exits 1 when the new build's is past it.
#
#   bench/notify/children.sh [BUILD_DIR [OLDER]]
#       OLDER: a build tree with VLTRelay and test-pki, or a revision
#       (default 5bd45de), built as bench/fairness/against-older.sh builds
#       it (<checkout>-older-<revision>/build)
#   ROWS="100/7 200/7 200/25 200/0+live 200/stop+live" SECONDS_OF_NEWS=60
#   EVERY=1 DRAIN=40 STOP_AFTER=10 CLAIM_EVERY=2 BUILD_JOBS=4 PLACES=78
#   RESTART_EVERY=15 DOWN_FOR=4 NEW_AFTER=20 RESTART_LIVE_AT=20
#   NEW_CHILD_BEFORE_END=30 QUICK_FOR=15 CLAIM_IN_FLIGHT=8 WARM_WITHIN=300
#   TOOLS_BUILD=BUILD_DIR: the build tree whose bench_child_relays and
#       bench_fairness_load play the children and the parent; name this
#       checkout's own when BUILD_DIR is another checkout's, whose tools may
#       be older than this script
#
# A row takes SECONDS_OF_NEWS + DRAIN seconds and some ten more to start
# (with +warm, the warm-up's time too: a round of the children's answers);
# the defaults about ten minutes. BENCH_KEEP=1 keeps the work folder (each
# row's relay logs, the children's lines, and their trace: one line per POST
# a listener took, with its accept, body, answer and end, and one per news;
# with restarts one per restarting child and time it went down, and a cut
# POST marked; with claims one per connection a claimed computer took, with
# its accept, ClientHello, handshake and end and who ended it; see
# bench_child_relays --trace). `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLDER=${2:-5bd45de}
source "$ROOT_DIR/bench/lib.sh"
bench_defaults ROWS="100/7 200/7 200/25 200/0+live 200/stop+live" SECONDS_OF_NEWS=60 EVERY=1 DRAIN=40 \
  STOP_AFTER=10 CLAIM_EVERY=2 BUILD_JOBS=4 PLACES=78 RESTART_EVERY=15 DOWN_FOR=4 NEW_AFTER=20 RESTART_LIVE_AT=20 \
  NEW_CHILD_BEFORE_END=30 QUICK_FOR=15 CLAIM_IN_FLIGHT=8 WARM_WITHIN=300
STARTED=$SECONDS

# The rows of the set "hostile" (see the head).
hostile_rows() {
  local restarts behaviour
  for restarts in "" +restarts5; do
    printf '%s\n' "100/7+live+newchild$restarts"
    for behaviour in never hold1 hold4 hold8 hold9.5 closeinhs refuse quickhold0.2 quickhold0.5 quickhold0.8 \
      quickhold0.95 quickcut5; do
      printf '%s\n' "100/7+live+newchild+claims20x5:$behaviour$restarts"
    done
    for behaviour in never hold8; do
      printf '%s\n' "100/7+live+newchild+claims100x1:$behaviour$restarts" \
        "100/7+live+newchild+claims20x5:$behaviour:once$restarts"
    done
  done
  printf '%s\n' 100/7+live 100/7+live+claims40x2
}
# The rows of the sets "flood", "shared" and "v6claims" (see the head).
flood_rows() {
  printf '%s\n' 100/25+live
  printf '100/25+live+claims2000x5:%s:paced20\n' hold8 refuse never
}
shared_rows() { printf '%s\n' 100/7+shared20 100/7+shared20v6 100/7+shared20+warm 100/7+shared20v6+warm; }
v6claims_rows() {
  printf '%s\n' 100/7+live+newchild 100/7+live+newchild+claims20x5v6:hold8 100/7+live+newchild+claims20x5v6:quickhold0.8
}
EXPANDED=()
for spec in $ROWS; do
  case $spec in
    hostile) mapfile -t -O "${#EXPANDED[@]}" EXPANDED < <(hostile_rows) ;;
    flood) mapfile -t -O "${#EXPANDED[@]}" EXPANDED < <(flood_rows) ;;
    shared) mapfile -t -O "${#EXPANDED[@]}" EXPANDED < <(shared_rows) ;;
    v6claims) mapfile -t -O "${#EXPANDED[@]}" EXPANDED < <(v6claims_rows) ;;
    *) EXPANDED+=("$spec") ;;
  esac
done
ROWS=${EXPANDED[*]}
# The new child registers NEW_CHILD_BEFORE_END seconds before the news ends,
# half-way through news shorter than that.
NEW_CHILD_AT=$(awk -v s="$SECONDS_OF_NEWS" -v b="$NEW_CHILD_BEFORE_END" 'BEGIN { print (b < s ? s - b : s / 2) }')
# parse_row ROW: the row's parts into n, answer, live_kind, newchild,
# shared, shared_v6, claims, addresses, claims_v6, behaviour, once, paced
# (its seconds, or empty), restarts and warm, and v6 (1 for a row that
# needs IPv6); false for no row.
parse_row() {
  local behaviours='never|hold[0-9.]+|closeinhs|refuse|quickhold[0-9.]+|quickcut[0-9.]+'
  local pattern="^([0-9]+)/([0-9.]+|stop)(\\+(live|newlive|restartlive))?(\\+newchild)?(\\+shared([0-9]+)(v6)?)?"
  pattern+="(\\+claims([0-9]+)(x([0-9]+))?(v6)?(:($behaviours))?(:once|:paced([0-9.]+))?)?(\\+restarts([0-9]+))?"
  pattern+="(\\+warm)?\$"
  [[ "$1" =~ $pattern ]] || return 1
  n=${BASH_REMATCH[1]} answer=${BASH_REMATCH[2]} live_kind=${BASH_REMATCH[4]} shared=${BASH_REMATCH[7]:-0}
  claims=${BASH_REMATCH[10]:-0} addresses=${BASH_REMATCH[12]:-1} behaviour=${BASH_REMATCH[15]:-never}
  paced=${BASH_REMATCH[17]} restarts=${BASH_REMATCH[19]:-0}
  newchild=$([[ -n "${BASH_REMATCH[5]}" ]] && echo 1 || echo 0)
  shared_v6=$([[ -n "${BASH_REMATCH[8]}" ]] && echo 1 || echo 0)
  claims_v6=$([[ -n "${BASH_REMATCH[13]}" ]] && echo 1 || echo 0)
  once=$([[ "${BASH_REMATCH[16]}" == :once ]] && echo 1 || echo 0)
  warm=$([[ -n "${BASH_REMATCH[20]}" ]] && echo 1 || echo 0)
  v6=$(( shared_v6 || claims_v6 ))
}
# Every row is read before the first runs: a mistyped one late in a long
# set stops the bench at once, not an hour in.
WIDTH=22
for spec in $ROWS; do
  parse_row "$spec" || {
    echo "bench: no row $spec (N/SECONDS or N/stop, then +live, +newlive, +restartlive or none, then +newchild or" \
      "not, then +sharedK, +sharedKv6 or none, then +claimsK or +claimsKxA, v6 or not, with :BEHAVIOUR and" \
      ":once or :pacedS or not, or none, then +restartsK or not, then +warm or not)" >&2
    exit 1
  }
  [[ -z "$paced" ]] || awk -v s="$paced" 'BEGIN { exit !(s > 0) }' || {
    echo "bench: row $spec: paced every no time" >&2
    exit 1
  }
  (( restarts <= n )) || { echo "bench: row $spec: more restarting children than children" >&2; exit 1; }
  seconds=${behaviour##*[a-z]}
  [[ -z "$seconds" ]] || { [[ "$seconds" =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] &&
    awk -v s="$seconds" 'BEGIN { exit !(s > 0) }'; } || {
    echo "bench: row $spec: $behaviour holds for no time" >&2
    exit 1
  }
  (( ${#spec} <= WIDTH )) || WIDTH=${#spec}
done

# The IPv6 rows' addresses: for each side (5: the new relay's, 6: the
# older's) the shared children's /64 and the claimed computers' /64s, as
# bench_child_relays counts them from --shared-from and --claims-from.
namespace_addresses() {
  local spec side j a most_shared=0 most_claims=0 most_parts=0
  for spec in $ROWS; do
    parse_row "$spec"
    (( ! shared_v6 || shared <= most_shared )) || most_shared=$shared
    if (( claims_v6 )); then
      (( claims <= most_claims )) || most_claims=$claims
      (( addresses <= most_parts )) || most_parts=$addresses
    fi
  done
  for side in 5 6; do
    for ((j = 1; j <= most_shared; j++)); do printf 'addr add fd00:%s:1:1::%x/64 dev lo nodad\n' "$side" "$j"; done
    for ((a = 1; a <= most_parts; a++)); do
      for ((j = 1; j <= most_claims; j++)); do
        printf 'addr add fd00:%s:c8:%x::%x/64 dev lo nodad\n' "$side" "$a" "$j"
      done
    done
  done
}
NEEDS_V6=0
for spec in $ROWS; do
  parse_row "$spec"
  (( ! v6 )) || NEEDS_V6=1
done
# IPv6 rows need addresses of their own, which only a network namespace of
# the bench's own may add to its loopback: the whole bench runs there.
if (( NEEDS_V6 )) && [[ -z "${VLT_BENCH_NAMESPACE:-}" ]]; then
  if [[ "$(id -u)" == 0 ]] && unshare --net true 2>/dev/null; then
    exec env ROWS="$ROWS" VLT_BENCH_NAMESPACE=1 unshare --net -- "$0" "$@"
  fi
  echo "bench: the IPv6 rows need a network namespace of their own (unshare --net, as root), which this" \
    "user cannot make: left out" >&2
  KEPT=()
  for spec in $ROWS; do
    parse_row "$spec"
    (( v6 )) || KEPT+=("$spec")
  done
  ROWS=${KEPT[*]}
  [[ -n "$ROWS" ]] || exit 1
fi
if [[ -n "${VLT_BENCH_NAMESPACE:-}" ]]; then
  ip link set lo up
  namespace_addresses | ip -6 -batch -
fi

TOOLS=$(cd "${TOOLS_BUILD:-$BUILD}" && pwd)
cmake --build "$BUILD" -j "$BUILD_JOBS" --target VLTRelay vlt-make-deployment vlt_test_pki_files vlt-stand-in-parent \
  >/dev/null
cmake --build "$TOOLS" -j "$BUILD_JOBS" --target bench_fairness_load bench_child_relays >/dev/null
LOAD="$TOOLS/bench/bench_fairness_load"
CHILDREN="$TOOLS/bench/bench_child_relays"
USAGE=$("$CHILDREN" 2>&1 || true)
if [[ "$USAGE" != *--claims* || "$USAGE" != *--trace* || "$USAGE" != *--restarts* ||
  "$USAGE" != *--new-live-after* || "$USAGE" != *--claim-behaviour* || "$USAGE" != *--new-child-after* ||
  "$USAGE" != *--shared* || "$USAGE" != *--claim-paced* || "$USAGE" != *--warm-up* ]]; then
  echo "bench: $CHILDREN is older than this script (no --claims, --trace, --restarts, --new-live-after," \
    "--claim-behaviour, --new-child-after, --shared, --claim-paced, --warm-up); name a build tree of this checkout" \
    "as TOOLS_BUILD" >&2
  exit 1
fi
MAKER="$BUILD/tools/deployment/vlt-make-deployment"
bench_older_relay "$BUILD" "$OLDER" "$BUILD_JOBS"

bench_workdir children NEW_PID OLD_PID PARENT_PID
bench_open_files
bench_stand_in_parent "$BUILD"

# side_of SIDE: the side's build, its children's first address and first
# ID, its first claiming address (IPv4 and IPv6), and its shared children's
# address (IPv4) and first address (IPv6).
side_of() {
  case $1 in
    NEW)
      SIDE_BUILD=$BUILD SIDE_FIRST=127.5.0.1 SIDE_ID=100000 SIDE_CLAIMS=127.5.200.1 SIDE_CLAIMS6=fd00:5:c8:1::1
      SIDE_SHARED=127.5.100.1 SIDE_SHARED6=fd00:5:1:1::1
      ;;
    OLD)
      SIDE_BUILD=$OLD SIDE_FIRST=127.6.0.1 SIDE_ID=200000 SIDE_CLAIMS=127.6.200.1 SIDE_CLAIMS6=fd00:6:c8:1::1
      SIDE_SHARED=127.6.100.1 SIDE_SHARED6=fd00:6:1:1::1
      ;;
  esac
}

# start_row SIDE N ANSWER LIVE V6: one row's relay for SIDE, its children
# registered (LIVE: the live child among them, or not: 1 or 0; V6 1: the
# relay listens at ::1 too, for the IPv6 children's registrations); then
# run_row: the children and the news, their figures in $WORK/SIDE.row.
start_row() {
  local side=$1 n=$2 child_port port_var bind=''
  side_of "$side"
  child_port=$(bench_free_port)
  printf '%s' "$child_port" >"$WORK/$side.child-port"
  (( ! $5 )) || bind=$(bench_relay_setting VLTRelay HTTPServer BindAddressList '127.0.0.1;::1')
  RELAY_VERBOSE=1 bench_start_relay "$side" "$SIDE_BUILD" "$MAKER" "$PARENT_CONFIG$(
    bench_relay_setting 'Keystone Server' ClientRegister PingRequestPort "$child_port")$(
    bench_relay_setting VLTRelay PersistentConnection Enabled 0)$bind" prlimit --nofile=1024:1024
  port_var="${side}_PORT"
  "$LOAD" register "${!port_var}" "$SIDE_FIRST" "$((n + $4))" "$SIDE_ID"
}
# run_row SIDE N ANSWER LIVE CLAIMS ADDRESSES RESTARTS NEWCHILD BEHAVIOUR ONCE
# SHARED SHARED_V6 CLAIMS_V6 PACED WARM (LIVE: live, newlive, restartlive or
# empty; NEWCHILD, ONCE, SHARED_V6, CLAIMS_V6, WARM: 1 or 0; PACED: seconds
# or empty); its status bench_child_relays'
run_row() {
  local side=$1 n=$2 answer=$3 live=$4 claims=$5 addresses=$6 restarts=$7 newchild=$8 behaviour=$9 once=${10}
  local shared=${11} shared_v6=${12} claims_v6=${13} paced=${14} warm=${15}
  local port_var="${1}_PORT" options=()
  side_of "$side"
  if [[ "$answer" == stop ]]; then options+=(--stop-after "$STOP_AFTER"); else options+=(--delay "$answer"); fi
  [[ -z "$live" ]] || options+=(--live)
  # The live child registering late or again does so as start_row would
  # have registered it.
  case $live in
    newlive) options+=(--new-live-after "$NEW_AFTER" --first-id "$SIDE_ID") ;;
    restartlive) options+=(--restart-live-at "$RESTART_LIVE_AT" --down-for "$DOWN_FOR" --first-id "$SIDE_ID") ;;
  esac
  if (( claims )); then
    options+=(--claims "$claims" --claim-addresses "$addresses"
      --claims-from "$( (( claims_v6 )) && echo "$SIDE_CLAIMS6" || echo "$SIDE_CLAIMS")"
      --claim-id "$((SIDE_ID + 70000))" --claim-every "${paced:-$CLAIM_EVERY}" --claim-behaviour "$behaviour"
      --quick-for "$QUICK_FOR")
    (( ! once )) || options+=(--claim-once)
    [[ -z "$paced" ]] || options+=(--claim-paced --claim-in-flight "$CLAIM_IN_FLIGHT")
  fi
  if (( shared )); then
    options+=(--shared "$shared" --shared-from "$( (( shared_v6 )) && echo "$SIDE_SHARED6" || echo "$SIDE_SHARED")"
      --shared-id "$((SIDE_ID + 50000))")
  fi
  # The new child is the computer after the live one, registered by none
  # before the news.
  (( ! newchild )) || options+=(--new-child-after "$NEW_CHILD_AT" --first-id "$SIDE_ID")
  # Back up, a child registers again as start_row registered it.
  if (( restarts )); then
    options+=(--restarts "$restarts" --first-id "$SIDE_ID" --restart-every "$RESTART_EVERY" --down-for "$DOWN_FOR")
  fi
  rm -f "$WORK/$side.warm"
  (( ! warm )) || options+=(--warm-up --warm-up-within "$WARM_WITHIN" --warm-up-done "$WORK/$side.warm")
  local pid_var="${side}_PID" cpu_before children_pid status=0
  cpu_before=$(relay_cpu_ticks "${!pid_var}")
  "$CHILDREN" "${!port_var}" "$(cat "$WORK/$side.child-port")" "$SIDE_FIRST" "$n" "$SIDE_BUILD/test-pki/client.pem" \
    "$SIDE_BUILD/test-pki/client.key" "${options[@]}" --seconds "$SECONDS_OF_NEWS" --every "$EVERY" \
    --drain "$DRAIN" --log "$WORK/$side/demo/var/log/VLTRelay.log" --trace "$WORK/$side.trace" >"$WORK/$side.row" &
  children_pid=$!
  # Warm, the relay's CPU counts from the warm-up's end.
  if (( warm )); then
    while [[ ! -e "$WORK/$side.warm" ]] && kill -0 "$children_pid" 2>/dev/null; do sleep 0.1; done
    cpu_before=$(relay_cpu_ticks "${!pid_var}")
  fi
  wait "$children_pid" || status=$?
  (( status == 0 )) || return "$status"
  awk -v a="$cpu_before" -v b="$(relay_cpu_ticks "${!pid_var}")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "relay_cpu_ms %.0f\n", (b - a) * 1000 / hz }' >>"$WORK/$side.row"
}
# relay_cpu_ticks PID: the process's user and system time so far, in clock
# ticks.
relay_cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'new: %s\nolder: %s\nnews every %s s for %s s, then %s s more; relays at 1024:1024\n' "$BUILD" "$OLD" "$EVERY" \
  "$SECONDS_OF_NEWS" "$DRAIN"
[[ "$TOOLS" == "$BUILD" ]] || printf 'children and parent played by the tools of %s\n' "$TOOLS"
[[ -z "${VLT_BENCH_NAMESPACE:-}" ]] || printf 'in a network namespace of its own, for the IPv6 rows\n'
HEADS="%-${WIDTH}s"' %-5s | %4s | %16s | %5s | %7s | %7s | %9s | %15s | %15s | %15s | %23s | %15s | %15s | %42s | %13s\n'
# shellcheck disable=SC2059 # the format is the columns'
TABLE=$(printf "$HEADS" row build news repeats order missing "not del" bodies "latency ms" "live ms" "live known ms" \
    "claimed POSTs" "claimed held ms" "claimed regs" "restarting children" "others"
  printf "$HEADS" "" "" "" "in all  min-max" "" "" "" min-max "median     max" "median     max" "median     max" \
    "in all  min-max at once" "median     max" "in all  pass ms" "repeats kids   min-max order taken not del" \
    "repeats order")
# ratio_of A B: A / B to two places, "-" when either is missing or B is 0.
ratio_of() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 <= 0) print "-"; else printf "%.2f", a / b }'
}
# stop_bound N: the bound of an N/stop+live row, in ms (above).
stop_bound() {
  awk -v n="$1" -v p="$PLACES" 'BEGIN { if (p <= 0) p = 1; print int((n + p - 1) / p) * 5000 + 1000 }'
}
BOUNDS=
RESTARTS=
LIVES=
NEW_CHILDREN=
CLAIMED=
SHARED=
WARMS=
PAST_BOUND=0
# Each row's and build's figures for the summary: FIGURES[ROW|SIDE|KEY], ROW
# the row's place in ROWS counting from 1 (a row ROWS holds twice has the
# figures of each of its runs).
declare -A FIGURES=()
SUMMARY_KEYS="latency_median_ms latency_max_ms live_latency_median_ms live_latency_max_ms new_child_first_news_ms
  new_child_first_posted_ms restart_back_median_ms restart_back_max_ms repeats out_of_order missing claim_places_max
  claim_places_addresses relay_cpu_ms bodies claim_posts shared_latency_median_ms shared_latency_max_ms"
row_index=0
for spec in $ROWS; do
  row_index=$((row_index + 1))
  parse_row "$spec"
  live=$([[ -n "$live_kind" ]] && echo 1 || echo 0)
  echo "row $spec ..." >&2
  row_started=$SECONDS
  # A live child registering late is not registered before the news.
  registered_live=$([[ "$live_kind" == live || "$live_kind" == restartlive ]] && echo 1 || echo 0)
  for attempt in 1 2 3; do
    start_row NEW "$n" "$answer" "$registered_live" "$v6"
    start_row OLD "$n" "$answer" "$registered_live" "$v6"
    # Both at once: whatever else the machine does falls on both alike.
    run_row NEW "$n" "$answer" "$live_kind" "$claims" "$addresses" "$restarts" "$newchild" "$behaviour" "$once" \
      "$shared" "$shared_v6" "$claims_v6" "$paced" "$warm" &
    new_run=$!
    run_row OLD "$n" "$answer" "$live_kind" "$claims" "$addresses" "$restarts" "$newchild" "$behaviour" "$once" \
      "$shared" "$shared_v6" "$claims_v6" "$paced" "$warm" &
    old_run=$!
    new_status=0
    old_status=0
    wait "$new_run" || new_status=$?
    wait "$old_run" || old_status=$?
    # The children could not listen at their port (3): a program beside the
    # bench took it on all addresses after it was picked. The row again,
    # both relays on new ports, so that both sides still run at once.
    if (( (new_status == 3 || old_status == 3) && attempt < 3 )); then
      echo "bench: a child port of row $spec was taken meanwhile; the row again on others" >&2
      bench_stop_relay NEW
      bench_stop_relay OLD
      continue
    fi
    # 4: the warm-up failed (bench_child_relays said how).
    for side in NEW OLD; do
      status_var=$([[ "$side" == NEW ]] && echo new_status || echo old_status)
      (( ${!status_var} != 4 )) ||
        echo "bench: row $spec: the $side relay's warm-up failed: the relay refused it, or a child had not" \
          "answered it within $WARM_WITHIN s (WARM_WITHIN)" >&2
    done
    (( new_status == 0 && old_status == 0 )) || { echo "bench: row $spec failed ($new_status, $old_status)" >&2; exit 1; }
    break
  done
  for side in NEW OLD; do
    pid_var=${side}_PID
    kill -0 "${!pid_var}" 2>/dev/null || { echo "bench: the $side relay is gone" >&2; exit 1; }
    bench_stop_relay "$side"
    if [[ -n "${BENCH_KEEP:-}" ]]; then
      cp "$WORK/$side/demo/var/log/VLTRelay.log" "$WORK/${spec//\//-}.$side.log"
      cp "$WORK/$side.row" "$WORK/${spec//\//-}.$side.row"
      cp "$WORK/$side.trace" "$WORK/${spec//\//-}.$side.trace"
    fi
  done
  for side in NEW OLD; do
    for key in $SUMMARY_KEYS; do FIGURES["$row_index|$side|$key"]=$(bench_value "$key" "$WORK/$side.row"); done
  done
  TABLE+=$'\n'$(awk -v spec="$spec" -v live="$live" -v claims="$claims" -v restarts="$restarts" -v width="$WIDTH" '
    FNR == 1 { side++ }
    { v[side, $1] = $2 }
    function claimed(s) {
      if (claims) printf " | %6d %4d-%-4d %7d | %7d %7d | %6d %8d", v[s, "claim_posts"], v[s, "claim_posts_min"],
        v[s, "claim_posts_max"], v[s, "claim_open_max"], v[s, "claim_held_median_ms"], v[s, "claim_held_max_ms"],
        v[s, "claim_registrations"], v[s, "claim_pass_max_ms"]
      else printf " | %23s | %15s | %15s", "-", "-", "-"
      restarted(s)
    }
    function restarted(s) {
      if (restarts) printf " | %7d %4d %4d-%-4d %5d %5d %7d | %7d %5d\n", v[s, "restart_repeats"],
        v[s, "restart_repeating"], v[s, "restart_repeats_min"], v[s, "restart_repeats_max"],
        v[s, "restart_out_of_order"], v[s, "restart_taken_back"], v[s, "restart_not_delivered"],
        v[s, "other_repeats"], v[s, "other_out_of_order"]
      else printf " | %42s | %13s\n", "-", "-"
    }
    function show(name, s) {
      printf "%-" width "s %-5s | %4d | %6d %4d-%-4d | %5d | %7d | %7d | %4d-%-4d | %7d %7d | ",
        (s == 1 ? spec : ""), name, v[s, "news"], v[s, "repeats"], v[s, "repeats_min"], v[s, "repeats_max"],
        v[s, "out_of_order"], v[s, "missing"], v[s, "not_delivered"], v[s, "bodies_min"], v[s, "bodies_max"],
        v[s, "latency_median_ms"], v[s, "latency_max_ms"]
      if (live) printf "%7d %7d | %7d %7d", v[s, "live_latency_median_ms"], v[s, "live_latency_max_ms"],
        v[s, "live_known_latency_median_ms"], v[s, "live_known_latency_max_ms"]
      else printf "%15s | %15s", "-", "-"
      claimed(s)
    }
    function ratio(a, b) { return b <= 0 ? "-" : a / b >= 100 ? sprintf("%.0f", a / b) : sprintf("%.2f", a / b) }
    END {
      show("new", 1)
      show("older", 2)
      printf "%-" width "s %-5s | %4s | %6s %9s | %5s | %7s | %7s | %4s-%-4s | %7s %7s | ", "", "ratio", "",
        ratio(v[1, "repeats"], v[2, "repeats"]), "", ratio(v[1, "out_of_order"], v[2, "out_of_order"]),
        ratio(v[1, "missing"], v[2, "missing"]), ratio(v[1, "not_delivered"], v[2, "not_delivered"]),
        ratio(v[1, "bodies_min"], v[2, "bodies_min"]),
        ratio(v[1, "bodies_max"], v[2, "bodies_max"]), ratio(v[1, "latency_median_ms"], v[2, "latency_median_ms"]),
        ratio(v[1, "latency_max_ms"], v[2, "latency_max_ms"])
      if (live) printf "%7s %7s | %7s %7s", ratio(v[1, "live_latency_median_ms"], v[2, "live_latency_median_ms"]),
        ratio(v[1, "live_latency_max_ms"], v[2, "live_latency_max_ms"]),
        ratio(v[1, "live_known_latency_median_ms"], v[2, "live_known_latency_median_ms"]),
        ratio(v[1, "live_known_latency_max_ms"], v[2, "live_known_latency_max_ms"])
      else printf "%15s | %15s", "-", "-"
      if (claims) printf " | %6s %9s %7s | %7s %7s | %6s %8s", ratio(v[1, "claim_posts"], v[2, "claim_posts"]), "",
        ratio(v[1, "claim_open_max"], v[2, "claim_open_max"]),
        ratio(v[1, "claim_held_median_ms"], v[2, "claim_held_median_ms"]),
        ratio(v[1, "claim_held_max_ms"], v[2, "claim_held_max_ms"]), "", ""
      else printf " | %23s | %15s | %15s", "-", "-", "-"
      if (restarts) printf " | %7s %14s %5s %5s %7s | %7s %5s\n",
        ratio(v[1, "restart_repeats"], v[2, "restart_repeats"]), "",
        ratio(v[1, "restart_out_of_order"], v[2, "restart_out_of_order"]),
        ratio(v[1, "restart_taken_back"], v[2, "restart_taken_back"]),
        ratio(v[1, "restart_not_delivered"], v[2, "restart_not_delivered"]),
        ratio(v[1, "other_repeats"], v[2, "other_repeats"]),
        ratio(v[1, "other_out_of_order"], v[2, "other_out_of_order"])
      else printf " | %42s | %13s\n", "-", "-"
    }' "$WORK/NEW.row" "$WORK/OLD.row")
  for side in NEW OLD; do
    failed=$(bench_value claim_registrations_failed "$WORK/$side.row")
    [[ "${failed:-0}" == 0 ]] || echo "bench: $failed of the $side claimed computers' registrations failed" >&2
    pass=$(bench_value claim_pass_max_ms "$WORK/$side.row")
    # Paced, a registration a few hundred ms late is the relay's answer
    # time, not a pace lost.
    if awk -v p="${pass:-0}" -v e="${paced:-$CLAIM_EVERY}" -v late="$([[ -n "$paced" ]] && echo 1.1 || echo 1)" \
      'BEGIN { exit !(p > e * 1000 * late) }'; then
      if [[ -n "$paced" ]]; then
        echo "bench: one of the $side claimed computers registered again $pass ms after its last, more than a" \
          "tenth past $paced s" >&2
      else
        echo "bench: a pass of the $side claimed computers' registrations took $pass ms, more than $CLAIM_EVERY s" >&2
      fi
    fi
  done
  # A restarts, newlive, restartlive or newchild row reports, and so does one
  # whose claimed computers do other than never answer or register once;
  # they are held to no bound.
  if [[ "$answer" == stop && "$live_kind" == live && "$behaviour" == never ]] &&
    (( ! restarts && ! newchild && ! once && ! shared )) && [[ -z "$paced" ]]; then
    for side in NEW OLD; do
      bound=$(stop_bound "$n")
      known=$(bench_value live_known_latency_max_ms "$WORK/$side.row")
      verdict=within
      if (( ${known:-0} > bound )); then
        verdict=PAST
        [[ "$side" == NEW ]] && PAST_BOUND=1
      fi
      BOUNDS+=$(printf "%-${WIDTH}s"' %-5s live known max %6d ms, bound %6d ms (%d children, %d places; %s POSTs open at once): %s' \
        "$spec" "$([[ "$side" == NEW ]] && echo new || echo older)" "${known:-0}" "$bound" "$n" "$PLACES" \
        "$(bench_value open_max "$WORK/$side.row")" "$verdict")$'\n'
    done
  fi
  if (( restarts )); then
    for side in NEW OLD; do
      declare -A figure=()
      for key in rounds cut refused registrations registrations_failed missing back_median_ms back_max_ms \
        back_none; do
        figure[$key]=$(bench_value "restart_$key" "$WORK/$side.row")
      done
      RESTARTS+=$(printf "%-${WIDTH}s"' %-5s %d of %d down %s s every %s s, %d times: ' "$spec" \
          "$([[ "$side" == NEW ]] && echo new || echo older)" "$restarts" "$n" "$DOWN_FOR" "$RESTART_EVERY" \
          "${figure[rounds]}"
        printf '%d POSTs cut, %d connections closed before TLS; %d registrations again, %d failed; missing %d;' \
          "${figure[cut]}" "${figure[refused]}" "${figure[registrations]}" "${figure[registrations_failed]}" \
          "${figure[missing]}"
        printf ' first news back %s ms after the answer at the median, %s at most (none after %s)' \
          "${figure[back_median_ms]:--}" "${figure[back_max_ms]:--}" "${figure[back_none]:--}")$'\n'
    done
  fi
  if [[ "$live_kind" == newlive || "$live_kind" == restartlive ]]; then
    for side in NEW OLD; do
      declare -A figure=()
      for key in registered_ms registration_success early_bodies first_news_ms first_posted first_posted_ms \
        down_ms up_ms back_registered_ms back_registration_success back_first_news_ms back_first_news cut refused \
        repeats missing not_delivered taken_back; do
        figure[$key]=$(bench_value "live_$key" "$WORK/$side.row")
      done
      LIVES+=$(printf "%-${WIDTH}s"' %-5s ' "$spec" "$([[ "$side" == NEW ]] && echo new || echo older)"
        if [[ "$live_kind" == newlive ]]; then
          printf 'registered at %s ms (%s), %s bodies before; first news %s ms after the answer; news %s (the first' \
            "${figure[registered_ms]:--}" "$([[ "${figure[registration_success]}" == 1 ]] && echo Success || echo FAILED)" \
            "${figure[early_bodies]:--}" "${figure[first_news_ms]:--}" "${figure[first_posted]:--}"
          printf ' posted after it) %s ms from its post; ' "${figure[first_posted_ms]:--}"
        else
          printf 'down %s-%s ms (%s POSTs cut, %s connections closed before TLS), registered again at %s ms (%s);' \
            "${figure[down_ms]:--}" "${figure[up_ms]:--}" "${figure[cut]:--}" "${figure[refused]:--}" \
            "${figure[back_registered_ms]:--}" \
            "$([[ "${figure[back_registration_success]}" == 1 ]] && echo Success || echo FAILED)"
          printf ' first news back %s ms after the answer (news %s); ' "${figure[back_first_news_ms]:--}" \
            "${figure[back_first_news]:--}"
        fi
        printf 'repeats %s, missing %s; its not del %s, taken %s' "${figure[repeats]:--}" "${figure[missing]:--}" \
          "${figure[not_delivered]:--}" "${figure[taken_back]:--}")$'\n'
    done
  fi
  if (( newchild )); then
    for side in NEW OLD; do
      declare -A figure=()
      for key in registered_ms registration_success early_bodies first_news_ms first_posted first_posted_ms \
        latency_median_ms latency_max_ms repeats missing not_delivered taken_back; do
        figure[$key]=$(bench_value "new_child_$key" "$WORK/$side.row")
      done
      NEW_CHILDREN+=$(printf "%-${WIDTH}s"' %-5s ' "$spec" "$([[ "$side" == NEW ]] && echo new || echo older)"
        printf 'registered at %s ms (%s), %s bodies before; first news %s ms after the answer; news %s (the first' \
          "${figure[registered_ms]:--}" "$([[ "${figure[registration_success]}" == 1 ]] && echo Success || echo FAILED)" \
          "${figure[early_bodies]:--}" "${figure[first_news_ms]:--}" "${figure[first_posted]:--}"
        printf ' posted after it) %s ms from its post; latency %s ms at the median, %s at most; ' \
          "${figure[first_posted_ms]:--}" "${figure[latency_median_ms]:--}" "${figure[latency_max_ms]:--}"
        printf 'repeats %s, missing %s; its not del %s, taken %s' "${figure[repeats]:--}" "${figure[missing]:--}" \
          "${figure[not_delivered]:--}" "${figure[taken_back]:--}")$'\n'
    done
  fi
  if (( claims )); then
    for side in NEW OLD; do
      declare -A figure=()
      for key in behaviour connections posts answered closed_unanswered handshakes_held handshake_median_ms \
        handshake_max_ms handshakes_ended_by_relay places_max places_addresses places_per_address_max \
        not_delivered registrations; do
        figure[$key]=$(bench_value "claim_$key" "$WORK/$side.row")
      done
      CLAIMED+=$(printf "%-${WIDTH}s"' %-5s ' "$spec" "$([[ "$side" == NEW ]] && echo new || echo older)"
        registering="every $CLAIM_EVERY s"
        (( ! once )) || registering=once
        [[ -z "$paced" ]] || registering="paced every $paced s"
        printf '%s x %s%s %s, registering %s: %s connections, %s POSTs (%s answered, %s closed unanswered); ' \
          "$claims" "$addresses" "$( (( ! claims_v6 )) || echo ' IPv6 /64s')" "${figure[behaviour]:--}" "$registering" \
          "${figure[connections]:--}" "${figure[posts]:--}" "${figure[answered]:--}" "${figure[closed_unanswered]:--}"
        printf '%s held in the handshake, %s ms at the median, %s at most (%s ended by the relay); ' \
          "${figure[handshakes_held]:--}" "${figure[handshake_median_ms]:--}" "${figure[handshake_max_ms]:--}" \
          "${figure[handshakes_ended_by_relay]:--}"
        printf 'places at once %s from %s %s (%s from one at most); not del %s; %s registrations' \
          "${figure[places_max]:--}" "${figure[places_addresses]:--}" \
          "$( (( claims_v6 )) && echo /64s || echo addresses)" "${figure[places_per_address_max]:--}" \
          "${figure[not_delivered]:--}" "${figure[registrations]:--}")$'\n'
    done
  fi
  if (( shared )); then
    for side in NEW OLD; do
      declare -A figure=()
      for key in latency_median_ms latency_max_ms bodies unnamed repeats repeats_max out_of_order missing \
        registrations_failed not_delivered taken_back; do
        figure[$key]=$(bench_value "shared_$key" "$WORK/$side.row")
      done
      SHARED+=$(printf "%-${WIDTH}s"' %-5s %s ' "$spec" "$([[ "$side" == NEW ]] && echo new || echo older)" \
          "$shared $( (( shared_v6 )) && echo 'at IPv6 addresses of their own in one /64' ||
            echo 'at one IPv4 address, one listener')"
        printf '(%s registrations failed): latency %s ms at the median (%s x the others'"'"'), %s at most; ' \
          "${figure[registrations_failed]:--}" "${figure[latency_median_ms]:--}" \
          "$(ratio_of "${figure[latency_median_ms]:--}" "$(bench_value latency_median_ms "$WORK/$side.row")")" \
          "${figure[latency_max_ms]:--}"
        printf 'repeats %s (%s at most per child), order %s, missing %s; %s bodies (%s naming none of them); ' \
          "${figure[repeats]:--}" "${figure[repeats_max]:--}" "${figure[out_of_order]:--}" "${figure[missing]:--}" \
          "${figure[bodies]:--}" "${figure[unnamed]:--}"
        printf 'not del %s, taken %s' "${figure[not_delivered]:--}" "${figure[taken_back]:--}")$'\n'
    done
  fi
  if (( warm )); then
    for side in NEW OLD; do
      WARMS+=$(printf "%-${WIDTH}s"' %-5s answered by all %s children %s ms after its post; %s bodies held only it' \
        "$spec" "$([[ "$side" == NEW ]] && echo new || echo older)" \
        "$(bench_value warm_up_children "$WORK/$side.row")" "$(bench_value warm_up_ms "$WORK/$side.row")" \
        "$(bench_value warm_up_bodies "$WORK/$side.row")")$'\n'
    done
  fi
  printf '%s\n' "$TABLE" | tail -3 >&2
  echo "row $spec: $((SECONDS - row_started)) s" >&2
done

# The summary: per row and build the figures a report on the children's
# news beside claimed computers quotes.
SUMMARY_HEADS="%-${WIDTH}s"' %-5s | %15s | %15s | %15s | %15s | %21s | %21s | %21s | %17s\n'
# shellcheck disable=SC2059 # the format is the columns'
SUMMARY=$(printf "$SUMMARY_HEADS" row build "honest ms" "live ms" "new child ms" "restarted ms" "shared ms" \
    "honest children" "claimed places" "relay CPU"
  printf "$SUMMARY_HEADS" "" "" "median     max" "median     max" "answer    post" "median     max" \
    "median     max ratio" "repeats order missing" "at once addresses" "ms  us/POST")
# summary_figures ROW SIDE FORMAT KEY...: the figures of the row's side,
# "-" for those it has none of, in FORMAT.
summary_figures() {
  local row=$1 side=$2 format=$3 key values=()
  shift 3
  for key in "$@"; do values+=("${FIGURES["$row|$side|$key"]:--}"); done
  # shellcheck disable=SC2059 # the format is the caller's
  printf "$format" "${values[@]}"
}
# cpu_per_post ROW SIDE: the relay's CPU in ms and in microseconds per POST
# the children took.
cpu_per_post() {
  awk -v cpu="$(summary_figures "$1" "$2" %s relay_cpu_ms)" -v bodies="$(summary_figures "$1" "$2" %s bodies)" \
    -v claimed="$(summary_figures "$1" "$2" %s claim_posts)" 'BEGIN {
      if (cpu == "-") { printf "%7s %9s", "-", "-"; exit }
      posts = (bodies == "-" ? 0 : bodies) + (claimed == "-" ? 0 : claimed)
      if (posts > 0) printf "%7d %9.0f", cpu, cpu * 1000 / posts; else printf "%7d %9s", cpu, "-"
    }'
}
row_index=0
for spec in $ROWS; do
  row_index=$((row_index + 1))
  for side in NEW OLD; do
    name=$spec build=new
    [[ "$side" == NEW ]] || name='' build=older
    # shellcheck disable=SC2059 # the format is the columns'
    SUMMARY+=$'\n'$(printf "$SUMMARY_HEADS" "$name" "$build" \
      "$(summary_figures "$row_index" "$side" '%7s %7s' latency_median_ms latency_max_ms)" \
      "$(summary_figures "$row_index" "$side" '%7s %7s' live_latency_median_ms live_latency_max_ms)" \
      "$(summary_figures "$row_index" "$side" '%7s %7s' new_child_first_news_ms new_child_first_posted_ms)" \
      "$(summary_figures "$row_index" "$side" '%7s %7s' restart_back_median_ms restart_back_max_ms)" \
      "$(summary_figures "$row_index" "$side" '%7s %7s' shared_latency_median_ms shared_latency_max_ms) $(
        printf '%5s' "$(ratio_of "$(summary_figures "$row_index" "$side" %s shared_latency_median_ms)" \
          "$(summary_figures "$row_index" "$side" %s latency_median_ms)")")" \
      "$(summary_figures "$row_index" "$side" '%7s %5s %7s' repeats out_of_order missing)" \
      "$(summary_figures "$row_index" "$side" '%7s %13s' claim_places_max claim_places_addresses)" \
      "$(cpu_per_post "$row_index" "$side")")
  done
done
# The comparison: each row with claims against the same shape's row
# without them (the row less its +claims part), when ROWS held that one.
COMPARE_HEADS="%-${WIDTH}s %-${WIDTH}s"' | %31s | %31s\n'
# shellcheck disable=SC2059 # the format is the columns'
COMPARE=$(printf "$COMPARE_HEADS" row "without claims" "new: honest median, most; live" \
  "older: honest median, most; live")
COMPARED=0
# base_index ROW K: the place in ROWS of ROW's Kth run, or of its last
# where it ran fewer times; none where ROWS does not hold it.
base_index() {
  local at=0 found='' seen=0 row
  for row in $ROWS; do
    at=$((at + 1))
    [[ "$row" == "$1" ]] || continue
    found=$at seen=$((seen + 1))
    (( seen < $2 )) || break
  done
  printf '%s' "$found"
}
row_index=0
declare -A RUNS_OF=()
for spec in $ROWS; do
  row_index=$((row_index + 1))
  RUNS_OF[$spec]=$((${RUNS_OF[$spec]:-0} + 1))
  base=$(sed -E 's/\+claims[^+]*//' <<<"$spec")
  [[ "$base" != "$spec" && " $ROWS " == *" $base "* ]] || continue
  base_at=$(base_index "$base" "${RUNS_OF[$spec]}")
  COMPARED=1
  columns=()
  for side in NEW OLD; do
    ratios=()
    for key in latency_median_ms latency_max_ms live_latency_median_ms; do
      ratios+=("$(ratio_of "$(summary_figures "$row_index" "$side" %s "$key")" \
        "$(summary_figures "$base_at" "$side" %s "$key")")")
    done
    columns+=("$(printf '%9s %9s %9s' "${ratios[@]}")")
  done
  # shellcheck disable=SC2059 # the format is the columns'
  COMPARE+=$'\n'$(printf "$COMPARE_HEADS" "$spec" "$base" "${columns[@]}")
done

printf '\nrepeats: copies of news a child had got before (in all; fewest-most per child); order: news that came\n'
printf 'after a later one; missing: news a child never got; not del: the relay'"'"'s "not delivered" lines (but\n'
printf 'those for the claimed computers);\n'
printf 'bodies: POSTs per child (fewest-most); latency: parent'"'"'s post to a child'"'"'s first copy, over all\n'
printf 'children and news; live: the child answering at once, over all its news and (known) those posted after\n'
printf 'its first body came; claimed: POSTs to the computers that claim to be relays (in all; fewest-most per\n'
printf 'computer; most open at once) and how long the relay held each (its body to the connection'"'"'s end);\n'
printf 'their registrations (in all, the initial ones too) and the longest pass of one address over its\n'
printf 'computers (past %s s the relay held them up, and they registered less often); restarting children:\n' \
  "$CLAIM_EVERY"
printf 'those that go down and come back (repeats: in all, how many of them had any, fewest-most per child;\n'
printf 'order; taken, not del: the relay'"'"'s log lines naming one of them that say "place was taken back",\n'
printf '"not delivered"); others: the other children'"'"'s repeats and order (the live child apart).\n'
printf 'ratio: new / older ("-": the older'"'"'s is 0)\n\n'
printf '%s\n' "$TABLE"
if [[ -n "$BOUNDS" ]]; then
  printf '\nThe live child beside children that stop answering (the bound: see the head of this script):\n%s' "$BOUNDS"
fi
if [[ -n "$RESTARTS" ]]; then
  printf '\nThe restarting children (missing: news one of them never got):\n%s' "$RESTARTS"
fi
if [[ -n "$LIVES" ]]; then
  printf '\nThe live child registering late (+newlive) or going down (+restartlive), in ms from the first news\n'
  printf '(repeats: news it got twice; missing: news posted after it registered that it never got; not del,\n'
  printf 'taken: the relay'"'"'s log lines naming it that say "not delivered", "place was taken back"):\n%s' "$LIVES"
fi
if [[ -n "$NEW_CHILDREN" ]]; then
  printf '\nThe new child, registering for the first time %s s into the news, in ms from the first news (-1: no\n' \
    "$NEW_CHILD_AT"
  printf 'news came; latency, repeats, missing: over the news posted after the answer to its registration; not\n'
  printf 'del, taken: the relay'"'"'s log lines naming it that say "not delivered", "place was taken back"):\n%s' \
    "$NEW_CHILDREN"
fi
if [[ -n "$SHARED" ]]; then
  printf '\nThe shared children (latency, repeats, order, missing: over the news naming their clients; ratio:\n'
  printf 'their median latency divided by the N children'"'"'s; bodies: those their listeners took; not del,\n'
  printf 'taken: the relay'"'"'s log lines naming their addresses that say "not delivered", "place was taken\n'
  printf 'back"):\n%s' "$SHARED"
fi
if [[ -n "$WARMS" ]]; then
  printf '\nThe warm-up news of the +warm rows, before the timed news (in no figure above; the children: the N,\n'
  printf 'the shared ones and a live child registered before the news):\n%s' "$WARMS"
fi
if [[ -n "$CLAIMED" ]]; then
  printf '\nThe claimed computers (closed unanswered: POSTs whose connection they closed without an answer;\n'
  printf 'held in the handshake: connections they took and closed, or the relay did, before any TLS, from\n'
  printf 'accept to end; places: the relay'"'"'s connections to them from accept to first answer or end and its\n'
  printf 'later POSTs on kept ones, most at once; not del: the relay'"'"'s "not delivered" lines naming them):\n%s' \
    "$CLAIMED"
fi
printf '\nSummary (honest: the N children; live, new child, restarted: as above, new child from the answer to its\n'
printf 'registration and from the first news posted after it, -1 when none came; restarted: first news back\n'
printf 'after registering again; shared: the shared children'"'"'s, ratio: their median divided by the N'"'"'s;\n'
printf 'repeats, order, missing: the N children'"'"'s; claimed places: most at once, from how many addresses\n'
printf '(IPv6: /64s)):\n\n%s\n' "$SUMMARY"
if (( COMPARED )); then
  printf '\nBeside claimed computers against the same shape without them, per build (the row'"'"'s honest median,\n'
  printf 'honest most and live median, each divided by the same build'"'"'s in the row without claims):\n\n%s\n' \
    "$COMPARE"
fi
printf '\nLoad average at end: %s; %d s in all\n' "$(cut -d' ' -f1-3 /proc/loadavg)" $((SECONDS - STARTED))
exit "$PAST_BOUND"
