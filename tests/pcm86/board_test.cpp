// The 86 board control at port level: detection, the interrupt line, the
// device options, volume, the set-up in pcm_open, the acknowledge and the
// restore at shutdown, and the failures of the DPMI allocations.
#include <algorithm>

#include "pcm86_fixture.h"

namespace {

using Trace = std::vector<PortAccess>;

// opna_select as the port sees it: `busy` status reads with bit 7 set, one
// without, the register number, twelve waits.
void expect_select(Trace& t, uint16_t base, uint8_t reg, int busy, uint8_t flags = 0) {
    // The timer flags share the status byte with the busy bit, so `flags` goes into each read:
    // with busy 2 and flags 1 the port gives 0x81, 0x81, then 0x01. The register number may go out
    // only after a read with bit 7 clear.
    for (int i = 0; i < busy; ++i) t.push_back(in(base, static_cast<uint8_t>(0x80 | flags)));
    t.push_back(in(base, flags));
    t.push_back(out(base, reg));
    for (int i = 0; i < 12; ++i) t.push_back(out(0x5F, 0));
}

class Pcm86Detection : public Pcm86Test {};

// Each of the 16 values of the upper nibble gets a freshly powered machine, so no state of one
// detection reaches the next.
TEST_F(Pcm86Detection, IdentificationTable) {
    for (int nibble = 0; nibble < 16; ++nibble) {
        SCOPED_TRACE(nibble);
        power_on();
        // The low nibble is all ones so that clearing bit 1 shows in the trace: for nibble 4 the
        // port reads 0x4F and must be written back as 0x4D.
        const uint8_t id = static_cast<uint8_t>(nibble << 4 | 0x0F);
        machine->set_identification(id);
        machine->trace(true);
        const uint16_t base = driver->detect();
        const uint16_t expected = (nibble == 1 || nibble == 2 || nibble == 4) ? 0x188
                                  : (nibble == 3 || nibble == 5)              ? 0x288
                                                                              : 0;
        EXPECT_EQ(base, expected);
        EXPECT_EQ(driver->board().opna_base, expected);
        Trace t = machine->take_trace();
        ASSERT_GE(t.size(), 2u);
        // Port 0xA460 is read and written back with bit 1 cleared in every case.
        EXPECT_EQ(t[0], in(0xA460, id));
        EXPECT_EQ(t[1], out(0xA460, static_cast<uint8_t>(id & 0xFD)));
        // An unknown nibble ends detection after those two accesses: no OPNA port is touched on a
        // machine that has no board there.
        if (expected == 0) {
            EXPECT_EQ(t.size(), 2u);
            continue;
        }
        EXPECT_EQ(t[2].port, expected) << "OPNA accessed at its own base";
    }
}

TEST_F(Pcm86Detection, FullSequenceWithTheBoardAt0x188) {
    machine->set_masks(0x00, 0xEF);
    machine->trace(true);
    ASSERT_EQ(driver->detect(), 0x188);
    Trace e = {in(0xA460, 0x40), out(0xA460, 0x40)};
    expect_select(e, 0x188, 0x07, 0);
    // Register 7 reads 0x00 and goes back as 0x80, port A as input and port B as output. Only then
    // is register 0x0E, which is port A, selected and read.
    e.push_back(in(0x18A, 0x00));
    e.push_back(out(0x18A, 0x80));
    expect_select(e, 0x188, 0x0E, 2);  // busy after the data write
    e.push_back(in(0x18A, 0xC0));
    // Port A gave 0xC0, the row of slave input 4, so it is the slave's mask at 0x0A that is read,
    // to learn whether the line was already enabled.
    e.push_back(in(0x0A, 0xEF));
    const Trace t = machine->take_trace();
    EXPECT_EQ(t, e);
    // The register number and its data are two separate port writes; an interrupt handler
    // selecting another register in between would misdirect the second. So the whole sequence must
    // run with interrupts off, and detection must turn them on again before it returns.
    for (const PortAccess& a : t) EXPECT_TRUE(a.interrupts_off);
    EXPECT_TRUE(machine->board().interrupts_on);
}

TEST_F(Pcm86Detection, RegisterSevenKeepsToneBitsAndSetsPortBOutput) {
    // The tone and noise enables in bits 5-0 stay; bits 7-6 become 10.
    driver->detect();
    machine->port_out(0x188, 0x07);
    machine->port_out(0x18A, 0x7A);
    driver->detect();
    // 0x7A is 0111 1010 in binary: bits 5-0 give 0x3A, and with bit 7 set and bit 6 clear the
    // result is 0xBA.
    EXPECT_EQ(machine->board().opna[0x07], 0xBA);
}

// One row of the interrupt wiring. The vector follows from the mask port and bit: master inputs
// start at 0x08, so bit 3 at port 0x02 gives 0x0B; slave inputs start at 0x10, so bit 5 at port
// 0x0A gives 0x15.
struct RowCase {
    uint8_t port_a;
    uint16_t mask_port;
    uint8_t mask_bit;
    uint8_t vector;
};

class Pcm86InterruptLine : public Pcm86Test, public ::testing::WithParamInterface<RowCase> {};

TEST_P(Pcm86InterruptLine, PortABitsChooseTheRow) {
    const RowCase c = GetParam();
    machine->set_opna_port_a(c.port_a);
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        // The line's bit clear (enabled) or set (masked); every other bit the opposite.
        const uint8_t mask = enabled ? static_cast<uint8_t>(~c.mask_bit) : c.mask_bit;
        // Both controllers get the same mask, with the other bits opposite to the line's own. A
        // driver that tested a wrong bit would therefore report the wrong state.
        machine->set_masks(mask, mask);
        driver->detect();
        EXPECT_EQ(driver->board().pic_mask_port, c.mask_port);
        EXPECT_EQ(driver->board().pic_mask_bit, c.mask_bit);
        EXPECT_EQ(driver->board().irq_vector, c.vector);
        // The field holds the mask bit itself when the line was enabled, not 1, so code that reads
        // it must test for non-zero.
        EXPECT_EQ(driver->board().line_was_enabled, enabled ? c.mask_bit : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Pcm86InterruptLine,
                         ::testing::Values(RowCase{0x3F, 0x02, 0x08, 0x0B}, RowCase{0x40, 0x0A, 0x20, 0x15},
                                           RowCase{0x80, 0x0A, 0x04, 0x12}, RowCase{0xC0, 0x0A, 0x10, 0x14}),
                         [](const auto& p) { return "PortA" + std::to_string(p.param.port_a); });

// The option texts as given to init, in order, and the ring size they must lead to, counted in
// blocks of 16 KB.
struct OptionCase {
    std::vector<std::string> texts;
    int blocks;
};

class Pcm86Options : public Pcm86Test, public ::testing::WithParamInterface<OptionCase> {};

// Before init the name has no buffer size; after it the size is part of the name, 8 blocks giving
// "(Buffer:128KB)".
TEST_P(Pcm86Options, RingSize) {
    const OptionCase& c = GetParam();
    EXPECT_STREQ(driver->name(), "86PCM driver ver1.0");
    init(c.texts);
    EXPECT_EQ(driver->board().block_count, c.blocks);
    EXPECT_EQ(std::string(driver->name()), "86PCM driver ver1.0 (Buffer:" + std::to_string(c.blocks * 16) + "KB)");
}

// The number is divided by 16, rounded down and held within 3 to 64 blocks: B100 gives 6, B40
// would give 2 and is raised to 3, B2000 would give 125 and is cut to 64. Reading stops at the
// first character that is no digit, a missing number counts as too small, the letter may be of
// either case, and the last of several texts wins.
INSTANTIATE_TEST_SUITE_P(
    Texts, Pcm86Options,
    ::testing::Values(OptionCase{{}, 8}, OptionCase{{"B0"}, 3}, OptionCase{{"B20"}, 3}, OptionCase{{"B-5"}, 3},
                      OptionCase{{"B40"}, 3}, OptionCase{{"B-50"}, 3}, OptionCase{{"B"}, 3},
                      OptionCase{{"B2000"}, 64}, OptionCase{{"B99999999999999999999"}, 64},
                      OptionCase{{"b100"}, 6}, OptionCase{{"B256"}, 16}, OptionCase{{"B100x7"}, 6},
                      OptionCase{{"B256", "b100"}, 6}, OptionCase{std::vector<std::string>(500, "B160"), 10}),
    [](const auto& p) {
        // GoogleTest wants unique names of letters, digits and underscores, so a minus sign is
        // spelled out and several texts are joined: B-5 becomes "BMinus5", and B256 with b100
        // becomes "B256_b100". Long lists are shortened to the first text and the count,
        // "B160Times500".
        const std::vector<std::string>& texts = p.param.texts;
        if (texts.empty()) return std::string("None");
        if (texts.size() > 2) return texts[0] + "Times" + std::to_string(texts.size());
        std::string n;
        for (const std::string& text : texts)
            for (char ch : (n.empty() ? "" : "_") + text) n += ch == '-' ? std::string("Minus") : std::string(1, ch);
        return n;
    });

// As a TEST_F on a parameterised fixture this runs once, without a parameter, so it must not call
// GetParam. The second list shows that a good text before the bad one does not save it, and the
// third that an empty text is refused too.
TEST_F(Pcm86Options, OtherLetterShowsUsage) {
    for (std::vector<std::string> texts : {std::vector<std::string>{"Q"}, {"B256", "x100"}, {""}}) {
        power_on();
        EXPECT_THROW(init(texts), UsageError);
    }
}

// Both errors are possible here, no board and a bad letter. Getting FatalError rather than
// UsageError proves that the board is looked for first.
TEST_F(Pcm86Options, DetectionComesBeforeTheTexts) {
    machine->set_identification(0x00);
    try {
        init({"Q"});
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "86PCM was not found.");
    }
}

TEST_F(Pcm86Options, UsageText) {
    EXPECT_STREQ(driver->usage(),
                 "           -XBnum   buffser size(KB)\n"
                 "           -XWpath  record to WAV file\n"
                 "           -XN      play at the stream's own rate\n"
                 "           -XKpath  keys from a file or FIFO\n");
}

TEST_F(Pcm86Test, VolumeToAttenuation) {
    // The low four bits are the attenuation, 0 loudest and 15 quietest. The cases agree with 15
    // minus percent * 16 / 100 in whole numbers, held within 0 to 15: 50 gives 15 - 8 = 7, 93
    // gives 15 - 14 = 1, and 94 gives 15 - 15 = 0. The pairs 94/93 and 7/6 sit on the edges of a
    // step.
    const std::pair<int, uint8_t> cases[] = {{100, 0xA0}, {94, 0xA0}, {93, 0xA1}, {50, 0xA7}, {7, 0xAE},
                                             {6, 0xAF},   {0, 0xAF},  {200, 0xA0}, {-10, 0xAF}};
    for (auto [percent, value] : cases) {
        SCOPED_TRACE(percent);
        machine->trace(true);
        driver->volume(percent);
        EXPECT_EQ(machine->take_trace(), Trace{out(0xA466, value)});
        EXPECT_EQ(driver->board().attenuation, value & 0x0F);
    }
}

// pcm_open on a machine whose 0xA468 and 0xA46A hold other values first.
class Pcm86Open : public Pcm86Test {
protected:
    void prepare(bool line_enabled) {
        // The two masks differ in bit 4 alone, slave input 4 with vector 0x14: clear in 0x6B, set
        // in 0x7B. The values left in 0xA46A and 0xA468 below are what open must save and shutdown
        // must put back.
        machine->set_masks(0x00, line_enabled ? 0x6B : 0x7B);
        machine->port_out(0xA46A, 0x33);  // format, 0xA468 bit 5 being clear
        machine->port_out(0xA468, 0x44);
        machine->set_sink(&sink);
        init();
        // Empties the log, so that the next take holds only the calls made after this set-up.
        machine->take_dpmi_log();
    }
};

TEST_F(Pcm86Open, SetUpSequence) {
    prepare(true);
    driver->volume(50);
    machine->trace(true);
    driver->open(22050, 2);
    // The old format, control and mask are read before the first write that changes any of them;
    // these are the values shutdown later restores.
    Trace e = {in(0xA46A, 0x33), in(0xA468, 0x44), in(0x0A, 0x6B), out(0x0A, 0x6B)};
    expect_select(e, 0x188, 0x27, 0);
    e.push_back(out(0x18A, 0x30));
    // Each pair is one read-modify-write of 0xA468, the value read and the value written, so each
    // read must equal the write before it. The first two change nothing here. Bit 3 then goes up
    // and down again, bit 6 is cleared, and the low three bits become 2, the rate code for 22050.
    const uint8_t steps[][2] = {{0x44, 0x44}, {0x44, 0x44}, {0x44, 0x4C}, {0x4C, 0x44}, {0x44, 0x04}, {0x04, 0x02}};
    for (auto& s : steps) {
        e.push_back(in(0xA468, s[0]));
        e.push_back(out(0xA468, s[1]));
    }
    // Bit 5 of 0xA468 is still clear, so this write to 0xA46A sets the format. Bit 3 is then
    // pulsed once more, now that the format is in place.
    e.push_back(out(0xA46A, 0xB2));
    e.push_back(in(0xA468, 0x02));
    e.push_back(out(0xA468, 0x0A));
    e.push_back(in(0xA468, 0x0A));
    e.push_back(out(0xA468, 0x02));
    e.push_back(out(0xA466, 0xA7));
    // 0xB2 sets bit 5, which turns 0xA46A into the interrupt size register for the next write.
    // Exchanging these two steps would put 0x7F into the format.
    e.push_back(out(0xA468, 0xB2));
    e.push_back(out(0xA46A, 0x7F));
    e.push_back(in(0xA468, 0xB2));
    // Going from 0xB2 to 0x12 clears bits 7 and 5: the DAC is stopped and 0xA46A means the format
    // again. The FIFO is then filled with silence while nothing is taken from it.
    e.push_back(out(0xA468, 0x12));
    e.push_back({0xA46C, 0, true, 32768});
    EXPECT_EQ(machine->take_trace(), e);
    // The line's bit was already clear here: the mask is written unchanged.
    const BoardView b = machine->board();
    EXPECT_EQ(b.fifo_bytes, 32768u);
    EXPECT_EQ(b.format, 0xB2);
    EXPECT_EQ(b.irq_size, 0x7F);
    EXPECT_EQ(b.fifo_ctrl & 0xA0, 0);
    EXPECT_EQ(driver->board().saved_format, 0x33);
    EXPECT_EQ(driver->board().saved_fifo_ctrl, 0x44);
    EXPECT_EQ(driver->board().saved_pic_mask, 0x6B);
}

TEST_F(Pcm86Open, UnmasksAMaskedLine) {
    prepare(false);
    driver->open(44100, 2);
    // 0x7B becomes 0x6B: only bit 4 is cleared and the masks of the other slave lines stay as they
    // were.
    EXPECT_EQ(machine->board().slave_mask, 0x6B);
}

TEST_F(Pcm86Open, VectorsSavedOnlyWhenTheLineWasEnabled) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        power_on();
        prepare(enabled);
        driver->open(44100, 2);
        // DPMI function numbers: 0x0303 allocates the real-mode callback, 0x0200 and 0x0201 get
        // and set a real-mode vector, 0x0204 and 0x0205 a protected-mode one. A line that was
        // masked skips the two gets but still has both vectors set. The allocation comes before
        // any vector is touched, so its failure has no vector to undo.
        const std::vector<uint16_t> expected =
            enabled ? std::vector<uint16_t>{0x0303, 0xFFF0, 0x0200, 0x0201, 0x0204, 0x0205}
                    : std::vector<uint16_t>{0x0303, 0xFFF0, 0x0201, 0x0205};
        EXPECT_EQ(machine->take_dpmi_log(), expected);
        EXPECT_EQ(machine->real_mode_vector(0x14), driver->board().rm_callback.entry);
        EXPECT_EQ(machine->protected_mode_vector(0x14), driver->board().pm_wrapper.entry);
        EXPECT_FALSE(machine->real_mode_vector(0x14) == machine->default_real_mode_vector(0x14));
        if (enabled) {
            EXPECT_EQ(driver->board().saved_rm_vector, machine->default_real_mode_vector(0x14));
            EXPECT_EQ(driver->board().saved_pm_vector, machine->default_protected_mode_vector(0x14));
        }
    }
}

