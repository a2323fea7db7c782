#!/usr/bin/env bash
# Makes a self-contained demo deployment of the relay under one directory
# (default build/demo), for `make run`. With VLT_ROOT pointing there, every
# fixed path of the relay (/var/opt/..., /var/log/...) lands inside it:
#
#   <demo>/var/opt/VLTRelay/vltrelay.config   the relay's settings
#   <demo>/var/opt/VLTRelay                   storage directory (lock files, databases)
#   <demo>/var/log/VLTRelay.log               the relay log
#   <demo>/pki                                the test PKI (certificates, keys, lists)
#   <demo>/var/opt/VLTRelay/actionsite.afxm   the deployment's signed action-site masthead
#   <demo>/var/opt/VLTRelay/repositorysite.afxm  the repository site's signed masthead
#   <demo>/var/opt/VLTClient/KeyStorage        the local client's certificate, CA and
#                                             key, with which the relay serves HTTPS
#
# Safe to run again: the configuration is rewritten, everything else kept;
# while a relay runs on the demo, nothing is changed and the exit status is 1.
set -euo pipefail

demo="${1:-build/demo}"
# A relay running on this demo keeps its configuration.
"$(dirname "$0")/demo-lock.sh" "$demo"
mkdir -p "$demo"
demo="$(cd "$demo" && pwd)"
storage="$demo/var/opt/VLTRelay"
client="$demo/var/opt/VLTClient"
mkdir -p "$storage" "$demo/var/log"

# One section per registry key path; a relay setting's key is
# Software\Veltro\KeystoneClient\Settings\Client\_VLTRelay_{module}_{variable}.
cat > "$storage/vltrelay.config.new" <<CONFIG
[Software\\Veltro\\Keystone Server\\GlobalOptions]
StoragePath = $storage

[Software\\Veltro\\KeystoneClient\\GlobalOptions]
StoragePath = $client

[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_Log_Verbose]
value = 1

[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_PortNumber]
value = 52311

[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_HTTPServer_BindAddressList]
value = 127.0.0.1
CONFIG
mv "$storage/vltrelay.config.new" "$storage/vltrelay.config"

# The deployment's certificate tree: the build's test PKI, whose built-in
# certificate pairs are compiled into the relay (made by the build once per
# build tree; see tools/pki).
pki="${VLT_TEST_PKI_DIR:-$(dirname "$demo")/test-pki}"
if [ -f "$pki/builtin-pairs.pem" ]; then
  ln -sfn "$(cd "$pki" && pwd)" "$demo/pki"
fi

# The local client's certificate (issued under the site certificate), its
# CA and its key: the relay's HTTPS server authenticates with them.
if [ -f "$pki/client.pem" ]; then
  mkdir -p "$client/KeyStorage"
  cp "$pki/client.pem" "$client/KeyStorage/__ClientCertificate.crt"
  cp "$pki/actionsite.pem" "$client/KeyStorage/__ClientCACertificate.crt"
  install -m 600 "$pki/client.key" "$client/KeyStorage/__ClientKey.pvk"
fi

# The signed mastheads, made by the deployment maker from that PKI: the
# action-site masthead is signed by the deployment's site certificate, whose
# chain ends at the built-in SHA-256 root compiled into the relay.
maker="${VLT_DEPLOYMENT_MAKER:-$(dirname "$demo")/tools/deployment/vlt-make-deployment}"
if [ -x "$maker" ] && [ -f "$pki/actionsite.pem" ]; then
  "$maker" --pki "$pki" --out "$storage/actionsite.afxm" --site actionsite
  "$maker" --pki "$pki" --out "$storage/repositorysite.afxm" --site repositorysite
else
  echo "make-demo: no deployment maker or test PKI; the demo has no masthead" >&2
fi
echo "make-demo: demo deployment in $demo"
