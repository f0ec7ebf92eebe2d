// The board's DAC played through the host's sound output in real time.
//
// A thread of its own pulls sample frames from the DAC (the pull advances the
// DAC, raising the board's interrupt as its FIFO drains) whenever the sound
// system has room for a chunk of at least AudioOutput::kChunkMs, and writes
// exactly the frames the DAC played: nothing while play is off, so what the
// sound system receives is the board's output and nothing else. The sound
// system's room sets the pace, with about AudioOutput::kTargetMs held by it
// against scheduling delays; a device that takes frames faster than real
// time (no clock of its own) is paced by the wall clock instead, at most
// kPaceMargin faster than the rate after a reserve of kReserveMs, so that the
// board's ring never runs dry for want of a clock. The thread asks for
// real-time scheduling, or else a better nice value, where the system allows
// it.
//
// A sound system that takes nothing (a frozen or overloaded server, a
// suspended sink) is waited for, however long: the DAC then holds what it
// has, as a paused board does, and the main flow waits on the board's ring,
// so that the stream goes on where it stopped when frames are taken again.
// The thread waits in steps that a flush or a stop ends at once.
//
// A cut (DacPull::take_cut, after a jump) drops what the sound system holds
// before anything pulled later is written, so the jump is heard as one cut.
//
// A lost sound output (the server went away, the device failed) is opened
// again, through the same sound system, for up to kReopenMs, with a notice
// for the console saying so (take_notice); what the sound system still had
// to play when it went is written again first, so the stream goes on from
// where the sound stopped. If it cannot be opened, failure() says why.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/dac_sink.h"
#include "host/audio_out.h"

namespace harlune {

class RealtimeSink : public DacSink {
public:
    static constexpr double kPaceMargin = 1.02;
    static constexpr int kReserveMs = 2 * AudioOutput::kTargetMs;
    static constexpr int kReopenMs = 5000;

    // `dac` must outlive the sink's thread (stopped by drop, drain, close).
    explicit RealtimeSink(DacPull& dac);
    ~RealtimeSink() override;  // close()
    RealtimeSink(const RealtimeSink&) = delete;
    RealtimeSink& operator=(const RealtimeSink&) = delete;

    // Opens the sound output at `rate` ahead of play, so that a missing
    // output is known before the board is touched. False with failure() set.
    bool prepare(int rate);

    bool realtime() const override { return true; }
    // Play has started: (re)opens the output at that rate when needed and
    // starts the thread.
    void open(int rate) override;
    // Unused: frames are pulled by the thread.
    void write(const int16_t*, size_t) override {}
    // Has the thread look at the DAC at once (its cut, or whether it plays
    // again), also while the sound system takes nothing; play goes on.
    void flush() override;
    // Stops the thread and discards what the sound system holds; waits for
    // neither the sound system nor a write in progress.
    void drop() override;
    // Stops the thread and lets the sound system play out what it holds.
    void drain() override;
    // Stops the thread and closes the output.
    void close() override;
    // Why the output cannot be opened or failed while playing; null when well.
    const char* failure() const override;

    // "PulseAudio (server)" or "ALSA (device)" while the output is open; "" otherwise.
    std::string describe() const;
    // The oldest notice not yet taken ("Sound output lost (...); opening it
    // again for up to 5 seconds."), or "".
    std::string take_notice();

private:
    class History;
    void run();
    bool reopen(History& history, size_t unplayed);
    void stop_thread();
    void set_failure(std::string message);
    // Ends a rest() or a wait for room at once.
    void nudge();
    // Waits up to `ms`, or until nudge() or a stop.
    void rest(int ms);

    DacPull& dac_;
    AudioOutput out_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::string failure_;  // written once, before failed_ is set
    std::mutex rest_lock_;
    std::condition_variable rest_bell_;
    bool nudged_ = false;  // rest_lock_
    std::mutex notice_lock_;
    std::deque<std::string> notices_;  // notice_lock_
};

}  // namespace harlune
