#!/usr/bin/env bash
# Whether a relay already runs on a demo deployment, read from the relay's
# single-instance lock: a record lock on
# <demo>/var/opt/VLTRelay/.VLTServiceRunning.write that the relay holds while
# it runs. Says what it found; exits 1 when a relay holds the lock, so that
# `make run` neither rewrites a running relay's configuration nor starts a
# parent for it (scripts/make-demo.sh, scripts/run-demo.sh and
# scripts/demo-parent.sh ask first).
#
#   scripts/demo-lock.sh build/demo
set -euo pipefail

demo="$1"
lockfile="$demo/var/opt/VLTRelay/.VLTServiceRunning.write"
holder=""
if [ -f "$lockfile" ]; then
  # Asks the kernel who holds the lock, without taking it.
  holder="$(python3 - "$lockfile" <<'PY'
import fcntl, os, struct, sys
layout = "hhqqi"  # struct flock: type, whence, start, length, pid
fd = os.open(sys.argv[1], os.O_RDONLY)
probe = struct.pack(layout, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0) + bytes(8)
kind, _, _, _, pid = struct.unpack(layout, fcntl.fcntl(fd, fcntl.F_GETLK, probe)[:struct.calcsize(layout)])
print(pid if kind != fcntl.F_UNLCK else "")
PY
)"
fi
if [ -n "$holder" ]; then
  echo "demo-lock: a relay (process $holder) already runs on $demo: its lock $lockfile is held." >&2
  echo "demo-lock: nothing changed; stop that relay (Ctrl-C in its terminal, or kill -TERM $holder) first." >&2
  exit 1
fi
echo "demo-lock: no relay runs on $demo (its single-instance lock is free)"
