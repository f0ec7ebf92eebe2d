#!/bin/bash
# Builds the libFuzzer targets (fuzz/) in build-fuzz with clang and runs each
# for a bounded time: scripts/fuzz.sh [seconds per target] (default 60).
# The targets run side by side. Any finding (crash, sanitizer report, leak,
# timeout, failed check) fails the script; the reproducer stays in
# build-fuzz/findings/<target>/ and the log in build-fuzz/logs/<target>.log.
# FUZZ_JOBS=n runs n processes per target (libFuzzer -fork), default 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
jobs=${FUZZ_JOBS:-1}
build=$root/build-fuzz
targets=(fuzz_frames fuzz_cli fuzz_ring)

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DHARLUNE_FUZZ=ON -DHARLUNE_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

# Seed corpora. The frame loop takes 8 setting bytes and then the stream:
# the start of every fixture, with a few different settings.
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_frames,fuzz_cli,fuzz_ring}
n=0
for f in fixtures/*.mp1 fixtures/*.mp2 fixtures/*.mp3; do
    for settings in '\x00\x00\x00\x00\x00\x00\x00\x00' '\x01\x00\x00\x00\x00\x00\x00\x00' \
                    '\x06\x80\x03\x62\x45\x00\x00\x00' '\x03\xf0\x00\x21\x83\x00\x00\x00' \
                    '\xf8\x00\x00\x00\x00\x00\x00\x00' '\x79\x00\x00\x44\x00\x00\x00\x00'; do
        n=$((n + 1))
        { printf -- "$settings"; head -c 6000 "$f"; } >"$seeds/fuzz_frames/seed$n"
    done
done
n=0
for line in 'a.mp2' 'a.mp2\0-H\0-V50\0-L150' 'a.mp2\0-SS12.5\0-D\0-XB256' '-S100\0x\0-XW/tmp/x.wav' \
            'a\0b' '-Q\0a' 'a\0-L0' 'a\0-Sx\0-V101' 'a\0-XB2000\0-Xb40\0-XBZ'; do
    n=$((n + 1))
    printf -- "$line" >"$seeds/fuzz_cli/seed$n"
done
n=0
for ops in '\x00\x20\x10\x01\x10\x02\x40\x04\x00\x01\x20\x05\x10' '\x09\x00\x00\x00\xff\x01\x3f\x03\x0c\x02\x80\x06\x00' \
           '\x11\x40\x05\x01\x40\x04\x00\x01\x40\x02\xff\x02\xff\x02\xff' '\x02\x08\xff\x01\xff\x01\xff\x01\xff\x01\xff\x04\x00'; do
    n=$((n + 1))
    printf -- "$ops" >"$seeds/fuzz_ring/seed$n"
done

mkdir -p "$build/logs"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for t in "${targets[@]}"; do
    corpus=$build/corpus/$t
    findings=$build/findings/$t
    mkdir -p "$corpus" "$findings"
    fork=()
    [ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
    (
        cd "$findings"
        "$build/fuzz/$t" "${fork[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
            -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds/$t"
    ) >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "$t: clean; $(grep -E '^#[0-9]+.*(DONE|pulse)' "$build/logs/$t.log" | tail -1)"
    else
        echo "$t: FINDING, see $build/logs/$t.log and $build/findings/$t/"
        tail -40 "$build/logs/$t.log"
        status=1
    fi
done
exit $status
