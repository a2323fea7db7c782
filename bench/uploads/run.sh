#!/usr/bin/env bash
# Uploads through the relay next to curl uploading straight to the parent,
# in one run, both against the stand-in parent on loopback:
#   - one 1 GiB file sent in 8 MiB ranges: through the relay (file-upload
#     plug-in, part file, digest check, upload manager forwarding to the
#     parent in 8 MiB chunks) until the parent holds it whole, against the
#     same ranges posted by curl to the parent's upload path; MB/s, ratio,
#     and the relay's peak memory;
#   - 200 small files uploaded at once by 200 curl processes: until every
#     sender has its answer, and until the parent holds every file.
# Installs curl when missing (apt-get). Never run by `make test`.
#
#   bench/uploads/run.sh [BUILD_DIR]            the upload road on a small driver
#   RELAY=1 bench/uploads/run.sh [BUILD_DIR]    the real VLTRelay on a demo deployment
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$root/build}"
RELAY=${RELAY:-0}
cmake --build "$BUILD" --target bench_uploads vlt-stand-in-parent >/dev/null
(( RELAY )) && cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files >/dev/null
DRIVER="$BUILD/bench/bench_uploads"
PARENT="$BUILD/vlt-stand-in-parent"

if ! command -v curl >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends curl >/dev/null
fi

WORK=${BENCH_WORK:-$(mktemp -d /tmp/vlt-bench-uploads.XXXXXX)}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; [ -n "${BENCH_KEEP:-}" ] || rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/root/var/opt/VLTRelay" "$WORK/fixtures" "$WORK/small"
export VLT_ROOT="$WORK/root"
setting() { printf '[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_%s]\nvalue = %s\n' "$1" "$2"; }
{
  setting UploadManager_BufferDirectory "$WORK/buffer"
  setting UploadManager_ChunkSize 8388608
  setting UploadManager_BufferDirectoryMaxSize 4294967296
  setting UploadManager_MinFreeDiskSpaceMB 256
} > "$VLT_ROOT/var/opt/VLTRelay/vltrelay.config"

CHUNK=$((8 * 1048576))
SIZE=$((1024 * 1048576))
head -c "$SIZE" /dev/urandom > "$WORK/big"
SHA=$(sha1sum "$WORK/big" | cut -d' ' -f1)

"$PARENT" "$WORK/fixtures" > "$WORK/parent.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$WORK/parent.out" 2>/dev/null && break; sleep 0.05; done
PPORT=$(awk '/^port /{print $2; exit}' "$WORK/parent.out")
if (( RELAY )); then
  RPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  VLT_TEST_PKI_DIR="$BUILD/test-pki" VLT_DEPLOYMENT_MAKER="$BUILD/tools/deployment/vlt-make-deployment" \
    "$root/scripts/make-demo.sh" "$WORK/demo" >/dev/null
  # The stand-in parent speaks plain HTTP: without the local client's
  # certificate files the parent requester starts with HTTP.
  rm -f "$WORK/demo/var/opt/VLTClient/KeyStorage/"__Client*
  config="$WORK/demo/var/opt/VLTRelay/vltrelay.config"
  sed -i -e "s/^value = 52311$/value = $RPORT/" -e '/_VLTRelay_Log_Verbose\]/{n;s/^value = 1$/value = 0/}' "$config"
  {
    setting UploadManager_ParentRelayHost "http://127.0.0.1:$PPORT"
    setting UploadManager_BufferDirectory "$WORK/buffer"
    setting UploadManager_ChunkSize 8388608
    setting UploadManager_BufferDirectoryMaxSize 4294967296
    setting UploadManager_MinFreeDiskSpaceMB 256
  } >> "$config"
  VLT_ROOT="$WORK/demo" VLTClientActionMastheadPath="$WORK/demo/var/opt/VLTRelay/actionsite.afxm" \
    "$BUILD/VLTRelay" -noservice > "$WORK/relay.out" 2> "$WORK/relay.err" &
  RELAY_PID=$!
  pids+=($RELAY_PID)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$RPORT/" && break; sleep 0.1; done
else
  "$DRIVER" "http://127.0.0.1:$PPORT" > "$WORK/relay.out" 2> "$WORK/relay.err" &
  RELAY_PID=$!
  pids+=($RELAY_PID)
  for _ in $(seq 100); do grep -q '^port ' "$WORK/relay.out" 2>/dev/null && break; sleep 0.05; done
  RPORT=$(awk '/^port /{print $2; exit}' "$WORK/relay.out")
