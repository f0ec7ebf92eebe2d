// The machine's devices on their own, without the machine's threads and
// locks: the 8259A pair (cascade, priorities, masks, acknowledge, end of
// interrupt), the board's FIFO and DAC (request edge, attenuation, partial
// frames, the ring's wrap, overflow, reset) and OPNA, the port bus (routing,
// trace) and the DPMI host (vectors, callbacks, wrappers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "param_names.h"
#include "machine/board86.h"
#include "machine/dpmi.h"
#include "machine/pic8259.h"
#include "machine/port_bus.h"

using namespace harlune;

namespace {

// ---------------------------------------------------------------- 8259A pair

struct PickCase {
    const char* what;
    uint8_t master_irr, slave_irr, master_imr, slave_imr, master_isr, slave_isr;
    // The line number pick() returns, or -1 when nothing may be delivered.
    int expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in PickCase's namespace.
inline void PrintTo(const PickCase& c, std::ostream* os) { *os << c.what; }

class PicPick : public ::testing::TestWithParam<PickCase> {};

// The registers are set directly rather than through raise() and acknowledge(), so a failure here
// points at pick() alone.
TEST_P(PicPick, LineDeliveredNext) {
    const PickCase c = GetParam();
    PicPair p;
    // Has to come before the assignments: power-on sets masks of its own (the slave's is 0xFF) and
    // would overwrite the case's values.
    p.power_on();
    p.master.irr = c.master_irr;
    p.slave.irr = c.slave_irr;
    p.master.imr = c.master_imr;
    p.slave.imr = c.slave_imr;
    p.master.isr = c.master_isr;
    p.slave.isr = c.slave_isr;
    EXPECT_EQ(p.pick(), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PicPick,
    ::testing::Values(PickCase{"nothing requested", 0, 0, 0, 0, 0, 0, -1},
                      PickCase{"master line", 0x08, 0, 0, 0, 0, 0, 3},
                      PickCase{"lowest input wins", 0x28, 0, 0, 0, 0, 0, 3},
                      PickCase{"masked master line", 0x08, 0, 0x08, 0, 0, 0, -1},
                      PickCase{"masked line leaves the next", 0x28, 0, 0x08, 0, 0, 0, 5},
                      PickCase{"slave line through input 7", 0, 0x10, 0, 0, 0, 0, 12},
                      PickCase{"slave priorities", 0, 0x14, 0, 0, 0, 0, 10},
                      PickCase{"slave line masked at the slave", 0, 0x10, 0, 0x10, 0, 0, -1},
                      PickCase{"master input 7 masked holds slave lines", 0, 0x10, 0x80, 0, 0, 0, -1},
                      PickCase{"master input 7 requested itself is not a slave line", 0x80, 0, 0, 0, 0, 0, -1},
                      PickCase{"master line before the cascade", 0x08, 0x10, 0, 0, 0, 0, 3},
                      PickCase{"in service blocks itself", 0x08, 0, 0, 0, 0x08, 0, -1},
                      PickCase{"in service blocks lower priorities", 0x20, 0, 0, 0, 0x08, 0, -1},
                      PickCase{"higher priority goes before one in service", 0x02, 0, 0, 0, 0x08, 0, 1},
                      PickCase{"slave line in service blocks the cascade", 0, 0x04, 0, 0, 0x80, 0x10, -1},
                      PickCase{"slave higher line with the cascade in service", 0, 0x04, 0, 0, 0x00, 0x10, 10},
                      PickCase{"master line with the cascade in service", 0x08, 0x10, 0, 0, 0x80, 0x10, 3}),
    PrintedName());

TEST(PicPair, AcknowledgeSetsInServiceAtBothForASlaveLine) {
    PicPair p;
    p.power_on();
    p.slave.imr = 0;
    p.raise(12);
    p.raise(3);
    EXPECT_EQ(p.master.irr, 0x08);
    EXPECT_EQ(p.slave.irr, 0x10);
    p.acknowledge(12);
    EXPECT_EQ(p.slave.irr, 0x00);
    EXPECT_EQ(p.slave.isr, 0x10);
    // Bit 7 is the cascade input. It goes into service together with the slave's own bit, which is
    // why ending a slave interrupt takes work at both chips.
    EXPECT_EQ(p.master.isr, 0x80);
    EXPECT_EQ(p.master.irr, 0x08) << "the master line stays requested";
    EXPECT_EQ(p.pick(), 3);
    p.acknowledge(3);
    EXPECT_EQ(p.master.isr, 0x88);
    EXPECT_EQ(p.master.irr, 0x00);
}

// The end of interrupt as the driver's acknowledge sends it through the
// ports: at the slave, then a look at its in-service register (OCW3), and at
// the master only when the slave has nothing left in service.
TEST(PicPair, EndOfInterruptThroughThePorts) {
    PicPair p;
    p.power_on();
    p.slave.isr = 0x14;  // lines 10 and 12
    p.master.isr = 0x80;
    // The slave has 0x14 in service but nothing requested, so reading 0x00 shows which of the two
    // registers the port returns.
    EXPECT_EQ(p.in(0x08), 0x00) << "command port reads the request register first";
    p.out(0x08, 0x20);
    // 0x0B selects the in-service register for the reads that follow. The choice lasts: the next
    // end of interrupt (0x20) does not undo it, and the second read needs no new select.
    p.out(0x08, 0x0B);
    EXPECT_EQ(p.in(0x08), 0x10) << "non-specific EOI clears the highest priority (line 10)";
    p.out(0x08, 0x20);
    EXPECT_EQ(p.in(0x08), 0x00);
    EXPECT_EQ(p.master.isr, 0x80) << "the slave's EOI does not reach the master";
    p.out(0x00, 0x0B);
    EXPECT_EQ(p.in(0x00), 0x80);
    p.out(0x00, 0x20);
    EXPECT_EQ(p.in(0x00), 0x00);
    p.out(0x00, 0x0A);  // back to the request register
    p.raise(5);
    EXPECT_EQ(p.in(0x00), 0x20);
    // Ports 0x02 and 0x0A hold the two masks. Different patterns show that each chip keeps its
    // own.
    p.out(0x02, 0x5A);
    p.out(0x0A, 0xA5);
    EXPECT_EQ(p.in(0x02), 0x5A);
    EXPECT_EQ(p.in(0x0A), 0xA5);
}

TEST(PicPair, DefaultEndOfInterruptReachesTheMasterOnlyWhenTheSlaveIsDone) {
    PicPair p;
    p.power_on();
    p.slave.isr = 0x14;
    p.master.isr = 0x88;
    p.default_end_of_interrupt(10);
    EXPECT_EQ(p.slave.isr, 0x10);
    EXPECT_EQ(p.master.isr, 0x88);
    // This empties the slave, so the master gets its end of interrupt too. That one is
    // non-specific: it clears the lowest bit set, turning 0x88 into 0x80, and not the cascade bit
    // of the line named.
    p.default_end_of_interrupt(12);
    EXPECT_EQ(p.slave.isr, 0x00);
    EXPECT_EQ(p.master.isr, 0x80) << "the master's highest in service (line 3) went";
    p.default_end_of_interrupt(7);
    EXPECT_EQ(p.master.isr, 0x00);
}

TEST(PicPair, PowerOnPortsAndVectors) {
    PicPair p;
    p.power_on();
    EXPECT_EQ(p.master.imr, 0x00);
    EXPECT_EQ(p.slave.imr, 0xFF);
    for (uint16_t port : std::initializer_list<uint16_t>{0x00, 0x02, 0x08, 0x0A}) EXPECT_TRUE(p.claims(port)) << port;
    for (uint16_t port : std::initializer_list<uint16_t>{0x01, 0x04, 0x0C, 0x5F}) EXPECT_FALSE(p.claims(port)) << port;
    // The vector is the line plus 8 on both chips: 3 gives 0x0B, and 12 gives 0x14.
    EXPECT_EQ(PicPair::vector_of(3), 0x0B);
    EXPECT_EQ(PicPair::vector_of(10), 0x12);
    EXPECT_EQ(PicPair::vector_of(12), 0x14);
    EXPECT_EQ(PicPair::vector_of(13), 0x15);
}

// ---------------------------------------------------------------- FIFO and DAC

class BoardAlone : public ::testing::Test {
protected:
    BoardAlone() { b.power_on(); }
    // Takes interleaved samples, left then right, and sends the high byte of each first, the order
    // in which the board puts samples together.
    void push_frames(std::vector<int16_t> lr) {
        for (int16_t s : lr) {
            const uint16_t v = static_cast<uint16_t>(s);
            b.out(board86::kFifoDataPort, static_cast<uint8_t>(v >> 8));
            b.out(board86::kFifoDataPort, static_cast<uint8_t>(v));
        }
    }
    // Sends the pattern 1, 6, 11, 16 and so on, cut to eight bits. Neighbouring bytes differ, so
    // swapped or skipped bytes show up in the samples. The count need not be a whole number of
    // frames.
    void push_bytes(size_t n) {
        for (size_t i = 0; i < n; ++i) b.out(board86::kFifoDataPort, static_cast<uint8_t>(i * 5 + 1));
    }
    // Returns the frames the board played, which may be fewer than asked for. The buffer is filled
    // with 0x7777 first, so silence written by the board can be told from samples it never
    // touched.
    size_t play(size_t frames, bool& raised) {
        out.assign(2 * frames, 0x7777);
        return b.play(out.data(), frames, raised);
    }
    Board86 b;
    // Holds the output of the last play() call only, left and right interleaved.
    std::vector<int16_t> out;
};

struct EdgeCase {
    // Bits used by these tests: 0x80 play, 0x20 interrupt enable, 0x10 interrupt flag, 0x08 FIFO
    // reset.
    uint8_t ctrl;
    // The size in bytes is (value + 1) * 128: 0x00 gives 128, 0x7F gives 16384 and 0xFF gives
    // 32768.
    uint8_t irq_size;
    size_t bytes;     // in the FIFO before playing
    size_t frames;    // asked for
    size_t played;    // returned
    bool raised;
};

class BoardRequestEdge : public BoardAlone, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(BoardRequestEdge, RaisedByTheFrameThatReachesTheInterruptSize) {
    const EdgeCase c = GetParam();
    // Port 0xA46A takes the interrupt size only while bit 5 is set, and otherwise the sample
    // format. The bit is therefore set for this one write, before the case's own control value
    // goes in.
    b.ctrl = 0x20;
    b.out(0xA46A, c.irq_size);  // interrupt size, bit 5 being set
    b.ctrl = c.ctrl;
    push_bytes(c.bytes);
    bool raised = false;
    EXPECT_EQ(play(c.frames, raised), c.played);
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(b.request, c.raised);
    // A frame is four bytes: two channels of 16 bits.
    EXPECT_EQ(b.fifo.count(), c.bytes - 4 * c.played);
    if (c.raised) {
        EXPECT_LE(b.fifo.count(), b.threshold());
        if (c.played > 0) {
            // One frame earlier the FIFO was still above the size, so the request came neither
            // late nor early.
            EXPECT_GT(b.fifo.count() + 4, b.threshold());
        }
        // Raised once: playing on below the size raises nothing more.
        EXPECT_EQ(play(8, raised), 8u);
        EXPECT_FALSE(raised);
        b.out(0xA468, static_cast<uint8_t>(c.ctrl & ~0x10));
        EXPECT_FALSE(b.request) << "clearing the flag withdraws the request";
    }
}

// First row: 32768 - 16384 leaves 16384 bytes to play, which is 4096 frames, and the call ends
// there although 9000 were asked for. With 131 bytes and a size of 128, one frame leaves 127 and
// raises the request.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardRequestEdge,
    ::testing::Values(EdgeCase{0xB0, 0x7F, 32768, 9000, 4096, true},   // 32768 -> 16384
                      EdgeCase{0xB0, 0x7F, 32768, 4095, 4095, false},  // stops 4 bytes short
                      EdgeCase{0xB0, 0x7F, 16386, 10, 1, true},        // 16386 -> 16382
                      EdgeCase{0xB0, 0x7F, 16384, 10, 0, true},        // at the size, bytes new: at once
                      EdgeCase{0xB0, 0x7F, 1000, 10, 0, true},         // below it likewise
                      EdgeCase{0xB0, 0x00, 131, 40, 1, true},          // 128-byte size
                      EdgeCase{0x90, 0x7F, 32768, 5000, 5000, false},  // no interrupt enable
                      EdgeCase{0xA0, 0x7F, 32768, 5000, 5000, false},  // no flag
                      EdgeCase{0xB0, 0xFF, 32768, 9000, 0, true}),  // size 32768: at it
    [](const ::testing::TestParamInfo<EdgeCase>& p) {
        // googletest wants unique names of letters, digits and underscores, so two rows must not
        // agree in all four of these fields.
        const EdgeCase& c = p.param;
        return "Bytes" + std::to_string(c.bytes) + "Frames" + std::to_string(c.frames) + "Size" +
               std::to_string(c.irq_size) + "Ctrl" + std::to_string(c.ctrl);
    });

// A service that comes late, after the DAC has played on past the interrupt
// size (or through it again while the request waited), leaves the FIFO at
// or below the size: the board asks again as soon as the acknowledge allows,
// so no request is lost. Without new bytes since the request, or after a
// reset, it does not.
struct LateCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    size_t drained;  // frames played on after the request, before the service
    size_t refill;   // bytes the service brings
    size_t after;    // frames played on after the refill, before the acknowledge
    bool raised;     // at the next frame after the acknowledge
};

class BoardLateService : public BoardAlone, public ::testing::WithParamInterface<LateCase> {};

TEST_P(BoardLateService, AsksAgainWhenTheFifoIsStillAtOrBelowTheSize) {
    const LateCase c = GetParam();
    b.ctrl = 0x20;
    b.out(0xA46A, 0x7F);
    b.ctrl = 0xB0;
    push_bytes(32768);
    bool raised = false;
    ASSERT_EQ(play(9000, raised), 4096u);
    ASSERT_TRUE(raised);
    // With drained at 0 this asks for no frames at all, yet raised still has to come back false,
    // since it is true from the call before.
    play(c.drained, raised);
    EXPECT_FALSE(raised) << "asked twice before the acknowledge";
    push_bytes(c.refill);
    play(c.after, raised);
    EXPECT_FALSE(raised) << "asked twice before the acknowledge";
    b.out(0xA468, 0xA0);  // the acknowledge: flag cleared, then set again
    b.out(0xA468, 0xB0);
    const uint32_t held = b.fifo.count();
    const size_t n = play(1, raised);
    EXPECT_EQ(raised, c.raised);
    // The request is raised before a frame is taken, so a raising call plays nothing and the FIFO
    // keeps its count.
    EXPECT_EQ(n, c.raised ? 0u : 1u);
    EXPECT_EQ(b.fifo.count(), held - 4 * n);
}

// The request leaves 16384 bytes. Second row: the refill makes 32768, and 4200 frames take 16800,
// leaving 15968, below the size. Third row: 16384 - 4000 + 16384 is 28768, above it. Last row:
// 8384 is below the size, but no bytes came since the request.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardLateService,
    ::testing::Values(LateCase{"RefilledToTheSizeAfterRunningDry", 9000, 16384, 0, true},
                      LateCase{"RefilledThenPlayedBelowTheSizeBeforeTheAcknowledge", 0, 16384, 4200, true},
                      LateCase{"RefilledAboveTheSize", 1000, 16384, 0, false},
                      LateCase{"NothingBroughtSinceTheRequest", 2000, 0, 0, false}),
    [](const ::testing::TestParamInfo<LateCase>& p) { return std::string(p.param.name); });

