# Starting the server under test for the serving benches (sourced, not run):
# either the bare server core (bench_http_server) or the real VLTRelay on a
# demo deployment of its own, both serving $WORK/www's files.
#
#   serving_build BUILD                     builds what RELAY asks for
#   serving_start BUILD TRIES PREFIX...     starts it under PREFIX (taskset,
#                                           valgrind ...); sets SERVER_PID,
#                                           OUR_PORT and SERVED_ROOT
#
# DEPLOYMENT_MAKER names the deployment maker for a build that has none of
# its own (an older build with only VLTRelay and its test PKI built).
#
# TRIES counts tenths of a second to wait for the first answer: a server
# under valgrind takes far longer to start.

serving_build() {
  if (( RELAY )); then
    cmake --build "$1" --target VLTRelay vlt-make-deployment vlt_test_pki_files >/dev/null
  else
    cmake --build "$1" --target bench_http_server >/dev/null
  fi
}

serving_start() {
  local build=$1 tries=$2
  shift 2
  if (( RELAY )); then
    # The relay on a demo deployment of its own, on a free port, without
    # debug lines; the files lie in its document root.
    OUR_PORT=$(bench_free_port)
    VLT_TEST_PKI_DIR="$build/test-pki" \
      VLT_DEPLOYMENT_MAKER="${DEPLOYMENT_MAKER:-$build/tools/deployment/vlt-make-deployment}" \
      "$ROOT_DIR/scripts/make-demo.sh" "$WORK/demo" >/dev/null
    local config="$WORK/demo/var/opt/VLTRelay/vltrelay.config"
    sed -i -e "s/^value = 52311$/value = $OUR_PORT/" -e '/_VLTRelay_Log_Verbose\]/{n;s/^value = 1$/value = 0/}' "$config"
    SERVED_ROOT="$WORK/demo/var/opt/VLTRelay/wwwrootvlt"
    mkdir -p "$SERVED_ROOT"
    cp "$WORK/www/"* "$SERVED_ROOT/"
    VLT_ROOT="$WORK/demo" VLTClientActionMastheadPath="$WORK/demo/var/opt/VLTRelay/actionsite.afxm" \
      "$@" "$build/VLTRelay" -noservice >"$WORK/serve.out" 2>"$WORK/serve.err" &
    SERVER_PID=$!
    for _ in $(seq "$tries"); do curl -s -o /dev/null "http://127.0.0.1:$OUR_PORT/4k.bin" && break; sleep 0.1; done
    curl -s -o /dev/null "http://127.0.0.1:$OUR_PORT/4k.bin" || { echo "VLTRelay did not start" >&2; return 1; }
  else
    # Our server: prints "port N" once it listens.
    SERVED_ROOT="$WORK/www"
    "$@" "$build/bench/bench_http_server" "$WORK/www" 0 >"$WORK/serve.out" 2>"$WORK/serve.err" &
    SERVER_PID=$!
    for _ in $(seq "$tries"); do grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
    OUR_PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
    [[ -n "$OUR_PORT" ]] || { echo "bench_http_server did not start" >&2; cat "$WORK/serve.err" >&2; return 1; }
  fi
}
