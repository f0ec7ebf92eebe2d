// The DOS services the driver calls: the idle interrupt 28h, and interrupt
// 21h functions 0Bh (is a key waiting) and 07h (read a key without echo),
// which read the keyboard the machine is given. The processor is in real
// mode for the length of each call.
#pragma once

#include <atomic>

#include "machine/processor.h"

namespace harlune {

// The keyboard the DOS key services read (the program gives the machine the
// host's terminal, or a key file).
class Keyboard {
public:
    virtual ~Keyboard() = default;
    // Nonzero when a key waits; never blocks.
    virtual int key_ready() = 0;
    // One key code; called only when one waits.
    virtual int key_read() = 0;
};

// What the machine does while DOS idles.
class DosIdleWork {
public:
    virtual ~DosIdleWork() = default;
    // Runs one idle call's work; true when the caller should then halt (the
    // DAC runs in real time, on another thread).
    virtual bool idle() = 0;
};

class DosServices {
public:
    DosServices(Processor& cpu, DosIdleWork& work) : cpu_(cpu), work_(work) {}

    // Interrupt 28h. When the machine's work says so, the call halts like
    // the processor's HLT: until an interrupt is taken, a key waits, or the
    // time limit passes. An interrupt taken since the main flow last did
    // anything but idle ends the call at once, so that a run of idle calls
    // (the driver makes eight in a row) waits for one interrupt and a
    // request that came just before the call is not slept through.
    void idle();
    // The main flow did something other than idle (looked at the output,
    // turned interrupts off, asked for a key): a new run of idle calls begins.
    void main_flow_active() {
        active_mark_ = cpu_.serviced();
        streak_ = 0;
    }
    // Longest halt of one idle call, in milliseconds (default 50).
    void set_halt_limit_ms(int ms) { halt_limit_ms_.store(ms > 0 ? ms : 1); }
    // 255 when a key waits, else 0.
    int key_status();
    // One key 0..255; waits for a key (without a keyboard, for ever).
    int key_read();

    // Null: no key ever.
    void set_keyboard(Keyboard* keys) { keys_.store(keys); }

private:
    Processor& cpu_;
    DosIdleWork& work_;
    std::atomic<Keyboard*> keys_{nullptr};
    std::atomic<int> halt_limit_ms_{50};
    // Main flow only: the interrupt count at its last other work, and the
    // idle calls since then that an interrupt taken meanwhile ended at once.
    uint32_t active_mark_ = 0;
    int streak_ = 0;
};

}  // namespace harlune
