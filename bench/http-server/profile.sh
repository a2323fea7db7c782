#!/usr/bin/env bash
# The server's own cost per static file request, counted in what hardly
# depends on how busy the machine is: instructions (callgrind) and system
# calls (strace). A fixed number of keep-alive requests for a 4 KiB file
# (or TARGET, such as a path that does not exist) is sent over a few
# connections; the counters are zeroed once the server
# answers and read once the load is through, so start-up stays out.
#
#   bench/http-server/profile.sh [BUILD_DIR]          the bare server core
#   RELAY=1 bench/http-server/profile.sh [BUILD_DIR]  the real VLTRelay
#                                                     CONNECTIONS=8 TOTAL=4000 TARGET=/4k.bin OUT=
#
# Prints the instructions per request of the whole process and of its
# busiest thread (the server thread), then the system calls per request by
# name. OUT names a folder to keep the callgrind output in
# (callgrind_annotate OUT/callgrind.out.*), for where the instructions go.
#
# Valgrind does not know openat2: under callgrind the server opens each file
# the way it does on kernels without it (open, then resolve the descriptor's
# path and compare it with the root), some 3,000 to 4,000 instructions per
# request that a real run does not spend (ResolvesInside in the output).
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CONNECTIONS=8 TOTAL=4000 RELAY=0 TARGET=/4k.bin
command -v valgrind >/dev/null || { echo "profile: valgrind is missing" >&2; exit 1; }
command -v strace >/dev/null || { echo "profile: strace is missing" >&2; exit 1; }
source "$ROOT_DIR/bench/http-server/servers.sh"
serving_build "$BUILD"
bench_workdir http-profile SERVER_PID STRACE_PID

mkdir -p "$WORK/www"
head -c 4096 /dev/urandom >"$WORK/www/4k.bin"

# TOTAL keep-alive requests over CONNECTIONS connections at once; prints
# "answered N" and "failed N".
load() {
  python3 - "$OUR_PORT" "$CONNECTIONS" "$TOTAL" "$TARGET" <<'PY'
import socket, sys, threading
port, connections, total, target = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
counts = {"answered": 0, "failed": 0}
lock = threading.Lock()
def client(n):
    answered = 0
    try:
        s = socket.create_connection(("127.0.0.1", port))
        got = b""
        for _ in range(n):
            s.sendall(request)
            while b"\r\n\r\n" not in got:
                piece = s.recv(65536)
                if not piece: raise ConnectionError("closed")
                got += piece
            head, got = got.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length": length = int(value)
            while len(got) < length:
                piece = s.recv(65536)
                if not piece: raise ConnectionError("closed")
                got += piece
            got = got[length:]
            if head.startswith(b"HTTP/1.1 200"): answered += 1
        s.close()
    finally:
        with lock:
            counts["answered"] += answered
            counts["failed"] += n - answered
threads = [threading.Thread(target=client, args=(total // connections + (i < total % connections),))
           for i in range(connections)]
for t in threads: t.start()
for t in threads: t.join()
print("answered", counts["answered"])
print("failed", counts["failed"])
PY
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# Instructions: every thread counted apart, so that the server thread's own
# share shows.
serving_start "$BUILD" 1800 valgrind --tool=callgrind --separate-threads=yes \
  --callgrind-out-file="$WORK/callgrind.out.%p"
callgrind_control --zero "$SERVER_PID" >/dev/null 2>&1
load >"$WORK/load.out"
callgrind_control --dump=load "$SERVER_PID" >/dev/null 2>&1
stop_server
answered=$(bench_value answered "$WORK/load.out")
echo "answered $answered, failed $(bench_value failed "$WORK/load.out")"
mapfile -t dumps < <(grep -l '^desc: Trigger: dump load' "$WORK"/callgrind.out.*)
awk -v n="$answered" '/^summary:/ { s = $2; all += s; if (s > most) most = s }
  END { printf "instructions per request %.0f (server thread %.0f)\n", all / n, most / n }' "${dumps[@]}"
if [[ -n "${OUT:-}" ]]; then
  mkdir -p "$OUT"
  cp "${dumps[@]}" "$OUT/"
fi
rm -rf "$WORK/demo"

# System calls of every thread, by name.
serving_start "$BUILD" 100
strace -c -f -o "$WORK/strace.out" -p "$SERVER_PID" 2>"$WORK/strace.err" &
STRACE_PID=$!
for _ in $(seq 100); do grep -q attached "$WORK/strace.err" 2>/dev/null && break; sleep 0.1; done
load >"$WORK/load.out"
kill -INT "$STRACE_PID"
wait "$STRACE_PID" 2>/dev/null || true
STRACE_PID=
stop_server
answered=$(bench_value answered "$WORK/load.out")
echo "answered $answered, failed $(bench_value failed "$WORK/load.out")"
awk -v n="$answered" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
    calls[$NF] = $4 } $NF == "total" { total = $4 }
  END { printf "system calls per request %.2f:", total / n
        for (c in calls) if (calls[c] / n >= 0.005) printf " %s %.2f", c, calls[c] / n; printf "\n" }' "$WORK/strace.out"