TEST_F(Pcm86Open, RateThresholds) {
    // The limits 40000, 30000 and 20000 belong to the slower side: 40001 plays at 44100, 40000 at
    // 33080. The rate played may lie below the one asked for, as with 48000, or above it, as with
    // 32000.
    const std::tuple<int, int, int> cases[] = {{48000, 44100, 0}, {40001, 44100, 0}, {40000, 33080, 1},
                                               {32000, 33080, 1}, {30001, 33080, 1}, {30000, 22050, 2},
                                               {24000, 22050, 2}, {20001, 22050, 2}, {20000, 16540, 3},
                                               {16000, 16540, 3}};
    for (auto [rate, played, code] : cases) {
        SCOPED_TRACE(rate);
        power_on();
        EXPECT_EQ(driver->rate(), 44100);
        prepare(true);
        driver->open(rate, 2);
        EXPECT_EQ(driver->rate(), played);
        EXPECT_EQ(machine->board().fifo_ctrl & 7, code);
    }
}

TEST_F(Pcm86Open, ShutdownRestoresMaskRegistersAndVectors) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        power_on();
        prepare(enabled);
        const uint8_t mask_before = machine->board().slave_mask;
        driver->open(44100, 2);
        // Copied before shutdown frees the callback, for the comparison in the masked case at the
        // end.
        const RealModeAddress callback_entry = driver->board().rm_callback.entry;
        machine->take_dpmi_log();
        machine->trace(true);
        driver->shutdown();
        const Trace t = machine->take_trace();
        ASSERT_GE(t.size(), 6u);
        EXPECT_EQ(t[0], in(0xA468, 0x10));
        EXPECT_EQ(t[1], out(0xA468, 0x10));
        EXPECT_EQ(t[2], (PortAccess{0xA46C, 0, true, 32768}));
        // 0x44 has bit 5 clear, so the 0x33 written after it to 0xA46A lands in the format.
        EXPECT_EQ(Trace(t.begin() + 3, t.end()),
                  (Trace{out(0x0A, mask_before), out(0xA468, 0x44), out(0xA46A, 0x33)}));
        // The real-mode vector is put back (0x0201) before the callback it pointed to is freed
        // (0x0304). With a line that was masked nothing was saved, so only the two releases are
        // left.
        const std::vector<uint16_t> expected = enabled ? std::vector<uint16_t>{0x0201, 0x0304, 0xFFF1, 0x0205}
                                                       : std::vector<uint16_t>{0x0304, 0xFFF1};
        EXPECT_EQ(machine->take_dpmi_log(), expected);
        const BoardView b = machine->board();
        EXPECT_EQ(b.slave_mask, mask_before);
        EXPECT_EQ(b.fifo_ctrl, 0x44);
        EXPECT_EQ(b.format, 0x33);
        EXPECT_EQ(machine->callbacks_outstanding(), 0);
        EXPECT_EQ(machine->wrappers_outstanding(), 0);
        if (enabled) {
            EXPECT_EQ(machine->real_mode_vector(0x14), machine->default_real_mode_vector(0x14));
            EXPECT_EQ(machine->protected_mode_vector(0x14), machine->default_protected_mode_vector(0x14));
        } else {
            EXPECT_EQ(machine->real_mode_vector(0x14), callback_entry);  // not written back
        }
        EXPECT_TRUE(b.interrupts_on);
    }
}

