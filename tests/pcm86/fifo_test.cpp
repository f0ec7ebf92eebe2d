// The board's FIFO and DAC on the machine, against a frame-by-frame model of
// the hardware: four bytes per frame (high byte first), silence while fewer
// than four are there, the request raised by the frame that takes the FIFO
// from above the interrupt size to it or below, or before a frame when the
// FIFO is at or below the size with bytes come since the last request,
// writes to a full FIFO lost, reset through 0xA468 bit 3. The machine plays in runs and takes the data
// port without the bus lock, so odd byte counts, resets at any position (a
// frame then lies across the end of the ring), every interrupt size and both
// ways of writing (with interrupts off and on) are gone through.
#include <deque>
#include <random>

#include "pcm86_fixture.h"

namespace {

constexpr uint16_t kCtrl = 0xA468, kFormat = 0xA46A, kData = 0xA46C, kVolume = 0xA466;

struct ModelBoard {
    std::deque<uint8_t> fifo;
    uint8_t ctrl = 0, volume = 0, irq_size = 0;
    bool request = false;
    bool fed = false;  // bytes came since the last request or reset
    uint64_t overflow = 0;

    void data(uint8_t b) {
        if (fifo.size() == 32768) {
            ++overflow;
        } else {
            fifo.push_back(b);
            fed = true;
        }
    }
    void control(uint8_t v) {
        ctrl = v;
        if (v & 0x08) {
            fifo.clear();
            fed = false;
        }
        if (!(v & 0x10)) request = false;
    }
    size_t run(size_t frames, std::vector<int16_t>& out) {
        size_t played = 0;
        for (; played < frames && (ctrl & 0x80); ++played) {
            const size_t t = (irq_size + 1u) * 128u;
            if (fifo.size() <= t && fed && (ctrl & 0xB0) == 0xB0 && !request) {
                request = true;
                fed = false;
            }
            const size_t before = fifo.size();
            int32_t s[2] = {0, 0};
            if (before >= 4) {
                for (int32_t& x : s) {
                    x = static_cast<int16_t>(static_cast<uint16_t>(fifo[0] << 8 | fifo[1]));
                    fifo.pop_front();
                    fifo.pop_front();
                }
            }
            for (int32_t x : s) out.push_back(static_cast<int16_t>(x * board_gain(volume & 15) / 32768));
            if (before > t && fifo.size() <= t && (ctrl & 0xB0) == 0xB0 && !request) {
                request = true;
                fed = false;
            }
        }
        return played;
    }
};

class Pcm86Fifo : public Pcm86Test {
protected:
    void SetUp() override {
        Pcm86Test::SetUp();
        machine->set_sink(&sink);  // the board's line stays masked: requests are only latched
    }
    // Byte by byte, or as one string output (the driver's way).
    void write(const std::vector<uint8_t>& bytes, bool interrupts_off_while, bool as_string = false) {
        if (interrupts_off_while) machine->interrupts_off();
        if (as_string) machine->port_out_string(kData, bytes.data(), static_cast<int>(bytes.size()));
        for (uint8_t b : bytes) {
            if (!as_string) machine->port_out(kData, b);
            model.data(b);
        }
        if (interrupts_off_while) machine->interrupts_on();
    }
    void control(uint8_t v) {
        machine->port_out(kCtrl, v);
        model.control(v);
    }
    void irq_size(uint8_t v) {
        const uint8_t c = model.ctrl;
        control(static_cast<uint8_t>(c | 0x20));
        machine->port_out(kFormat, v);
        model.irq_size = v;
        control(c);
    }
    void volume(uint8_t step) {
        machine->port_out(kVolume, static_cast<uint8_t>(0xA0 | step));
        model.volume = step;
    }
    void run(size_t frames) {
        EXPECT_EQ(machine->run_dac(frames), model.run(frames, expected));
    }
    void expect_same(const char* where) {
        SCOPED_TRACE(where);
        const BoardView b = machine->board();
        ASSERT_EQ(b.fifo_bytes, model.fifo.size());
        ASSERT_EQ(b.request, model.request);
        ASSERT_EQ(machine->fifo_overflow(), model.overflow);
        ASSERT_EQ(sink.played.size(), expected.size());
        for (; checked < expected.size(); ++checked)
            ASSERT_EQ(sink.played[checked], expected[checked]) << "sample " << checked;
    }
    static std::vector<uint8_t> ramp(size_t n, int start) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + 7 * static_cast<int>(i) + 1);
        return v;
    }
    ModelBoard model;
    std::vector<int16_t> expected;
    size_t checked = 0;  // samples already compared
};

