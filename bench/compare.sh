#!/usr/bin/env bash
# Decoding speed and peak memory of decode-speed (full and half rate, on the
# widest synthesis path and, where that is AVX-512, on AVX2 too) against
# mpg123 (full rate, and --2to1 for half rate) and ffmpeg; conversion to a
# file (harlune -XW against mpg123 -w and decode-speed -o, CPU time, user and
# system); the start-up of a one-frame recording against mpg123's; and the
# synthesis alone in cycles per sample against its arithmetic limit (from
# synth-bench, where Google Benchmark was found). The streams are made here
# from fixed sources:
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
# Environment: BUILD (default: build-release, made here as a Release build;
# the table names the build type and flags of the build measured),
# STARTS (one-frame runs per program for the start-up row, default 300).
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
    cmake --build "$BUILD" --target synth-bench -j"$(nproc)" >/dev/null 2>&1 || true
fi
STARTS=${STARTS:-300}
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

"$ROOT/bench/make_streams.sh" "$LEN" "$WORK" "$MAKE_L1"

# ffmpeg's fixed-point decoders: mp2fixed where it exists, else mp1 and mp2
# (the float ones are mp1float and mp2float, the default).
if ffmpeg -hide_banner -decoders 2> /dev/null | grep -q ' mp2fixed '; then
    FIXED_L2=mp2fixed FIXED_L1=mp1fixed
else
    FIXED_L2=mp2 FIXED_L1=mp1
fi

