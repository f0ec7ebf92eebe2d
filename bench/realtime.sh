#!/usr/bin/env bash
# Figures of real-time playing through a private PulseAudio server whose null
# sink's monitor is captured, next to mpg123 on the same server and stream:
#   1. dropouts: a stream of SECONDS with as many busy loops as cores, TRIALS
#      times each player (interleaved); gaps found by comparing the capture
#      with each player's own decoded PCM (bench/pcm_gaps.py);
#   2. CPU and context switches per second of playing, without load
#      (GNU time's %U %S %w %c);
#   3. time from ESC (given through -XK-) to silence in the capture; with the
#      sink suspended, time from ESC to the player's end, and whether anything
#      sounded after the sink resumed;
#   4. the PulseAudio bit-exact sound test (ctest) RUNS times in a row under a
#      busy loop per core: how many passed;
#   5. hangs at start: STARTS starts of a 2 s stream under LOAD busy loops per
#      core, with real-time priority and with it denied (a start that has
#      not ended after 20 s hangs and is killed);
#   6. ALSA's file plugin over its null device (a device without a clock, no
#      server): whether what it gets is the -XW recording bit for bit, and the
#      time the run takes; mpg123 -o alsa on the same device beside it;
#   7. the jump keys (B, right arrow, Tab, N): when the new place sounds after
#      the key, and the capture's gaps against the decoded PCM;
#   8. a sink suspended and a server frozen for STALL seconds: what each
#      player lost.
# Prints figures only; nothing here passes or fails.
#
# Usage: bench/realtime.sh [SECONDS] [TRIALS] [RUNS] [PARTS]
#   SECONDS  length of the stream (default 60)
#   TRIALS   dropout trials per player (default 5)
#   RUNS     runs of the bit-exact test, and of the null device (default 20)
#   PARTS    which parts to run, e.g. "1 3" (default "1 2 3 4 5 6 7 8")
# Environment: BUILD (default: build), holding harlune, decode-speed and the
# sound tests; STARTS (default 60), LOAD (default 2), STALL (default 3);
# CPUS, a list for taskset (e.g. 0-3): the players and the busy loops of
# parts 1 and 5 run on those processors only, one busy loop per processor
# (LOAD in part 5); OTHER: a second harlune (an older build) whose starts
# part 5 counts beside. Needs pulseaudio, pulseaudio-utils, sox, twolame,
# mpg123, python3, GNU time and util-linux (apt-get install pulseaudio
# pulseaudio-utils sox twolame mpg123 python3 time util-linux).
set -euo pipefail