TEST_F(BoardAlone, AResetLeavesNothingToAskFor) {
    b.ctrl = 0x20;
    b.out(0xA46A, 0x7F);
    b.ctrl = 0x00;
    push_bytes(20000);
    b.out(0xA468, 0x18);  // reset, flag set
    b.out(0xA468, 0xB0);  // play, interrupt enable and flag
    // Starts as true so that the check below proves play() writes it.
    bool raised = true;
    EXPECT_EQ(play(10, raised), 10u);
    EXPECT_FALSE(raised) << "an empty FIFO that nothing was sent to since its reset";
    push_bytes(8);
    // Eight bytes would make two frames, but the request comes first and ends the call.
    EXPECT_EQ(play(10, raised), 0u);
    EXPECT_TRUE(raised) << "bytes came: the FIFO, far below the size, asks for more";
}

TEST_F(BoardAlone, FewerThanFourBytesPlaySilenceAndStay) {
    // Play alone, without interrupt enable or flag, keeps requests out of this test.
    b.ctrl = 0x80;
    push_bytes(3);
    bool raised = true;
    EXPECT_EQ(play(5, raised), 5u);
    EXPECT_FALSE(raised);
    EXPECT_EQ(out, std::vector<int16_t>(10, 0));
    EXPECT_EQ(b.fifo.count(), 3u);
    push_frames({});  // nothing
    // The fourth byte completes a frame with the three that stayed: 1, 6, 11 and 0x44 give 0x0106
    // and 0x0B44.
    b.out(board86::kFifoDataPort, 0x44);
    EXPECT_EQ(play(2, raised), 1u) << "one whole frame, then the call ends";
    EXPECT_EQ(out[0], static_cast<int16_t>(0x0106));
    EXPECT_EQ(out[1], static_cast<int16_t>(0x0B44));
}

