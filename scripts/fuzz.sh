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
targets=(fuzz_frames fuzz_cli fuzz_ring fuzz_captures fuzz_text)

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DHARLUNE_FUZZ=ON -DHARLUNE_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

# Seed corpora. The frame loop takes 8 setting bytes and then the stream:
# the start of every fixture, with a few different settings.
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_frames,fuzz_cli,fuzz_ring,fuzz_captures,fuzz_text}
n=0
for f in fixtures/*.mp1 fixtures/*.mp2 fixtures/*.mp3; do
    for settings in '\x00\x00\x00\x00\x00\x00\x00\x00' '\x01\x00\x00\x00\x00\x00\x00\x00' \
                    '\x06\x80\x03\x62\x45\x00\x00\x00' '\x03\xf0\x00\x21\x83\x00\x00\x00' \
                    '\xf8\x00\x00\x00\x00\x00\x00\x00' '\x79\x00\x00\x44\x00\x00\x00\x00'; do
        n=$((n + 1))
        { printf -- "$settings"; head -c 6000 "$f"; } >"$seeds/fuzz_frames/seed$n"
    done
done
# Tags around a stream: ID3v2 with a true size, one too large, one not in
# 7-bit form and one with a footer; ID3v1 at the end; APEv2 with header and
# footer, before an ID3v1 tag and alone.
syncsafe() {  # n: the four 7-bit bytes of an ID3v2 size, as printf escapes
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 21 & 127)) $(($1 >> 14 & 127)) $(($1 >> 7 & 127)) $(($1 & 127))
}
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
id3v1() { printf 'TAG'; head -c 125 /dev/zero | tr '\0' 'x'; }
ape() {  # APEv2 header, one item, footer
    local item='\x05\x00\x00\x00\x00\x00\x00\x00Title\x00hello'
    local size=$((18 + 32))
    printf "APETAGEX\xd0\x07\x00\x00$(le32 $size)\x01\x00\x00\x00\x00\x00\x00\xa0"; head -c 8 /dev/zero
    printf "$item"
    printf "APETAGEX\xd0\x07\x00\x00$(le32 $size)\x01\x00\x00\x00\x00\x00\x00\x80"; head -c 8 /dev/zero
}
zero8='\x00\x00\x00\x00\x00\x00\x00\x00'
for f in fixtures/sample.mp2 fixtures/l1_44k_stereo_384_crc.mp1 fixtures/l2_48k_mono_48_crc.mp2; do
    body='TIT2\x00\x00\x00\x06\x00\x00\x00title'
    for tag in "ID3\x03\x00\x00$(syncsafe 16)$body" "ID3\x04\x00\x00$(syncsafe 3000)$body" \
               "ID3\x03\x00\x00\x00\x00\x81\x7f$body" "ID3\x04\x00\x10$(syncsafe 16)${body}3DI\x04\x00\x10$(syncsafe 16)" \
               "ID3\x03\x00\x00$(syncsafe 4)$body" "ID3\xff\xff\x00$(syncsafe 16)$body"; do
        n=$((n + 1))
        { printf -- "$zero8"; printf -- "$tag"; head -c 4000 "$f"; } >"$seeds/fuzz_frames/seed$n"
    done
    n=$((n + 1)); { printf -- "$zero8"; head -c 4000 "$f"; id3v1; } >"$seeds/fuzz_frames/seed$n"
    n=$((n + 1)); { printf -- "$zero8"; head -c 4000 "$f"; ape; id3v1; } >"$seeds/fuzz_frames/seed$n"
    n=$((n + 1)); { printf -- "$zero8"; head -c 4000 "$f"; ape; } >"$seeds/fuzz_frames/seed$n"
done
# Reserved header fields: bitrate index 15 and 0, sampling rate index 3, the
# reserved layer code, emphasis 2, the ID bit clear; in the first header of
# a stream, and in a header after a good frame.
for word in '\xff\xfd\xf0\x04' '\xff\xfd\x00\x04' '\xff\xfd\xac\x04' '\xff\xf9\xa0\x04' \
            '\xff\xfd\xa0\x06' '\xff\xf5\xa0\x04'; do
    n=$((n + 1))
    { printf -- "$zero8$word"; head -c 3000 fixtures/sample.mp2 | tail -c +5; } >"$seeds/fuzz_frames/seed$n"
    n=$((n + 1))
    { printf -- "$zero8"; head -c 626 fixtures/sample.mp2; printf -- "$word"; head -c 3000 fixtures/sample.mp2 | tail -c +631; } \
        >"$seeds/fuzz_frames/seed$n"
done
# Splices: the start of one stream, then another of another layer, rate or
# mode, cut at a frame boundary or inside a frame.
for pair in 'l1_44k_stereo_384_crc.mp1 sample.mp2' 'sample.mp2 l1_44k_stereo_384_crc.mp1' \
            'sample.mp2 l2_32k_joint_96.mp2' 'l2_48k_mono_64.mp2 l2_44k_stereo_192_crc.mp2' \
            'l2_44k_stereo_192_crc.mp2 l2_48k_mono_48_crc.mp2' 'l1_32k_mono_192.mp1 l1_48k_joint_384_crc.mp1' \
            'l2_44k_joint_128_crc.mp2 l3_44k_128.mp3' 'l2_48k_mono_64.mp2 l2_32k_joint_96.mp2'; do
    read -r a b <<<"$pair"
    for cut in 1152 2000; do
        n=$((n + 1))
        { printf -- "$zero8"; head -c "$cut" "fixtures/$a"; head -c 3000 "fixtures/$b"; } >"$seeds/fuzz_frames/seed$n"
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
# Captures of a fixture made with ffmpeg (when it is there): transport
# streams of each packet size (the 204-byte form written here), program
# streams; each asked for in each way, read from memory and as a stream.
if command -v ffmpeg >/dev/null; then
    caps=$build/captures
    mkdir -p "$caps"
    video=(-f lavfi -i testsrc=size=64x48:rate=25 -i fixtures/l2_48k_mono_64.mp2 -map 0:v -map 1:a -c:a copy -t 1)
    ffmpeg -loglevel error -y "${video[@]}" -c:v mpeg2video -f mpegts "$caps/a.ts"
    ffmpeg -loglevel error -y "${video[@]}" -c:v mpeg2video -mpegts_m2ts_mode 1 -f mpegts "$caps/a.m2ts"
    ffmpeg -loglevel error -y "${video[@]}" -c:v mpeg1video -f vcd "$caps/a.vcd"
    ffmpeg -loglevel error -y "${video[@]}" -c:v mpeg2video -f dvd "$caps/a.dvd"
    perl -e 'local $/ = \188; while (<STDIN>) { print $_, "\0" x 16 }' <"$caps/a.ts" >"$caps/a.204"
    n=0
    for f in "$caps"/a.ts "$caps"/a.m2ts "$caps"/a.204 "$caps"/a.vcd "$caps"/a.dvd; do
        for settings in '\x00\x00\x00' '\x04\x00\x00' '\x01\x01\x01' '\x02\x00\x01' '\x03\xc0\x00'; do
            n=$((n + 1))
            { printf -- "$settings"; head -c 8000 "$f"; } >"$seeds/fuzz_captures/seed$n"
        done
    done
fi

# Tags of each kind (the first byte chooses it) and names with controls.
n=0
v23='TIT2\x00\x00\x00\x06\x00\x00\x00title'
v24='TIT2\x00\x00\x00\x06\x00\x02\x03ti\xc3\xa9e'
for text in "\x00ID3\x03\x00\x00$(syncsafe 16)$v23" "\x00ID3\x03\x00\x40$(syncsafe 26)\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00$v23" \
            "\x00ID3\x04\x00\xd0$(syncsafe 22)\x00\x00\x00\x06\x01\x00${v24}3DI\x04\x00\xd0$(syncsafe 22)" \
            "\x00ID3\x02\x00\x00$(syncsafe 12)TT2\x00\x00\x06\x01\xff\xfeh\x00" "\x02$(id3v1)" \
            "\x03a\x1b]0;x\x07b\x1b[2J\n\x7f\xc2\x9b\xff\xe2\x82"; do
    n=$((n + 1))
    printf -- "$text" >"$seeds/fuzz_text/seed$n"
done
n=$((n + 1)); { printf '\x01'; ape; } >"$seeds/fuzz_text/seed$n"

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
    dict=()
    [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
    (
        cd "$findings"
        "$build/fuzz/$t" "${fork[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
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
