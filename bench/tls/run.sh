#!/usr/bin/env bash
# The relay's HTTPS server next to nginx (one worker) over loopback, both with
# the same certificate, CA chain, key, cipher list and client-certificate
# request (asked for, any accepted):
#   - full TLS handshakes per second, TLS 1.2 and 1.3, with and without a
#     client certificate: CLIENTS parallel `openssl s_time -new` runs of
#     DURATION seconds each, connections summed;
#   - HTTPS requests per second on a 4 KiB file over keep-alive connections
#     (wrk, CONNECTIONS connections, THREADS threads).
# Prints both figures and the ratio, and each server's CPU time per handshake
# or request (user + system of our process and of nginx's worker), which
# tells more than the rates when the machine is busy with other work.
#
#   bench/tls/run.sh [BUILD_DIR]        DURATION=10 CLIENTS=8 CONNECTIONS=64 THREADS=2 KEY=rsa:2048
#
# Installs nginx and wrk from Debian when they are missing; `make test` never
# runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults DURATION=10 CLIENTS=8 CONNECTIONS=64 THREADS=2 KEY=rsa:2048
# The relay's default TLS cipher list (DefaultTLSCipherList).
CIPHERS="HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1"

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

"$SERVE" "$WORK/www" "$WORK/pki/server.pem" "$WORK/pki/ca.pem" "$WORK/pki/server.key" \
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
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$NGINX_PORT/4k.bin" && break; sleep 0.1; done

# The CPU time (user + system, in clock ticks) a process has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)
NGINX_WORKER=${NGINX_WORKER:-$NGINX_PID}

# Both must serve the file before anything is measured.
for port in "$OUR_PORT" "$NGINX_PORT"; do
  got=$(curl -sk "https://127.0.0.1:$port/4k.bin" | cmp - "$WORK/www/4k.bin" && echo same || true)
  [[ "$got" == same ]] || { echo "server on port $port does not serve the file over HTTPS" >&2; exit 1; }
done

# Handshakes per second: CLIENTS s_time processes at once, their connections
# summed over the wall-clock time of the whole run (s_time's own figure is in
# whole seconds).
handshakes() {
  local port=$1 pid=$2 version=$3 cert=$4 i out=$WORK/s_time start end before after
  local extra=()
  [[ "$cert" == yes ]] && extra=(-cert "$WORK/pki/client.pem" -key "$WORK/pki/client.key")
  before=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  for i in $(seq "$CLIENTS"); do
    openssl s_time -connect "127.0.0.1:$port" -new -time "$DURATION" "$version" "${extra[@]}" >"$out.$i" 2>&1 &
  done
  # Called in a command substitution: this waits for the s_time runs alone.
  wait
  end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  cat "$out".* | awk -v s="$start" -v e="$end" -v t=$((after - before)) -v hz="$HZ" \
    '/connections in [0-9.]+ real seconds/ { n += $1 }
     END { printf "%.0f %.0f\n", (e > s ? n / (e - s) : 0), (n > 0 ? t * 1e6 / hz / n : 0) }'
  rm -f "$out".*
}

requests() {
  local port=$1 pid=$2 before after
  before=$(cpu_ticks "$pid")
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "https://127.0.0.1:$port/4k.bin" >"$WORK/wrk.out"
  after=$(cpu_ticks "$pid")
  awk -v t=$((after - before)) -v hz="$HZ" -v d="$DURATION" '/Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.1f\n", r, (r > 0 ? t * 1e6 / hz / (r * d) : 0) }' "$WORK/wrk.out"
}

# Rate ours, rate nginx, then each server's CPU microseconds per operation.
row() {
  awk -v n="$1" -v a="$2" -v b="$3" -v c="$4" -v d="$5" 'BEGIN {
    printf "%-48s | %9.0f %9.0f %6.2f | %8.1f %8.1f %6.2f\n", n, a, b, (b > 0 ? a / b : 0), c, d, (c > 0 ? d / c : 0) }'
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'key %s; handshakes: %s s_time clients x %s s; requests: wrk %s threads, %s connections, %s s\n\n' \
  "$KEY" "$CLIENTS" "$DURATION" "$THREADS" "$CONNECTIONS" "$DURATION"
printf '%-48s | %9s %9s %6s | %8s %8s %6s\n' "" "per s" "" "" "CPU us" "per op" ""
printf '%-48s | %9s %9s %6s | %8s %8s %6s\n' case ours nginx ratio ours nginx ratio
printf '%s\n' "-------------------------------------------------+----------------------------+-------------------------"
for version in -tls1_2 -tls1_3; do
  for cert in no yes; do
    read -r ours ours_cpu < <(handshakes "$OUR_PORT" "$SERVER_PID" "$version" "$cert")
    read -r theirs theirs_cpu < <(handshakes "$NGINX_PORT" "$NGINX_WORKER" "$version" "$cert")
    label="handshakes/s TLS ${version#-tls}"
    label=${label/1_/1.}
    [[ "$cert" == yes ]] && label+=" with client certificate" || label+=" without client certificate"
    row "$label" "$ours" "$theirs" "$ours_cpu" "$theirs_cpu"
  done
done
read -r ours ours_cpu < <(requests "$OUR_PORT" "$SERVER_PID")
read -r theirs theirs_cpu < <(requests "$NGINX_PORT" "$NGINX_WORKER")
row "HTTPS 4 KiB keep-alive requests/s" "$ours" "$theirs" "$ours_cpu" "$theirs_cpu"
echo "(ratios: ours / nginx for rates, nginx / ours for CPU per operation; above 1 means ours is ahead)"
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
