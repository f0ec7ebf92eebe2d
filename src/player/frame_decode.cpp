/*
 * Decodes one frame in two stages: twelve granules are read and dequantized in turn, then
 * frame_to_pcm synthesizes them together into frame_pcm, which goes out granule by granule. A CRC
 * mismatch ends the work before any sample is read, and silence goes out instead. The buffer is
 * static, so calls must not overlap.
 */
#include "frame_decode.h"

#include "decode/layer1.h"
#include "decode/layer2.h"
#include "stream/crc.h"
#include "synth/granule.h"
#include "synth/output.h"

namespace {
// The PCM of every granule of the frame being decoded.
int16_t frame_pcm[12][2][96];
}  // namespace

FrameResult decode_frame(BitStream& bs, FrameInfo& info, FrameState& st, int16_t pcm_buffer[2][96],
                         bool skip_synthesis) {
    FrameResult result;
    const bool checked = info.header.crc_present == 1;
    // Comes first in the stream, yet can be compared only after the fields it covers are read.
    const unsigned stored_crc = checked ? read_crc_word(bs) : 0;

    switch (info.header.layer) {
    case 1:
        layer1_read_allocation(bs, st.allocation, info);
        layer1_read_scalefactors(bs, st.allocation, st.scalefactor, info);
        if (checked && layer1_crc(info, st.allocation) != stored_crc) {
            result.crc_failed = true;
            break;
        }
        for (int g = 0; g < 12; ++g) {
            // Runs even while skipping, so the bit stream still moves past the samples.
            layer1_read_samples(bs, st.sample, st.allocation, info);
            if (!skip_synthesis) layer1_granule_dequantize(g, st.allocation, st.scalefactor, st.sample, info);
        }
        if (skip_synthesis) break;
        result.clipped += frame_to_pcm(12, 1, info, frame_pcm);
        for (int g = 0; g < 12; ++g) output_granule(frame_pcm[g], 1, info);
        break;
    case 2:
        layer2_read_allocation(bs, st.allocation, info);
        layer2_read_scalefactors(bs, st.scfsi, st.allocation, st.scalefactor, info);
        if (checked && layer2_crc(info, st.allocation, st.scfsi) != stored_crc) {
            result.crc_failed = true;
            break;
        }
        for (int g = 0; g < 12; ++g) {
            layer2_read_samples(bs, st.sample, st.allocation, info);
            // g / 4 selects the scalefactor part: granules 0-3 use 0, 4-7 use 1, 8-11 use 2.
            if (!skip_synthesis)
                layer2_granule_dequantize(g, st.allocation, st.scalefactor, st.sample, info, g / 4);
        }
        if (skip_synthesis) break;
        // Three samples per subband, so the full 32 subbands fill the 96 entries of a frame_pcm
        // row.
        result.clipped += frame_to_pcm(12, 3, info, frame_pcm);
        for (int g = 0; g < 12; ++g) output_granule(frame_pcm[g], 3, info);
        break;
    default:
        // Layer III and the reserved layer are counted but not played.
        break;
    }

    // A muted frame still plays its length of silence, even while skipping.
    if (result.crc_failed) output_silent_frame(pcm_buffer, info);
    return result;
}