// Which of the two allocations in open is made to fail, true for the callback and false for the
// wrapper, and the message of the fatal exit.
struct AllocationFailure {
    bool callback;
    const char* message;
};

class Pcm86OpenFailure : public Pcm86Open, public ::testing::WithParamInterface<AllocationFailure> {};

TEST_P(Pcm86OpenFailure, LeavesTheMachineAsItWas) {
    const AllocationFailure c = GetParam();
    prepare(true);
    if (c.callback) machine->fail_callback_allocation(true);
    else machine->fail_wrapper_allocation(true);
    // Taken after the set-up and just before open, so any difference afterwards comes from the
    // failed open.
    const BoardView before = machine->board();
    try {
        driver->open(44100, 2);
        FAIL() << "no fatal exit";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    const BoardView after = machine->board();
    EXPECT_TRUE(after.interrupts_on);
    EXPECT_EQ(after.slave_mask, before.slave_mask);
    EXPECT_EQ(after.fifo_ctrl, before.fifo_ctrl);
    EXPECT_EQ(after.format, before.format);
    // This matters most when the wrapper fails: the callback has been allocated by then and must
    // be given back before the exit.
    EXPECT_EQ(machine->callbacks_outstanding(), 0);
    EXPECT_EQ(machine->wrappers_outstanding(), 0);
    EXPECT_EQ(machine->real_mode_vector(0x14), machine->default_real_mode_vector(0x14));
    EXPECT_EQ(machine->protected_mode_vector(0x14), machine->default_protected_mode_vector(0x14));
}

INSTANTIATE_TEST_SUITE_P(Allocations, Pcm86OpenFailure,
                         ::testing::Values(AllocationFailure{true, "Failed at allocate_real_mode_callback_iret."},
                                           AllocationFailure{false, "Failed at allocate_iret_wrapper."}),
                         [](const auto& p) { return std::string(p.param.callback ? "Callback" : "Wrapper"); });

TEST_F(Pcm86Test, NoBoardIsFatal) {
    machine->set_identification(0x60);
    try {
        init();
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "86PCM was not found.");
    }
    // The failure comes before the ring is allocated, so there is no buffer to release.
    EXPECT_EQ(driver->board().ring.get(), nullptr);
}