TEST_F(BoardAlone, AttenuationThreeDecibelsPerStepTruncatingTowardZero) {
    EXPECT_EQ(board_gain(0), 32768);
    // Three decibels down is a factor of about 0.708, and 32768 times that is 23198. Fifteen steps
    // make 45 decibels, which leaves 184.
    EXPECT_EQ(board_gain(1), 23198);
    EXPECT_EQ(board_gain(15), 184);
    EXPECT_EQ(board_gain(16), 32768) << "only the low four bits";
    const std::vector<int16_t> in = {32767, -32768, 1, -1, 1000, -1000, 12345, -12345};
    for (int step : {0, 1, 7, 15}) {
        SCOPED_TRACE(step);
        // Each step starts from a fresh board, so no bytes or settings carry over from the step
        // before.
        b.power_on();
        b.ctrl = 0x80;
        b.out(0xA466, static_cast<uint8_t>(0xA0 | step));
        push_frames(in);
        bool raised = false;
        ASSERT_EQ(play(in.size() / 2, raised), in.size() / 2);
        for (size_t i = 0; i < in.size(); ++i) {
            // The largest product, -32768 * 32768, is -2^30 and fits 32 bits. The division by
            // 32768 truncates: at step 1 the sample -1 gives -23198 / 32768, which is 0, where an
            // arithmetic right shift would give -1.
            const int32_t exact = in[i] * board_gain(step);
            EXPECT_EQ(out[i], static_cast<int16_t>(exact / 32768)) << i;
            EXPECT_LE(std::abs(static_cast<int32_t>(out[i])) * 32768, std::abs(exact)) << "toward zero " << i;
        }
    }
}

