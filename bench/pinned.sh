# Helpers for benches that compare two servers on a shared, busy machine
# (sourced, not run): both servers on one core, the load generator on the
# others, and each server's own cost per operation counted by perf, which
# stays meaningful when other work competes for the core.
#
#   PIN_CORE=3 bench/...      both servers on core 3, the clients elsewhere
#   REPEAT=3 bench/...        each row three times, ours and the peer
#                             alternating; medians are printed

PIN_CORE=${PIN_CORE:-}
REPEAT=${REPEAT:-1}

# The command prefix that puts a server on the pinned core (none unpinned).
pin_server() {
  [[ -n "$PIN_CORE" ]] && printf 'taskset -c %s' "$PIN_CORE"
  return 0
}

# The command prefix that keeps a client off the pinned core.
# The others are those this script may run on (a bench started under
# taskset keeps the cores it was kept off free), not every core.
pin_client() {
  [[ -n "$PIN_CORE" ]] || return 0
  local others=() cpu
  for cpu in $(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'); do
    (( cpu == PIN_CORE )) || others+=("$cpu")
  done
  local IFS=,
  printf 'taskset -c %s' "${others[*]}"
}

# perf_begin PIDS FILE [EVENTS]: counts the processes' CPU time, context
# switches and system calls (and EVENTS, comma-separated) into FILE until
# perf_end. Nothing is counted when perf is missing or not allowed;
# perf_per_op then prints dashes.
perf_begin() {
  PERF_PID=
  command -v perf >/dev/null || return 0
  perf stat -x, -o "$2" -e "task-clock,context-switches,raw_syscalls:sys_enter${3:+,$3}" -p "$1" >/dev/null 2>&1 &
  PERF_PID=$!
  # perf attaches within a moment; its own start is not what is measured.
  for _ in $(seq 250); do [[ -s "$2" ]] && break; sleep 0.02; done
}

perf_end() {
  [[ -n "${PERF_PID:-}" ]] || return 0
  kill -INT "$PERF_PID" 2>/dev/null || true
  wait "$PERF_PID" 2>/dev/null || true
  PERF_PID=
}

# perf_per_op FILE OPERATIONS: "cpu_us cs syscalls" per operation.
perf_per_op() {
  awk -F, -v n="$2" '
    $3 == "task-clock" { t = $1 } $3 == "context-switches" { c = $1 } $3 ~ /sys_enter/ { s = $1 }
    END { if (n <= 0 || t == "") { print "- - -"; exit }
          printf "%.1f %.2f %.1f\n", t * 1000 / n, c / n, s / n }' "$1" 2>/dev/null || echo "- - -"
}

# median VALUE...: the middle value (the lower middle for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
