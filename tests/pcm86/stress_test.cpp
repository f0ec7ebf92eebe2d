// The interrupt model in real time under load, over hundreds of starts: no
// start may hang (the board's interrupt lost or never raised), and each
// plays the stream's frames in order, nothing lost, repeated or foreign.
// Silences where the writer came late are counted, not failed: the board
// plays them as it should. bench/interrupt_stress runs it longer.
#include <gtest/gtest.h>

#include <cstdio>

#include "interrupt_stress.h"

using namespace harlune;

namespace {

struct StressCase {
    const char* name;
    bool realtime;
    bool schedule;
    int starts;
};

class InterruptStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(InterruptStress, EveryStartEndsAndPlaysTheStream) {
    StressOptions o;
    o.starts = GetParam().starts;
    o.realtime = GetParam().realtime;
    o.schedule = GetParam().schedule;
    o.seed = 31;
    const StressResult r = run_interrupt_stress(o);
    std::printf("%d starts (%s), %.1f ms each (at most %.1f): %d hung, %d wrong, %d underruns\n", r.starts,
                r.realtime_granted ? "real-time priority" : "no real-time priority", r.mean_ms, r.max_ms, r.hangs,
                r.wrong, r.underruns);
    EXPECT_EQ(r.starts, o.starts);
    EXPECT_EQ(r.hangs, 0) << r.first_problem;
    EXPECT_EQ(r.wrong, 0) << r.first_problem;
}

// Real-time priority where the test may have it, with the seeded schedule
// on top; and the schedule alone, as where it may not.
INSTANTIATE_TEST_SUITE_P(Threads, InterruptStress,
                         ::testing::Values(StressCase{"RealtimeWithSeededSchedule", true, true, 200},
                                           StressCase{"SeededScheduleAlone", false, true, 120}),
                         [](const ::testing::TestParamInfo<StressCase>& p) { return std::string(p.param.name); });

}  // namespace
