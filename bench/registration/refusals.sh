#!/usr/bin/env bash
# What a refusal costs the relay with COMPUTERS (100,000) computers
# registered, beside what a served request costs. One address (127.0.0.9)
# holds its part of the connections with request heads that never end;
# every further connection from it is refused at accept, which asks the
# relay's peer judge whether the address is a relay registered below. The
# bench counts the relay's CPU time (every thread's, from schedstat) over
# REFUSALS refused connections and over SERVED small GETs from another
# address (127.0.0.5), each on a connection of its own, and how long such a
# GET waits while the refusals go on: the server thread that refuses is the
# one that serves. Its resident set once started shows what keeping the
# registrations (and their index by address) costs.
#
# It runs the relay of BUILD_DIR and, when BASE_BUILD_DIR is given, that
# build's relay (an older commit) in the same run, each on a demo deployment
# of its own (its own test PKI) whose registration database is filled before
# it starts, and prints both figures and their ratio.
#
#   bench/registration/refusals.sh [BUILD_DIR] [BASE_BUILD_DIR]   COMPUTERS=100000 REFUSALS=1500 SERVED=1500
#                                                                 HEADS=2100 SERVER_CPUS=0-3 LOAD_CPUS=4-7
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
BASE=${2:+$(cd "$2" && pwd)}
source "$ROOT_DIR/bench/lib.sh"
bench_defaults COMPUTERS=100000 REFUSALS=1500 SERVED=1500 HEADS=2100 SERVER_CPUS=0-3 LOAD_CPUS=4-7
bench_open_files

cmake --build "$BUILD" --target VLTRelay vlt-make-deployment vlt_test_pki_files >/dev/null
MAKER="$BUILD/tools/deployment/vlt-make-deployment"
bench_workdir refusals RELAY_PID

