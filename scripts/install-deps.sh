#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (run as root).
set -euo pipefail
packages=(cmake ninja-build pkg-config g++ clang libclang-rt-14-dev clang-format libgtest-dev libgmock-dev libbenchmark-dev libplist-dev systemtap-sdt-dev libboost-context-dev
  libgtk-3-dev xvfb xauth fonts-dejavu-core libsndfile1-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
