#!/bin/sh
# Installs what building and the tests need when it is missing (as root, or
# through sudo), builds the player with its tests into ./build and runs the
# whole suite.
set -e
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
install_missing $HARLUNE_BUILD_PACKAGES $HARLUNE_TEST_PACKAGES
if [ -f build/build.ninja ]; then
  # Keeps the build's other settings; a build made by setup.sh gains the tests.
  cmake -S . -B build -DHARLUNE_TESTS=ON
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARLUNE_TESTS=ON
fi
cmake --build build -j"$(nproc)"
# A test that fails is run once more: the real-time sound and terminal tests
# depend on the host's scheduling and can miss a deadline on a loaded machine.
ctest --test-dir build --output-on-failure -j"$(nproc)" --repeat until-pass:2
