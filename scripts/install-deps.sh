#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent: when everything is present it prints nothing and returns at once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libleveldb-dev libsnappy-dev libmsgpack-cxx-dev nlohmann-json3-dev libjwt-dev
  libssl-dev zlib1g-dev libre2-dev libhiredis-dev libmongoc-dev libbson-dev
  libboost-dev libc-ares-dev libspdlog-dev libfmt-dev
  mosquitto-clients mosquitto python3-paho-mqtt libcoap3-bin curl redis-server
  python3-msgpack python3-pil
  iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
