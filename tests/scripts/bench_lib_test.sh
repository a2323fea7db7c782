#!/usr/bin/env bash
# Checks the knob defaults and the figure reading of bench/lib.sh, one case a
# line: what the environment holds for KNOB ("unset" for nothing), the default
# the script names, and the value the script then sees.
set -uo pipefail
source "$(dirname "$0")/../../bench/lib.sh"

cases=(
  # environment | default | expected
  "unset | 64 | 64"
  "'' | 64 | 64"              # empty counts as not given, as ${KNOB:-64} did
  "500 | 64 | 500"            # the environment wins
  "0 | 64 | 0"                # a zero is a value
  "unset | rsa:2048 | rsa:2048"
  "unset | a=b | a=b"         # only the first '=' parts name from value
  "'two words' | 1 | two words"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r given default expected <<<"$c"
  given=$(echo "$given" | sed -e 's/^ *//' -e 's/ *$//')
  default=$(echo "$default" | sed -e 's/^ *//' -e 's/ *$//')
  expected=$(echo "${expected%%#*}" | sed -e 's/^ *//' -e 's/ *$//')
  unset KNOB OTHER
  [[ "$given" == unset ]] || eval "KNOB=$given"
  OTHER=kept
  bench_defaults "KNOB=$default" OTHER=replaced
  if [[ "$KNOB" != "$expected" || "$OTHER" != kept ]]; then
    echo "FAIL: KNOB given [$given], default [$default]: got [$KNOB] (OTHER [$OTHER]), expected [$expected]"
    failures=$((failures + 1))
  fi
done

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
printf 'per_second 1234\nper_second_peer 99\nseconds 2.5 extra\n' >"$figures"
for c in "per_second 1234" "seconds 2.5" "per_second_peer 99" "missing "; do
  key=${c%% *} expected=${c#* }
  got=$(bench_value "$key" "$figures")
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: bench_value $key: got [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
done

[[ $failures -eq 0 ]] || exit 1
echo "ok"
