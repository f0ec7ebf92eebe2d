// The DOS idle call beside a real-time sink: it halts like the processor's
// HLT until an interrupt is taken, a key waits or its time limit passes, and
// a run of idle calls shares the interrupt that came since the main flow's
// last other work. Beside a recording it never halts. The limits here are
// either long (the call must end well before them) or short lower bounds,
// so a slow machine cannot make a case fail.
#include <chrono>
#include <thread>

#include "pcm86_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct OneKey : Keyboard {
    int key_ready() override { return 1; }
    int key_read() override { return 0x1B; }
};

class DosIdle : public Pcm86Test {
protected:
    DosIdle() {
        machine->set_sink(&realtime);
        machine->set_masks(0x00, 0xEF);  // IRQ 12 deliverable (its default handler takes it)
    }
    ~DosIdle() override { machine->set_sink(nullptr); }
    Clock::duration idle_calls(int n) {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) machine->dos_idle();
        return Clock::now() - t0;
    }
    RealtimeStandIn realtime;
};

TEST_F(DosIdle, HaltsForItsTimeLimitWhenNothingHappens) {
    machine->set_idle_halt_limit(60);
    machine->output_fault();  // the main flow's other work
    const auto took = idle_calls(1);
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 10s);
}

TEST_F(DosIdle, EndsWhenTheNextInterruptIsTaken) {
    machine->set_idle_halt_limit(20000);
    machine->output_fault();
    const uint64_t before = machine->unhandled_interrupts();
    // The halt must last until the interrupt comes: it ends no earlier than
    // the moment just before the pulse (timed by the pulsing thread, whose
    // sleep starts before the call does).
    Clock::time_point pulsed;
    std::thread irq([&] {
        std::this_thread::sleep_for(80ms);
        pulsed = Clock::now();
        machine->pulse_irq(12);
    });
    const auto took = idle_calls(1);
    const auto ended = Clock::now();
    irq.join();
    EXPECT_EQ(machine->unhandled_interrupts(), before + 1);
    EXPECT_GE(ended, pulsed) << "the halt ended before the interrupt came";
    EXPECT_LT(took, 10s) << "the interrupt did not end the halt";
}

TEST_F(DosIdle, ARunOfCallsSharesTheInterruptTakenSinceOtherWork) {
    machine->set_idle_halt_limit(20000);
    machine->output_fault();
    machine->pulse_irq(12);  // taken before the calls: none of the run halts
    EXPECT_LT(idle_calls(8), 10s) << "an idle call slept through an interrupt already taken";
    // The run is over after eight calls: the ninth halts again.
    machine->set_idle_halt_limit(60);
    EXPECT_GE(idle_calls(1), 60ms);
    // So does the first call after other work, though interrupts came before it.
    machine->pulse_irq(12);
    machine->output_fault();
    EXPECT_GE(idle_calls(1), 60ms);
}

TEST_F(DosIdle, AWaitingKeyEndsTheCallAtOnce) {
    machine->set_idle_halt_limit(20000);
    OneKey key;
    machine->set_keyboard(&key);
    machine->output_fault();
    EXPECT_LT(idle_calls(3), 10s) << "the idle call halted with a key waiting";
    machine->set_keyboard(nullptr);
}

TEST_F(Pcm86Test, IdleBesideARecordingNeverHalts) {
    machine->set_sink(&sink);
    machine->set_idle_halt_limit(20000);
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) {
        machine->output_fault();
        machine->dos_idle();
    }
    EXPECT_LT(Clock::now() - t0, 10s);
    machine->set_sink(nullptr);
}

}  // namespace
