#!/bin/sh
# Installs what building and playing HARLUNE need on Debian (as root, or
# through sudo) and builds the player into ./build. The tests are left out
# of this build; scripts/test.sh installs what they need and adds them.
set -e
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $HARLUNE_BUILD_PACKAGES
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARLUNE_TESTS=OFF
cmake --build build -j"$(nproc)"
