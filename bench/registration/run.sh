#!/usr/bin/env bash
# Registration storm: CONNECTIONS keep-alive clients (from 127.0.0.2, so not
# the relay's own loopback client) send TOTAL registrations with distinct
# computer IDs to the relay's ClientRegister plug-in, which checks each,
# forwards it to a stand-in parent and records it on the parent's "Success".
# Afterwards the bench checks that every client got the parent's success for
# its own ID, that every computer is in the registration list and, after the
# write-back, in the database once, and that SQLite's integrity check passes.
#
# Peers, with the same clients and requests:
#   nginx proxy   nginx (WORKERS workers) passing each request to the same
#                 stand-in parent (keep-alive upstream): the forwarding alone,
#                 without checks or bookkeeping;
#   nginx static  nginx answering a fixed registration answer itself.
# Prints registrations per second side by side with the ratios.
#
#   bench/registration/run.sh [BUILD_DIR]        CONNECTIONS=1000 TOTAL=10000 WORKERS=4
#
# Installs nginx from Debian when it is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CONNECTIONS=1000 TOTAL=10000 WORKERS=4

bench_need nginx:nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
bench_open_files

cmake --build "$BUILD" --target bench_registration >/dev/null
BENCH="$BUILD/bench/bench_registration"

bench_workdir registration-run NGINX_PID PARENT_PID

echo "relay: $CONNECTIONS connections, $TOTAL registrations ..." >&2
"$BENCH" relay "$CONNECTIONS" "$TOTAL" >"$WORK/relay.out" 2>"$WORK/relay.err" || {
  cat "$WORK/relay.out"
  echo "bench: the registration storm lost registrations or left the database inconsistent" >&2
  exit 1
}

# The stand-in parent alone, upstream of the nginx proxy peer.
mkfifo "$WORK/parent.in"
"$BENCH" parent <"$WORK/parent.in" >"$WORK/parent.out" 2>/dev/null 9>&- &
PARENT_PID=$!
exec 9>"$WORK/parent.in"
for _ in $(seq 100); do grep -q '^port ' "$WORK/parent.out" 2>/dev/null && break; sleep 0.1; done
PARENT_PORT=$(bench_value port "$WORK/parent.out")
[[ -n "$PARENT_PORT" ]] || { echo "bench: the stand-in parent did not start" >&2; exit 1; }

run_nginx() {  # $1: location body; sets NGINX_PORT
  local port
  port=$(bench_free_port)
  bench_nginx_conf "$WORKERS" 8192 "worker_rlimit_nofile 65536;" <<CONF
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  upstream parent { server 127.0.0.1:$PARENT_PORT; keepalive 1024; }
  server {
    listen 127.0.0.1:$port;
    location /ClientRegister { $1 }
  }
CONF
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out" 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.1
  done
  NGINX_PORT=$port
}

stop_nginx() {
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
}

run_nginx 'proxy_pass http://parent/cgi-bin/zodudiveve/clientregister.exe$is_args$args; proxy_http_version 1.1; proxy_set_header Connection "";'
"$BENCH" client "$NGINX_PORT" "$CONNECTIONS" "$TOTAL" >"$WORK/proxy.out"
stop_nginx

run_nginx 'add_header x-veltro-clientregister-status Success; return 200 "Success\r\n1\r\n1\r\n52311\r\n";'
"$BENCH" client "$NGINX_PORT" "$CONNECTIONS" "$TOTAL" >"$WORK/static.out"
stop_nginx
# End of its input ends the stand-in parent, which then removes its own
# scratch folder (a kill would leave it behind).
exec 9>&-
wait "$PARENT_PID" 2>/dev/null || true
PARENT_PID=

ours=$(bench_value per_second "$WORK/relay.out")
proxy=$(bench_value per_second "$WORK/proxy.out")
static=$(bench_value per_second "$WORK/static.out")
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }

echo
echo "Registration storm: $TOTAL registrations over $CONNECTIONS connections"
printf '%-34s %12s\n' "" "per second"
printf '%-34s %12s\n' "relay (check, forward, record)" "$ours"
printf '%-34s %12s\n' "nginx proxy to the same parent" "$proxy"
printf '%-34s %12s\n' "nginx static answer" "$static"
printf '%-34s %12s\n' "ratio relay / nginx proxy" "$(ratio "$ours" "$proxy")"
printf '%-34s %12s\n' "ratio relay / nginx static" "$(ratio "$ours" "$static")"
echo
echo "relay: answered $(bench_value answered "$WORK/relay.out"), parent's success for the right ID $(bench_value successful "$WORK/relay.out"), failed $(bench_value failed "$WORK/relay.out")"
echo "       recorded $(bench_value recorded "$WORK/relay.out"), lost $(bench_value lost "$WORK/relay.out"), write-backs during the storm $(bench_value write_backs "$WORK/relay.out")"
echo "       database rows $(bench_value db_rows "$WORK/relay.out"), integrity $(bench_value db_integrity "$WORK/relay.out"), consistent $(bench_value consistent "$WORK/relay.out")"
echo "nginx proxy: answered $(bench_value answered "$WORK/proxy.out"), parent's success $(bench_value successful "$WORK/proxy.out"), failed $(bench_value failed "$WORK/proxy.out")"
echo "nginx static: answered $(bench_value answered "$WORK/static.out"), failed $(bench_value failed "$WORK/static.out")"
