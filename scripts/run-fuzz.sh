#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer under build-fuzz/ and runs each for a short time
# from a copy of its seed corpus (tests/fuzz/corpus/<name>/), as many at once as
# there are cores.
#
#   scripts/run-fuzz.sh                  every target, FUZZ_SECONDS (20) each
#   scripts/run-fuzz.sh URLInfoFuzz      only the named targets
#   FUZZ_BUDGET=240 scripts/run-fuzz.sh  every target, the whole run in about
#                                        240 s on any number of cores
#
# Environment:
#   FUZZ_SECONDS   seconds per target (20 when neither this nor FUZZ_BUDGET is set)
#   FUZZ_BUDGET    instead of FUZZ_SECONDS: the wall-clock seconds the runs may
#                  take together. The targets run in rounds of FUZZ_JOBS and
#                  each gets BUDGET / rounds seconds, at least FUZZ_MIN_SECONDS
#                  (5): a machine with more cores fuzzes each target longer in
#                  the same time, and more targets share the same time.
#   FUZZ_JOBS      targets fuzzed at once (the number of cores)
#   FUZZ_BUILD_DIR (build-fuzz), JOBS (build parallelism),
#   FUZZ_TIMEOUT   seconds one input may take (10).
# Any crash, leak, timeout, out-of-memory or sanitizer report fails the script;
# the input that caused it is kept under $FUZZ_BUILD_DIR/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
timeout=${FUZZ_TIMEOUT:-10}
jobs=${JOBS:-$(nproc)}
fuzz_jobs=${FUZZ_JOBS:-$(nproc)}
min_seconds=${FUZZ_MIN_SECONDS:-5}

command -v clang++ >/dev/null || { echo "run-fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

if [ ! -f "$build_dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLT_FUZZ=ON >/dev/null
else
  cmake "$build_dir" >/dev/null   # picks up newly added targets
fi
cmake --build "$build_dir" -j "$jobs" --target vlt_fuzz_targets

list="$build_dir/fuzz-targets.txt"
[ -s "$list" ] || { echo "run-fuzz: no fuzz targets listed in $list" >&2; exit 1; }

# The targets to run: all, or those named on the command line.
selected=()
while read -r name executable corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    wanted=0
    for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
    [ $wanted -eq 1 ] || continue
  fi
  selected+=("$name $executable $corpus")
done <"$list"
[ ${#selected[@]} -gt 0 ] || { echo "run-fuzz: no target matched: $*" >&2; exit 1; }

seconds=$(scripts/fuzz-seconds.sh "${#selected[@]}" "$fuzz_jobs" "${FUZZ_SECONDS:-}" "${FUZZ_BUDGET:-}" "$min_seconds")
echo "run-fuzz: ${#selected[@]} targets, ${seconds}s each, $fuzz_jobs at once"

# Findings end the process with a report; leaks are looked for at exit of
# each input run; symbolised stacks when llvm-symbolizer is there.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

work="$build_dir/fuzz-work"
artifacts="$build_dir/artifacts"
rm -rf "$work"
mkdir -p "$work" "$artifacts"

# One target: fuzzes from a copy of its corpus, leaves $work/<name>.ok behind
# when clean. Its lines are printed together when it ends, so parallel runs
# do not interleave.
fuzz_one() {
  local name=$1 executable=$2 corpus=$3
  local log="$work/$name.log"
  mkdir -p "$work/$name"
  cp -r "$corpus"/. "$work/$name"/
  if "$executable" "$work/$name" \
      -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
      -detect_leaks=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" >"$log" 2>&1; then
    touch "$work/$name.ok"
    echo "run-fuzz: $name: $(grep -aE '^stat::number_of_executed_units|^Done ' "$log" | tr '\n' ' ' || true)"
  else
    { echo "run-fuzz: $name FAILED; last lines of $log:"; tail -n 60 "$log"; } >&2
  fi
}

running=0
for entry in "${selected[@]}"; do
  if [ $running -ge "$fuzz_jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  # shellcheck disable=SC2086
  fuzz_one $entry &
  running=$((running + 1))
done
wait

failed=()
for entry in "${selected[@]}"; do
  name=${entry%% *}
  [ -f "$work/$name.ok" ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failing targets: ${failed[*]} (inputs under $artifacts/)" >&2
  exit 1
fi
echo "run-fuzz: ${#selected[@]} targets clean"
