#!/usr/bin/env bash
# Installs, only when missing, every Debian 12 package the build and the tests need.
# Safe to run repeatedly: when everything is present it does nothing and costs
# one dpkg-query.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libxerces-c-dev libsqlite3-dev libcurl4-openssl-dev
  libicu-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev
  locales openssl ccache
  clang libclang-rt-dev llvm lld
  squid
  # The diagnostics page's browser test drives headless Chromium.
  chromium
  # promtool checks the /metrics text the way a Prometheus server reads it.
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Only promtool is wanted: a Prometheus server that the package may have
  # started, listening on every address, is stopped and kept from starting again.
  if [[ " ${missing[*]} " == *" prometheus "* ]]; then
    $SUDO invoke-rc.d prometheus stop >/dev/null 2>&1 || true
    $SUDO update-rc.d prometheus disable >/dev/null 2>&1 || true
  fi
fi