struct CrossingCase {
    uint8_t irq_size;
    size_t bytes;   // in the FIFO when play starts
    uint8_t ctrl;   // play, with or without interrupt enable and flag
    size_t frames;  // played in one call
};

class Pcm86FifoCrossing : public Pcm86Fifo, public ::testing::WithParamInterface<CrossingCase> {};

// One call plays past the interrupt size: the request comes with the right
// frame (seen in the FIFO count it leaves), only when interrupt enable and
// flag are set, and play goes on through it and into silence.
TEST_P(Pcm86FifoCrossing, RequestWithTheFrameThatReachesTheInterruptSize) {
    const CrossingCase c = GetParam();
    irq_size(c.irq_size);
    write(ramp(c.bytes, 3), true);
    control(c.ctrl);
    run(c.frames);
    expect_same("after the run");
    control(static_cast<uint8_t>(c.ctrl & ~0x10));  // flag cleared: request withdrawn
    expect_same("after the acknowledge");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Pcm86FifoCrossing,
    ::testing::Values(CrossingCase{127, 32768, 0xB0, 4096}, CrossingCase{127, 32768, 0xB0, 4095},
                      CrossingCase{127, 32768, 0xB0, 9000}, CrossingCase{127, 16386, 0xB0, 2},
                      CrossingCase{127, 16385, 0xB0, 3}, CrossingCase{127, 16384, 0xB0, 5000},
                      CrossingCase{0, 131, 0xB0, 40}, CrossingCase{0, 130, 0xB0, 1},
                      CrossingCase{255, 32768, 0xB0, 9000}, CrossingCase{63, 20001, 0x90, 6000},
                      CrossingCase{63, 20001, 0xA0, 6000}, CrossingCase{200, 30000, 0xB7, 7500}),
    [](const auto& p) {
        return "Irq" + std::to_string(p.param.irq_size) + "Bytes" + std::to_string(p.param.bytes) + "Ctrl" +
               std::to_string(p.param.ctrl) + "Frames" + std::to_string(p.param.frames);
    });

// Fewer than four bytes play as silence and stay; with the fourth the frame
// plays. A reset at an odd position puts frames across the end of the ring.
TEST_F(Pcm86Fifo, PartialFrameAndFramesAcrossTheEndOfTheRing) {
    control(0x80);
    write(ramp(3, 0), false);
    run(5);
    expect_same("three bytes");
    write(ramp(1, 9), false);
    run(2);
    expect_same("fourth byte");
    control(0x00);
    write(ramp(32767 - 6, 1), true);  // the ring position ends at 32767 - 2
    control(0x88);                    // reset there
    control(0x80);
    write(ramp(32768, 5), true, true);
    write(ramp(5, 2), false, true);  // lost: full
    volume(3);
    run(8193);
    expect_same("across the end");
}

// A string output into a FIFO with less room than it brings keeps the bytes
// that fit, in order and across the end of the ring, and counts the rest as
// lost, also from a writer that does not hold the interrupt flag.
TEST_F(Pcm86Fifo, StringOutputIntoANearlyFullFifoKeepsWhatFits) {
    control(0x00);
    write(ramp(4, 1), true);
    control(0x08);  // reset at position 4
    control(0x00);
    write(ramp(32758, 5), true, true);  // room for 10 more, from position 32762 on
    write(ramp(25, 2), false, true);    // 10 kept, 15 lost
    expect_same("filled");
    control(0x80);
    run(8193);
    expect_same("played");
}

// A long seeded sequence of writes, resets, interrupt sizes, volumes and
// runs, compared after every step.
TEST_F(Pcm86Fifo, RandomSequenceMatchesTheModel) {
    std::mt19937 rng(86);
    const uint8_t controls[] = {0x80, 0xB0, 0x90, 0xA0, 0xB8, 0x88, 0x00, 0xB3, 0x30};
    for (int step = 0; step < 1500; ++step) {
        switch (rng() % 6) {
        case 0:
        case 1: {
            const bool off = rng() % 4 != 0;
            const bool as_string = rng() % 2 != 0;
            write(ramp(off ? rng() % 12000 : rng() % 300, static_cast<int>(rng() % 256)), off, as_string);
            break;
        }
        case 2: control(controls[rng() % std::size(controls)]); break;
        case 3: irq_size(static_cast<uint8_t>(rng())); break;
        case 4: volume(static_cast<uint8_t>(rng() % 16)); break;
        default: run(rng() % 6000); break;
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(("step " + std::to_string(step)).c_str()));
    }
}

}  // namespace
