// Where the emulated board's DAC output goes: the seam between the machine,
// which plays, and the host, which records or sounds it.
//
// A sink that is not real-time (a recording) is fed by the machine itself:
// the DAC then runs on a virtual clock that moves only while the program waits
// on the board (each DOS idle call), so recordings are exact and fast. A
// real-time sink drives the DAC from its own thread through a DacPull at the
// device's pace.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harlune {

// What a real-time sink's thread calls to advance the DAC by `frames` sample
// frames into `lr` (interleaved left/right), raising the board's interrupt on
// the way (the DAC plays on while it is serviced, as a real board's does).
// Returns the frames played: fewer when play is or goes off, none while the
// DAC holds after a cut (the rest of lr is zero). The sink writes only the
// frames played, so that the sound is the board's output and nothing else.
class DacPull {
public:
    virtual ~DacPull() = default;
    virtual size_t pull(int16_t* lr, size_t frames) = 0;
    // True once after each cut of the sound (a jump): what the sink holds
    // is from before it and is to be dropped before anything pulled later
    // is written. The DAC plays nothing until the cut has been taken.
    virtual bool take_cut() { return false; }
};

class DacSink {
public:
    virtual ~DacSink() = default;
    // True when the sink pulls frames itself through a DacPull.
    virtual bool realtime() const = 0;
    // Play has started at this rate (called again if the rate changes).
    virtual void open(int rate) = 0;
    // Interleaved stereo frames (left, right) that the DAC has just played.
    virtual void write(const int16_t* lr, size_t frames) = 0;
    // What the sink holds beyond the board is of no more use (the listener
    // jumped, resynchronised or stopped), or the DAC may play again after a
    // cut: a real-time sink looks at the DAC at once (DacPull::take_cut,
    // then pull), so that what the board plays next is heard at once. Main
    // flow only.
    virtual void flush() {}
    // The board was stopped at once: forget what is still held.
    virtual void drop() = 0;
    // The board was stopped after playing out: deliver what is still held.
    virtual void drain() = 0;
    // No more output; release the device or file.
    virtual void close() = 0;
    // Null while all is well; else why the output failed. Main flow only.
    virtual const char* failure() const { return nullptr; }
};

}  // namespace harlune
