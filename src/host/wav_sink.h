// The recording sink: what the board's DAC plays goes to a WAV file.
#pragma once

#include <string>

#include "host/dac_sink.h"
#include "host/wav_writer.h"

namespace harlune {

class WavSink : public DacSink {
public:
    // Creates the file; false with failure() set when it cannot be had.
    bool create(const std::string& path);
    bool realtime() const override { return false; }
    void open(int rate) override;
    void write(const int16_t* lr, size_t frames) override;
    // What the board played is in the file either way; both make it final.
    void drop() override { writer_.finalize(); }
    void drain() override { writer_.finalize(); }
    void close() override { writer_.close(); }
    const char* failure() const override;
    const WavWriter& writer() const { return writer_; }

private:
    WavWriter writer_;
    bool started_ = false;
};

}  // namespace harlune
