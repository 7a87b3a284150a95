#!/usr/bin/env bash
# Installs every Debian package Velmora needs to build, test and benchmark.
# Idempotent: when all packages are present it does nothing (no apt-get update).
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libhowardhinnant-date-dev tzdata
  libsqlite3-dev libsqlitecpp-dev
  libspdlog-dev libfmt-dev
  libssl-dev ca-certificates
  libicu-dev
  libsimdjson-dev
  chromium
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
