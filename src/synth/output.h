// Hand-off of a granule's PCM to the output device, and the silent frame.
#pragma once

#include "common/types.h"

void output_granule(const int16_t pcm_buffer[2][96], int rows, const FrameInfo& info);
void output_silent_frame(int16_t pcm_buffer[2][96], const FrameInfo& info);
