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

# A loopback port nobody listens on right now, below the ephemeral range:
# the bench binds it a moment later (a relay, a server, children at many
# addresses) and holds it for its run, and a port from that range may
# meanwhile be handed to any program beside the bench (a test suite, a
# build) binding port 0, which then keeps the bench's listener out.
bench_free_port() {
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(max(1024, low - 12000), low)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("bench: no free port below the ephemeral range")
'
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

# The helpers below run the real VLTRelay beside an older build of it; they
# use ROOT_DIR (the checkout) and WORK.

# bench_relay_setting APPLICATION MODULE VARIABLE VALUE
# One setting of the relay's configuration file, as its lines.
bench_relay_setting() {
  printf '\n[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_%s_%s_%s]\nvalue = %s\n' "$@"
}

# bench_older_relay BUILD OLDER JOBS
# Sets OLD to the build tree of the older relay: OLDER when it is a build
# tree, else the revision OLDER built beside this checkout
# (<checkout>-older-<revision>/build, made once, then reused) as BUILD is
# configured (its build type and debug information), with at most JOBS
# compile jobs. Exits when there is no VLTRelay or test PKI there.
bench_older_relay() {
  local build=$1 older=$2 jobs=$3 revision tree type info
  if [[ -d "$older" ]]; then
    OLD=$(cd "$older" && pwd)
  else
    revision=$(git -C "$ROOT_DIR" rev-parse --verify "$older^{commit}")
    tree="$ROOT_DIR-older-${revision:0:7}"
    if [[ ! -d "$tree" ]]; then
      echo "bench: making a worktree of ${revision:0:7} at $tree ..." >&2
      git -C "$ROOT_DIR" worktree add --detach "$tree" "$revision" >/dev/null
    fi
    [[ "$(git -C "$tree" rev-parse HEAD)" == "$revision" ]] || {
      echo "bench: $tree is not at ${revision:0:7}; remove it (git worktree remove) or name a build tree" >&2
      exit 1
    }
    if [[ ! -f "$tree/build/build.ninja" ]]; then
      type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
      info=$(sed -n 's/^VLT_DEBUG_INFO:[A-Z]*=//p' "$build/CMakeCache.txt")
      cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVLT_DEBUG_INFO="$info" >/dev/null
    fi
    echo "bench: building the older relay in $tree/build ..." >&2
    cmake --build "$tree/build" -j "$jobs" --target VLTRelay vlt_test_pki_files >/dev/null
    OLD="$tree/build"
  fi
  [[ -x "$OLD/VLTRelay" && -d "$OLD/test-pki" ]] || {
    echo "bench: $OLD has no VLTRelay or test-pki; build them there first" >&2
    exit 1
  }
}

# bench_stand_in_parent BUILD [LAUNCHER...]
# Starts BUILD's stand-in parent on 127.0.0.1 under a root of its own
# ($WORK/parent), run by the LAUNCHER words (taskset, say) when given. It
# answers registrations, single and bulk. Sets PARENT_PID (name it to
# bench_workdir, to be stopped on exit), PARENT_PORT, and PARENT_CONFIG:
# the settings that make it a relay's parent, for registrations and as the
# control server, whose address (127.0.0.1) may post the relay its news.
bench_stand_in_parent() {
  local build=$1
  shift
  mkdir -p "$WORK/parent"
  # Started as a command, not a shell function: a function in the
  # background is a subshell, and stopping it on exit would leave the
  # parent running.
  VLT_ROOT="$WORK/parent" "$@" "$build/vlt-stand-in-parent" "$WORK/parent" >"$WORK/parent.out" 2>&1 &
  # shellcheck disable=SC2034 # the caller's, stopped on exit (bench_workdir)
  PARENT_PID=$!
  for _ in $(seq 100); do grep -q '^port ' "$WORK/parent.out" 2>/dev/null && break; sleep 0.1; done
  PARENT_PORT=$(bench_value port "$WORK/parent.out")
  [[ -n "$PARENT_PORT" ]] || { echo "bench: the stand-in parent did not start" >&2; exit 1; }
  # shellcheck disable=SC2034 # the caller's
  PARENT_CONFIG=$(
    bench_relay_setting 'Keystone Server' ClientRegister ParentRelayURL \
      "http://127.0.0.1:$PARENT_PORT/cgi-bin/zodudiveve/clientregister.exe"
    printf '\n[Software\\Veltro\\KeystoneClient\\Settings\\Client\\__Relay_Control_Server1]\nvalue = %s\n' \
      "http://127.0.0.1:$PARENT_PORT/")
}

# bench_start_relay SIDE BUILD MAKER SETTINGS [LAUNCHER...]
# BUILD's VLTRelay on a demo deployment of its own ($WORK/SIDE/demo, its
# mastheads made by MAKER from BUILD's own test PKI, whose certificates the
# relay has built in) on a free loopback port, with SETTINGS (lines of the
# configuration file) appended, run by the LAUNCHER words when given; its
# output in $WORK/SIDE.out, its log in $WORK/SIDE/demo/var/log/VLTRelay.log.
# Debug lines are off unless RELAY_VERBOSE=1. The relay has no client
# certificate, so it speaks plain HTTP to its parent; it serves
# /small.txt ("ok"). Sets SIDE_PID (name it to bench_workdir) and
# SIDE_PORT once the relay answers; exits when it does not start.
bench_start_relay() {
  local side=$1 build=$2 maker=$3 settings=$4 demo="$WORK/$1/demo" port pid config
  shift 4
  for _ in 1 2 3; do
    port=$(bench_free_port)
    rm -rf "$demo"
    VLT_TEST_PKI_DIR="$build/test-pki" VLT_DEPLOYMENT_MAKER="$maker" "$ROOT_DIR/scripts/make-demo.sh" "$demo" >/dev/null
    config="$demo/var/opt/VLTRelay/vltrelay.config"
    sed -i -e "s/^value = 52311$/value = $port/" \
      -e "/_VLTRelay_Log_Verbose\]/{n;s/^value = 1$/value = ${RELAY_VERBOSE:-0}/}" "$config"
    printf '%s\n' "$settings" >>"$config"
    rm -rf "$demo/var/opt/VLTClient/KeyStorage"
    mkdir -p "$demo/var/opt/VLTRelay/wwwrootvlt"
    echo ok >"$demo/var/opt/VLTRelay/wwwrootvlt/small.txt"
    VLT_ROOT="$demo" VLTClientActionMastheadPath="$demo/var/opt/VLTRelay/actionsite.afxm" \
      "$@" "$build/VLTRelay" -noservice >"$WORK/$side.out" 2>&1 &
    pid=$!
    printf -v "${side}_PID" '%s' "$pid"
    for _ in $(seq 300); do
      curl -s -o /dev/null "http://127.0.0.1:$port/small.txt" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if curl -sf -o /dev/null "http://127.0.0.1:$port/small.txt"; then
      printf -v "${side}_PORT" '%s' "$port"
      return 0
    fi
    # Another process may have taken the port between its pick and the
    # relay's bind: again on another one.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    printf -v "${side}_PID" '%s' ""
  done
  echo "bench: the $side VLTRelay ($build) did not start" >&2
  tail -5 "$demo/var/log/VLTRelay.log" >&2 || true
  exit 1
}

# bench_stop_relay SIDE: stops the relay that bench_start_relay started as
# SIDE and waits for it to end.
bench_stop_relay() {
  local pid_var="${1}_PID"
  [[ -n "${!pid_var:-}" ]] || return 0
  kill "${!pid_var}" 2>/dev/null || true
  wait "${!pid_var}" 2>/dev/null || true
  printf -v "$pid_var" '%s' ""
}
