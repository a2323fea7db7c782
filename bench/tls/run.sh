#!/usr/bin/env bash
# The relay's HTTPS server next to nginx (one worker) over loopback, both with
# the same certificate, CA chain, key, cipher list and client-certificate
# request (asked for, any accepted):
#   - full TLS handshakes per second, TLS 1.2 and 1.3, with and without a
#     client certificate: CLIENTS parallel `openssl s_time -new` runs of
#     DURATION seconds each, connections summed;
#   - HTTPS requests per second on a 4 KiB file over keep-alive connections
#     (wrk, CONNECTIONS connections, THREADS threads).
# Prints both figures and the ratio, and each server's CPU time, context
# switches and system calls per handshake or request (counted with perf on
# our process and on nginx's worker), which tell more than the rates when the
# machine is busy with other work.
#
#   bench/tls/run.sh [BUILD_DIR]        DURATION=10 CLIENTS=8 CONNECTIONS=64 THREADS=2 KEY=rsa:2048
#   PIN_CORE=N REPEAT=3 bench/tls/run.sh   both servers on core N, the clients on the
#                                          others, each row three times (medians)
#   PAIRED=1 bench/tls/run.sh              the handshake rows load both servers at the
#                                          same time, CLIENTS/2 clients each: on a
#                                          machine busy with other work both then see
#                                          the same conditions, and with PIN_CORE both
#                                          share the core, so the rate ratio is the
#                                          inverse ratio of their CPU per handshake
#
# Installs nginx and wrk from Debian when they are missing; `make test` never
# runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults DURATION=10 CLIENTS=8 CONNECTIONS=64 THREADS=2 KEY=rsa:2048 PAIRED=0
# The relay's default TLS cipher list (DefaultTLSCipherList).
CIPHERS="HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1"

source "$ROOT_DIR/bench/pinned.sh"
bench_need wrk openssl nginx:nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake --build "$BUILD" --target bench_tls_server >/dev/null
SERVE="$BUILD/bench/bench_tls_server"

bench_workdir tls SERVER_PID NGINX_PID

# A CA, the server's certificate for 127.0.0.1 and a client certificate.
pki() {
  local d=$WORK/pki
  mkdir -p "$d"
  openssl req -x509 -newkey "$KEY" -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -subj /CN=BenchCA -days 2 \
    -addext basicConstraints=critical,CA:true 2>/dev/null
  printf 'basicConstraints=CA:false\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$d/server.ext"
  printf 'basicConstraints=CA:false\nextendedKeyUsage=clientAuth\n' >"$d/client.ext"
  for who in server client; do
    openssl req -new -newkey "$KEY" -nodes -keyout "$d/$who.key" -out "$d/$who.csr" -subj "/CN=bench-$who" 2>/dev/null
    openssl x509 -req -in "$d/$who.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial "0x$RANDOM$RANDOM" -days 2 \
      -extfile "$d/$who.ext" -out "$d/$who.pem" 2>/dev/null
  done
  cat "$d/server.pem" "$d/ca.pem" >"$d/chain.pem"
}
pki

mkdir -p "$WORK/www"
head -c 4096 /dev/urandom >"$WORK/www/4k.bin"
# nginx's worker runs as an unprivileged user: it must be able to read the files.
chmod 755 "$WORK" "$WORK/www" "$WORK/pki"
chmod 644 "$WORK/www/"* "$WORK/pki/"*

$(pin_server) "$SERVE" "$WORK/www" "$WORK/pki/server.pem" "$WORK/pki/ca.pem" "$WORK/pki/server.key" \
  >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
OUR_PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
[[ -n "$OUR_PORT" ]] || { echo "bench_tls_server did not start" >&2; cat "$WORK/serve.err" >&2; exit 1; }

NGINX_PORT=$(bench_free_port)
bench_nginx_conf 1 4096 <<CONF
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    root $WORK/www;
    ssl_certificate $WORK/pki/chain.pem;
    ssl_certificate_key $WORK/pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers "$CIPHERS";
    ssl_prefer_server_ciphers on;
    ssl_verify_client optional_no_ca;
  }
CONF
$(pin_server) "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$NGINX_PORT/4k.bin" && break; sleep 0.1; done

NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)
NGINX_WORKER=${NGINX_WORKER:-$NGINX_PID}

# Both must serve the file before anything is measured.
for port in "$OUR_PORT" "$NGINX_PORT"; do
  got=$(curl -sk "https://127.0.0.1:$port/4k.bin" | cmp - "$WORK/www/4k.bin" && echo same || true)
  [[ "$got" == same ]] || { echo "server on port $port does not serve the file over HTTPS" >&2; exit 1; }
done

# Handshakes per second: CLIENTS s_time processes at once, their connections
# summed over the wall-clock time of the whole run (s_time's own figure is in
# whole seconds); then the server's perf counts per handshake.
handshakes() {
  local port=$1 pid=$2 version=$3 cert=$4 i out=$WORK/s_time start end
  local extra=()
  [[ "$cert" == yes ]] && extra=(-cert "$WORK/pki/client.pem" -key "$WORK/pki/client.key")
  perf_begin "$pid" "$WORK/perf.out"
  start=$(date +%s.%N)
  local clients=()
  for i in $(seq "$CLIENTS"); do
    $(pin_client) openssl s_time -connect "127.0.0.1:$port" -new -time "$DURATION" "$version" "${extra[@]}" \
      >"$out.$i" 2>&1 &
    clients+=($!)
  done
  for i in "${clients[@]}"; do wait "$i" || true; done
  end=$(date +%s.%N)
  perf_end
  local count
  count=$(cat "$out".* | awk '/connections in [0-9.]+ real seconds/ { n += $1 } END { print n + 0 }')
  rm -f "$out".*
  awk -v n="$count" -v s="$start" -v e="$end" -v per="$(perf_per_op "$WORK/perf.out" "$count")" \
    'BEGIN { printf "%.0f %s\n", (e > s ? n / (e - s) : 0), per }'
}

# The same with both servers loaded at once, half the clients each:
# "ours... nginx...", each part as handshakes prints it.
handshakes_paired() {
  local version=$1 cert=$2 i who out=$WORK/s_time start end
  local extra=()
  [[ "$cert" == yes ]] && extra=(-cert "$WORK/pki/client.pem" -key "$WORK/pki/client.key")
  local -A port=([ours]=$OUR_PORT [nginx]=$NGINX_PORT) pid=([ours]=$SERVER_PID [nginx]=$NGINX_WORKER) perf=()
  for who in ours nginx; do
    perf_begin "${pid[$who]}" "$WORK/perf.$who"
    perf[$who]=$PERF_PID
  done
  start=$(date +%s.%N)
  local clients=()
  for i in $(seq $(((CLIENTS + 1) / 2))); do
    for who in ours nginx; do
      $(pin_client) openssl s_time -connect "127.0.0.1:${port[$who]}" -new -time "$DURATION" "$version" "${extra[@]}" \
        >"$out.$who.$i" 2>&1 &
      clients+=($!)
    done
  done
  for i in "${clients[@]}"; do wait "$i" || true; done
  end=$(date +%s.%N)
  local count result=()
  for who in ours nginx; do
    PERF_PID=${perf[$who]}
    perf_end
    count=$(cat "$out.$who".* | awk '/connections in [0-9.]+ real seconds/ { n += $1 } END { print n + 0 }')
    result+=("$(awk -v n="$count" -v s="$start" -v e="$end" -v per="$(perf_per_op "$WORK/perf.$who" "$count")" \
      'BEGIN { printf "%.0f %s\n", (e > s ? n / (e - s) : 0), per }')")
  done
  rm -f "$out".*
  echo "${result[*]}"
}

# The medians of REPEAT paired runs: "ours... nginx...".
measure_paired() {
  local i k fields
  local -a runs=()
  for ((i = 0; i < REPEAT; i++)); do runs+=("$(handshakes_paired "$@")"); done
  fields=$(wc -w <<<"${runs[0]}")
  local -a result=()
  for k in $(seq "$fields"); do result+=("$(median $(printf '%s\n' "${runs[@]}" | cut -d' ' -f"$k"))"); done
  echo "${result[*]}"
}

requests() {
  local port=$1 pid=$2 count
  perf_begin "$pid" "$WORK/perf.out"
  $(pin_client) wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "https://127.0.0.1:$port/4k.bin" >"$WORK/wrk.out"
  perf_end
  count=$(awk '/requests in/ { print $1 }' "$WORK/wrk.out")
  awk -v per="$(perf_per_op "$WORK/perf.out" "${count:-0}")" '
    function ms(v) { n = v + 0; u = v; gsub(/[0-9.]/, "", u);
      if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000; return n }
    /Requests\/sec:/ { r = $2 } /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %s %.2f\n", r, per, p99 }' "$WORK/wrk.out"
}

