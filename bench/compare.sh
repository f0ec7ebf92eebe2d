#!/usr/bin/env bash
# Decoding speed and peak memory of decode-speed (full and half rate, on the
# widest synthesis path and, where that is AVX-512, on AVX2 too) against
# mpg123 (full rate, and --2to1 for half rate) and ffmpeg, and the CPU of the
# player recording with -XW against decode-speed's, on three benchmark
# streams made here from fixed sources:
#   Layer II stereo 44.1 kHz 192 kbit/s and mono 48 kHz 64 kbit/s (sox signal,
#   twolame), and Layer I joint stereo 44.1 kHz 384 kbit/s (make-layer1-bench).
# Every program runs RUNS times per stream, the programs interleaved, pinned to
# one core; the table shows the median user time as times real time, the
# speed relative to mpg123, the same from each program's fastest run (on a
# shared machine other load only ever slows a run) and as the median of the
# ratios within each round of runs, and the largest peak resident set.
#
# Usage: bench/compare.sh [SECONDS] [RUNS] [CPU]
#   SECONDS  length of each stream (default 120; 600 for steadier figures)
#   RUNS     runs per program and stream (default 5)
#   CPU      core to pin to (default 2)
# Environment: BUILD (default: build-release, made here as a Release build).
# Needs sox, twolame, mpg123, ffmpeg, python3, taskset and GNU time (apt-get install
# sox twolame mpg123 ffmpeg python3 util-linux time).
set -euo pipefail

LEN=${1:-120}
RUNS=${2:-5}
CPU=${3:-2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${BUILD:-}" ]]; then
    BUILD="$ROOT/build-release"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" --target decode-speed make-layer1-bench harlune -j"$(nproc)" >/dev/null
fi
DECODE="$BUILD/decode-speed"
MAKE_L1="$BUILD/make-layer1-bench"
PLAYER="$BUILD/harlune"
for tool in sox twolame mpg123 ffmpeg python3 taskset /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "compare.sh: $tool is missing" >&2; exit 1; }
done
for exe in "$DECODE" "$MAKE_L1" "$PLAYER"; do
    [[ -x "$exe" ]] || { echo "compare.sh: $exe is missing (build the decode-speed, make-layer1-bench and harlune targets)" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The streams. sox -R makes its noise repeatable.
sox -R -V1 -n -r 44100 -c 2 -b 16 "$WORK/st.wav" synth "$LEN" sine 60-6000 brownnoise \
    synth "$LEN" pinknoise mix gain -3
twolame --quiet -b 192 -m s "$WORK/st.wav" "$WORK/l2_stereo_44k_192.mp2"
sox -R -V1 -n -r 48000 -c 1 -b 16 "$WORK/mo.wav" synth "$LEN" sine 60-6000 synth "$LEN" pinknoise mix gain -3
twolame --quiet -b 64 -m m "$WORK/mo.wav" "$WORK/l2_mono_48k_64.mp2"
rm -f "$WORK/st.wav" "$WORK/mo.wav"
"$MAKE_L1" "$LEN" "$WORK/l1_joint_44k_384.mp1"

# ffmpeg's fixed-point decoders: mp2fixed where it exists, else mp1 and mp2
# (the float ones are mp1float and mp2float, the default).
if ffmpeg -hide_banner -decoders 2> /dev/null | grep -q ' mp2fixed '; then
    FIXED_L2=mp2fixed FIXED_L1=mp1fixed
else
    FIXED_L2=mp2 FIXED_L1=mp1
fi

# One run: prints "user_seconds peak_rss_kb". The user time is the wait4
# figure (microseconds) of GNU time and the program it ran; the peak resident
# set is GNU time's %M of the program, which it forks from its own small
# process (a child forked straight from python would inherit python's peak).
measure() {
    python3 - "$WORK/rss" "$@" <<'EOF'
import os, subprocess, sys
rss_file = sys.argv[1]
devnull = open(os.devnull, "wb")
p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + sys.argv[2:], stdin=subprocess.DEVNULL,
                     stdout=devnull, stderr=devnull)
_, status, ru = os.wait4(p.pid, 0)
if status != 0:
    sys.exit("failed: " + " ".join(sys.argv[2:]))
print("%.6f %s" % (ru.ru_utime, open(rss_file).read().split()[-1]))
EOF
}

# Where the widest path is AVX-512, AVX2 is measured too (-Pavx2).
best=$("$DECODE" "$WORK/l2_mono_48k_64.mp2" | sed -n 's/^synthesis *: *//p')

