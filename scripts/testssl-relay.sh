#!/usr/bin/env bash
# Runs testssl.sh against a TLS server of ours on loopback and fails on any
# weak protocol, weak cipher or renegotiation finding.
#
#   RELAY=1 scripts/testssl-relay.sh [BUILD_DIR]      the real VLTRelay on a demo deployment of its own
#   scripts/testssl-relay.sh [BUILD_DIR]              KEY=rsa:2048 (the server key type)
#   scripts/testssl-relay.sh [BUILD_DIR] --port N     an already running relay on 127.0.0.1:N
#
# RELAY=1 starts the relay binary as `make run` does (HTTP and HTTPS on one
# port, the local client's certificate). Otherwise, without --port, it starts
# bench_tls_server: the relay's server core with the relay's own TLS context
# (certificate with its CA as chain, the default cipher list, a client
# certificate asked for), on a fresh test certificate.
#
# Fails (exit 1) when testssl.sh rates MEDIUM, HIGH or CRITICAL any finding on
# protocols, cipher categories, cipher-related attacks or renegotiation, or
# rates a protocol or renegotiation finding LOW or worse. Findings outside
# those (the test certificate is not trusted, HTTP headers of the demo) are
# listed but do not fail the run. Installs testssl.sh from Debian when it is
# missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
PORT=
[[ "${2:-}" == "--port" ]] && PORT=${3:?--port needs a number}
KEY=${KEY:-rsa:2048}
RELAY=${RELAY:-0}

if ! command -v testssl >/dev/null && ! command -v testssl.sh >/dev/null; then
  echo "Installing testssl.sh ..." >&2
  SUDO=""; [[ "$(id -u)" -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq testssl.sh >/dev/null
fi
TESTSSL=$(command -v testssl || command -v testssl.sh)

WORK=$(mktemp -d /tmp/vlt-testssl.XXXXXX)
SERVER_PID=
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

if [[ -z "$PORT" ]] && (( RELAY )); then
  cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files >/dev/null
  PORT=$(free_port)
  VLT_TEST_PKI_DIR="$BUILD/test-pki" VLT_DEPLOYMENT_MAKER="$BUILD/tools/deployment/vlt-make-deployment" \
    "$ROOT_DIR/scripts/make-demo.sh" "$WORK/demo" >/dev/null
  sed -i -e "s/^value = 52311$/value = $PORT/" "$WORK/demo/var/opt/VLTRelay/vltrelay.config"
  VLT_ROOT="$WORK/demo" VLTClientActionMastheadPath="$WORK/demo/var/opt/VLTRelay/actionsite.afxm" \
    "$BUILD/VLTRelay" -noservice >"$WORK/serve.out" 2>"$WORK/serve.err" &
  SERVER_PID=$!
  for _ in $(seq 300); do curl -sk -o /dev/null "https://127.0.0.1:$PORT/" && break; sleep 0.1; done
  curl -sk -o /dev/null "https://127.0.0.1:$PORT/" || { echo "VLTRelay does not serve HTTPS" >&2; exit 1; }
elif [[ -z "$PORT" ]]; then
  cmake --build "$BUILD" --target bench_tls_server >/dev/null
  d=$WORK/pki
  mkdir -p "$d" "$WORK/www"
  echo "relay test page" >"$WORK/www/index.html"
  openssl req -x509 -newkey "$KEY" -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -subj /CN=TestsslCA -days 400 \
    -addext basicConstraints=critical,CA:true 2>/dev/null
  printf 'basicConstraints=CA:false\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n' \
    >"$d/server.ext"
  openssl req -new -newkey "$KEY" -nodes -keyout "$d/server.key" -out "$d/server.csr" -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial "0x$(openssl rand -hex 16)" -days 400 \
    -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
  "$BUILD/bench/bench_tls_server" "$WORK/www" "$d/server.pem" "$d/ca.pem" "$d/server.key" \
    >"$WORK/serve.out" 2>"$WORK/serve.err" &
  SERVER_PID=$!
  for _ in $(seq 100); do grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
  PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
  [[ -n "$PORT" ]] || { echo "bench_tls_server did not start" >&2; cat "$WORK/serve.err" >&2; exit 1; }
fi

echo "testssl.sh $("$TESTSSL" --version --color 0 2>/dev/null | awk '/testssl(\.sh)? +[0-9]/{print $2; exit}') against 127.0.0.1:$PORT ..." >&2
# Protocols, cipher categories, forward secrecy, server preferences and
# defaults, vulnerabilities (renegotiation among them). testssl.sh's exit
# status counts findings of every kind; the JSON decides here.
"$TESTSSL" --quiet --color 0 --warnings batch --sneaky -p -s -f -P -S -U --jsonfile "$WORK/result.json" "127.0.0.1:$PORT" \
  >"$WORK/result.txt" 2>&1 || true
[[ -s "$WORK/result.json" ]] || { cat "$WORK/result.txt" >&2; echo "testssl.sh wrote no result" >&2; exit 1; }

python3 - "$WORK/result.json" <<'PY'
import json, re, sys

findings = json.load(open(sys.argv[1]))
rank = {"OK": 0, "INFO": 0, "WARN": 0, "LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4}
protocols = {"SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3"}
renegotiation = {"secure_renego", "secure_client_renego"}
attacks = {"heartbleed", "CCS", "ticketbleed", "ROBOT", "CRIME_TLS", "POODLE_SSL", "fallback_SCSV", "SWEET32",
           "FREAK", "DROWN", "LOGJAM", "LOGJAM-common_primes", "BEAST", "BEAST_CBC_TLS1", "LUCKY13", "RC4",
           "winshock", "DH_groups"}

def category(id_):
    if id_ in protocols: return "protocol"
    if id_ in renegotiation: return "renegotiation"
    if id_.startswith("cipherlist_") or id_.startswith("cipher_negotiated") or id_ in attacks: return "cipher"
    return None

failed, notes = [], []
for f in findings:
    id_, severity, text = f.get("id", ""), f.get("severity", "INFO"), f.get("finding", "")
    kind = category(id_)
    level = rank.get(severity, 0)
    limit = 1 if kind in ("protocol", "renegotiation") else 2
    line = f"  {severity:8} {id_}: {text}"
    if kind and level >= limit:
        failed.append(line)
    elif level >= 1:
        notes.append(line + ("" if kind else "  (not a protocol, cipher or renegotiation finding)"))

def show(ids):
    for f in findings:
        if f.get("id") in ids:
            print(f"  {f['id']:22} {f.get('severity', ''):8} {f.get('finding', '')}")

print("Protocols:")
show(["SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3"])
print("Cipher categories:")
show(["cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA",
      "cipherlist_AVERAGE", "cipherlist_OBSOLETED", "cipherlist_STRONG", "cipherlist_STRONG_NOFS", "cipherlist_STRONG_FS"])
print("Renegotiation and attacks:")
show(sorted(renegotiation | attacks))
if notes:
    print("Other findings (LOW or worse, not failing):")
    print("\n".join(notes))
if failed:
    print("FAILED: weak protocol, cipher or renegotiation findings:")
    print("\n".join(failed))
    sys.exit(1)
print("PASSED: no weak protocol, cipher or renegotiation finding")
PY
