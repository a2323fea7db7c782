#!/usr/bin/env bash
# Prints the seconds each fuzz target runs for (used by run-fuzz.sh):
#
#   fuzz-seconds.sh TARGETS JOBS PER_TARGET BUDGET MIN
#
# PER_TARGET, when not empty, is the answer. Otherwise BUDGET (wall-clock
# seconds for all targets, JOBS of them at once) is shared out evenly, at least
# MIN seconds each; with neither, 20 seconds.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: fuzz-seconds.sh TARGETS JOBS PER_TARGET BUDGET MIN" >&2; exit 2; }
targets=$1 jobs=$2 per_target=$3 budget=$4 min=$5

is_count() { [[ $1 =~ ^[0-9]+$ ]]; }
for v in "$targets" "$jobs" "$min"; do
  is_count "$v" || { echo "fuzz-seconds: not a whole number: '$v'" >&2; exit 2; }
done
[ "$targets" -gt 0 ] && [ "$jobs" -gt 0 ] || { echo "fuzz-seconds: targets and jobs must be above 0" >&2; exit 2; }

if [ -n "$per_target" ]; then
  is_count "$per_target" && [ "$per_target" -gt 0 ] || { echo "fuzz-seconds: FUZZ_SECONDS must be a whole number above 0" >&2; exit 2; }
  echo "$per_target"
elif [ -n "$budget" ]; then
  is_count "$budget" && [ "$budget" -gt 0 ] || { echo "fuzz-seconds: FUZZ_BUDGET must be a whole number above 0" >&2; exit 2; }
  # Rounds of JOBS targets each; the last one may be partly empty.
  rounds=$(( (targets + jobs - 1) / jobs ))
  seconds=$(( budget / rounds ))
  [ "$seconds" -ge "$min" ] || seconds=$min
  echo "$seconds"
else
  echo 20
fi
