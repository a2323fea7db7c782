#!/usr/bin/env bash
# Checks that the top-level folders of src/ include only folders below them:
# src/CMakeLists.txt adds them bottom up, and a folder may include its own
# headers and those of folders added before it. An include of a folder added
# later is a circle in the making; it is named with its file and line.
set -uo pipefail
src="$(cd "$(dirname "$0")/../../src" && pwd)"
cd "$src" || exit 1

# The folders in the order they are added; then every quoted include of
# every source file, as "file:line:text".
{
  sed -n 's/^add_subdirectory(\([^/)]*\).*/order \1/p' CMakeLists.txt
  grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' .
} | awk '
  $1 == "order" { if (!($2 in rank)) rank[$2] = n++; next }
  {
    split($0, at, ":")
    file = substr(at[1], 3)
    top = file; sub(/\/.*/, "", top)
    text = substr($0, length(at[1]) + length(at[2]) + 3)
    target = text; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
    if (!(top in rank) || !(target in rank) || target == top) next
    checked++
    if (rank[target] > rank[top]) {
      printf "FAIL: %s:%s: %s includes %s, which lies above it: %s\n", file, at[2], top, target, text
      failed++
    }
  }
  END {
    # An empty scan would pass whatever the code includes.
    if (n == 0 || checked == 0) { print "include_layers: no folder order or no include between folders found"; exit 1 }
    printf "%d passed, %d failed\n", checked - failed, failed
    exit failed > 0
  }'
