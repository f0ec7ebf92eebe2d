// The recording sink: what the DAC plays goes to a WAV file.
#pragma once

#include <string>

#include "host/wav_writer.h"
#include "machine/dac_sink.h"

class WavSink : public DacSink {
public:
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
