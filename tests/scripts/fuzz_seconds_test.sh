#!/usr/bin/env bash
# Checks the fuzz time per target that scripts/fuzz-seconds.sh works out, one
# case a line: arguments, then the expected answer ("error" for a refusal).
set -uo pipefail
script="$(dirname "$0")/../../scripts/fuzz-seconds.sh"

cases=(
  # targets jobs per_target budget min | expected
  "56 2 10 '' 5 | 10"        # a fixed time per target wins over any budget
  "56 2 10 240 5 | 10"
  "56 1 '' '' 5 | 20"        # neither: the old default
  "56 2 '' 240 5 | 8"        # 28 rounds of two share 240 s
  "57 2 '' 240 5 | 8"        # an odd count: the last round runs one target
  "56 8 '' 240 5 | 34"       # more cores, longer runs in the same time
  "3 8 '' 240 5 | 240"       # fewer targets than cores: one round
  "200 2 '' 240 5 | 5"       # never under the minimum
  "1 1 '' 1 0 | 1"
  "0 2 '' 240 5 | error"     # nothing to run
  "56 0 '' 240 5 | error"
  "56 2 0 '' 5 | error"
  "56 2 abc '' 5 | error"
  "56 2 '' -3 5 | error"
  "56 2 '' 0 5 | error"
)

failures=0
for c in "${cases[@]}"; do
  args=${c%%|*}
  expected=$(echo "${c#*|}" | sed -e 's/#.*//' -e 's/ //g')
  eval "set -- $args"
  if actual=$("$script" "$@" 2>/dev/null); then :; else actual=error; fi
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: fuzz-seconds.sh $args gave '$actual', expected '$expected'"
    failures=$((failures + 1))
  fi
done
if "$script" 1 2 3 2>/dev/null; then
  echo "FAIL: fuzz-seconds.sh accepted too few arguments"; failures=$((failures + 1))
fi
[ $failures -eq 0 ] && echo "fuzz-seconds: ${#cases[@]} cases passed"
exit $failures
