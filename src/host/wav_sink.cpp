#include "host/wav_sink.h"

namespace harlune {

bool WavSink::create(const std::string& path) { return writer_.create(path); }

void WavSink::open(int rate) {
    // One rate per file: the first rate the board plays at.
    if (started_) return;
    started_ = true;
    writer_.start(rate);
}

void WavSink::write(const int16_t* lr, size_t frames) { writer_.write(lr, frames); }

const char* WavSink::failure() const { return writer_.failed() ? writer_.error().c_str() : nullptr; }

}  // namespace harlune