# One run: prints "user_seconds system_seconds wall_seconds peak_rss_kb" (bench/measure.py).
measure() {
    python3 "$ROOT/bench/measure.py" "$WORK/rss" "$@"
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
    # The conversions each write a file of their own here, as a user's would.
    names+=("harlune -XW" "decode-speed -o" "mpg123 -w" "mpg123" "mpg123 --2to1" "ffmpeg" "ffmpeg $fixed")
    cmds+=("$PLAYER $f -XW$WORK/out.wav" "$DECODE -o $WORK/out.pcm $f" "mpg123 -q -w $WORK/mpg123.wav $f"
           "mpg123 -q -s $f" "mpg123 -q -s --2to1 $f"
           "ffmpeg -v error -i $f -f s16le -y /dev/null" "ffmpeg -v error -c:a $fixed -i $f -f s16le -y /dev/null")
    for ((run = 0; run < RUNS; ++run)); do
        for i in "${!names[@]}"; do
            # shellcheck disable=SC2086
            read -r user sys _ rss < <(measure taskset -c "$CPU" ${cmds[$i]})
            printf '%s\t%s\t%s\t%s\t%s\n' "$file" "${names[$i]}" "$user" "$sys" "$rss" >> "$RESULTS"
        done
    done
done
rm -f "$WORK/out.wav" "$WORK/out.pcm" "$WORK/mpg123.wav"

# Start-up: the first frame of the stereo stream alone, recorded by the
# player and by mpg123 -w, STARTS times each, interleaved; the mean CPU (user
# and system) of a run, from each child's own rusage. The runner pins itself,
# so that no taskset runs inside the measured processes.
python3 - "$WORK/l2_stereo_44k_192.mp2" "$WORK/one.mp2" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
i = 1
while not (data[i] == 0xFF and (data[i + 1] & 0xF0) == 0xF0):
    i += 1
open(sys.argv[2], "wb").write(data[:i])
EOF
STARTUP="$WORK/startup.txt"
python3 - "$STARTS" "$CPU" "$STARTUP" "$PLAYER $WORK/one.mp2 -XW$WORK/one.wav" \
    "mpg123 -q -w $WORK/one_mpg123.wav $WORK/one.mp2" <<'EOF'
import os, shlex, subprocess, sys
n, cpu, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
cmds = [shlex.split(c) for c in sys.argv[4:]]
os.sched_setaffinity(0, {cpu})
devnull = open(os.devnull, "wb")
total = [[0.0, 0.0] for _ in cmds]
for _ in range(n):
    for i, c in enumerate(cmds):
        p = subprocess.Popen(c, stdin=subprocess.DEVNULL, stdout=devnull, stderr=devnull)
        _, status, ru = os.wait4(p.pid, 0)
        if status != 0:
            sys.exit("failed: " + " ".join(c))
        total[i][0] += ru.ru_utime
        total[i][1] += ru.ru_stime
with open(out, "w") as f:
    for name, (u, s) in zip(["harlune -XW", "mpg123 -w"], total):
        f.write("%s\t%.6f\t%.6f\n" % (name, u / n, s / n))
EOF

# The synthesis alone: synth-bench's Layer II stereo frame at full rate
# (moderate level) on AVX2 and AVX-512, and its measures of the core's clock
# and of its peak of single-precision additions on 8 and 16 lanes.
SYNTH="$WORK/synth.json"
: > "$SYNTH"
if [[ -x "$BUILD/synth-bench" ]]; then
    taskset -c "$CPU" "$BUILD/synth-bench" \
        --benchmark_filter='^(machine/|synth/(avx2|avx512)/layer2_stereo/full/moderate$)' \
        --benchmark_min_time=0.5 --benchmark_format=json > "$SYNTH" 2>/dev/null || : > "$SYNTH"
fi

# What ran: the processor, the synthesis path decode-speed chose, the build.
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
path=$("$DECODE" "$WORK/l1_joint_44k_384.mp1" | sed -n 's/^synthesis *: *//p')
machine="CPU ${cpu:-unknown} ($(nproc) CPUs), synthesis $path"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
type_upper=$(echo "${type:-}" | tr '[:lower:]' '[:upper:]')
flags=$(sed -n "s/^CMAKE_CXX_FLAGS_${type_upper}:[A-Z]*=//p" "$BUILD/CMakeCache.txt" 2>/dev/null)
[[ $type == RelWithDebInfo ]] && flags="$flags, made -O3"
build="build $BUILD: ${type:-unknown type} (${flags:-no flags})"

python3 - "$RESULTS" "$LEN" "$RUNS" "$machine" "$build" "$STARTUP" "$STARTS" "$SYNTH" <<'EOF'
import json, statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
length, runs = float(sys.argv[2]), int(sys.argv[3])
files, tools, times, cpu_times, rss = [], {}, {}, {}, {}
for f, t, u, s, m in rows:
    if f not in files: files.append(f)
    tools.setdefault(f, [])
    if t not in tools[f]: tools[f].append(t)
    times.setdefault((f, t), []).append(float(u))
    cpu_times.setdefault((f, t), []).append(float(u) + float(s))
    rss[(f, t)] = max(rss.get((f, t), 0), int(m))
print("streams of %g s, median user time of %d runs each; %s" % (length, runs, sys.argv[4]))
print(sys.argv[5])
print("'vs mpg123' is against mpg123 at full rate, and against mpg123 --2to1 for the half-rate rows (-H);")
print("'min' and 'vs (min)' take each program's fastest run, which other load on the machine can only slow")
print("'vs (paired)' is the median over the rounds of the ratio within a round (the programs of a round run one")
print("after the other, so load that changes from minute to minute slows both sides of a ratio alike)")
print("%-22s %-24s %10s %12s %10s %8s %9s %11s %10s" % ("stream", "program", "user s", "x real time", "vs mpg123",
                                                       "min s", "vs (min)", "vs (paired)", "peak KB"))


def paired(num, den):
    """Median over the rounds of num[r] / den[r]."""
    return statistics.median(a / b if b > 0 else float("inf") for a, b in zip(num, den))

conversions = ("harlune -XW", "decode-speed -o", "mpg123 -w")
for f in files:
    full_ref = statistics.median(times[(f, "mpg123")])
    half_ref = statistics.median(times[(f, "mpg123 --2to1")])
    full_min = min(times[(f, "mpg123")])
    half_min = min(times[(f, "mpg123 --2to1")])
    for t in tools[f]:
        if t in conversions:
            continue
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

print()
print("conversion to a file: median CPU (user + system) of %d runs; 'vs mpg123 -w' is mpg123 -w's CPU over the" % runs)
print("program's, '-XW / -o' the player's over decode-speed -o's (each also as the median of the paired ratios)")
print("%-22s %-24s %10s %12s %12s %11s %10s" % ("stream", "program", "CPU s", "x real time", "vs mpg123 -w",
                                               "vs (paired)", "peak KB"))
for f in files:
    ref = cpu_times[(f, "mpg123 -w")]
    for t in conversions:
        c = statistics.median(cpu_times[(f, t)])
        print("%-22s %-24s %10.3f %12.1f %12.2f %11.2f %10d" % (f, t, c, length / c if c > 0 else 0,
                                                                statistics.median(ref) / c if c > 0 else 0,
                                                                paired(ref, cpu_times[(f, t)]), rss[(f, t)]))
    xw, o = cpu_times[(f, "harlune -XW")], cpu_times[(f, "decode-speed -o")]
    print("%-22s %-24s %10s %12s %12.2f %11.2f" % (f, "-XW / -o CPU", "", "", statistics.median(xw) / statistics.median(o),
                                                   paired(xw, o)))

print()
starts = {}
for line in open(sys.argv[6]):
    name, u, s = line.rstrip("\n").split("\t")
    starts[name] = (float(u), float(s))
print("start-up: the stream's first frame alone recorded, mean CPU of %s runs each (each run's rusage)" % sys.argv[7])
for name, (u, s) in starts.items():
    print("%-22s %-24s user %.3f ms, system %.3f ms: %.3f ms" % ("one frame", name, 1e3 * u, 1e3 * s, 1e3 * (u + s)))
mine, theirs = sum(starts["harlune -XW"]), sum(starts["mpg123 -w"])
print("%-22s %-24s %.2f" % ("one frame", "-XW / mpg123 -w CPU", mine / theirs if theirs > 0 else 0))

# The synthesis's fixed additions per output sample at full rate, which bound
# it on a core with fewer adders than multipliers' worth of other work: the
# transform's 251 a row of 32 (5 levels of 32 sums and differences, 91 to
# combine) and the window's 471 (15 for each of 30 samples, 14 for sample 0,
# 7 for sample 16).
ADDS_PER_SAMPLE = (251 + 471) / 32
print()
try:
    bench = {b["name"]: b for b in json.load(open(sys.argv[8]))["benchmarks"]}
except (ValueError, KeyError, OSError):
    bench = {}
if "machine/clock" not in bench:
    print("synthesis: no figures (synth-bench not built: Google Benchmark missing, or not x86-64)")
else:
    ghz = bench["machine/clock"]["GHz"] / 1e9 if bench["machine/clock"]["GHz"] > 1e6 else bench["machine/clock"]["GHz"]
    print("synthesis alone (synth-bench, Layer II stereo frame, full rate): cycles per output sample at the clock")
    print("measured, %.2f GHz, against the limit of its %.2f additions a sample at the measured peak of additions"
          % (ghz, ADDS_PER_SAMPLE))
    for path, lanes in (("avx2", 8), ("avx512", 16)):
        name = "synth/%s/layer2_stereo/full/moderate" % path
        peak = bench.get("machine/peak/%d" % lanes)
        if name not in bench or peak is None or "lane_adds" not in peak:
            continue
        cycles = 1e9 / (bench[name]["items_per_second"] * 32) * ghz
        per_cycle = peak["lane_adds"] / (ghz * 1e9)
        limit = ADDS_PER_SAMPLE / per_cycle
        print("%-8s %6.2f cycles a sample; limit %4.2f (%4.1f lane additions a cycle): %3.0f %% of it" % (
            path, cycles, limit, per_cycle, 100 * limit / cycles))
EOF
