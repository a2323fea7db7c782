#!/usr/bin/env bash
# Runs the relay in the foreground on the demo deployment that
# scripts/make-demo.sh made, showing its log on the terminal. Ctrl-C stops
# the relay cleanly (it logs "VLT Relay received stop request" and shuts down).
# The exit status is the relay's: 0 after such a stop, 1 when it could not
# start.
set -uo pipefail

build="${1:-build}"
demo="$build/demo"
demo="$(cd "$demo" && pwd)"
# Neither a parent nor a second relay for a demo that already has a relay.
"$(dirname "$0")/demo-lock.sh" "$demo" || exit 1
log="$demo/var/log/VLTRelay.log"
touch "$log"

export VLT_ROOT="$demo"
# Where the deployment's action-site masthead would lie.
export VLTClientActionMastheadPath="$demo/var/opt/VLTRelay/actionsite.afxm"

echo "run-demo: VLT_ROOT=$VLT_ROOT"
echo "run-demo: log $log"
shown=("$log")
parent=""
case "${VLT_DEMO_PARENT:-}" in
  "") ;;
  standin)
    parentlog="$demo/var/log/stand-in-root.log"
    : > "$parentlog"
    # Published afresh at every start.
    rm -rf "$demo/root/www"
    # It speaks HTTP and HTTPS on one port. For HTTPS it gets a certificate
    # issued by the deployment's site certificate (made once), and verifies
    # the relay's client certificate against the deployment's chain.
    tls=()
    pki="$demo/pki"
    if [ -f "$pki/actionsite.pem" ] && [ -f "$pki/actionsite.key" ]; then
      mkdir -p "$demo/parent-tls"
      if [ ! -f "$demo/parent-tls/parent.pem" ]; then
        openssl req -new -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
          -keyout "$demo/parent-tls/parent.key" -out "$demo/parent-tls/parent.csr" 2>/dev/null &&
        printf 'basicConstraints=CA:false\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$demo/parent-tls/ext.cnf" &&
        openssl x509 -req -in "$demo/parent-tls/parent.csr" -CA "$pki/actionsite.pem" -CAkey "$pki/actionsite.key" \
          -set_serial "0x$(openssl rand -hex 8)" -days 30 -extfile "$demo/parent-tls/ext.cnf" \
          -out "$demo/parent-tls/parent.pem" 2>/dev/null ||
        echo "run-demo: no certificate for the stand-in parent; it speaks plain HTTP only" >&2
      fi
      if [ -f "$demo/parent-tls/parent.pem" ]; then
        # The whole chain up to the root, so client certificates verify.
        cat "$pki/actionsite.pem" "$pki"/actionsite-registrar-sha256.pem "$pki"/root-sha256.pem \
          > "$demo/parent-tls/chain.pem" 2>/dev/null
        tls=("$demo/parent-tls/parent.pem" "$demo/parent-tls/parent.key" "$demo/parent-tls/chain.pem")
      fi
    fi
    # The stand-in root: a stand-in parent that also publishes and serves two
    # sites, the action site and a custom site, made from small demo folders
    # (signed with the demo PKI). Port 0 lets the system pick a free one,
    # which it prints first.
    for site in actionsite CustomSite_Demo; do
      mkdir -p "$demo/root/content/$site"
      printf 'The %s of the demo deployment, version 1.\n' "$site" > "$demo/root/content/$site/readme.txt"
    done
    sites=("http://127.0.0.1:52311/cgi-bin/vxgather/actionsite" "http://127.0.0.1:52311/cgi-bin/vxgather/CustomSite_Demo")
    tlsargs=()
    [ ${#tls[@]} -gt 0 ] && tlsargs=(--tls "${tls[@]}")
    ( trap '' INT; exec "$build/vlt-stand-in-root" --pki "$pki" --www "$demo/root/www" --port 0 --log-requests --until-signal \
        "${tlsargs[@]}" \
        --site "${sites[0]}" --id 1 --publish 1 "$demo/root/content/actionsite" \
        --site "${sites[1]}" --id 2 --publish 1 "$demo/root/content/CustomSite_Demo" \
        >> "$parentlog" 2>&1 ) &
    parent=$!
    port=""
    for _ in $(seq 1 100); do
      port="$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$parentlog" | head -n 1)"
      [ -n "$port" ] && break
      kill -0 "$parent" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$port" ]; then
      echo "run-demo: the stand-in root did not start: $(cat "$parentlog")" >&2
      kill "$parent" 2>/dev/null
      exit 1
    fi
    "$(dirname "$0")/demo-parent.sh" "$demo" "http://127.0.0.1:$port"
    echo "run-demo: stand-in root on http://127.0.0.1:$port, serving ${sites[*]}; requests in $parentlog"
    shown+=("$parentlog")
    ;;
  *)
    echo "run-demo: unknown parent \"$VLT_DEMO_PARENT\" (known: standin)" >&2
    exit 2
    ;;
esac
# The terminal's Ctrl-C must not end the display before the relay's last lines.
( trap '' INT; exec tail -n 0 -F "${shown[@]}" 2>/dev/null ) &
tailer=$!

"$build/VLTRelay" -noservice &
relay=$!
if [ -n "$parent" ]; then
  # As the local agent does: it asks the relay for each site, and the relay
  # gathers the site from the root and then serves it.
  (
    for site in "${sites[@]}"; do
      query="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$site")"
      for _ in $(seq 1 200); do
        answer="$(curl -s -o /dev/null -D - "http://127.0.0.1:52311/cgi-bin/zodudiveve/VLTGatherMirror.exe?url=$query" |
          tr -d '\r' | sed -n 's/^x-vlt-gather-mirror-status: *//Ip')"
        case "$answer" in
          1,[1-9]*) echo "run-demo: the relay gathered and serves $site, version ${answer#1,}"; break ;;
        esac
        kill -0 "$relay" 2>/dev/null || break
        sleep 0.5
      done
    done
  ) &
fi
# Ctrl-C reaches the relay directly (same process group); this script only
# waits for it to finish its shutdown. A TERM sent to the script is passed on.
trap ':' INT
trap 'kill -TERM "$relay" 2>/dev/null' TERM
# A trapped signal ends a wait early (status 128 + its number) while the
# relay is still shutting down; the shell keeps a finished child's status
# for the last wait.
wait "$relay"
while kill -0 "$relay" 2>/dev/null; do wait "$relay"; done
wait "$relay"
status=$?
sleep 1  # the last lines reach the terminal
kill "$tailer" 2>/dev/null
wait "$tailer" 2>/dev/null
if [ -n "$parent" ]; then
  kill -TERM "$parent" 2>/dev/null
  wait "$parent" 2>/dev/null
fi
echo "run-demo: VLTRelay exited with status $status"
exit "$status"
