// The board's DAC played through the host's sound output in real time.
//
// A thread of its own pulls sample frames from the DAC (the pull advances the
// DAC, raising the board's interrupt as its FIFO drains, and gives zeros
// while play is off) whenever the sound system has room for a chunk of at
// least AudioOutput::kChunkMs, and writes them; the sound system's room sets
// the pace, so the FIFO drains at the playing rate, as on the real machine,
// with about AudioOutput::kTargetMs held by the sound system against
// scheduling delays. The thread asks for real-time scheduling, or else a
// better nice value, where the system allows it.
//
// A sound system that takes nothing for kStallMs (a frozen or overloaded
// server, a suspended sink) does not stop the machine: the thread then plays
// the DAC on the wall clock, as a board plays on whatever its speaker does,
// so the program keeps running and its keys keep working. What the DAC plays
// meanwhile is held (the last kHeldMs of it) and written first when the sound
// system takes frames again, so a server that was only late loses nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "common/dac_sink.h"
#include "host/audio_out.h"

namespace harlune {

class RealtimeSink : public DacSink {
public:
    static constexpr int kStallMs = 400;
    static constexpr int kHeldMs = 2000;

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
    // Has the thread discard what the sound system holds, and what it holds
    // itself (within one wait of the thread, some milliseconds); play goes on.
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

private:
    void run();
    void stop_thread();
    void set_failure(std::string message);

    DacPull& dac_;
    AudioOutput out_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flush_{false};
    std::atomic<bool> failed_{false};
    std::string failure_;  // written once, before failed_ is set
};

}  // namespace harlune
