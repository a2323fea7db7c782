#!/usr/bin/env bash
# Throughput of the relay's HTTP client against nginx over loopback, next to
# the curl command line tool on the same server in the same run:
#   1 GiB download, 100 MiB upload, small requests per second on one
#   connection, and the CPU the client burns while a server keeps it waiting.
# Installs nginx and curl when missing (apt-get). Never run by `make test`.
#
#   bench/http-client/run.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$root/build}"
cmake --build "$BUILD" --target bench_http_client >/dev/null
DRIVER="$BUILD/bench/bench_http_client"

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/vlt-bench-http.XXXXXX)
cleanup() { [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/tmp" "$WORK/root"
# nginx workers drop root and must read the served files.
chmod 755 "$WORK" "$WORK/www"
# The client reads its settings under a private root, never the machine's /var.
export VLT_ROOT="$WORK/root"
truncate -s 1G "$WORK/www/big"
printf 'small answer\n' > "$WORK/www/small"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp; uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
    client_max_body_size 0;
    # The body is read and dropped, so uploads measure the transfer, not a disk.
    location = /upload { return 204; }
  }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/small" && break; sleep 0.1; done

URL="http://127.0.0.1:$PORT"
mib() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Each figure is the best of three runs (the first run also warms nginx up),
# so a busy machine disturbs the comparison less.
best() {  # best "<amount> <seconds> [cpu]" line of three runs of a command
  for _ in 1 2 3; do "$@"; done | sort -k2 -g | head -1
}
drv() { "$DRIVER" "$@" | awk '{ print $2, $3, $4 }'; }
curl_dl() { curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "$URL/big"; }
UP=$((100 * 1024 * 1024))
head -c $UP /dev/zero > "$WORK/upload.bin"
curl_ul() { curl -s -o /dev/null -w '%{size_upload} %{time_total}\n' -X POST -H 'Expect:' --data-binary "@$WORK/upload.bin" "$URL/upload"; }
N=5000
for i in $(seq $N); do echo "url = \"$URL/small\""; echo "output = /dev/null"; done > "$WORK/curl-urls.cfg"
curl_small() {
  local s e; s=$(date +%s.%N); curl -s -K "$WORK/curl-urls.cfg"; e=$(date +%s.%N)
  awk -v n=$N -v a="$s" -v b="$e" 'BEGIN { printf "%d %.3f\n", n, b - a }'
}

read -r dbytes dsec dcpu < <(best drv download "$URL/big")
read -r cbytes csec < <(best curl_dl)
read -r ubytes usec ucpu < <(best drv upload "$URL/upload" $UP)
read -r cubytes cusec < <(best curl_ul)
read -r sreq ssec scpu < <(best drv small "$URL/small" $N)
read -r _ csmall < <(best curl_small)

read -r _ _ isec icpu < <("$DRIVER" idle 3)

printf '\nHTTP client over loopback against nginx (%s)\n' "$("$NGINX" -v 2>&1 | sed 's/.*: //')"
printf '%-28s %14s %14s %8s\n' "measure" "VLT client" "curl" "ratio"
printf '%-28s %14s %14s %8s\n' "1 GiB download (MiB/s)" "$(mib "$dbytes" "$dsec")" "$(mib "$cbytes" "$csec")" \
  "$(ratio "$(mib "$dbytes" "$dsec")" "$(mib "$cbytes" "$csec")")"
printf '%-28s %14s %14s %8s\n' "100 MiB upload (MiB/s)" "$(mib "$ubytes" "$usec")" "$(mib "$cubytes" "$cusec")" \
  "$(ratio "$(mib "$ubytes" "$usec")" "$(mib "$cubytes" "$cusec")")"
vrps=$(awk -v n="$sreq" -v s="$ssec" 'BEGIN { printf "%.0f", n / s }')
crps=$(awk -v n="$N" -v s="$csmall" 'BEGIN { printf "%.0f", n / s }')
printf '%-28s %14s %14s %8s\n' "small GETs, one connection/s" "$vrps" "$crps" "$(ratio "$vrps" "$crps")"
printf '%-28s %14s\n' "download CPU seconds" "$dcpu"
printf '%-28s %14s\n' "upload CPU seconds" "$ucpu"
printf '%-28s %14s\n' "idle 3 s wait, CPU seconds" "$icpu"
