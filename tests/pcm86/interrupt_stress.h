// Many starts of the interrupt model in real time: the 86PCM driver on a new
// machine each time plays a short stream into a sink whose own thread pulls
// the DAC as fast as it can, in chunks of seeded random sizes, while busy
// loops keep every core loaded. The delivery and sound threads run at
// real-time priority where the system allows it, and a seeded schedule of
// yields and short sleeps at the threads' meeting points (Machine's schedule
// hook) widens the windows between them whatever the priorities.
//
// A start that has not ended after `stuck_after` is a hang: the board is
// then given a forced interrupt (as many as it takes, one per stuck_after)
// so that the run can go on and be counted. Shared by the suite's test and
// bench/'s longer run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace harlune {

struct StressOptions {
    int starts = 300;
    uint32_t seed = 1;
    bool realtime = true;   // ask for real-time priority for the delivery and sound threads
    bool schedule = true;   // the seeded yields and sleeps at the meeting points
    int busy_loops = -1;    // -1: one per core
    int blocks = 5;         // the stream's length, in 16 KB blocks
    std::chrono::milliseconds stuck_after{5000};
};

struct StressResult {
    int starts = 0;
    int hangs = 0;            // starts that went on only after a forced interrupt
    int wrong = 0;            // starts whose sound was not the stream's frames in order
    int underruns = 0;        // silences within the stream (the writer came late)
    bool realtime_granted = false;
    double mean_ms = 0;       // time per start
    double max_ms = 0;
    std::string first_problem;  // empty, or what went wrong first
};

StressResult run_interrupt_stress(const StressOptions& options);

}  // namespace harlune
