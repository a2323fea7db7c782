# Helpers shared by the bench scripts (sourced, not run): peers installed on
# demand, a scratch folder that goes away with the processes a script
# started, free loopback ports and the common part of an nginx configuration.

# bench_need TOOL[:PACKAGE]...
# Installs the Debian package of every tool that is missing (the package is
# the tool's name unless given after a colon). Tools in /usr/sbin count as
# present even when that folder is not on PATH.
bench_need() {
  local spec tool need=()
  for spec in "$@"; do
    tool=${spec%%:*}
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || need+=("${spec#*:}")
  done
  (( ${#need[@]} )) || return 0
  echo "Installing ${need[*]} ..." >&2
  local sudo=
  [[ "$(id -u)" -ne 0 ]] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
}

# bench_workdir NAME [PID_VARIABLE...]
# Sets WORK to a fresh folder. On exit, the processes whose ids the named
# variables hold by then are stopped and the folder is removed (kept when
# BENCH_KEEP is set, to look at what a run left).
bench_workdir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/vlt-bench-$1.XXXXXX")
  shift
  BENCH_PID_VARIABLES=("$@")
  local variable
  for variable in "$@"; do printf -v "$variable" '%s' ""; done
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local variable
  for variable in "${BENCH_PID_VARIABLES[@]}"; do
    [[ -n "${!variable:-}" ]] && kill "${!variable}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  [[ -n "${BENCH_KEEP:-}" ]] || rm -rf "$WORK"
}

# A loopback port nobody listens on right now.
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# bench_nginx_conf WORKERS WORKER_CONNECTIONS [MAIN_LINES] <<'HTTP'
# Writes $WORK/nginx/nginx.conf: nginx in the foreground with its pid and
# error log under $WORK/nginx, no access log, epoll, the given main-context
# lines, and the lines read from stdin inside its http block.
bench_nginx_conf() {
  mkdir -p "$WORK/nginx/logs"
  {
    printf '%s' "${3:+$3$'\n'}"
    printf 'worker_processes %s;\ndaemon off;\npid %s/nginx/nginx.pid;\n' "$1" "$WORK"
    printf 'error_log %s/nginx/logs/error.log crit;\n' "$WORK"
    printf 'events { worker_connections %s; use epoll; }\nhttp {\n  access_log off;\n' "$2"
    cat
    printf '}\n'
  } >"$WORK/nginx/nginx.conf"
}

# bench_defaults NAME=VALUE...
# Each NAME keeps the value the environment gave it unless that is unset or
# empty; then it takes VALUE. The knobs every script documents in its head.
bench_defaults() {
  local pair name
  for pair in "$@"; do
    name=${pair%%=*}
    [[ -n "${!name:-}" ]] || printf -v "$name" '%s' "${pair#*=}"
  done
}

# bench_value KEY FILE
# The second field of the line of FILE whose first field is KEY: how the
# bench drivers print their figures.
bench_value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# Raises the open-files limit for a bench that holds a descriptor per client:
# to 65536, or to the hard limit where that is lower.
bench_open_files() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }
