#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need; only the missing ones.
# dpkg-dev and file: cpack's Debian packages; clang and its runtime: the fuzz build;
# python3: the example journal generator and its check, and the cluster scripts;
# curl: the cluster scripts; strace: the ingest --sync test and the kill -9 trials.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      libssl-dev libcurl4-openssl-dev libxml2-dev libfmt-dev libck-dev liblz4-dev
      libjson-c-dev libgtest-dev libgmock-dev libbenchmark-dev libmicrohttpd-dev
      libabsl-dev libjudy-dev libhat-trie-dev librrd-dev libxxhash-dev openssl
      dpkg-dev file clang libclang-rt-14-dev python3 curl strace)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