LEN=${1:-60}
TRIALS=${2:-5}
RUNS=${3:-20}
PARTS=${4:-"1 2 3 4 5 6 7 8"}
STARTS=${STARTS:-60}
LOAD=${LOAD:-2}
STALL=${STALL:-3}
CPUS=${CPUS:-}
OTHER=${OTHER:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
PLAYER="$BUILD/harlune"
DECODE="$BUILD/decode-speed"
GAPS="$ROOT/bench/pcm_gaps.py"
RATE=44100
# taskset prefixes that keep a command on CPUS, when given.
ON_CPUS=()
[[ -n "$CPUS" ]] && ON_CPUS=(taskset -c "$CPUS")
CORES=$("${ON_CPUS[@]}" nproc)
for tool in pulseaudio pactl parec sox twolame mpg123 python3 /usr/bin/time; do
    command -v "$tool" > /dev/null || { echo "realtime.sh: $tool is missing" >&2; exit 1; }
done
for exe in "$PLAYER" "$DECODE"; do
    [[ -x "$exe" ]] || { echo "realtime.sh: $exe is missing (build it first)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/harlune-realtime.XXXXXX)
SERVER_PID=""
LOAD_PIDS=()
REC_PID=""
cleanup() {
    stop_load
    [[ -n "$REC_PID" ]] && kill "$REC_PID" 2> /dev/null || true
    if [[ -n "$SERVER_PID" ]]; then
        kill -CONT "$SERVER_PID" 2> /dev/null || true
        kill "$SERVER_PID" 2> /dev/null || true
        wait "$SERVER_PID" 2> /dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

start_load() {  # count
    local i
    for ((i = 0; i < $1; i++)); do
        "${ON_CPUS[@]}" bash -c 'while :; do :; done' &
        LOAD_PIDS+=($!)
    done
}
stop_load() {
    local p
    for p in "${LOAD_PIDS[@]}"; do kill "$p" 2> /dev/null || true; done
    for p in "${LOAD_PIDS[@]}"; do wait "$p" 2> /dev/null || true; done
    LOAD_PIDS=()
}

# The private server, as the sound tests start it.
mkdir -p "$WORK/run" "$WORK/state" "$WORK/home"
export XDG_RUNTIME_DIR="$WORK" PULSE_RUNTIME_PATH="$WORK/run" PULSE_STATE_PATH="$WORK/state" \
    PULSE_COOKIE="$WORK/cookie" PULSE_SERVER="unix:$WORK/native" HOME="$WORK/home" \
    DBUS_SESSION_BUS_ADDRESS="disabled:"
pulseaudio --daemonize=no --use-pid-file=no --exit-idle-time=-1 -n --disable-shm=yes --system=no \
    --realtime=no --high-priority=no --log-target=stderr \
    -L "module-null-sink sink_name=out rate=$RATE format=s16le channels=2 norewinds=1" \
    -L "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$WORK/native" \
    2> "$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 200); do pactl info > /dev/null 2>&1 && break; sleep 0.05; done
pactl info > /dev/null

start_rec() {  # file
    parec --device=out.monitor --format=s16le --rate=$RATE --channels=2 --raw --latency-msec=10 > "$1" &
    REC_PID=$!
    for _ in $(seq 200); do [[ -s "$1" ]] && break; sleep 0.02; done
}
stop_rec() {
    kill "$REC_PID" 2> /dev/null || true
    wait "$REC_PID" 2> /dev/null || true
    REC_PID=""
}
frames_of() { echo $(($(stat -c %s "$1") / 4)); }
# The capture started and the player playing for 2 s, its keys written to
# descriptor 3 (a FIFO it reads through -XK-); pid is the player's.
start_with_keys() {
    start_rec "$WORK/cap.raw"
    mkfifo "$WORK/keys"
    "$PLAYER" -XK- "$STREAM" < "$WORK/keys" > /dev/null 2>&1 &
    pid=$!
    exec 3> "$WORK/keys"
    sleep 2
}
# The player's end, and its keys closed.
wait_with_keys() {
    wait "$pid" || true
    exec 3>&-
    rm -f "$WORK/keys"
}

# A stream of LEN seconds: noise and tones, Layer II 44.1 kHz 192 kbit/s.
STREAM="$WORK/stream.mp2"
sox -n -r $RATE -c 2 -b 16 "$WORK/src.wav" synth "$LEN" sine 220-880 sine 330 \
    synth pinknoise mix remix 1,2 1,2 gain -6 2> /dev/null \
    || sox -n -r $RATE -c 2 -b 16 "$WORK/src.wav" synth "$LEN" pinknoise gain -6
twolame -b 192 "$WORK/src.wav" "$STREAM" > /dev/null 2>&1
"$DECODE" -o "$WORK/harlune.raw" "$STREAM" > /dev/null
mpg123 -q -s "$STREAM" > "$WORK/mpg123.raw" 2> /dev/null
echo "stream: ${LEN} s, Layer II 44100 Hz 192 kbit/s; $CORES cores; $(pulseaudio --version)"

play_harlune() { "${ON_CPUS[@]}" "$PLAYER" "$STREAM" < /dev/null > /dev/null 2>&1; }
play_mpg123() { "${ON_CPUS[@]}" mpg123 -q -o pulse "$STREAM" < /dev/null > /dev/null 2>&1; }

if [[ " $PARTS " == *" 1 "* ]]; then
    echo
    echo "1. dropouts, $CORES busy loops, $TRIALS trials each (gaps: discontinuities against the player's own PCM)"
    for t in $(seq "$TRIALS"); do
        for who in harlune mpg123; do
            start_rec "$WORK/cap.raw"
            start_load "$CORES"
            "play_$who"
            stop_load
            sleep 0.3
            stop_rec
            printf "   trial %d %-8s %s\n" "$t" "$who" "$(python3 "$GAPS" "$WORK/cap.raw" "$WORK/$who.raw" $RATE)"
        done
    done
fi

if [[ " $PARTS " == *" 2 "* ]]; then
    echo
    echo "2. CPU and context switches while playing ${LEN} s, no load"
    for who in harlune mpg123; do
        if [[ $who == harlune ]]; then cmd=("$PLAYER" "$STREAM"); else cmd=(mpg123 -q -o pulse "$STREAM"); fi
        /usr/bin/time -o "$WORK/time.txt" -f "%U %S %w %c %e" "${cmd[@]}" < /dev/null > /dev/null 2>&1
        read -r u s w c e < "$WORK/time.txt"
        python3 -c "
u, s, w, c, e = $u, $s, $w, $c, $e
print('   %-8s user %.2f s, system %.2f s over %.1f s: %.2f %% of a core, CPU %.2f s per minute; %d voluntary (%.1f /s), %d involuntary context switches'
      % ('$who', u, s, e, 100 * (u + s) / e, 60 * (u + s) / e, w, w / e, c))"
    done
fi

if [[ " $PARTS " == *" 3 "* ]]; then
    echo
    echo "3. ESC to silence"
    for trial in 1 2 3; do
        start_with_keys
        at=$(frames_of "$WORK/cap.raw")
        printf '\033' >&3
        wait_with_keys
        sleep 0.5
        stop_rec
        python3 - "$WORK/cap.raw" "$at" <<'PY'
import array, sys
pcm = array.array('h', open(sys.argv[1], 'rb').read())
at = int(sys.argv[2])
end = 0
for i in range(len(pcm) - 1, -1, -1):
    if pcm[i]:
        end = i // 2 + 1
        break
print("   normal:    sound ended %.1f ms after ESC (in captured frames)" % ((end - at) * 1000.0 / 44100))
PY
    done
    for trial in 1 2 3; do
        start_with_keys
        pactl suspend-sink out 1
        sleep 1
        t0=$(date +%s%N)
        printf '\033' >&3
        wait_with_keys
        t1=$(date +%s%N)
        resumed=$(frames_of "$WORK/cap.raw")
        pactl suspend-sink out 0
        sleep 0.5
        stop_rec
        python3 - "$WORK/cap.raw" "$resumed" $(((t1 - t0) / 1000)) <<'PY'
import array, sys
pcm = array.array('h', open(sys.argv[1], 'rb').read())
resumed = int(sys.argv[2])
after = sum(1 for i in range(resumed * 2, len(pcm)) if pcm[i])
print("   suspended: player ended %.1f ms after ESC; %d non-zero samples after the sink resumed"
      % (int(sys.argv[3]) / 1000.0, after))
PY
    done
fi

if [[ " $PARTS " == *" 4 "* ]]; then
    echo
    echo "4. PulseAudio bit-exact test (PlayerPulse, 44100 Hz stream) $RUNS times under $CORES busy loops"
    # The test starts its own server.
    unset PULSE_SERVER
    passed=0
    start_load "$CORES"
    for r in $(seq "$RUNS"); do
        if ctest --test-dir "$BUILD" -R 'Streams/PlayerPulse.SinkReceivesTheDecodedPcm/Layer2At44100' \
            > "$WORK/ctest.log" 2>&1; then
            passed=$((passed + 1))
        fi
    done
    stop_load
    echo "   passed $passed of $RUNS"
fi

if [[ " $PARTS " == *" 5 "* ]]; then
    echo
    echo "5. hangs at start: $STARTS starts of a 2 s stream under $LOAD busy loops per core ($CORES cores)"
    sox -n -r $RATE -c 2 -b 16 "$WORK/short.wav" synth 2 pinknoise gain -6 2> /dev/null
    twolame -b 192 "$WORK/short.wav" "$WORK/short.mp2" > /dev/null 2>&1
    # Real-time priority denied as an ordinary user has it: no CAP_SYS_NICE
    # (for root) and a real-time limit of 0.
    denied=(prlimit --rtprio=0:0 --nice=0:0)
    [[ $(id -u) -eq 0 ]] && denied=(setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice "${denied[@]}")
    if chrt -r 1 true 2> /dev/null; then granted="granted"; else granted="not granted to this user either"; fi
    for who in "$PLAYER" $OTHER; do
        for mode in granted denied; do
            if [[ $mode == granted ]]; then prefix=(); else prefix=("${denied[@]}"); fi
            hangs=0
            start_load $((LOAD * CORES))
            for t in $(seq "$STARTS"); do
                rc=0
                timeout -s KILL 20 "${ON_CPUS[@]}" "${prefix[@]}" "$who" "$WORK/short.mp2" < /dev/null > /dev/null 2>&1 \
                    || rc=$?
                [[ $rc -eq 137 ]] && hangs=$((hangs + 1))
            done
            stop_load
            if [[ $mode == granted ]]; then what="real-time priority $granted"; else what="real-time priority denied"; fi
            printf "   %-40s %-38s hung %d of %d\n" "$who" "$what:" "$hangs" "$STARTS"
        done
    done
fi

if [[ " $PARTS " == *" 6 "* ]]; then
    echo
    echo "6. ALSA's file plugin over its null device (no server), $RUNS runs of the ${LEN} s stream"
    "$PLAYER" "$STREAM" -XW"$WORK/recorded.wav" > /dev/null 2>&1
    mkdir -p "$WORK/alsahome"
    printf 'pcm.!default {\ntype file\nslave.pcm null\nfile "%s"\nformat raw\n}\n' "$WORK/alsa.raw" \
        > "$WORK/alsahome/.asoundrc"
    for who in harlune mpg123; do
        for r in $(seq "$RUNS"); do
            rm -f "$WORK/alsa.raw"
            t0=$(date +%s%N)
            rc=0
            if [[ $who == harlune ]]; then
                HOME="$WORK/alsahome" PULSE_SERVER="unix:$WORK/no-server" timeout -s KILL $((3 * LEN + 30)) \
                    "$PLAYER" "$STREAM" < /dev/null > /dev/null 2>&1 || rc=$?
                want="$WORK/recorded.wav"
            else
                HOME="$WORK/alsahome" PULSE_SERVER="unix:$WORK/no-server" timeout -s KILL $((3 * LEN + 30)) \
                    mpg123 -q -o alsa "$STREAM" < /dev/null > /dev/null 2>&1 || rc=$?
                want="$WORK/mpg123.raw"
            fi
            t1=$(date +%s%N)
            python3 - "$WORK/alsa.raw" "$want" "$rc" $(((t1 - t0) / 1000000)) "$who" "$r" <<'PY'
import sys
got = open(sys.argv[1], "rb").read() if __import__("os").path.exists(sys.argv[1]) else b""
want = open(sys.argv[2], "rb").read()
if want[:4] == b"RIFF":
    want = want[44:]
def sound(b):  # up to the last non-zero frame
    end = len(b) // 4
    while end > 0 and b[4 * end - 4:4 * end] == bytes(4):
        end -= 1
    return b[:4 * end]
g, w = sound(got), sound(want)
if g == w:
    how = "bit-exact"
elif g.lstrip(b"\0") == w.lstrip(b"\0"):
    how = "the same sound, after %+d frames of silence more at the start" % ((len(g) - len(w)) // 4)
else:
    how = "different"
ended = "ended" if sys.argv[3] == "0" else "did not end (killed)" if sys.argv[3] == "137" else "status " + sys.argv[3]
print("   %-8s run %s: %s in %.2f s, %.1f MB written, %s" % (sys.argv[5], sys.argv[6], ended,
      int(sys.argv[4]) / 1000.0, len(got) / 1e6, how))
PY
        done
    done
fi

if [[ " $PARTS " == *" 7 "* ]]; then
    echo
    echo "7. jump keys, pressed after 6 s of sound (key to the new place in captured frames; gaps against the decoded PCM)"
    sox -n -r $RATE -c 2 -b 16 "$WORK/next.wav" synth 10 brownnoise gain -6 2> /dev/null
    twolame -b 192 "$WORK/next.wav" "$WORK/next.mp2" > /dev/null 2>&1
    "$DECODE" -o "$WORK/next.raw" "$WORK/next.mp2" > /dev/null
    cat "$WORK/harlune.raw" "$WORK/next.raw" > "$WORK/both.raw"
    for key in B right Tab N; do
        case $key in
            B) byte='B' ;; right) byte='\034' ;; Tab) byte='\t' ;; N) byte='N' ;;
        esac
        start_rec "$WORK/cap.raw"
        mkfifo "$WORK/keys"
        "$PLAYER" -XK- "$STREAM" "$WORK/next.mp2" < "$WORK/keys" > /dev/null 2>&1 &
        pid=$!
        exec 3> "$WORK/keys"
        sleep 6.5
        at=$(frames_of "$WORK/cap.raw")
        printf "$byte" >&3
        sleep 2
        printf '\033' >&3
        wait_with_keys
        sleep 0.3
        stop_rec
        python3 - "$WORK/cap.raw" "$WORK/both.raw" "$at" "$key" "$GAPS" <<'PY'
