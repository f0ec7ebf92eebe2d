#!/usr/bin/env bash
# The cost of junk: the frame search alone (frame-search-bench) and the whole
# decoding (decode-speed) over 10 MB of
#   random bytes (the yardstick),
#   a valid Layer II header (FF FD 80 04) every 4, every 5 and every 100 bytes,
#   a free-format header (FF FD 00 04) every 4 bytes,
# each also followed by real audio (fixtures/sample.mp2), where the time until
# the search finds the audio's first frame is shown; and the time from a stop
# key to the end of the run while the player searches junk that never ends
# (the keys from a FIFO given with -XK).
#
# Headers every 4 or 5 bytes are frames to the frame rule (a compatible
# header lies within 3 bytes of every frame's end), and so are free-format
# headers every 4 bytes (4-byte frames): there decode-speed's time is that of
# decoding those frames.
#
# Usage: bench/junk_cost.sh [MB] [RUNS]
#   MB    size of each junk input (default 10)
#   RUNS  runs of each program per input, the fastest shown (default 3)
# Environment: BUILD (default: build-release, made here as a Release build).
# Needs python3.
set -euo pipefail

MB=${1:-10}
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${BUILD:-}" ]]; then
    BUILD="$ROOT/build-release"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" --target frame-search-bench decode-speed harlune -j"$(nproc)" >/dev/null
fi
SEARCH="$BUILD/frame-search-bench"
DECODE="$BUILD/decode-speed"
PLAYER="$BUILD/harlune"
for exe in "$SEARCH" "$DECODE" "$PLAYER"; do
    [[ -x "$exe" ]] || { echo "junk_cost.sh: $exe is missing (build frame-search-bench, decode-speed and harlune)" >&2; exit 1; }
done
command -v python3 > /dev/null || { echo "junk_cost.sh: python3 is missing" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" "$MB" "$ROOT/fixtures/sample.mp2" <<'EOF'
import random, sys
work, mb, audio = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read()
n = mb << 20
def repeated(unit):
    return (unit * (n // len(unit) + 1))[:n]
inputs = {
    'random': random.Random(1).randbytes(n),
    'header_every_4': repeated(b'\xFF\xFD\x80\x04'),
    'header_every_5': repeated(b'\xFF\xFD\x80\x04\x00'),
    'header_every_100': repeated(b'\xFF\xFD\x80\x04' + bytes(96)),
    'free_format_every_4': repeated(b'\xFF\xFD\x00\x04'),
}
for name, data in inputs.items():
    open(f'{work}/{name}', 'wb').write(data)
    open(f'{work}/{name}+audio', 'wb').write(data + audio)
EOF

field() { sed -n "s/^$1 *: //p"; }
seconds() { sed -n 's/^search time  : \([0-9.]*\) s.*/\1/p'; }
# decode-speed's fastest wall time of RUNS.
decode_time() {
    local best="" t
    for ((i = 0; i < RUNS; ++i)); do
        t=$("$DECODE" "$1" | sed -n 's/^decode time  : \([0-9.]*\) s/\1/p')
        if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}

echo "$MB MB of each input; the fastest of $RUNS runs"
printf '%-22s %9s %10s %7s %12s %7s %22s\n' input frames search/s ratio decode/s ratio "audio's first frame/s"
base_search=""
base_decode=""
for name in random header_every_4 header_every_5 header_every_100 free_format_every_4; do
    out=$("$SEARCH" -r "$RUNS" "$WORK/$name")
    frames=$(echo "$out" | field frames | cut -d' ' -f1)
    s=$(echo "$out" | seconds)
    d=$(decode_time "$WORK/$name")
    first=$("$SEARCH" -r "$RUNS" -f $((MB << 20)) "$WORK/$name+audio" | sed -n 's/.*found after \([0-9.]*\) s/\1/p')
    [[ -z "$base_search" ]] && base_search=$s && base_decode=$d
    printf '%-22s %9s %10s %7s %12s %7s %22s\n' "$name" "$frames" "$s" \
        "$(awk -v a="$s" -v b="$base_search" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')" "$d" \
        "$(awk -v a="$d" -v b="$base_decode" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')" "${first:-none}"
done

# A stop key while the player searches endless junk (a header every 100
# bytes, through a FIFO): the time from the key to the end of the run.
python3 - "$PLAYER" "$WORK" <<'EOF'
import os, subprocess, sys, threading, time
player, work = sys.argv[1], sys.argv[2]
junk = open(f'{work}/header_every_100', 'rb').read()
latencies = []
for run in range(5):
    data, keys = f'{work}/data.fifo', f'{work}/keys.fifo'
    for f in (data, keys):
        if os.path.exists(f): os.unlink(f)
        os.mkfifo(f)
    p = subprocess.Popen([player, data, '-XK' + keys], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    def feed():
        try:
            with open(data, 'wb') as w:
                while True: w.write(junk)
        except (BrokenPipeError, OSError):
            pass
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    k = open(keys, 'wb')
    time.sleep(0.5)  # searching by now
    start = time.monotonic()
    k.write(b'\x1b'); k.flush()
    p.wait()
    latencies.append((time.monotonic() - start) * 1000)
    k.close()
    t.join(timeout=5)
latencies.sort()
print(f'stop key during a search: ended after {latencies[len(latencies) // 2]:.1f} ms (median of 5), '
      f'{latencies[-1]:.1f} ms at most')
EOF
