#!/usr/bin/env bash
# The benchmark streams of compare.sh and check_speed.sh, made from fixed
# sources (sox -R makes its noise repeatable): Layer II stereo 44.1 kHz
# 192 kbit/s and mono 48 kHz 64 kbit/s (sox signal, twolame), and Layer I
# joint stereo 44.1 kHz 384 kbit/s (make-layer1-bench). With "crc" also the
# stereo stream with a CRC in every frame (twolame -p).
#
# Usage: bench/make_streams.sh SECONDS FOLDER MAKE_LAYER1_BENCH [crc]
# Needs sox and twolame.
set -euo pipefail

LEN=$1
WORK=$2
MAKE_L1=$3
CRC=${4:-}

sox -R -V1 -n -r 44100 -c 2 -b 16 "$WORK/st.wav" synth "$LEN" sine 60-6000 brownnoise \
    synth "$LEN" pinknoise mix gain -3
twolame --quiet -b 192 -m s "$WORK/st.wav" "$WORK/l2_stereo_44k_192.mp2"
if [[ $CRC == crc ]]; then
    twolame --quiet -p -b 192 -m s "$WORK/st.wav" "$WORK/l2_stereo_44k_192_crc.mp2"
fi
sox -R -V1 -n -r 48000 -c 1 -b 16 "$WORK/mo.wav" synth "$LEN" sine 60-6000 synth "$LEN" pinknoise mix gain -3
twolame --quiet -b 64 -m m "$WORK/mo.wav" "$WORK/l2_mono_48k_64.mp2"
rm -f "$WORK/st.wav" "$WORK/mo.wav"
"$MAKE_L1" "$LEN" "$WORK/l1_joint_44k_384.mp1"
