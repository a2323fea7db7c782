#!/usr/bin/env bash
# The HTTP client of BUILD_DIR against an older build's on the same nginx
# over loopback, in one run: COUNT small GETs one after another on one kept
# connection, where every request checks its kept connection before it goes
# out (an answer in a few tens of microseconds: the check's cost is the
# largest share it can be). Prints requests per second, the client's CPU
# microseconds per request and, counted by perf when it may, its system
# calls per request (which a busy machine does not move), medians of REPEAT
# runs, ours and the older one alternating, and the ratios ours/older.
#
#   bench/http-client/against-older.sh [BUILD_DIR] OLD_BUILD_DIR
#       OLD_BUILD_DIR: a build of the older commit with bench_http_client
#       (cmake --build OLD --target bench_http_client)
#   COUNT=20000 REPEAT=5 PIN_CORE=<none>
#
# With PIN_CORE both clients run on that core in turn and nginx elsewhere.
# Installs nginx when it is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
if (( $# >= 2 )); then BUILD=$1; OLD=$2; else BUILD=$ROOT_DIR/build; OLD=${1:?older build directory}; fi
BUILD=$(cd "$BUILD" && pwd)
OLD=$(cd "$OLD" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults COUNT=20000 REPEAT=5
source "$ROOT_DIR/bench/pinned.sh"
bench_need nginx:nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
cmake --build "$BUILD" --target bench_http_client >/dev/null
[[ -x "$OLD/bench/bench_http_client" ]] || {
  echo "bench: $OLD has no bench/bench_http_client; build it there first" >&2
  exit 1
}

bench_workdir http-client-older NGINX_PID
mkdir -p "$WORK/www" "$WORK/root"
chmod 755 "$WORK" "$WORK/www"
printf 'small answer\n' >"$WORK/www/small"
# The clients read their settings under a private root, never the machine's /var.
export VLT_ROOT="$WORK/root"
PORT=$(bench_free_port)
bench_nginx_conf 1 64 <<CONF
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
CONF
$(pin_client) "$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/small" && break
  sleep 0.05
done
URL="http://127.0.0.1:$PORT/small"

# run BUILD: "requests_per_second cpu_us_per_request syscalls_per_request"
# of one run ("-" for the last without perf).
run() {
  local out syscalls=-
  if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
    out=$($(pin_server) perf stat -x, -e raw_syscalls:sys_enter -o "$WORK/perf.out" -- \
      "$1/bench/bench_http_client" small "$URL" "$COUNT")
    syscalls=$(awk -F, -v n="$COUNT" '$3 ~ /sys_enter/ { printf "%.2f", $1 / n }' "$WORK/perf.out")
  else
    out=$($(pin_server) "$1/bench/bench_http_client" small "$URL" "$COUNT")
  fi
  awk -v s="$syscalls" '{ printf "%.0f %.2f %s\n", $2 / $3, $4 * 1e6 / $2, s }' <<<"$out"
}

run "$BUILD" >/dev/null  # warms nginx and the page cache up
ours_rps=() ours_cpu=() ours_sys=() older_rps=() older_cpu=() older_sys=()
for _ in $(seq "$REPEAT"); do
  read -r r c y < <(run "$BUILD"); ours_rps+=("$r"); ours_cpu+=("$c"); ours_sys+=("$y")
  read -r r c y < <(run "$OLD"); older_rps+=("$r"); older_cpu+=("$c"); older_sys+=("$y")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
rps_o=$(median "${ours_rps[@]}") rps_x=$(median "${older_rps[@]}")
cpu_o=$(median "${ours_cpu[@]}") cpu_x=$(median "${older_cpu[@]}")
sys_o=$(median "${ours_sys[@]}") sys_x=$(median "${older_sys[@]}")

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'ours: %s\nolder: %s\n' "$BUILD" "$OLD"
printf '%s small GETs on one kept connection per run, %s runs each, alternating (medians)\n\n' "$COUNT" "$REPEAT"
printf '%-26s %12s %12s %8s\n' measure ours older ratio
printf '%-26s %12s %12s %8s\n' "requests per second" "$rps_o" "$rps_x" "$(ratio "$rps_o" "$rps_x")"
printf '%-26s %12s %12s %8s\n' "CPU us per request" "$cpu_o" "$cpu_x" "$(ratio "$cpu_o" "$cpu_x")"
if [[ "$sys_o" != - ]]; then
  printf '%-26s %12s %12s %8s\n' "system calls per request" "$sys_o" "$sys_x" "$(ratio "$sys_o" "$sys_x")"
fi
printf '\nper run, ours: %s\n        older: %s\n' "${ours_rps[*]}" "${older_rps[*]}"