# The medians of REPEAT runs of one measurement (a function and its
# arguments after the port and process), ours and nginx alternating:
# "ours... nginx...", each as the function prints them.
measure() {
  local fn=$1 i k fields
  shift
  local -a ours=() theirs=()
  for ((i = 0; i < REPEAT; i++)); do
    ours+=("$("$fn" "$OUR_PORT" "$SERVER_PID" "$@")")
    theirs+=("$("$fn" "$NGINX_PORT" "$NGINX_WORKER" "$@")")
  done
  fields=$(wc -w <<<"${ours[0]}")
  local -a result=()
  for k in $(seq "$fields"); do result+=("$(median $(printf '%s\n' "${ours[@]}" | cut -d' ' -f"$k"))"); done
  for k in $(seq "$fields"); do result+=("$(median $(printf '%s\n' "${theirs[@]}" | cut -d' ' -f"$k"))"); done
  echo "${result[*]}"
}

# Rate ours, rate nginx, then each server's CPU microseconds, context
# switches and system calls per operation.
row() {
  awk -v n="$1" -v a="$2" -v b="$3" -v c="$4" -v d="$5" -v e="$6" -v f="$7" -v g="$8" -v h="$9" 'BEGIN {
    printf "%-48s | %9.0f %9.0f %6.2f | %8.1f %8.1f %6.2f | %5s %5s | %6s %6s\n",
      n, a, b, (b > 0 ? a / b : 0), c, d, (c > 0 ? d / c : 0), e, f, g, h }'
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'key %s; handshakes: %s s_time clients x %s s; requests: wrk %s threads, %s connections, %s s; %s run(s) per row (medians)\n' \
  "$KEY" "$CLIENTS" "$DURATION" "$THREADS" "$CONNECTIONS" "$DURATION" "$REPEAT"
[[ -n "$PIN_CORE" ]] && printf 'Both servers on core %s, the clients on the other cores\n' "$PIN_CORE"
[[ "$PAIRED" == 1 ]] && printf 'Handshakes paired: both servers loaded at once, %s clients each\n' $(((CLIENTS + 1) / 2))
printf '\n%-48s | %9s %9s %6s | %8s %8s %6s | %11s | %13s\n' "" "per s" "" "" "CPU us" "per op" "" "cs per op" "syscalls/op"
printf '%-48s | %9s %9s %6s | %8s %8s %6s | %5s %5s | %6s %6s\n' case ours nginx ratio ours nginx ratio ours nginx ours nginx
printf '%s\n' "-------------------------------------------------+----------------------------+-------------------------+-------------+--------------"
for version in -tls1_2 -tls1_3; do
  for cert in no yes; do
    if [[ "$PAIRED" == 1 ]]; then
      read -r ours ours_cpu ours_cs ours_sys theirs theirs_cpu theirs_cs theirs_sys < <(measure_paired "$version" "$cert")
    else
      read -r ours ours_cpu ours_cs ours_sys theirs theirs_cpu theirs_cs theirs_sys < <(measure handshakes "$version" "$cert")
    fi
    label="handshakes/s TLS ${version#-tls}"
    label=${label/1_/1.}
    [[ "$cert" == yes ]] && label+=" with client certificate" || label+=" without client certificate"
    row "$label" "$ours" "$theirs" "$ours_cpu" "$theirs_cpu" "$ours_cs" "$theirs_cs" "$ours_sys" "$theirs_sys"
  done
done
read -r ours ours_cpu ours_cs ours_sys ours_p99 theirs theirs_cpu theirs_cs theirs_sys theirs_p99 < <(measure requests)
row "HTTPS 4 KiB keep-alive requests/s" "$ours" "$theirs" "$ours_cpu" "$theirs_cpu" "$ours_cs" "$theirs_cs" "$ours_sys" "$theirs_sys"
printf '%-48s | %7.2fms %7.2fms\n' "  p99 latency (ours, nginx)" "$ours_p99" "$theirs_p99"
echo "(ratios: ours / nginx for rates, nginx / ours for CPU per operation; above 1 means ours is ahead)"
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
