#!/usr/bin/env bash
# Points the demo deployment's parent settings at a parent URL (for `make run
# PARENT=standin`, at the stand-in parent of tools/parent):
#
#   scripts/demo-parent.sh build/demo http://127.0.0.1:40123
#
# Adds the relay-control server URL and every parent URL the relay derives
# from it (registration, reports, gather, uploads, download mirror) to
# <demo>/var/opt/VLTRelay/vltrelay.config. scripts/make-demo.sh rewrites that
# file, so a later `make run` without a parent starts without one. Nothing
# changes while a relay runs on the demo.
set -euo pipefail

demo="$1"
url="${2%/}"
config="$demo/var/opt/VLTRelay/vltrelay.config"
[ -f "$config" ] || { echo "demo-parent: no $config (run scripts/make-demo.sh first)" >&2; exit 1; }
# A running relay's configuration stays as it is.
"$(dirname "$0")/demo-lock.sh" "$demo"

client='Software\Veltro\KeystoneClient\Settings\Client'
{
  cat "$config"
  entry() { printf '\n[%s\\%s]\nvalue = %s\n' "$client" "$1" "$2"; }
  entry "__Relay_Control_Server1" "$url"
  entry "_Keystone Server_ClientRegister_ParentRelayURL" "$url/cgi-bin/zodudiveve/clientregister.exe"
  entry "_VLTRelay_PostResults_ParentRelayURL" "$url/cgi-bin/zodudiveve/PostResults.exe"
  entry "_VLTGather_Comm_ParentRelayURL" "$url/cgi-bin/zodudiveve/VLTGatherMirror.exe"
  entry "_VLTRelay_UploadManager_ParentRelayHost" "$url"
  printf '\n[Software\\Veltro\\Keystone Server\\GatherService]\nDownloadMirror URL = %s\n' "$url/vxmirror/downloads/"
} > "$config.new"
sync "$config.new" 2>/dev/null || true
mv "$config.new" "$config"
echo "demo-parent: parent settings point at $url"