// The in-service registers of both interrupt controllers and the OPNA timer flags before the
// acknowledge, then the in-service registers expected after it.
struct AckCase {
    uint8_t master_isr, slave_isr, timer_flags;
    uint8_t master_after, slave_after;
};

class Pcm86Ack : public Pcm86Test, public ::testing::WithParamInterface<AckCase> {};

TEST_P(Pcm86Ack, BoardControllersAndTimers) {
    const AckCase c = GetParam();
    init();
    machine->port_out(0xA468, 0x90);
    machine->set_in_service(c.master_isr, c.slave_isr);
    machine->set_timer_flags(c.timer_flags);
    machine->trace(true);
    driver->ack();
    // Bit 4 of 0xA468 goes down and up to acknowledge the board, then bit 5 is set. Writing 0x0B
    // to port 0x00 makes the next read of that port return the master's in-service register, which
    // decides what follows.
    Trace e = {in(0xA468, 0x90), out(0xA468, 0x80), in(0xA468, 0x80), out(0xA468, 0x90),
               in(0xA468, 0x90), out(0xA468, 0xB0), out(0x00, 0x0B), out(0x5F, 0), in(0x00, c.master_isr)};
    // Bit 7 is the master input the slave hangs on. The slave is ended first, and the master only
    // when no slave line is left in service. With 0x14 the end clears bit 2, the higher priority,
    // leaving 0x10; the master then gets no end of interrupt and stays at 0x80.
    if (c.master_isr & 0x80) {
        e.insert(e.end(), {out(0x08, 0x20), out(0x5F, 0), out(0x08, 0x0B), out(0x5F, 0), in(0x08, c.slave_after)});
        if (c.slave_after == 0) e.push_back(out(0x00, 0x20));
    } else {
        e.push_back(out(0x00, 0x20));
    }
    e.push_back(in(0x188, c.timer_flags));
    // Register 0x27 is written only when a timer flag is up; 0x30 resets both flags at once,
    // whichever was set.
    if (c.timer_flags) {
        expect_select(e, 0x188, 0x27, 0, c.timer_flags);
        e.push_back(out(0x18A, 0x30));
    }
    EXPECT_EQ(machine->take_trace(), e);
    const BoardView b = machine->board();
    EXPECT_EQ(b.master_isr, c.master_after);
    EXPECT_EQ(b.slave_isr, c.slave_after);
    EXPECT_EQ(b.timer_flags, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pcm86Ack,
                         ::testing::Values(AckCase{0x80, 0x10, 0, 0x00, 0x00},   // slave line alone
                                           AckCase{0x80, 0x14, 0, 0x80, 0x10},   // another slave line still in service
                                           AckCase{0x08, 0x00, 0, 0x00, 0x00},   // master line
                                           AckCase{0x80, 0x10, 1, 0x00, 0x00},   // timer A flag
                                           AckCase{0x08, 0x00, 2, 0x00, 0x00},   // timer B flag
                                           AckCase{0x80, 0x10, 3, 0x00, 0x00}),  // both
                         [](const auto& p) {
                             return "Master" + std::to_string(p.param.master_isr) + "Slave" +
                                    std::to_string(p.param.slave_isr) + "Timers" + std::to_string(p.param.timer_flags);
                         });

// A string output is its byte writes, in order, whoever makes it.
TEST_F(Pcm86Test, StringOutputIsItsByteWrites) {
    const uint8_t data[] = {0x11, 0x22, 0x33};
    machine->trace(true);
    machine->port_out_string(0x5F, data, 3);
    machine->port_out_string(0xA46C, data, 3);
    machine->interrupts_off();
    machine->port_out_string(0xA46C, data, 2);
    machine->interrupts_on();
    const Trace t = machine->take_trace();
    // Writes to 0x5F stay single entries, while successive bytes to the FIFO port merge into one
    // that keeps the last value and the count: 3 + 2 = 5 bytes, the last being 0x22. The change of
    // the interrupt flag between the two strings does not split the entry.
    EXPECT_EQ(t, (Trace{out(0x5F, 0x11), out(0x5F, 0x22), out(0x5F, 0x33), {0xA46C, 0x22, true, 5}}));
    machine->trace(false);
    machine->interrupts_off();
    machine->port_out_string(0xA46C, data, 3);  // untraced, with the flag held: straight into the FIFO
    machine->interrupts_on();
    EXPECT_EQ(machine->board().fifo_bytes, 8u);
    machine->port_out(0xA468, 0x80);
    MemorySink played;
    machine->set_sink(&played);
    machine->run_dac(2);
    // The eight bytes 11 22 33 11 22 11 22 33 make two stereo frames of 16-bit samples, high byte
    // first.
    EXPECT_EQ(played.played, (std::vector<int16_t>{0x1122, 0x3311, 0x2211, 0x2233}));
    machine->set_sink(nullptr);
}

// The machine's interrupt delivery, as the driver relies on it.
class Pcm86Delivery : public Pcm86Test {};

TEST_F(Pcm86Delivery, MaskAndInterruptFlagHoldTheRequest) {
    // IRQ 12 is slave input 4, bit 4 of the slave mask. A request that comes while the line is
    // masked, or while the interrupt flag is off, is kept and delivered once, when the obstacle
    // goes.
    machine->set_masks(0x00, 0xFF);
    machine->pulse_irq(12);
    EXPECT_EQ(machine->unhandled_interrupts(), 0u);
    machine->port_out(0x0A, 0xEF);  // unmask IRQ 12: the latched request is delivered now
    machine->wait_interrupts();
    EXPECT_EQ(machine->unhandled_interrupts(), 1u);

    machine->interrupts_off();
    machine->pulse_irq(12);
    EXPECT_EQ(machine->unhandled_interrupts(), 1u);
    machine->interrupts_on();
    machine->wait_interrupts();
    EXPECT_EQ(machine->unhandled_interrupts(), 2u);
    // The default handler ended the interrupt at both controllers.
    EXPECT_EQ(machine->board().master_isr, 0);
    EXPECT_EQ(machine->board().slave_isr, 0);
    EXPECT_EQ(machine->interrupts_delivered(InterruptPath::protected_mode), 2u);
}

TEST_F(Pcm86Delivery, MasterInputSevenMaskedHoldsSlaveLines) {
    // The slave's own line is open (0xEF), but bit 7 of the master mask closes the input that all
    // slave lines pass through. Clearing it at port 0x02 lets the waiting request in.
    machine->set_masks(0x80, 0xEF);
    machine->pulse_irq(12);
    EXPECT_EQ(machine->unhandled_interrupts(), 0u);
    machine->port_out(0x02, 0x00);
    machine->wait_interrupts();
    EXPECT_EQ(machine->unhandled_interrupts(), 1u);
}

}  // namespace

