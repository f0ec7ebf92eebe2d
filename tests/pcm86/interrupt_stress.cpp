#include "interrupt_stress.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "host/dac_sink.h"
#include "machine/machine.h"
#include "pcm86/pcm86_driver.h"

namespace harlune {

namespace {

using Clock = std::chrono::steady_clock;

// Frame i of the stream: never zero, so that silence shows and every frame
// is known by its samples.
int16_t left_of(size_t i) { return static_cast<int16_t>(i % 30000 + 1); }
int16_t right_of(size_t i) { return static_cast<int16_t>(-static_cast<int>(i / 30000) - 1); }

bool raise_to_realtime() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}

std::atomic<bool> realtime_granted{false};
void delivery_setup() {
    if (raise_to_realtime()) realtime_granted.store(true);
}

// The seeded schedule: at a meeting point a thread goes on, yields its
// processor or stands still a while; each thread draws from its own
// generator, seeded in the order the threads first reach a meeting point.
std::atomic<uint32_t> schedule_seed{1};
void schedule_step() {
    thread_local std::minstd_rand rng(schedule_seed.fetch_add(0x9E3779B9u));
    const uint32_t r = rng() % 64;
    if (r < 2) {
        // A delay that keeps the processor: the thread stands still there
        // without waiting for the scheduler to wake it again.
        const auto until = Clock::now() + std::chrono::microseconds(10 + rng() % 200);
        while (Clock::now() < until) {
        }
    } else if (r < 5) {
        std::this_thread::yield();
    }
}

// A real-time sink without a clock: its thread pulls the DAC as fast as it
// can, in chunks of seeded random sizes, and keeps every frame.
class GreedySink : public DacSink {
public:
    GreedySink(DacPull& dac, uint32_t seed, bool realtime) : dac_(dac), rng_(seed), realtime_(realtime) {}
    ~GreedySink() override { stop(); }
    bool realtime() const override { return true; }
    void open(int) override {
        if (thread_.joinable()) return;
        stop_.store(false);
        thread_ = std::thread([this] { run(); });
    }
    void write(const int16_t*, size_t) override {}
    void drop() override { stop(); }
    void drain() override { stop(); }
    void close() override { stop(); }
    const std::vector<int16_t>& played() const { return played_; }  // once stopped

private:
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void run() {
        if (realtime_) raise_to_realtime();
        std::vector<int16_t> lr(2 * 9000);
        while (!stop_.load()) {
            const size_t want = 1 + rng_() % 9000;
            const size_t got = dac_.pull(lr.data(), want);
            // A stuck board plays silence without end: what is kept is bounded.
            if (played_.size() < kMostSamples)
                played_.insert(played_.end(), lr.begin(), lr.begin() + static_cast<std::ptrdiff_t>(2 * got));
            // Play off (before the start, after an underrun's pause, at
            // the end): a short sleep, so that a thread at real-time
            // priority does not keep the main flow from its processor.
            if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    static constexpr size_t kMostSamples = 2 * 1024 * 1024;
    DacPull& dac_;
    std::minstd_rand rng_;
    bool realtime_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int16_t> played_;
};

// Busy loops on every core for the object's life.
class Load {
public:
    explicit Load(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
            });
    }
    ~Load() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// What one start's sound says: its frames apart from silence must be the
// stream's, in order; silences between them are underruns.
struct Heard {
    bool right = true;
    int underruns = 0;
    std::string problem;
};

Heard check(const std::vector<int16_t>& pcm, size_t stream_frames) {
    Heard h;
    size_t next = 0;  // the stream frame expected next
    bool in_silence = false;
    for (size_t f = 0; 2 * f + 1 < pcm.size(); ++f) {
        const int16_t l = pcm[2 * f], r = pcm[2 * f + 1];
        if (l == 0 && r == 0) {
            in_silence = next > 0;
            continue;
        }
        if (next >= stream_frames || l != left_of(next) || r != right_of(next)) {
            h.right = false;
            h.problem = "frame " + std::to_string(f) + " of the sound is not stream frame " + std::to_string(next);
            return h;
        }
        if (in_silence && next < stream_frames) ++h.underruns;
        in_silence = false;
        ++next;
    }
    if (next != stream_frames) {
        h.right = false;
        h.problem = "only " + std::to_string(next) + " of " + std::to_string(stream_frames) + " stream frames sounded";
    }
    return h;
}

// The processors this process may run on.
int cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

StressResult run_interrupt_stress(const StressOptions& o) {
    StressResult result;
    realtime_granted.store(false);
    schedule_seed.store(o.seed);
    const int loops = o.busy_loops >= 0 ? o.busy_loops : cores_available();
    const size_t frames = static_cast<size_t>(o.blocks) * kBlockFrames + 1234;
    std::vector<int16_t> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = left_of(i);
        right[i] = right_of(i);
    }
    Load load(loops);
    double total_ms = 0;
    for (int start = 0; start < o.starts; ++start) {
        Machine machine;
        Pcm86Driver driver(machine);
        GreedySink sink(machine, o.seed * 7919u + static_cast<uint32_t>(start), o.realtime);
        machine.set_sink(&sink);
        if (o.realtime) machine.set_interrupt_thread_setup(&delivery_setup);
        if (o.schedule) machine.set_schedule_hook(&schedule_step);
        driver.init({});
        const auto t0 = Clock::now();
        auto run = std::async(std::launch::async, [&] {
            driver.open(44100, 2);
            driver.write(static_cast<int>(frames), left.data(), right.data());
            driver.close();
        });
        bool hung = false;
        while (run.wait_for(o.stuck_after) != std::future_status::ready) {
            // Stuck: the board's service is forced, and the start counted.
            if (!hung && result.first_problem.empty()) {
                const BoardView b = machine.board();
                char what[160];
                std::snprintf(what, sizeof what,
                              "start %d hung: FIFO %u bytes, request %s, control 0x%02X, slave in service 0x%02X, "
                              "requested 0x%02X",
                              start, b.fifo_bytes, b.request ? "raised" : "not raised", b.fifo_ctrl, b.slave_isr,
                              b.slave_irr);
                result.first_problem = what;
            }
            hung = true;
            machine.pulse_irq(12);  // the board's line at power-on
        }
        run.get();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        total_ms += ms;
        result.max_ms = std::max(result.max_ms, ms);
        machine.set_sink(nullptr);
        machine.halt();
        ++result.starts;
        if (hung) ++result.hangs;
        const Heard h = check(sink.played(), frames);
        if (!h.right) {
            ++result.wrong;
            if (result.first_problem.empty()) result.first_problem = "start " + std::to_string(start) + ": " + h.problem;
        }
        result.underruns += h.underruns;
    }
    result.realtime_granted = realtime_granted.load();
    result.mean_ms = result.starts > 0 ? total_ms / result.starts : 0;
    return result;
}

}  // namespace harlune
