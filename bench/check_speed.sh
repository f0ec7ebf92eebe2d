#!/usr/bin/env bash
# The speed of harlune --check against the peers that decode a file without
# playing it (mpg123 -t, ffmpeg -f null), on the benchmark streams of
# compare.sh (Layer II stereo 44.1 kHz 192 kbit/s, mono 48 kHz 64 kbit/s,
# Layer I joint stereo 44.1 kHz 384 kbit/s) and the stereo one with a CRC in
# every frame; and --jobs: a folder of FILES short streams (10 s of the
# stereo stream with CRCs, copied) checked on one thread and on as many as
# the machine has cores.
#
# Every program runs RUNS times per stream, the programs interleaved, pinned
# to one core and forked straight from the measuring script (a check of a
# long stream takes a few milliseconds); the table shows the median CPU time
# (user and system: reading the file is part of the work) as times real
# time, the same from the wall clock, and the speed relative to mpg123 -t.
# For --jobs, the median wall time of each, unpinned.
#
# Usage: bench/check_speed.sh [SECONDS] [RUNS] [CPU] [FILES]
#   SECONDS  length of each stream (default 600)
#   RUNS     runs per program and stream (default 5)
#   CPU      core to pin to (default 2)
#   FILES    files in the folder for --jobs (default 1000)
# Environment: BUILD (default: build-release, made here as a Release build).
# Needs sox, twolame, mpg123, ffmpeg, python3, taskset and GNU time (apt-get install
# sox twolame mpg123 ffmpeg python3 util-linux time).
set -euo pipefail

LEN=${1:-600}
RUNS=${2:-5}
CPU=${3:-2}
FILES=${4:-1000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${BUILD:-}" ]]; then
    BUILD="$ROOT/build-release"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" --target make-layer1-bench harlune -j"$(nproc)" >/dev/null
fi
MAKE_L1="$BUILD/make-layer1-bench"
PLAYER="$BUILD/harlune"
for tool in sox twolame mpg123 ffmpeg python3 taskset /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "check_speed.sh: $tool is missing" >&2; exit 1; }
done
for exe in "$MAKE_L1" "$PLAYER"; do
    [[ -x "$exe" ]] || { echo "check_speed.sh: $exe is missing (build the make-layer1-bench and harlune targets)" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$ROOT/bench/make_streams.sh" "$LEN" "$WORK" "$MAKE_L1" crc
measure() {
    python3 "$ROOT/bench/measure.py" - "$@"
}

RESULTS="$WORK/results.txt"
: > "$RESULTS"
names=("harlune --check" "harlune --check=full" "mpg123 -t" "ffmpeg -f null")
for file in l2_stereo_44k_192.mp2 l2_stereo_44k_192_crc.mp2 l2_mono_48k_64.mp2 l1_joint_44k_384.mp1; do
    f="$WORK/$file"
    cmds=("$PLAYER --check $f" "$PLAYER --check=full $f" "mpg123 -q -t $f" "ffmpeg -v error -i $f -f null -")
    for ((run = 0; run < RUNS; ++run)); do
        for i in "${!names[@]}"; do
            # shellcheck disable=SC2086
            read -r user system wall _ < <(measure taskset -c "$CPU" ${cmds[$i]})
            printf '%s\t%s\t%s\t%s\n' "$file" "${names[$i]}" "$(python3 -c "print($user + $system)")" "$wall" \
                >> "$RESULTS"
        done
    done
done

# The folder: FILES copies of a 10 s stream.
mkdir "$WORK/short" "$WORK/folder"
"$ROOT/bench/make_streams.sh" 10 "$WORK/short" "$MAKE_L1" crc
for ((k = 0; k < FILES; ++k)); do cp "$WORK/short/l2_stereo_44k_192_crc.mp2" "$WORK/folder/$k.mp2"; done
CORES=$(nproc)
JOBS="$WORK/jobs.txt"
: > "$JOBS"
for ((run = 0; run < RUNS; ++run)); do
    for jobs in 1 "$CORES"; do
        read -r _ _ wall _ < <(measure "$PLAYER" --check --jobs="$jobs" "$WORK"/folder/*.mp2)
        printf '%s\t%s\n' "$jobs" "$wall" >> "$JOBS"
    done
done

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
python3 - "$RESULTS" "$JOBS" "$LEN" "$RUNS" "$FILES" "$CORES" "CPU ${cpu:-unknown} ($CORES CPUs)" <<'EOF'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
jobs = [l.rstrip("\n").split("\t") for l in open(sys.argv[2]) if l.strip()]
length, runs, files, cores = float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
files_seen, cpu, wall = [], {}, {}
for f, t, c, w in rows:
    if f not in files_seen: files_seen.append(f)
    cpu.setdefault((f, t), []).append(float(c))
    wall.setdefault((f, t), []).append(float(w))
print("streams of %g s, median of %d runs each, one core; %s" % (length, runs, sys.argv[7]))
print("%-28s %-22s %10s %14s %10s %16s %10s" % ("stream", "program", "CPU s", "x real time", "wall s",
                                              "x real (wall)", "vs mpg123"))
for f in files_seen:
    ref = statistics.median(cpu[(f, "mpg123 -t")])
    for t in [t for (g, t) in cpu if g == f]:
        u = statistics.median(cpu[(f, t)])
        w = statistics.median(wall[(f, t)])
        print("%-28s %-22s %10.4f %14.0f %10.4f %16.0f %10.1f" % (f, t, u, length / u if u > 0 else float("inf"), w,
                                                              length / w, ref / u if u > 0 else float("inf")))
one = statistics.median(float(w) for j, w in jobs if j == "1")
many = statistics.median(float(w) for j, w in jobs if j == str(cores))
print("a folder of %d files of 10 s (with CRCs), median wall time of %d runs:" % (files, runs))
print("  --jobs=1: %.3f s; --jobs=%d: %.3f s; %.1f times as fast (%.0f %% of the %d cores' ideal)" % (
    one, cores, many, one / many, 100.0 * one / many / cores, cores))
EOF
