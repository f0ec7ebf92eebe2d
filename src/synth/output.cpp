#include "output.h"

#include <cstring>

#include "common/device.h"
#include "common/globals.h"

void output_granule(const int16_t pcm_buffer[2][96], int rows, const FrameInfo& info) {
    if (resync_pending) {
        // The first granule after a seek or a resync request starts on an
        // emptied ring, so the sound catches up with the decoder.
        resync_pending = false;
        pcm_flush();
    }
    const int16_t* left = pcm_buffer[0];
    const int16_t* right = info.channels == 2 ? pcm_buffer[1] : pcm_buffer[0];
    if (rate_divisor == 1) {
        pcm_write(32 * rows, left, right);
        return;
    }
    // Half rate fills only the first 16 samples of each 32-sample row, so
    // every row is its own write.
    for (int r = 0; r < rows; ++r) pcm_write(16, left + 32 * r, right + 32 * r);
}

void output_silent_frame(int16_t pcm_buffer[2][96], const FrameInfo& info) {
    const int rows = info.header.layer == 1 ? 1 : 3;
    std::memset(pcm_buffer, 0, sizeof(int16_t) * 2 * 96);
    for (int g = 0; g < 12; ++g) output_granule(pcm_buffer, rows, info);
}
