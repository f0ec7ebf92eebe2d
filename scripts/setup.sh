#!/bin/sh
# Installs what HARLUNE needs on Debian (as root, or through sudo) and builds
# it into ./build.
set -e
cd "$(dirname "$0")/.."
PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
  libpulse-dev libasound2-dev pulseaudio pulseaudio-utils alsa-utils libasound2-plugins dash \
  twolame sox ffmpeg mpg123 tmux clang libclang-rt-14-dev"
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
