#!/usr/bin/env bash
# One full mailbox pass for COMPUTERS computers with three files each
# (default 10,000) against an in-process stand-in parent: seconds, parent
# requests and peak memory. Then signed-listing requests per second: the
# relay's HTTP server core serving each listing through the mailbox state
# (rebuilt only after the mailbox database reported a change to it;
# every computer is asked once before the timing, as on a relay that has run
# a while), next to nginx serving the same listings as static files, both
# under wrk with random computers, and the ratio.
#
#   bench/mailbox/run.sh [BUILD_DIR]        COMPUTERS=10000 SECONDS_EACH=10
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults COMPUTERS=10000 SECONDS_EACH=10

bench_need nginx wrk
cmake --build "$BUILD" --target bench_mailbox >/dev/null
BENCH="$BUILD/bench/bench_mailbox"
bench_workdir mailbox RELAY_PID NGINX_PID

echo "pass over $COMPUTERS computers ..." >&2
"$BENCH" prepare "$WORK/data" "$COMPUTERS" | tee "$WORK/prepare.out"
# nginx's workers drop to an unprivileged user: the listings must be theirs
# to read, or every answer is a 403.
chmod a+x "$WORK" "$WORK/data"
chmod -R a+rX "$WORK/data/listings"

cat >"$WORK/random.lua" <<LUA
request = function()
  return wrk.format("GET", "/mailboxsite/" .. math.random(1, $COMPUTERS))
end
LUA

"$BENCH" serve "$WORK/data" >"$WORK/serve.out" &
RELAY_PID=$!
for _ in $(seq 3000); do grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
RELAY_PORT=$(awk '/^port / { print $2 }' "$WORK/serve.out")

NGINX_PORT=$(bench_free_port)
bench_nginx_conf 1 1024 <<NGINX
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/data/listings;
    location / { default_type application/octet-stream; }
  }
NGINX
/usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
sleep 0.5

rps() { awk '/Requests\/sec/ { print $2 }' "$1"; }
# A figure of failed answers is no figure: wrk counts them as requests.
failures() { awk '/Non-2xx/ { print $NF }' "$1"; }
wrk -t2 -c32 -d"${SECONDS_EACH}s" -s "$WORK/random.lua" "http://127.0.0.1:$RELAY_PORT" >"$WORK/relay.wrk"
wrk -t2 -c32 -d"${SECONDS_EACH}s" -s "$WORK/random.lua" "http://127.0.0.1:$NGINX_PORT" >"$WORK/nginx.wrk"
for side in relay nginx; do
  if [[ -n "$(failures "$WORK/$side.wrk")" ]]; then
    echo "bench: $side answered $(failures "$WORK/$side.wrk") requests with an error" >&2
    exit 1
  fi
done
RELAY_RPS=$(rps "$WORK/relay.wrk")
NGINX_RPS=$(rps "$WORK/nginx.wrk")
printf '%-34s %12s\n' "listings/s, relay (kept)" "$RELAY_RPS" "listings/s, nginx (static)" "$NGINX_RPS"
awk -v r="$RELAY_RPS" -v n="$NGINX_RPS" 'BEGIN { if (n > 0) printf "relay / nginx: %.3f\n", r / n }'
