// fuzz_frames reaches the key actions through the free device functions it
// defines itself (pcm_flush, pcm_abort, key_ready, key_read); the keys take
// the device and the key source as objects. This header, included ahead of
// that target's source, hands the one to the other.
#pragma once

#include <string>
#include <vector>

#include "common/device.h"
#include "common/output_device.h"
#include "player/playback.h"

void pcm_abort();
int key_ready();
int key_read();

namespace fuzz_frames_keys {

class FreeFunctions final : public harlune::OutputDevice, public harlune::KeySource {
public:
    void init(const std::vector<std::string>&) override {}
    const char* name() override { return "fuzz"; }
    const char* usage() override { return ""; }
    void open(int, int) override {}
    int rate() override { return 44100; }
    void volume(int) override {}
    void write(int frames, const int16_t* left, const int16_t* right) override { pcm_write(frames, left, right); }
    void flush() override { pcm_flush(); }
    void close() override {}
    void abort() override { pcm_abort(); }
    int key_ready() override { return ::key_ready(); }
    int key_read() override { return ::key_read(); }
};

}  // namespace fuzz_frames_keys

inline void poll_keys(PlaybackState& s, const SeekIndex& index, BitStream& bs) {
    static fuzz_frames_keys::FreeFunctions device;
    poll_keys(s, index, bs, device, device);
}