TEST_F(BoardAlone, FramesAcrossTheEndOfTheRing) {
    b.ctrl = 0x80;
    push_bytes(32766);  // the ring position moves to 32766
    b.out(0xA468, 0x88);  // reset: empty, positions stay
    b.out(0xA468, 0x80);
    EXPECT_EQ(b.fifo.count(), 0u);
    // The bytes of the first frame land at 32766, 32767, 0 and 1, so its left sample ends the ring
    // and its right sample begins it.
    push_frames({0x1234, -2, 0x5678, 0x0100});  // the first frame lies across the end
    bool raised = false;
    ASSERT_EQ(play(2, raised), 2u);
    EXPECT_EQ(out, (std::vector<int16_t>{0x1234, -2, 0x5678, 0x0100}));
}

TEST_F(BoardAlone, WritesToAFullFifoAreLostAndCounted) {
    push_bytes(32768 + 5);
    EXPECT_EQ(b.fifo.count(), 32768u);
    EXPECT_EQ(b.fifo.overflow.load(), 5u);
    b.ctrl = 0x80;
    bool raised = false;
    // One frame frees exactly the four bytes pushed next, so the FIFO is full again and the
    // overflow count stays at 5.
    play(1, raised);
    push_bytes(4);
    EXPECT_EQ(b.fifo.count(), 32768u);
    EXPECT_EQ(b.fifo.overflow.load(), 5u);
}