RESULTS="$WORK/results.txt"
: > "$RESULTS"
for file in l2_stereo_44k_192.mp2 l2_mono_48k_64.mp2 l1_joint_44k_384.mp1; do
    f="$WORK/$file"
    fixed=$FIXED_L2
    [[ $file == *.mp1 ]] && fixed=$FIXED_L1
    names=("decode-speed" "decode-speed -H")
    cmds=("$DECODE $f" "$DECODE -H $f")
    if [[ $best == AVX-512 ]]; then
        names+=("decode-speed -Pavx2" "decode-speed -H -Pavx2")
        cmds+=("$DECODE -Pavx2 $f" "$DECODE -H -Pavx2 $f")
    fi
    names+=("harlune -XW" "mpg123" "mpg123 --2to1" "ffmpeg" "ffmpeg $fixed")
    cmds+=("$PLAYER $f -XW$WORK/out.wav" "mpg123 -q -s $f" "mpg123 -q -s --2to1 $f"
           "ffmpeg -v error -i $f -f s16le -y /dev/null" "ffmpeg -v error -c:a $fixed -i $f -f s16le -y /dev/null")
    for ((run = 0; run < RUNS; ++run)); do
        for i in "${!names[@]}"; do
            # shellcheck disable=SC2086
            read -r user rss < <(measure taskset -c "$CPU" ${cmds[$i]})
            printf '%s\t%s\t%s\t%s\n' "$file" "${names[$i]}" "$user" "$rss" >> "$RESULTS"
        done
    done
done

# What ran: the processor and the synthesis path decode-speed chose.
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
path=$("$DECODE" "$WORK/l1_joint_44k_384.mp1" | sed -n 's/^synthesis *: *//p')
machine="CPU ${cpu:-unknown} ($(nproc) CPUs), synthesis $path"

python3 - "$RESULTS" "$LEN" "$RUNS" "$machine" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
length, runs = float(sys.argv[2]), int(sys.argv[3])
files, tools, times, rss = [], {}, {}, {}
for f, t, u, m in rows:
    if f not in files: files.append(f)
    tools.setdefault(f, [])
    if t not in tools[f]: tools[f].append(t)
    times.setdefault((f, t), []).append(float(u))
    rss[(f, t)] = max(rss.get((f, t), 0), int(m))
print("streams of %g s, median user time of %d runs each; %s" % (length, runs, sys.argv[4]))
print("'vs mpg123' is against mpg123 at full rate, and against mpg123 --2to1 for the half-rate rows (-H);")
print("'min' and 'vs (min)' take each program's fastest run, which other load on the machine can only slow")
print("'vs (paired)' is the median over the rounds of the ratio within a round (the programs of a round run one")
print("after the other, so load that changes from minute to minute slows both sides of a ratio alike)")
print("%-22s %-24s %10s %12s %10s %8s %9s %11s %10s" % ("stream", "program", "user s", "x real time", "vs mpg123",
                                                       "min s", "vs (min)", "vs (paired)", "peak KB"))


def paired(num, den):
    """Median over the rounds of num[r] / den[r]."""
    return statistics.median(a / b if b > 0 else float("inf") for a, b in zip(num, den))

for f in files:
    full_ref = statistics.median(times[(f, "mpg123")])
    half_ref = statistics.median(times[(f, "mpg123 --2to1")])
    full_min = min(times[(f, "mpg123")])
    half_min = min(times[(f, "mpg123 --2to1")])
    for t in tools[f]:
        u = statistics.median(times[(f, t)])
        m = min(times[(f, t)])
        half_row = " -H" in t or "2to1" in t
        ref = half_ref if half_row else full_ref
        ref_min = half_min if half_row else full_min
        speed = length / u if u > 0 else float("inf")
        ratio = ref / u if u > 0 else float("inf")
        ratio_min = ref_min / m if m > 0 else float("inf")
        ratio_paired = paired(times[(f, "mpg123 --2to1" if half_row else "mpg123")], times[(f, t)])
        print("%-22s %-24s %10.3f %12.1f %10.2f %8.3f %9.2f %11.2f %10d" % (f, t, u, speed, ratio, m, ratio_min,
                                                                            ratio_paired, rss[(f, t)]))
    full = statistics.median(times[(f, "decode-speed")])
    half = statistics.median(times[(f, "decode-speed -H")])
    rec = statistics.median(times[(f, "harlune -XW")])
    print("%-22s %-24s %10s %12s %10.2f" % (f, "half / full speed", "", "", full / half if half > 0 else 0))
    print("%-22s %-24s %10s %12s %10.2f %8s %9s %11.2f" % (f, "-XW / decode-speed CPU", "", "", rec / full if full > 0 else 0,
                                                         "", "", paired(times[(f, "harlune -XW")],
                                                                        times[(f, "decode-speed")])))
EOF
