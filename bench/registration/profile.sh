#!/usr/bin/env bash
# The relay's own cost per registration, counted in instructions: the relay
# side of the registration storm (bench_registration serve) runs under
# callgrind, its counters are zeroed once it listens and dumped once the
# clients are through, so start-up and the final checks stay out. Unlike
# rates and CPU times the figure hardly depends on how busy the machine is.
#
#   bench/registration/profile.sh [BUILD_DIR]     CONNECTIONS=50 TOTAL=2000 OUT=
#
# Prints "instructions per registration N". OUT names a folder to keep the
# callgrind output in (callgrind_annotate OUT/callgrind.out.*), for where the
# instructions go.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CONNECTIONS=50 TOTAL=2000
command -v valgrind >/dev/null || { echo "profile: valgrind is missing" >&2; exit 1; }
bench_open_files

cmake --build "$BUILD" --target bench_registration >/dev/null
BENCH="$BUILD/bench/bench_registration"
bench_workdir registration-profile PARENT_PID RELAY_PID

port_of() {
  for _ in $(seq 600); do grep -q '^port ' "$1" 2>/dev/null && break; sleep 0.1; done
  bench_value port "$1"
}

mkfifo "$WORK/parent.in"
"$BENCH" parent <"$WORK/parent.in" >"$WORK/parent.out" 2>/dev/null 9>&- &
PARENT_PID=$!
exec 9>"$WORK/parent.in"
PARENT_PORT=$(port_of "$WORK/parent.out")

mkfifo "$WORK/relay.in"
valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.out.%p" \
  "$BENCH" serve "$PARENT_PORT" "$CONNECTIONS" "$TOTAL" <"$WORK/relay.in" >"$WORK/relay.out" 2>"$WORK/relay.err" \
  8>&- 9>&- &
RELAY_PID=$!
exec 8>"$WORK/relay.in"
RELAY_PORT=$(port_of "$WORK/relay.out")
[[ -n "$RELAY_PORT" ]] || { cat "$WORK/relay.err" >&2; echo "profile: the relay did not start" >&2; exit 1; }

callgrind_control --zero "$RELAY_PID" >/dev/null
"$BENCH" client "$RELAY_PORT" "$CONNECTIONS" "$TOTAL" >"$WORK/load.out"
callgrind_control --dump=storm "$RELAY_PID" >/dev/null
exec 8>&-
wait "$RELAY_PID" || true
RELAY_PID=
exec 9>&-
wait "$PARENT_PID" 2>/dev/null || true
PARENT_PID=

answered=$(bench_value answered "$WORK/load.out")
dump=$(grep -l '^desc: Trigger: dump storm' "$WORK"/callgrind.out.* | head -1)
instructions=$(awk '/^summary:/ { print $2 }' "$dump")
echo "answered $answered, failed $(bench_value failed "$WORK/load.out")"
python3 -c "print(f'instructions per registration {$instructions / max($answered, 1):.0f}')"
if [[ -n "${OUT:-}" ]]; then
  mkdir -p "$OUT"
  cp "$dump" "$OUT/"
fi