# The registration database at the current schema, filled with COMPUTERS
# computers registered now at addresses of their own (every hundredth a
# relay), as the relay keeps it.
fill_registrations() {  # $1: database file
  python3 - "$1" "$COMPUTERS" <<'PY'
import sqlite3, sys, time
path, count = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
db.execute("CREATE TABLE COMPUTER_REGISTRATIONS(     ComputerID           INTEGER NOT NULL,     ParentID             "
           "INTEGER NOT NULL,     IsRelay              INTEGER NOT NULL,     IsProxyDevice        INTEGER NOT NULL,     "
           "IsWakeOnLANForwarder INTEGER NOT NULL,     IPAddress            TEXT    NOT NULL,     Subnet               "
           "TEXT,     MACAddress           TEXT,     ClientVersion        TEXT,     RelayVersion         TEXT,     "
           "PersistentIPAddress  TEXT,     PersistentSubnet     TEXT,     UseCustomCA          INTEGER NOT NULL DEFAULT "
           "0,     RegistrationTime     INTEGER NOT NULL,     PRIMARY KEY ( ComputerID ));")
now = int(time.time())
rows = ((1000 + i, 0, 1 if i % 100 == 0 else 0, 0, 0, f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", None, None,
         b"11.0.1.44", None, None, None, 0, now) for i in range(count))
db.executemany("insert into COMPUTER_REGISTRATIONS values (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.commit()
PY
}

# The measuring client: prints "key value" lines.
measure() {  # $1: port, $2: relay pid
  taskset -c "$LOAD_CPUS" python3 - "$1" "$2" "$REFUSALS" "$SERVED" "$HEADS" <<'PY'
import os, select, socket, statistics, sys, threading, time
port, pid, refusals, served, heads = (int(a) for a in sys.argv[1:6])

def cpu_ns():
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total

def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s

def read_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk

GET = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

def get():
    start = time.perf_counter()
    s = connect("127.0.0.5")
    s.sendall(GET)
    answer = read_all(s)
    s.close()
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit("a served GET was not answered 200: %r" % answer[:40])
    return time.perf_counter() - start

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

# Served requests alone.
for _ in range(50):
    get()
print("rss_mib", rss_kib() / 1024)
before = cpu_ns()
quiet = [get() for _ in range(served)]
print("served_cpu_us", (cpu_ns() - before) / served / 1000)
print("quiet_wait_median_ms", statistics.median(quiet) * 1000)

# The stranger takes its part of the connections; those past it are closed.
held = []
for _ in range(heads):
    s = connect("127.0.0.9")
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    held.append(s)

def refuse(count):
    refused = 0
    for _ in range(count):
        s = connect("127.0.0.9")
        s.sendall(GET)
        if read_all(s) == b"":
            refused += 1
        s.close()
    return refused

# Refusals alone: their cost.
refuse(50)
before = cpu_ns()
refused = refuse(refusals)
print("refusal_cpu_us", (cpu_ns() - before) / refusals / 1000)
print("refused", refused, "of", refusals)
# Refusals again, while a client at another address is served.
waits = []
done = threading.Event()
def client():
    while not done.is_set():
        waits.append(get())
worker = threading.Thread(target=client)
worker.start()
refuse(refusals)
done.set()
worker.join()
print("busy_wait_median_ms", statistics.median(waits) * 1000)
print("busy_wait_max_ms", max(waits) * 1000)
poller = select.poll()
for s in held:
    poller.register(s, select.POLLIN)
print("held", heads - len(poller.poll(0)))
for s in held:
    s.close()
PY
}

# run NAME BUILD: the relay of BUILD on a demo of its own, measured into $WORK/NAME.out.
run() {
  local name=$1 build=$2 demo="$WORK/$1/demo" port
  port=$(bench_free_port)
  VLT_TEST_PKI_DIR="$build/test-pki" VLT_DEPLOYMENT_MAKER="$MAKER" "$ROOT_DIR/scripts/make-demo.sh" "$demo" >/dev/null
  sed -i -e "s/^value = 52311$/value = $port/" -e '/_VLTRelay_Log_Verbose\]/{n;s/^value = 1$/value = 0/}' \
    "$demo/var/opt/VLTRelay/vltrelay.config"
  mkdir -p "$demo/var/opt/VLTRelay/wwwrootvlt" "$demo/var/opt/VLTRelay/ClientRegisterData"
  printf 'small\n' >"$demo/var/opt/VLTRelay/wwwrootvlt/small.txt"
  fill_registrations "$demo/var/opt/VLTRelay/ClientRegisterData/registrationlist.db"
  echo "$name: $COMPUTERS computers registered, starting its relay ..." >&2
  VLT_ROOT="$demo" VLTClientActionMastheadPath="$demo/var/opt/VLTRelay/actionsite.afxm" \
    taskset -c "$SERVER_CPUS" "$build/VLTRelay" -noservice >"$WORK/$name.relay.out" 2>&1 &
  RELAY_PID=$!
  for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$port/small.txt" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://127.0.0.1:$port/small.txt" || { echo "bench: $name's relay did not serve" >&2; exit 1; }
  measure "$port" "$RELAY_PID" >"$WORK/$name.out"
  kill "$RELAY_PID"
  wait "$RELAY_PID" 2>/dev/null || true
  RELAY_PID=
}

run this "$BUILD"
[[ -n "$BASE" ]] && run base "$BASE"

value() { bench_value "$1" "$WORK/$2.out"; }
fmt() { python3 -c "print(f'{$1:.1f}')"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
echo
echo "Refusals with $COMPUTERS computers registered: one address past its part of the connections"
printf '%-40s %12s %12s %8s\n' "" "this build" "${BASE:+base}" "${BASE:+ratio}"
line() {  # label, key
  local ours base=""
  ours=$(value "$2" this)
  [[ -n "$BASE" ]] && base=$(value "$2" base)
  printf '%-40s %12s %12s %8s\n' "$1" "$(fmt "$ours")" "${base:+$(fmt "$base")}" "${base:+$(ratio "$ours" "$base")}"
}
line "relay CPU per refused connection (us)" refusal_cpu_us
line "relay CPU per served GET (us)" served_cpu_us
line "GET wait, nothing refused (ms, median)" quiet_wait_median_ms
line "GET wait during refusals (ms, median)" busy_wait_median_ms
line "GET wait during refusals (ms, max)" busy_wait_max_ms
line "relay resident set once started (MiB)" rss_mib
for name in this ${BASE:+base}; do
  refusal=$(value refusal_cpu_us "$name")
  served=$(value served_cpu_us "$name")
  echo "$name: a refusal costs $(ratio "$refusal" "$served") of a served GET;" \
    "refused $(awk '$1 == "refused" { print $2 " of " $4 }' "$WORK/$name.out")," \
    "the stranger held $(value held "$name") connections"
done
[[ -n "$BASE" ]] && echo "base: $BASE"
exit 0
