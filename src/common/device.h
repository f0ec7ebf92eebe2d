// The granule output's hand-off to the output device, as free functions: the
// executable supplies them (the player forwards them to its device; tools
// supply their own).
#pragma once

#include <cstdint>

void pcm_write(int frames, const int16_t* left, const int16_t* right);
void pcm_flush();
