#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer under build-fuzz/ and runs each for a short fixed
# time from a copy of its seed corpus (tests/fuzz/corpus/<name>/).
#
#   scripts/run-fuzz.sh                  every target, FUZZ_SECONDS (20) each
#   scripts/run-fuzz.sh URLInfoFuzz      only the named targets
#
# Environment: FUZZ_SECONDS (per target), FUZZ_BUILD_DIR (build-fuzz),
# JOBS (build parallelism), FUZZ_TIMEOUT (seconds one input may take, 10).
# Any crash, leak, timeout, out-of-memory or sanitizer report fails the script;
# the input that caused it is kept under $FUZZ_BUILD_DIR/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
timeout=${FUZZ_TIMEOUT:-10}
jobs=${JOBS:-$(nproc)}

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

# Findings end the process with a report; leaks are looked for at exit of
# each input run; symbolised stacks when llvm-symbolizer is there.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

work="$build_dir/fuzz-work"
artifacts="$build_dir/artifacts"
rm -rf "$work"
mkdir -p "$work" "$artifacts"

failed=()
ran=0
while read -r name executable corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    wanted=0
    for w in "$@"; do [ "$w" = "$name" ] && wanted=1; done
    [ $wanted -eq 1 ] || continue
  fi
  ran=$((ran + 1))
  mkdir -p "$work/$name"
  cp -r "$corpus"/. "$work/$name"/
  echo "run-fuzz: $name for ${seconds}s"
  log="$work/$name.log"
  if "$executable" "$work/$name" \
      -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
      -detect_leaks=1 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done ' "$log" | tr '\n' ' ' || true
    echo
  else
    echo "run-fuzz: $name FAILED; last lines of $log:" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done <"$list"

[ $ran -gt 0 ] || { echo "run-fuzz: no target matched: $*" >&2; exit 1; }
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failing targets: ${failed[*]} (inputs under $artifacts/)" >&2
  exit 1
fi
echo "run-fuzz: $ran targets clean"
