#!/bin/bash
# Ends recordings with signals at random moments and checks each WAV file:
# its header must describe exactly the data in it (RIFF size + 8 and data
# size + 44 both the file's size) and that data must be the start of the
# whole recording. Prints the trials and failures per way of ending. A
# SIGKILL that lands while a block of 64 KB is being written (between the
# write of the data and the rewrite of the header that follows it) leaves a
# header one block behind the data; such trials are counted apart, after a
# check that the header describes a prefix of the data on disk.
#   scripts/signal_trials.sh [trials per signal] [build dir]   (default 20, build)
# Ways: SIGKILL, SIGQUIT, SIGINT, SIGTERM, SIGHUP, and PIPE: the console
# piped into a reader that leaves after the first line (the run must then end
# normally with the whole recording).
set -u
cd "$(dirname "$0")/.."
trials=${1:-20}
build=${2:-build}
player=$(pwd)/$build/harlune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No core files from SIGQUIT. The runs start with the default actions (env
# --default-signal), as whoever started this script may have left SIGINT and
# SIGQUIT ignored, and a shell starts background runs with them ignored.
ulimit -c 0
for _ in $(seq 160); do cat fixtures/sample.mp2; done >"$work/long.mp2"
start=$(date +%s%N)
"$player" "$work/long.mp2" -XW"$work/full.wav" </dev/null >/dev/null 2>&1
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "whole recording: $(stat -c %s "$work/full.wav") bytes in ${took_ms} ms"

u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
check() {  # wav, whole: prints nothing when valid and a prefix
    local f=$1 size riff data
    size=$(stat -c %s "$f" 2>/dev/null || echo 0)
    [ -e "$f" ] || { echo "none"; return; }
    [ "$size" -ge 44 ] || { echo "no header ($size bytes)"; return; }
    riff=$(u32 "$f" 4); data=$(u32 "$f" 40)
    [ $((riff)) = $((data + 36)) ] || { echo "RIFF size $riff, data size $data"; return; }
    cmp -s -n "$data" <(tail -c +45 "$f") <(tail -c +45 "$work/full.wav") || { echo "data not a prefix"; return; }
    [ $((data + 44)) = "$size" ] && return
    if [ $((data + 44)) -lt "$size" ] && [ $((size - data - 44)) -le 65536 ]; then
        echo "behind"
    else
        echo "data size $data, file $size"
    fi
}

for way in KILL QUIT INT TERM HUP PIPE; do
    bad=0 behind=0 none=0 sizes=""
    for t in $(seq "$trials"); do
        out=$work/t.wav
        rm -f "$out"
        delay_ms=$(( 20 + RANDOM % (took_ms > 40 ? took_ms * 8 / 10 : 20) ))
        if [ $way = PIPE ]; then
            env --default-signal "$player" "$work/long.mp2" -XW"$out" </dev/null 2>/dev/null | head -1 >/dev/null
            status=${PIPESTATUS[0]}
            problem=$(check "$out")
            cmp -s "$out" "$work/full.wav" || problem="${problem:-not the whole recording}"
        else
            env --default-signal "$player" "$work/long.mp2" -XW"$out" </dev/null >/dev/null 2>&1 &
            pid=$!
            sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
            kill -$way $pid 2>/dev/null
            wait $pid 2>/dev/null
            status=$?
            problem=$(check "$out")
        fi
        sizes="$sizes $(stat -c %s "$out" 2>/dev/null || echo 0)"
        if [ "$problem" = behind ]; then
            behind=$((behind + 1))
        elif [ "$problem" = none ]; then
            none=$((none + 1))  # ended before the first frame: no file made
        elif [ -n "$problem" ]; then
            bad=$((bad + 1))
            echo "  $way trial $t (status $status): $problem"
        fi
    done
    read -r -a list <<<"$sizes"
    min=${list[0]} max=${list[0]}
    for s in "${list[@]}"; do [ "$s" -lt "$min" ] && min=$s; [ "$s" -gt "$max" ] && max=$s; done
    echo "$way: $trials trials, $bad failed, $behind with the header one block behind, $none ended before the file was made; files of $min to $max bytes"
done
