#!/usr/bin/env bash
# PKCS#7 envelope throughput and memory over one SIZE_MIB body (default 2048,
# i.e. 2 GiB): the relay's streaming encryptor and decryptor next to
# `openssl cms -encrypt -stream` / `openssl cms -decrypt` on the same body,
# AES-256-CBC to one RSA recipient of the build's test PKI. Prints MB/s
# (10^6 bytes per second), the ratio ours/openssl, and each process's peak
# resident memory. The relay's peak must not grow with SIZE_MIB.
#
#   bench/envelope/run.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
mib="${2:-2048}"
source "$root/bench/lib.sh"
bench_need openssl bc /usr/bin/time:time
cmake --build "$build" --target bench_envelope vlt_test_pki_files >/dev/null
pki="$build/test-pki"
cert="$pki/operator-admin.pem" key="$pki/operator-admin.key"
work="$(mktemp -d "${TMPDIR:-/tmp}/vlt-envelope-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
plain="$work/plain"
# Random bytes made fast: a counter-mode keystream of openssl.
# (head ends the pipe early, so openssl's broken pipe is expected.)
{ openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
  head -c "$((mib * 1024 * 1024))" >"$plain"
[ "$(stat -c %s "$plain")" = "$((mib * 1024 * 1024))" ] || { echo "bench: could not make the body" >&2; exit 1; }
bytes=$((mib * 1024 * 1024))

peak() {  # KiB of the command's peak resident memory, its seconds on stdout
  /usr/bin/time -f "%M %e" -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}
mbs() { echo "scale=1; $bytes / $1 / 1000000" | bc -l; }

read -r _ ours_enc_s ours_enc_kib < <("$build/bench/bench_envelope" encrypt "$cert" "$plain" "$work/ours.p7m")
read -r _ ours_dec_s ours_dec_kib < <("$build/bench/bench_envelope" decrypt "$cert" "$key" "$work/ours.p7m" "$work/ours.out")
cmp -s "$plain" "$work/ours.out" || { echo "bench: our round trip differs" >&2; exit 1; }
rm -f "$work/ours.out"
read -r peer_enc_kib peer_enc_s < <(peak openssl cms -encrypt -binary -stream -aes256 -outform DER -in "$plain" -out "$work/theirs.p7m" "$cert")
# openssl reads a whole DER message into one buffer before decrypting, and
# that buffer cannot pass 2 GiB: at that size its decryption fails.
peer_dec_kib=failed peer_dec_s=failed
if /usr/bin/time -f "%M %e" -o "$work/time" openssl cms -decrypt -binary -inform DER -in "$work/ours.p7m" \
    -recip "$cert" -inkey "$key" -out "$work/theirs.out" >/dev/null 2>"$work/peer-errors"; then
  read -r peer_dec_kib peer_dec_s <"$work/time"
  cmp -s "$plain" "$work/theirs.out" || { echo "bench: openssl read ours differently" >&2; exit 1; }
else
  echo "note: openssl cms -decrypt failed on the ${mib} MiB message: $(grep -m1 -o 'malloc failure\|[A-Za-z ]*error[^:]*' "$work/peer-errors" | head -1)" >&2
fi
rm -f "$work/theirs.out"

printf '%-10s %12s %12s %8s %16s %16s\n' "body ${mib}MiB" "ours MB/s" "openssl MB/s" "ratio" "ours peak RSS" "openssl peak RSS"
for op in encrypt decrypt; do
  if [ $op = encrypt ]; then o=$ours_enc_s p=$peer_enc_s ok=$ours_enc_kib pk=$peer_enc_kib; else o=$ours_dec_s p=$peer_dec_s ok=$ours_dec_kib pk=$peer_dec_kib; fi
  if [ "$p" = failed ]; then
    printf '%-10s %12s %12s %8s %13s MB %16s\n' "$op" "$(mbs "$o")" failed - "$((ok / 1024))" failed
  else
    printf '%-10s %12s %12s %8s %13s MB %13s MB\n' "$op" "$(mbs "$o")" "$(mbs "$p")" \
      "$(echo "scale=2; $p / $o" | bc -l)" "$((ok / 1024))" "$((pk / 1024))"
  fi
done