fi

now() { date +%s.%N; }
mbs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
# Posts the file in ranges: $1 URL without query, $2 name parameter value.
send_ranges() {
  local url=$1 name=$2 start=0 end
  while [ "$start" -lt "$SIZE" ]; do
    end=$((start + CHUNK - 1)); [ "$end" -ge "$SIZE" ] && end=$((SIZE - 1))
    dd if="$WORK/big" bs=1048576 skip=$((start / 1048576)) count=$(((end - start + 1) / 1048576)) status=none |
      curl -s -o /dev/null -H 'Expect:' --data-binary @- "$url?sha1=$name&range=$start,$end,$SIZE"
    start=$((end + 1))
  done
}
# Waits until the relay's buffer holds no complete or partial upload.
wait_forwarded() {
  while [ -n "$(find "$WORK/buffer" -type f 2>/dev/null | head -1)" ]; do sleep 0.05; done
}

t0=$(now)
send_ranges "http://127.0.0.1:$RPORT/cgi-bin/zodudiveve/PostFile.exe" "$SHA"
t1=$(now)
wait_forwarded
t2=$(now)
accept=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
relay=$(awk -v a="$t0" -v b="$t2" 'BEGIN { print b - a }')

t0=$(now)
send_ranges "http://127.0.0.1:$PPORT/cgi-bin/zodudiveve/postfile.exe" "direct$SHA"
t1=$(now)
direct=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

# 200 small uploads at once.
names=()
for i in $(seq 200); do
  head -c 4096 /dev/urandom > "$WORK/small/$i"
  names[$i]=$(sha1sum "$WORK/small/$i" | cut -d' ' -f1)
done
small_run() {  # $1 URL without query, $2 name prefix
  local url=$1 prefix=$2 senders=()
  for i in $(seq 200); do
    curl -s -o "$WORK/small/$i.$prefix.answer" -H 'Expect:' --data-binary @"$WORK/small/$i" \
      "$url?sha1=$prefix${names[$i]}&range=0,4095,4096" &
    senders+=($!)
  done
  for p in "${senders[@]}"; do wait "$p" || true; done
}
t0=$(now)
small_run "http://127.0.0.1:$RPORT/PostFile" ""
t1=$(now)
wait_forwarded
t2=$(now)
ok=$(grep -l '^Success: 4096,' "$WORK"/small/*..answer 2>/dev/null | wc -l)
small_accept=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
small_forward=$(awk -v a="$t0" -v b="$t2" 'BEGIN { print b - a }')
t0=$(now)
small_run "http://127.0.0.1:$PPORT/cgi-bin/zodudiveve/postfile.exe" "d"
t1=$(now)
small_direct=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')

rss=$(awk '/^VmHWM:/{print $2; exit}' "/proc/$RELAY_PID/status")
kill -TERM "$RELAY_PID"
wait "$RELAY_PID" 2>/dev/null || true
held=$(grep -c "postfile.exe?sha1=$SHA&" "$WORK/parent.out" || true)

printf '%-44s %10s %10s %8s\n' "row" "relay" "curl" "ratio"
printf '%-44s %10s %10s %8s\n' "1 GiB in 8 MiB ranges, accepted (MB/s)" "$(mbs $SIZE "$accept")" "$(mbs $SIZE "$direct")" \
  "$(awk -v a="$direct" -v b="$accept" 'BEGIN { printf "%.2f", a / b }')"
printf '%-44s %10s %10s %8s\n' "1 GiB until the parent holds it (MB/s)" "$(mbs $SIZE "$relay")" "$(mbs $SIZE "$direct")" \
  "$(awk -v a="$direct" -v b="$relay" 'BEGIN { printf "%.2f", a / b }')"
printf '%-44s %10s\n' "relay peak memory (KiB)" "$rss"
printf '%-44s %10s\n' "chunks the relay forwarded" "$held"
printf '%-44s %10s %10s %8s\n' "200 concurrent 4 KiB uploads answered (s)" "$small_accept" "$small_direct" \
  "$(awk -v a="$small_direct" -v b="$small_accept" 'BEGIN { printf "%.2f", a / b }')"
printf '%-44s %10s\n' "200 concurrent 4 KiB, all at the parent (s)" "$small_forward"
printf '%-44s %10s\n' "small uploads answered Success" "$ok/200"