namespace {

struct FakeKeys : Keyboard {
    int keys_left = 0;
    int key_ready() override { return keys_left > 0; }
    int key_read() override { return keys_left-- > 0 ? 0x1B : -1; }
};

TEST_F(Pcm86Test, KeysComeThroughTheDosServices) {
    EXPECT_EQ(driver->key_ready(), 0);  // no key source: no key
    FakeKeys keys;
    keys.keys_left = 1;
    machine->set_keyboard(&keys);
    // The key source answers 1, but the driver passes on what the DOS input status call gives:
    // 0xFF for a waiting key, 0 for none.
    EXPECT_EQ(driver->key_ready(), 255);
    EXPECT_EQ(driver->key_read(), 0x1B);
    EXPECT_EQ(driver->key_ready(), 0);
}

}  // namespace

// -XN and the pause: the board as the driver opens it with the N option, and
// play held through the play control.
class Pcm86Controls : public Pcm86Test {
protected:
    void prepare(std::vector<std::string> texts) {
        machine->set_masks(0x00, 0x6B);
        machine->set_sink(&sink);
        init(std::move(texts));
        machine->take_dpmi_log();
    }
    // Frames of a ramp that does not repeat within the test.
    static std::vector<int16_t> ramp(int frames, int from) {
        std::vector<int16_t> v(static_cast<size_t>(frames));
        // The values stay below 30000 and so fit int16_t. As 7 and 30000 have no common factor,
        // they repeat only after 30000 frames, which makes a lost or doubled stretch visible.
        for (int i = 0; i < frames; ++i) v[static_cast<size_t>(i)] = static_cast<int16_t>((from + i) * 7 % 30000);
        return v;
    }
};

