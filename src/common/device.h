// The output device operations through which the player reaches sound and
// keyboard. The 86PCM module implements them; tools may supply their own.
#pragma once

#include <cstdint>

void pcm_init(int count, const char* const* options);
const char* pcm_name();
const char* pcm_usage();
void pcm_open(int rate, int channels);
int pcm_rate();
void pcm_volume(int percent);
void pcm_write(int frames, const int16_t* left, const int16_t* right);
void pcm_flush();
void pcm_close();
void pcm_abort();
int key_ready();
int key_read();
