#!/usr/bin/env python3
# hostile.py PORT PID POSTS: hostile JSON posted at once to a running relay,
# the relay's peak resident growth while it reads them.
#
# The relay listens on 127.0.0.1:PORT and has the stand-in parent on
# 127.0.0.1 as its parent. Four relays register below it (127.0.0.2-5, with
# IsRelay=1); then POSTS deflated bombs of empty arrays ("[]," is three bytes
# of text and a whole array in memory) go at one moment, spread over the
# roads in turn: "relay-status" from the relays below, "notify" from the
# parent, bulk registration and "mailbox-request" from strangers, each from
# an address of its own. The peak resident size (VmHWM) is reset just before.
#
# Prints "grown BYTES", "statuses STATUS:COUNT ...", and "after STATUS STATUS":
# a small relay status and a small notify sent once the posts are answered.
import socket
import sys
import threading
import zlib

port, pid, posts = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


def exchange(request, source, timeout=120):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    try:
        s.sendall(request)
    except OSError:
        pass  # refused before the body was read: the answer may still be there
    answer = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
    except OSError:
        pass
    s.close()
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    try:
        return int(head.split(" ", 2)[1]), head
    except (IndexError, ValueError):
        return 0, head


def post(path, body, headers, source):
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Length: {len(body)}\r\n{headers}\r\n").encode()
    return exchange(head + body, source)[0]


def register(computer, source):
    target = (f"/ClientRegister?RequestType=RegisterMe&Body={computer}&SequenceNumber=1"
              "&ClientVersion=11.0.1&IsRelay=1&RelayVersion=11.0.1")
    status, head = exchange(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode(),
                            source)
    if "x-veltro-clientregister-status: success" not in head.lower():
        sys.exit(f"registration of {computer} from {source} failed: {status}")


def arrays(head, count, tail):
    return head + ",".join(["[]"] * count) + tail


def resident_peak():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


# Three million values each: past what any of these roads takes, within the
# byte limits of every one of them. A bulk registration is read plain.
count = 3_000_000
deflate = "Content-Encoding: deflate\r\n"
roads = [
    ("/relay-status", zlib.compress(arrays('[{"ComputerID":4711,"Status":[],"x":[', count, "]}]").encode()), deflate,
     "relay"),
    ("/notify", zlib.compress(arrays('{"x":[', count, "]}").encode()), deflate, "parent"),
    ("/cgi-bin/zodudiveve/BulkClientRegister.exe",
     arrays('{"clientData":[' + "{}," * 1000 + '{"x":[', 200_000, "]}]}").encode(), "", "stranger"),
    ("/mailbox-request", zlib.compress(arrays('{"version":1,"x":[', count, "]}").encode()), deflate, "stranger"),
]
relays = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
for n, source in enumerate(relays):
    register(4711 + n, source)


def source_of(i):
    kind = roads[i % len(roads)][3]
    if kind == "relay":
        return relays[i // len(roads) % len(relays)]
    if kind == "parent":
        return "127.0.0.1"
    return f"127.0.0.{10 + i}"


with open(f"/proc/{pid}/clear_refs", "w") as reset:
    reset.write("5")
before = resident_peak()
statuses = [0] * posts
start = threading.Barrier(posts)


def send(i):
    path, body, headers, _ = roads[i % len(roads)]
    start.wait()
    statuses[i] = post(path, body, headers, source_of(i))


threads = [threading.Thread(target=send, args=(i,)) for i in range(posts)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"grown {resident_peak() - before}")
counted = {}
for s in statuses:
    counted[s] = counted.get(s, 0) + 1
print("statuses " + " ".join(f"{s}:{c}" for s, c in sorted(counted.items())))
small_status = post("/relay-status", b'[{"ComputerID":4711,"Status":[]}]', "", "127.0.0.2")
small_notify = post("/notify", b'{"indexedDownloads":[5]}', "", "127.0.0.1")
print(f"after {small_status} {small_notify}")
