#include "host/realtime_sink.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace harlune {

namespace {

using Clock = std::chrono::steady_clock;

// The longest write, in chunks: the thread catches up quickly after a delay
// without holding a large buffer of its own.
constexpr size_t kMostChunks = 4;
// How long the thread waits for room before it looks again (a flush or a
// stop ends the wait at once).
constexpr int kWaitMs = 100;
// The rest while the DAC plays nothing (play off, or held after a cut,
// whose end the machine tells at once).
constexpr int kRestMs = 50;
// Between two tries to open a lost output again.
constexpr int kReopenStepMs = 100;
// What was written lately, kept to be written again after a lost output.
constexpr int kHistoryMs = 2 * AudioOutput::kTargetMs + AudioOutput::kChunkMs * static_cast<int>(kMostChunks);

// How many frames the wall clock lets the DAC play: kPaceMargin times the
// rate, and a reserve of kReserveMs from the start and after any wait.
class Pace {
public:
    explicit Pace(int rate)
        : per_second_(rate * RealtimeSink::kPaceMargin),
          reserve_(static_cast<double>(rate) * RealtimeSink::kReserveMs / 1000),
          allowed_(reserve_),
          at_(Clock::now()) {}
    size_t allowed() {
        const auto now = Clock::now();
        allowed_ = std::min(reserve_, allowed_ + std::chrono::duration<double>(now - at_).count() * per_second_);
        at_ = now;
        return static_cast<size_t>(allowed_);
    }
    void spend(size_t frames) { allowed_ -= static_cast<double>(frames); }
    // Milliseconds until `frames` are allowed (at least 1).
    int ms_until(size_t frames) const {
        const double missing = static_cast<double>(frames) - allowed_;
        return std::max(1, static_cast<int>(missing * 1000 / per_second_) + 1);
    }

private:
    double per_second_;
    double reserve_;
    double allowed_;
    Clock::time_point at_;
};

}  // namespace

