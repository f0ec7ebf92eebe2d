// The board's DAC played through the host's sound output in real time.
//
// A thread of its own pulls sample frames from the DAC in small chunks (the
// pull advances the DAC, raising the board's interrupt as its FIFO drains,
// and gives zeros while play is off) and writes them to an AudioOutput, whose
// blocking write sets the pace: the FIFO drains at the playing rate, as on
// the real machine.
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
    static constexpr size_t kChunkFrames = 256;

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
    // Stops the thread and discards what the sound system holds.
    void drop() override;
    // Stops the thread and lets the sound system play out what it holds.
    void drain() override;
    // Stops the thread and closes the output.
    void close() override;
    // Why the output cannot be opened or failed while playing; null when well.
    const char* failure() const override;

private:
    void run();
    void stop_thread();
    void set_failure(std::string message);

    DacPull& dac_;
    AudioOutput out_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::string failure_;  // written once, before failed_ is set
};

}  // namespace harlune
