#include "host/realtime_sink.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>


namespace harlune {

namespace {

// The longest write, in chunks: the thread catches up quickly after a delay
// without holding a large buffer of its own.
constexpr size_t kMostChunks = 4;
// How long the thread waits for room before it looks whether the output has
// stalled (requests to flush or stop wake it at once), and the step of the
// wall clock while it has.
constexpr int kWaitMs = 100;
constexpr int kStalledStepMs = 20;

}  // namespace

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
    flush_.store(false);
    thread_ = std::thread([this] { run(); });
}

namespace {

// Frames the DAC played while the output took nothing, oldest first, to be
// written when it takes frames again; at most `capacity` (the oldest go).
class Held {
public:
    explicit Held(size_t capacity) : pcm_(capacity * 2), capacity_(capacity) {}
    size_t frames() const { return count_; }
    void clear() { count_ = 0; }
    void add(const int16_t* lr, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (count_ == capacity_) {
                first_ = (first_ + 1) % capacity_;
                --count_;
            }
            const size_t at = (first_ + count_) % capacity_;
            pcm_[at * 2] = lr[i * 2];
            pcm_[at * 2 + 1] = lr[i * 2 + 1];
            ++count_;
        }
    }
    // Up to n of the oldest frames into lr; returns how many.
    size_t take(int16_t* lr, size_t n) {
        n = std::min(n, count_);
        for (size_t i = 0; i < n; ++i) {
            lr[i * 2] = pcm_[first_ * 2];
            lr[i * 2 + 1] = pcm_[first_ * 2 + 1];
            first_ = (first_ + 1) % capacity_;
        }
        count_ -= n;
        return n;
    }

private:
    std::vector<int16_t> pcm_;
    size_t capacity_;
    size_t first_ = 0;
    size_t count_ = 0;
};

}  // namespace

void RealtimeSink::run() {
    raise_thread_priority();
    using Clock = std::chrono::steady_clock;
    const size_t chunk = std::max<size_t>(out_.chunk_frames(), 1);
    const size_t most = chunk * kMostChunks;
    std::vector<int16_t> frames(most * 2);
    const auto rate = static_cast<double>(out_.rate());
    Held held(static_cast<size_t>(rate * kHeldMs / 1000));
    auto last_room = Clock::now();  // when the output last took frames
    auto played_to = last_room;     // how far the DAC ran on the wall clock while stalled
    bool stalled = false;
    while (!stop_.load(std::memory_order_acquire)) {
        if (flush_.exchange(false)) {
            held.clear();
            out_.drop();
        }
        const long room = out_.wait_room(chunk, stalled ? kStalledStepMs : kWaitMs);
        if (room < 0) {
            set_failure("Sound output failed (" + out_.error() + ").");
            return;
        }
        if (stop_.load(std::memory_order_acquire)) break;
        const auto now = Clock::now();
        if (static_cast<size_t>(room) >= chunk) {
            // What the DAC played during a stall goes first; the DAC plays
            // on only once it is out.
            size_t n = held.take(frames.data(), std::min(static_cast<size_t>(room), most));
            if (n == 0) {
                n = std::min(static_cast<size_t>(room), most);
                dac_.pull(frames.data(), n);
            }
            if (!out_.write(frames.data(), n)) {
                set_failure("Sound output failed (" + out_.error() + ").");
                return;
            }
            last_room = Clock::now();
            stalled = false;
        } else if (now - last_room >= std::chrono::milliseconds(kStallMs)) {
            // The output takes nothing: the DAC plays on by the clock, and
            // what it plays is held for when the output takes frames again.
            if (!stalled) {
                stalled = true;
                played_to = now;
            }
            const double due = std::chrono::duration<double>(now - played_to).count() * rate;
            const size_t n = std::min(static_cast<size_t>(due), most);
            if (n > 0) {
                dac_.pull(frames.data(), n);
                held.add(frames.data(), n);
                played_to += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(n) / rate));
            }
        }
    }
}

void RealtimeSink::stop_thread() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    out_.wake();
    thread_.join();
}

void RealtimeSink::flush() {
    if (!thread_.joinable()) return;
    flush_.store(true);
    out_.wake();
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

std::string RealtimeSink::describe() const {
    if (!out_.is_open()) return "";
    return std::string(out_.backend_name()) + " (" + out_.where() + ")";
}

}  // namespace harlune
