#!/bin/sh
# Installs the Debian packages the native build and its tests need, only those
# that are missing; quiet when everything is in place.
set -eu

packages="g++ cmake ninja-build pkg-config libglib2.0-dev libc-ares-dev \
libgtest-dev libgmock-dev libbenchmark-dev libasio-dev iproute2 util-linux binutils \
clang libclang-rt-14-dev"

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
