// The DOS services the driver calls: the idle interrupt 28h, and interrupt
// 21h functions 0Bh (is a key waiting) and 07h (read a key without echo),
// which read the key source the machine is given. The processor is in real
// mode for the length of each call.
#pragma once

#include <atomic>

#include "common/output_device.h"
#include "machine/processor.h"

namespace harlune {

// What the machine does while DOS idles.
class DosIdleWork {
public:
    virtual ~DosIdleWork() = default;
    // Runs one idle call's work; true when the caller should then sleep a
    // little (the DAC runs in real time, on another thread).
    virtual bool idle() = 0;
};

class DosServices {
public:
    DosServices(Processor& cpu, DosIdleWork& work) : cpu_(cpu), work_(work) {}

    void idle();
    // 255 when a key waits, else 0.
    int key_status();
    // One key 0..255; waits for a key (without a key source, for ever).
    int key_read();

    // Null: no key ever.
    void set_key_source(KeySource* keys) { keys_.store(keys); }

private:
    Processor& cpu_;
    DosIdleWork& work_;
    std::atomic<KeySource*> keys_{nullptr};
};

}  // namespace harlune