TEST_F(Pcm86Controls, NativeRateGivesTheDacTheStreamsRateWithTheSamePortAccesses) {
    const std::tuple<int, int> cases[] = {{48000, 0}, {44100, 0}, {32000, 1}, {24000, 2},
                                          {22050, 2}, {16000, 3}, {11025, 3}, {8000, 3}};
    for (auto [rate, code] : cases) {
        SCOPED_TRACE(rate);
        // One trace for each way of opening, fixed rate first, on a machine powered on anew, so
        // that the two can be compared access by access.
        Trace traces[2];
        for (int native = 0; native < 2; ++native) {
            power_on();
            prepare(native ? std::vector<std::string>{"N"} : std::vector<std::string>{});
            EXPECT_EQ(driver->native_rate(), native == 1);
            machine->trace(true);
            driver->open(rate, 2);
            traces[native] = machine->take_trace();
            const BoardView b = machine->board();
            EXPECT_EQ(b.fifo_ctrl & 7, code);
            constexpr int kCodeRate[4] = {44100, 33080, 22050, 16540};
            // At 8000 the native run reports 8000 and the other 16540, though both write rate code
            // 3.
            EXPECT_EQ(driver->rate(), native ? rate : kCodeRate[code]);
            EXPECT_EQ(b.dac_rate, driver->rate());
            driver->shutdown();
        }
        // The ports see exactly the same accesses: the free rate is the
        // machine's own setting, not a port of the board.
        EXPECT_EQ(traces[0], traces[1]);
    }
}

