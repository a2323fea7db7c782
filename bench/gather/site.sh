#!/usr/bin/env bash
# One site gathered from the stand-in root over loopback: FILES files of
# BYTES bytes each (10,000 x 107,374: 1 GiB of incompressible content), in
# full, then version 2 with PERCENT % of the files changed (1 %), or CHANGED
# files when that is given, as a diff.
# Next to it the peer: curl fetching the same files from the same server
# (all of version 1, then the changed files of version 2), one connection
# kept alive; and curl fetching the full-site archive the relay fetches, the
# server's raw speed. For each: seconds, MB/s of site content and peak memory
# (maximum resident set, /usr/bin/time -v).
#
#   bench/gather/site.sh [BUILD_DIR]        FILES=10000 BYTES=107374 PERCENT=1
#   FILES=30000 BYTES=1747 CHANGED=30 bench/gather/site.sh   (30 of 30,000)
#
# PEER_FULL=0 leaves out curl's file-by-file fetch of version 1 (its row
# then shows 0 s), which at tens of thousands of small files takes longer
# than everything else together.
#
# PERF=FILE records the relay's diff gather with perf (call graphs from
# DWARF) into FILE; its time then includes perf's own cost.
#
# curl and GNU time come from Debian; installed when missing.
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults FILES=10000 BYTES=107374 PERCENT=1 PEER_FULL=1
bench_need curl:curl /usr/bin/time:time python3:python3

cmake --build "$BUILD" --target bench_gather_site vlt-stand-in-root >/dev/null
bench_workdir gather-site ROOT_PID
PKI="$BUILD/test-pki"
SITE=http://127.0.0.1:52311/cgi-bin/vxgather/actionsite
CHANGED=${CHANGED:-$(( FILES * PERCENT / 100 ))}

# Version 1: incompressible files; version 2: the same files, every
# (100 / PERCENT)-th one rewritten.
python3 - "$WORK" "$FILES" "$BYTES" "$CHANGED" <<'PY'
import os, sys
work, files, size, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
os.makedirs(f"{work}/v1"); os.makedirs(f"{work}/v2")
step = max(1, files // max(changed, 1))
with open(f"{work}/changed.txt", "w") as listing:
    for i in range(files):
        name = f"file{i:05d}.bin"
        data = os.urandom(size)
        with open(f"{work}/v1/{name}", "wb") as f: f.write(data)
        if changed and i % step == 0 and i // step < changed:
            data = data[: size // 2] + os.urandom(1024) + data[size // 2 + 1024:]
            with open(f"{work}/v2/{name}", "wb") as f: f.write(data)
            listing.write(name + "\n")
        else:
            os.link(f"{work}/v1/{name}", f"{work}/v2/{name}")
PY
mib=$(python3 -c "print(round($FILES * $BYTES / 1048576, 1))")
changed_mib=$(python3 -c "print(round($CHANGED * $BYTES / 1048576, 1))")

echo "Publishing version 1 ($FILES files, $mib MiB) ..." >&2
coproc ROOT { mkdir -p "$WORK/root-env"; VLT_ROOT="$WORK/root-env" exec "$BUILD/vlt-stand-in-root" --pki "$PKI" --www "$WORK/www" --site "$SITE" --publish 1 "$WORK/v1"; }

read -r _ port <&"${ROOT[0]}"
GATHER_URL="http://127.0.0.1:$port/cgi-bin/zodudiveve/VLTGatherMirror.exe"
SERVED="http://127.0.0.1:$port/vxmirror/vxsites"

# timed LABEL COMMAND...: "LABEL seconds peak_kib" from GNU time.
timed() {
  local label=$1; shift
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/out.txt"
  local seconds kib
  seconds=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
  echo "$label $seconds $kib"
}

relay_full=$(timed relay_full "$BUILD/bench/bench_gather_site" "$WORK/relay" "$GATHER_URL" "$PKI")
grep -q "committed_version 1" "$WORK/out.txt" || { cat "$WORK/out.txt" >&2; exit 1; }
ls "$WORK/v1" | sed "s|.*|url = \"$SERVED/keystonemirror_1_1/&\"\noutput = \"$WORK/peer1/&\"|" >"$WORK/peer1.cfg"
mkdir -p "$WORK/peer1"
if [[ "$PEER_FULL" != 0 ]]; then
  peer_full=$(timed peer_full curl -s -f -K "$WORK/peer1.cfg")
else
  peer_full="peer_full 0 0"
fi
# The same server's raw speed: the one full-site archive the relay fetched.
peer_archive=$(timed peer_archive curl -s -f -o "$WORK/fullsite" "$SERVED/keystonemirror_1_1/__fullsite")
rm -rf "$WORK/peer1" "$WORK/fullsite"

echo "Publishing version 2 ($CHANGED files changed) ..." >&2
echo "publish 2 $WORK/v2" >&"${ROOT[1]}"
read -r _ <&"${ROOT[0]}"
relay_diff=$(timed relay_diff ${PERF:+perf record -q --call-graph dwarf -o "$PERF"} \
  "$BUILD/bench/bench_gather_site" "$WORK/relay" "$GATHER_URL" "$PKI")
grep -q "committed_version 2" "$WORK/out.txt" || { cat "$WORK/out.txt" >&2; exit 1; }
# The gather alone, as a running relay does it: without the process's
# start-up and the bench's own count of the site's bytes afterwards.
diff_gather_ms=$(bench_value elapsed_ms "$WORK/out.txt")
sed "s|.*|url = \"$SERVED/keystonemirror_1_2/&\"\noutput = \"$WORK/peer2/&\"|" "$WORK/changed.txt" >"$WORK/peer2.cfg"
mkdir -p "$WORK/peer2"
peer_diff=$(timed peer_diff curl -s -f -K "$WORK/peer2.cfg")

# row LABEL MIB RELAY PEER: seconds, MB/s and peak memory of both, ratio of times.
row() {
  read -r _ rs rk <<<"$3"
  read -r _ ps pk <<<"$4"
  awk -v l="$1" -v m="$2" -v rs="$rs" -v rk="$rk" -v ps="$ps" -v pk="$pk" 'BEGIN {
    printf "| %s | %.1f MiB | %.2f s, %.0f MB/s, %.0f MiB | %.2f s, %.0f MB/s, %.0f MiB | %.2f |\n",
      l, m, rs, m * 1.048576 / (rs > 0 ? rs : 0.001), rk / 1024, ps, m * 1.048576 / (ps > 0 ? ps : 0.001), pk / 1024,
      rs / (ps > 0 ? ps : 0.001) }'
}
echo "| gather | content | relay (time, rate, peak RSS) | curl (time, rate, peak RSS) | relay/curl time |"
echo "|---|---|---|---|---|"
row "full, version 1" "$mib" "$relay_full" "$peer_full"
row "full, version 1 (curl: the one archive)" "$mib" "$relay_full" "$peer_archive"
row "diff, $CHANGED files changed" "$changed_mib" "$relay_diff" "$peer_diff"
echo "relay diff gather alone (no process start-up): $(awk -v ms="$diff_gather_ms" 'BEGIN { printf "%.2f s", ms / 1000 }')"
