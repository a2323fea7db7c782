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
# The server under test (the relay, or nginx) runs on the cores SERVER_CPUS,
# the clients and the stand-in parent, each a process of its own, on
# LOAD_CPUS. When perf can count, the server's CPU time, context switches,
# system calls and futex calls per registration are printed too: figures
# that depend far less on how busy the machine is than the rates do.
#
#   bench/registration/run.sh [BUILD_DIR]        CONNECTIONS=1000 TOTAL=10000 WORKERS=4
#                                                SERVER_CPUS=0-3 LOAD_CPUS=4-7 BENCH=
#
# Installs nginx from Debian when it is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
source "$ROOT_DIR/bench/pinned.sh"
bench_defaults CONNECTIONS=1000 TOTAL=10000 WORKERS=4 SERVER_CPUS=0-3 LOAD_CPUS=4-7

bench_need nginx:nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
bench_open_files

# BENCH names another build of the bench program (an older one, to compare).
if [[ -z "${BENCH:-}" ]]; then
  cmake --build "$BUILD" --target bench_registration >/dev/null
  BENCH="$BUILD/bench/bench_registration"
fi


bench_workdir registration-run NGINX_PID PARENT_PID RELAY_PID PERF_PID

load() { taskset -c "$LOAD_CPUS" "$@"; }
# Waits until the file holds "port N" and prints N.
port_of() {
  for _ in $(seq 100); do grep -q '^port ' "$1" 2>/dev/null && break; sleep 0.1; done
  bench_value port "$1"
}

# per_request COUNTS EVENT ANSWERED [SCALE]: the event's count per answered
# request (times SCALE: task-clock is counted in milliseconds).
per_request() {
  local n
  n=$(awk -F, -v e="$2" '$3 == e { print $1 }' "$1" 2>/dev/null | head -1)
  if [[ -z "$n" || "$n" == *"not"* || -z "$3" || "$3" == 0 ]]; then echo "n/a"; return; fi
  python3 -c "print(f'{$n * ${4:-1} / $3:.1f}')"
}

# The stand-in parent, upstream of the relay and of the nginx proxy peer.
mkfifo "$WORK/parent.in"
load "$BENCH" parent <"$WORK/parent.in" >"$WORK/parent.out" 2>/dev/null 9>&- &
PARENT_PID=$!
exec 9>"$WORK/parent.in"
PARENT_PORT=$(port_of "$WORK/parent.out")
[[ -n "$PARENT_PORT" ]] || { echo "bench: the stand-in parent did not start" >&2; exit 1; }

echo "relay: $CONNECTIONS connections, $TOTAL registrations ..." >&2
mkfifo "$WORK/relay.in"
taskset -c "$SERVER_CPUS" "$BENCH" serve "$PARENT_PORT" "$CONNECTIONS" "$TOTAL" <"$WORK/relay.in" \
  >"$WORK/relay.out" 2>"$WORK/relay.err" 8>&- 9>&- &
RELAY_PID=$!
exec 8>"$WORK/relay.in"
RELAY_PORT=$(port_of "$WORK/relay.out")
[[ -n "$RELAY_PORT" ]] || { echo "bench: the relay did not start" >&2; exit 1; }
perf_begin "$RELAY_PID" "$WORK/relay.counts" syscalls:sys_enter_futex
load "$BENCH" client "$RELAY_PORT" "$CONNECTIONS" "$TOTAL" >"$WORK/relay-load.out"
perf_end
# End of its input ends the relay, which then checks what it recorded.
exec 8>&-
relay_status=0
wait "$RELAY_PID" || relay_status=$?
RELAY_PID=
if (( relay_status != 0 )) || [[ "$(bench_value successful "$WORK/relay-load.out")" != "$TOTAL" ]]; then
  cat "$WORK/relay-load.out" "$WORK/relay.out"
  echo "bench: the registration storm lost registrations or left the database inconsistent" >&2
  exit 1
fi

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
  taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out" 2>&1 8>&- 9>&- &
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

# nginx's cost is its workers'.
nginx_workers() { pgrep -P "$NGINX_PID" | paste -sd, -; }

run_nginx 'proxy_pass http://parent/cgi-bin/zodudiveve/clientregister.exe$is_args$args; proxy_http_version 1.1; proxy_set_header Connection "";'
perf_begin "$(nginx_workers)" "$WORK/proxy.counts" syscalls:sys_enter_futex
load "$BENCH" client "$NGINX_PORT" "$CONNECTIONS" "$TOTAL" >"$WORK/proxy.out"
perf_end
stop_nginx

run_nginx 'add_header x-veltro-clientregister-status Success; return 200 "Success\r\n1\r\n1\r\n52311\r\n";'
perf_begin "$(nginx_workers)" "$WORK/static.counts" syscalls:sys_enter_futex
load "$BENCH" client "$NGINX_PORT" "$CONNECTIONS" "$TOTAL" >"$WORK/static.out"
perf_end
stop_nginx
# End of its input ends the stand-in parent, which then removes its own
# scratch folder (a kill would leave it behind).
exec 9>&-
wait "$PARENT_PID" 2>/dev/null || true
PARENT_PID=

ours=$(bench_value per_second "$WORK/relay-load.out")
proxy=$(bench_value per_second "$WORK/proxy.out")
static=$(bench_value per_second "$WORK/static.out")
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
answered_relay=$(bench_value answered "$WORK/relay-load.out")
answered_proxy=$(bench_value answered "$WORK/proxy.out")
answered_static=$(bench_value answered "$WORK/static.out")

echo
echo "Registration storm: $TOTAL registrations over $CONNECTIONS connections (server on cores $SERVER_CPUS)"
printf '%-34s %10s %11s %12s %13s %10s\n' "" "per second" "CPU us/req" "switches/req" "syscalls/req" "futex/req"
row() {  # name, rate, counts file, answered
  printf '%-34s %10s %11s %12s %13s %10s\n' "$1" "$2" "$(per_request "$3" task-clock "$4" 1000)" \
    "$(per_request "$3" context-switches "$4")" "$(per_request "$3" raw_syscalls:sys_enter "$4")" \
    "$(per_request "$3" syscalls:sys_enter_futex "$4")"
}
row "relay (check, forward, record)" "$ours" "$WORK/relay.counts" "$answered_relay"
row "nginx proxy to the same parent" "$proxy" "$WORK/proxy.counts" "$answered_proxy"
row "nginx static answer" "$static" "$WORK/static.counts" "$answered_static"
printf '%-34s %12s\n' "ratio relay / nginx proxy" "$(ratio "$ours" "$proxy")"
printf '%-34s %12s\n' "ratio relay / nginx static" "$(ratio "$ours" "$static")"
echo
echo "relay: answered $answered_relay, parent's success for the right ID $(bench_value successful "$WORK/relay-load.out"), failed $(bench_value failed "$WORK/relay-load.out")"
echo "       recorded $(bench_value recorded "$WORK/relay.out"), lost $(bench_value lost "$WORK/relay.out"), write-backs during the storm $(bench_value write_backs "$WORK/relay.out")"
echo "       database rows $(bench_value db_rows "$WORK/relay.out"), integrity $(bench_value db_integrity "$WORK/relay.out"), consistent $(bench_value consistent "$WORK/relay.out")"
echo "nginx proxy: answered $answered_proxy, parent's success $(bench_value successful "$WORK/proxy.out"), failed $(bench_value failed "$WORK/proxy.out")"
echo "nginx static: answered $answered_static, failed $(bench_value failed "$WORK/static.out")"