import importlib.util, sys
spec = importlib.util.spec_from_file_location("pcm_gaps", sys.argv[5])
g = importlib.util.module_from_spec(spec)
spec.loader.exec_module(g)
rec, pcm = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
a = g.analyse(rec, pcm, 44100)
at = int(sys.argv[3])
after = [r for r in a["resumed"] if r >= at]
heard = "%.0f ms" % ((after[0] - at) * 1000.0 / 44100) if after else "never"
print("   %-6s new place %s after the key; gaps=%d foreign_ms=%.1f wrong=%d %s" % (sys.argv[4], heard, a["gaps"],
      a["foreign"] * 1000.0 / 44100, a["wrong"], " ".join(a["where"])))
PY
    done
fi

if [[ " $PARTS " == *" 8 "* ]]; then
    echo
    echo "8. stalls of $STALL s after 2 s of sound (gaps against each player's decoded PCM)"
    for kind in suspend freeze; do
        for who in harlune mpg123; do
            start_rec "$WORK/cap.raw"
            if [[ $who == harlune ]]; then
                "$PLAYER" "$STREAM" < /dev/null > /dev/null 2>&1 &
            else
                mpg123 -q -o pulse "$STREAM" < /dev/null > /dev/null 2>&1 &
            fi
            pid=$!
            sleep 2
            if [[ $kind == suspend ]]; then pactl suspend-sink out 1; else kill -STOP "$SERVER_PID"; fi
            sleep "$STALL"
            if [[ $kind == suspend ]]; then pactl suspend-sink out 0; else kill -CONT "$SERVER_PID"; fi
            wait "$pid" || true
            sleep 0.3
            stop_rec
            printf "   %-8s %-8s %s\n" "$kind" "$who" "$(python3 "$GAPS" "$WORK/cap.raw" "$WORK/$who.raw" $RATE)"
        done
    done
fi