TEST_F(BoardAlone, PlayStartEdgeAndFormatOrSizeByBitFive) {
    b.out(0xA468, 0x00);
    EXPECT_FALSE(b.play_started);
    b.out(0xA468, 0x80);
    EXPECT_TRUE(b.play_started);
    // Cleared by hand, so that the next write, with play already on, can show that it does not set
    // it again.
    b.play_started = false;
    b.out(0xA468, 0x82);
    EXPECT_FALSE(b.play_started) << "only the edge from off to on";
    EXPECT_EQ(b.rate(), 22050);
    // Bit 5 is clear here, so this byte is the format. After 0xA0 sets the bit, the same port
    // takes the size, and the format written earlier has to survive.
    b.out(0xA46A, 0xB2);
    b.out(0xA468, 0xA0);
    b.out(0xA46A, 0x7F);
    EXPECT_EQ(b.format, 0xB2);
    EXPECT_EQ(b.irq_size, 0x7F);
    EXPECT_EQ(b.threshold(), 16384u);
}

TEST_F(BoardAlone, OpnaBusyTimersPortAAndItsBase) {
    b.out(0x188, 0x27);
    b.timer_flags = 3;
    // 0x188 selects a register and 0x18A writes its data. Of the flags 3, bit 0 (timer A) goes and
    // bit 1 stays, which is the 0x02 in the reads below.
    b.out(0x18A, 0x10);  // reset timer A's flag
    EXPECT_EQ(b.in(0x188), 0x80 | 0x02) << "busy after a data write";
    EXPECT_EQ(b.in(0x188), 0x80 | 0x02);
    // The busy bit shows in two status reads after a data write and is gone in the third.
    EXPECT_EQ(b.in(0x188), 0x02);
    b.out(0x18A, 0x30);
    EXPECT_EQ(b.timer_flags, 0);
    b.out(0x188, 0x0E);
    EXPECT_EQ(b.in(0x18A), 0xC0) << "I/O port A";
    EXPECT_EQ(b.irq(), 12);
    b.port_a = 0x40;
    EXPECT_EQ(b.irq(), 13);
    b.set_identification(0x30);
    EXPECT_EQ(b.opna_base, 0x288);
    EXPECT_FALSE(b.claims(0x188));
    EXPECT_TRUE(b.claims(0x28A));
    // With this value the OPNA ports no longer answer at 0x288, while the board's own port 0xA460
    // still does.
    b.set_identification(0x60);
    EXPECT_FALSE(b.claims(0x288));
    EXPECT_TRUE(b.claims(0xA460));
}

