#include "host/realtime_sink.h"

#include <utility>

namespace harlune {

RealtimeSink::RealtimeSink(DacPull& dac) : dac_(dac) {}

RealtimeSink::~RealtimeSink() { close(); }

void RealtimeSink::set_failure(std::string message) {
    if (failed_.load(std::memory_order_acquire)) return;
    failure_ = std::move(message);
    failed_.store(true, std::memory_order_release);
}

bool RealtimeSink::prepare(int rate) {
    if (failed_.load(std::memory_order_acquire)) return false;
    if (out_.is_open() && out_.rate() == rate) return true;
    stop_thread();
    if (!out_.open(rate, 2)) {
        set_failure("No sound output (" + out_.error() + "). Record to a file with -XW<file>.");
        return false;
    }
    return true;
}

void RealtimeSink::open(int rate) {
    if (thread_.joinable() && out_.rate() == rate) return;
    if (!prepare(rate)) return;
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
}

void RealtimeSink::run() {
    int16_t frames[kChunkFrames * 2];
    while (!stop_.load(std::memory_order_relaxed)) {
        dac_.pull(frames, kChunkFrames);
        if (!out_.write(frames, kChunkFrames)) {
            set_failure("Sound output failed (" + out_.error() + ").");
            return;
        }
    }
}

void RealtimeSink::stop_thread() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
}

void RealtimeSink::drop() {
    stop_thread();
    out_.drop();
    out_.close();
}

void RealtimeSink::drain() {
    stop_thread();
    out_.drain();
    out_.close();
}

void RealtimeSink::close() {
    stop_thread();
    out_.close();
}

const char* RealtimeSink::failure() const {
    return failed_.load(std::memory_order_acquire) ? failure_.c_str() : nullptr;
}

}  // namespace harlune
