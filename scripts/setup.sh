#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need. Safe to run again:
# apt-get skips what is already there. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  libmnl-dev libnftnl-dev libnetfilter-queue-dev
  libcurl4-openssl-dev libssl-dev libsimdjson-dev libfmt-dev libmicrohttpd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nftables iproute2 conntrack procps util-linux openssl curl
  python3 python3-prometheus-client python3-yaml prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # prometheus would start its own service on a fresh machine; only promtool is wanted.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