// The frames written lately, oldest first, at most `capacity`.
class RealtimeSink::History {
public:
    explicit History(size_t capacity) : pcm_(capacity * 2), capacity_(capacity) {}
    size_t frames() const { return count_; }
    void clear() { count_ = 0; }
    void add(const int16_t* lr, size_t n) {
        if (n > capacity_) {  // only the newest fit
            lr += 2 * (n - capacity_);
            n = capacity_;
        }
        const size_t first = std::min(n, capacity_ - end_);
        std::copy(lr, lr + 2 * first, pcm_.begin() + static_cast<std::ptrdiff_t>(2 * end_));
        std::copy(lr + 2 * first, lr + 2 * n, pcm_.begin());
        end_ = (end_ + n) % capacity_;
        count_ = std::min(capacity_, count_ + n);
    }
    // The last n frames (at most frames()), in order.
    std::vector<int16_t> last(size_t n) const {
        n = std::min(n, count_);
        std::vector<int16_t> out(n * 2);
        const size_t at = (end_ + capacity_ - n) % capacity_;
        const size_t first = std::min(n, capacity_ - at);
        std::copy(pcm_.begin() + static_cast<std::ptrdiff_t>(2 * at),
                  pcm_.begin() + static_cast<std::ptrdiff_t>(2 * (at + first)), out.begin());
        std::copy(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(2 * (n - first)),
                  out.begin() + static_cast<std::ptrdiff_t>(2 * first));
        return out;
    }

private:
    std::vector<int16_t> pcm_;
    size_t capacity_;
    size_t end_ = 0;  // where the next frame goes
    size_t count_ = 0;
};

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
    {
        std::lock_guard<std::mutex> lk(rest_lock_);
        nudged_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void RealtimeSink::nudge() {
    {
        std::lock_guard<std::mutex> lk(rest_lock_);
        nudged_ = true;
    }
    rest_bell_.notify_all();
    out_.wake();
}

void RealtimeSink::rest(int ms) {
    std::unique_lock<std::mutex> lk(rest_lock_);
    rest_bell_.wait_for(lk, std::chrono::milliseconds(ms),
                        [this] { return nudged_ || stop_.load(std::memory_order_acquire); });
    nudged_ = false;
}

void RealtimeSink::run() {
    raise_thread_priority();
    const int rate = out_.rate();
    const size_t chunk = std::max<size_t>(out_.chunk_frames(), 1);
    const size_t most = chunk * kMostChunks;
    std::vector<int16_t> frames(most * 2);
    Pace pace(rate);
    History history(static_cast<size_t>(rate) * kHistoryMs / 1000);
    // What the output last said it still had to play, when, and the frames
    // handed to it since: together, what a lost output had not played.
    long queued = -1;
    auto queued_at = Clock::now();
    size_t handed_since = 0;
    auto unplayed = [&] {
        size_t n = handed_since;
        if (queued >= 0) {
            const auto gone = std::chrono::duration<double>(Clock::now() - queued_at).count() * rate;
            n += static_cast<size_t>(std::max(0.0, static_cast<double>(queued) - gone));
        } else {
            n += static_cast<size_t>(rate) * AudioOutput::kTargetMs / 1000;
        }
        return std::min(n, history.frames());
    };
    while (!stop_.load(std::memory_order_acquire)) {
        // After a jump: what the output holds is from before it.
        if (dac_.take_cut()) {
            out_.drop();
            history.clear();
            handed_since = 0;
            queued = 0;
            queued_at = Clock::now();
        }
        const long room = out_.wait_room(chunk, kWaitMs);
        if (room < 0) {
            if (!reopen(history, unplayed())) return;
            handed_since = 0;
            queued = -1;
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) break;
        // The output takes nothing now (stalled, or full): the board holds
        // what it has until it does.
        if (static_cast<size_t>(room) < chunk) continue;
        const size_t allowed = pace.allowed();
        if (allowed < chunk) {
            // A device without a clock of its own: the wall clock's pace.
            rest(pace.ms_until(chunk));
            continue;
        }
        const size_t got = dac_.pull(frames.data(), std::min({static_cast<size_t>(room), most, allowed}));
        if (got == 0) {
            rest(kRestMs);
            continue;
        }
        pace.spend(got);
        history.add(frames.data(), got);
        handed_since += got;
        if (!out_.write(frames.data(), got)) {
            if (!reopen(history, unplayed())) return;
            queued = -1;
        } else {
            queued = out_.queued_frames();
            queued_at = Clock::now();
        }
        handed_since = 0;
    }
}

// The output went away: opened again within kReopenMs, and what it had not
// played written again first. False when the thread is to stop, or (with
// the failure set) when the output cannot be opened.
bool RealtimeSink::reopen(History& history, size_t unplayed) {
    const std::string lost = out_.error();
    {
        std::lock_guard<std::mutex> lk(notice_lock_);
        notices_.push_back("Sound output lost (" + lost + "); opening it again for up to " +
                           std::to_string(kReopenMs / 1000) + " seconds.");
    }
    const std::vector<int16_t> again = history.last(unplayed);
    out_.close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReopenMs);
    while (!stop_.load(std::memory_order_acquire)) {
        if (out_.reopen()) {
            if (again.empty() || out_.write(again.data(), again.size() / 2)) {
                history.clear();
                history.add(again.data(), again.size() / 2);
                return true;
            }
            out_.close();
        }
        if (Clock::now() >= deadline) {
            set_failure("Sound output failed (" + lost + ").");
            return false;
        }
        rest(kReopenStepMs);
    }
    return false;
}

void RealtimeSink::stop_thread() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    nudge();
    thread_.join();
}

void RealtimeSink::flush() {
    if (!thread_.joinable()) return;
    nudge();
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

std::string RealtimeSink::take_notice() {
    std::lock_guard<std::mutex> lk(notice_lock_);
    if (notices_.empty()) return "";
    std::string n = std::move(notices_.front());
    notices_.pop_front();
    return n;
}

std::string RealtimeSink::describe() const {
    if (!out_.is_open()) return "";
    return std::string(out_.backend_name()) + " (" + out_.where() + ")";
}

}  // namespace harlune