TEST_F(Pcm86Controls, NativeRateReachesTheSink) {
    prepare({"n"});
    driver->open(48000, 2);
    const std::vector<int16_t> a = ramp(3 * kBlockFrames, 0);
    // The count is in frames and the same ramp serves both channels, so checking one of them is
    // enough.
    driver->write(static_cast<int>(a.size()), a.data(), a.data());
    EXPECT_GT(machine->run_dac(1024), 0u);
    EXPECT_EQ(sink.rate, 48000);
}

TEST_F(Pcm86Controls, OtherNOptionsShowUsage) {
    // N takes no value and K needs one, so "Nx" and a bare "K" are both refused.
    EXPECT_THROW(init({"Nx"}), UsageError);
    power_on();
    EXPECT_THROW(init({"K"}), UsageError);
    power_on();
    init({"Kkeys.txt", "B64"});
    EXPECT_EQ(driver->key_path(), "keys.txt");
}

TEST_F(Pcm86Controls, PauseHoldsTheFifoAndResumeGoesOnWithNothingLost) {
    // A frame is 4 bytes, two 16-bit samples. The 32768 bytes written by open are thus 8192 frames
    // of silence, and the 10000 frames played below reach 1808 frames into the ramp, so the pause
    // cuts through real data.
    const size_t kLead = kSilenceBytes / 4;  // the start-up fill of the FIFO
    prepare({});
    driver->open(44100, 2);
    const std::vector<int16_t> a = ramp(4 * kBlockFrames, 1);
    driver->write(static_cast<int>(a.size()), a.data(), a.data());
    EXPECT_EQ(machine->run_dac(10000), 10000u);
    // Pending refills must be finished before the FIFO level is noted, or it could still change
    // for a reason other than the pause.
    machine->wait_interrupts();
    const uint32_t held = machine->board().fifo_bytes;
    const uint8_t ctrl = machine->board().fifo_ctrl;
    ASSERT_EQ(ctrl & 0x80, 0x80);
    machine->trace(true);
    driver->pause(true);
    // Only bit 7 changes: rate code and the other bits of 0xA468 are kept, and the FIFO is not
    // reset.
    EXPECT_EQ(machine->take_trace(), (Trace{in(0xA468, ctrl), in(0xA468, ctrl), out(0xA468, ctrl & 0x7F)}));
    // Paused: the DAC takes nothing, the FIFO keeps its content.
    EXPECT_EQ(machine->run_dac(5000), 0u);
    EXPECT_EQ(machine->board().fifo_bytes, held);
    driver->pause(true);  // a second pause changes nothing
    machine->trace(true);
    driver->pause(false);
    EXPECT_EQ(machine->take_trace(), (Trace{in(0xA468, ctrl & 0x7F), out(0xA468, ctrl)}));
    // Resumed: the rest of the ramp follows the part played, unbroken.
    size_t total = 10000;
    while (total < kLead + a.size()) {
        const size_t n = machine->run_dac(4096);
        // A DAC that has run dry returns 0 and would keep this loop going for ever; the size check
        // after it then reports the missing frames.
        if (n == 0) break;
        total += n;
    }
    ASSERT_GE(sink.played.size(), 2 * (kLead + a.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        // `played` is interleaved, hence the factor 2; kLead skips the silence played first.
        ASSERT_EQ(sink.played[2 * (kLead + i)], a[i]) << "frame " << i;
    }
}

TEST_F(Pcm86Controls, VolumeStepsThroughTheVolumePort) {
    prepare({});
    driver->volume(100);
    machine->trace(true);
    EXPECT_EQ(driver->step_volume(1), 0);  // already at full
    // The result is 3 for each step of attenuation: step 1 gives 3, and 20 steps down stop at 15,
    // giving 45. Two steps up from there is 13, so 39. The port is written even when nothing
    // changes, as the first 0xA0 shows.
    EXPECT_EQ(driver->step_volume(-1), 3);
    EXPECT_EQ(driver->step_volume(-20), 45);
    EXPECT_EQ(driver->step_volume(2), 39);
    EXPECT_EQ(machine->take_trace(),
              (Trace{out(0xA466, 0xA0), out(0xA466, 0xA1), out(0xA466, 0xAF), out(0xA466, 0xAD)}));
}
