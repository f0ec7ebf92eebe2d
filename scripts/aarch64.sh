#!/bin/bash
# The decoder on 64-bit ARM: cross-compiled with Debian's g++-aarch64-linux-gnu
# into build-aarch64 (the decoder, its tests and decode-speed only), its tests
# run under qemu-user, and the PCM that decode-speed writes for every fixture
# and, when ../shared/conformance is there, every compliance stream, at full
# and half rate, compared byte for byte with the x86-64 build's (build/, made
# by scripts/test.sh or here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
missing=""
for p in g++-aarch64-linux-gnu qemu-user libgtest-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

arm=$root/build-aarch64
if [ ! -f "$arm/build.ninja" ]; then
    cmake -S . -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DHARLUNE_DECODER_ONLY=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$arm" -j"$(nproc)"
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target decode-speed

start=$(date +%s)
ctest --test-dir "$arm" --output-on-failure -j"$(nproc)"

run_arm() { qemu-aarch64 -L /usr/aarch64-linux-gnu "$arm/decode-speed" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
streams=(fixtures/*.mp1 fixtures/*.mp2)
if [ -d ../shared/conformance/iso11172-4 ]; then
    streams+=(../shared/conformance/iso11172-4/*.bit)
else
    echo "aarch64: ../shared/conformance absent; comparing the fixtures only"
fi
compared=0
status=0
for f in "${streams[@]}"; do
    for rate in "" -H; do
        # shellcheck disable=SC2086
        build/decode-speed $rate -o "$work/x86.pcm" "$f" >/dev/null
        # shellcheck disable=SC2086
        run_arm $rate -o "$work/arm.pcm" "$f" >/dev/null
        if ! cmp -s "$work/x86.pcm" "$work/arm.pcm"; then
            echo "aarch64: $f ${rate:-full rate}: the PCM differs from x86-64's"
            status=1
        fi
        compared=$((compared + 1))
    done
done
echo "aarch64: $compared decodes compared with x86-64 ($(( $(date +%s) - start )) s under emulation, tests included)"
exit $status