// ---------------------------------------------------------------- port bus

class Register : public PortDevice {
public:
    // A one-byte device at a single port: a read returns the last byte written. Two of them on the
    // same port show which one the bus asks.
    explicit Register(uint16_t port) : port_(port) {}
    bool claims(uint16_t port) const override { return port == port_; }
    uint8_t in(uint16_t) override { return value; }
    void out(uint16_t, uint8_t v) override { value = v; }
    uint8_t value = 0;

private:
    uint16_t port_;
};

TEST(PortBus, RoutesInAttachOrderAndTracesWithDataWritesMerged) {
    PortBus bus;
    Register first(0x10), shadowed(0x10), data(board86::kFifoDataPort);
    bus.attach(first);
    bus.attach(shadowed);
    bus.attach(data);
    bus.out(0x10, 0x42, false);
    EXPECT_EQ(first.value, 0x42);
    EXPECT_EQ(shadowed.value, 0);
    EXPECT_EQ(bus.in(0x33, false), 0xFF) << "no device answers";
    EXPECT_TRUE(bus.take_trace().empty()) << "not traced";

    bus.set_tracing(true);
    bus.in(0x10, true);
    // Five writes in a row to the data port become one entry with the last value, 4, and the count
    // 5.
    for (int i = 0; i < 5; ++i) bus.out(board86::kFifoDataPort, static_cast<uint8_t>(i), true);
    bus.out(0x10, 1, false);
    // The write to 0x10 came in between, so this one opens a new entry instead of joining the
    // earlier run.
    bus.out(board86::kFifoDataPort, 9, false);
    const std::vector<PortAccess> t = bus.take_trace();
    const std::vector<PortAccess> expected = {{0x10, 0x42, false, 1}, {board86::kFifoDataPort, 4, true, 5},
                                              {0x10, 1, true, 1}, {board86::kFifoDataPort, 9, true, 1}};
    EXPECT_EQ(t, expected);
    ASSERT_EQ(t.size(), 4u);
    // The expected entries do not set this field, and t[0] and t[2] differ in it, so the
    // comparison above can only hold if equality leaves it out. It is checked here instead.
    EXPECT_TRUE(t[0].interrupts_off);
    EXPECT_FALSE(t[2].interrupts_off);
    EXPECT_TRUE(bus.take_trace().empty());
}

// ---------------------------------------------------------------- DPMI host

int routine_runs = 0;
// The context is the caller's int, added once per run. It is kept as a bare pointer, so it must
// outlive each call of the routine.
void count_run(void* context) { routine_runs += *static_cast<int*>(context); }

TEST(DpmiHost, VectorsLeadToTheRoutineOnlyThroughTheirOwnMode) {
    DpmiHost h;
    h.power_on();
    int weight = 1;
    RealModeCallback cb;
    cb.target = {count_run, &weight};
    IretWrapper w;
    w.target = {count_run, &weight};
    ASSERT_TRUE(h.allocate_real_mode_callback_iret(&cb));
    ASSERT_TRUE(h.allocate_iret_wrapper(&w));
    EXPECT_FALSE(h.routine(0x14, true)) << "vectors still at their defaults";
    h.set_real_mode_vector(0x14, cb.entry);
    EXPECT_TRUE(h.routine(0x14, true));
    // The real-mode vector is set, but the protected-mode one for the same interrupt is not, and
    // the lookup must not fall back from one to the other.
    EXPECT_FALSE(h.routine(0x14, false));
    EXPECT_FALSE(h.routine(0x15, true));
    h.set_protected_mode_vector(0x14, w.entry);
    routine_runs = 0;
    h.routine(0x14, false)();
    h.routine(0x14, true)();
    EXPECT_EQ(routine_runs, 2);
    // The real-mode vector still holds the callback's entry at this point, so the lookup has to
    // notice that the entry itself is gone.
    h.free_real_mode_callback(&cb);
    EXPECT_FALSE(h.routine(0x14, true)) << "a freed callback leads nowhere";
    EXPECT_EQ(h.callbacks_outstanding(), 0);
    EXPECT_EQ(h.wrappers_outstanding(), 1);
    // The calls in order: allocate callback, allocate wrapper, set real-mode vector, set
    // protected-mode vector, free callback. The lookups through routine() leave no entry.
    EXPECT_EQ(h.take_log(), (std::vector<uint16_t>{0x0303, DpmiHost::kAllocateWrapper, 0x0201, 0x0205, 0x0304}));
}

// A board opened again and again (a format that changes often) calls the
// host each time: the log keeps only the last calls.
TEST(DpmiHost, LogKeepsTheLastCalls) {
    DpmiHost h;
    h.power_on();
    RealModeAddress a{};
    // The count has to exceed kLogLimit, or the size check below would not show old entries being
    // dropped.
    for (int i = 0; i < 5000; ++i) h.get_real_mode_vector(0x14, &a);
    h.set_real_mode_vector(0x14, a);
    const std::vector<uint16_t> log = h.take_log();
    ASSERT_EQ(log.size(), DpmiHost::kLogLimit);
    EXPECT_EQ(log.back(), 0x0201);
    EXPECT_EQ(log.front(), 0x0200);
    EXPECT_TRUE(h.take_log().empty());
}

TEST(DpmiHost, AllocationsFailWhenAskedOrWhenTheSlotsAreGone) {
    DpmiHost h;
    h.power_on();
    // One more than there are slots, so the last allocation finds none left.
    std::vector<RealModeCallback> cbs(DpmiHost::kSlots + 1);
    for (int i = 0; i < DpmiHost::kSlots; ++i) ASSERT_TRUE(h.allocate_real_mode_callback_iret(&cbs[i]));
    EXPECT_FALSE(h.allocate_real_mode_callback_iret(&cbs[DpmiHost::kSlots]));
    // Callbacks need entries of their own, as the entry placed in a vector is what leads to the
    // routine.
    EXPECT_FALSE(cbs[0].entry == cbs[1].entry);
    IretWrapper w;
    // Forces a failure while wrapper slots are still free. Switching it off again must leave the
    // host able to allocate.
    h.fail_wrapper_allocation(true);
    EXPECT_FALSE(h.allocate_iret_wrapper(&w));
    h.fail_wrapper_allocation(false);
    EXPECT_TRUE(h.allocate_iret_wrapper(&w));
    RealModeAddress a;
    // This vector was never set, so it still reads as its default.
    h.get_real_mode_vector(0x0B, &a);
    EXPECT_EQ(a, DpmiHost::default_real_mode_vector(0x0B));
}

}  // namespace
