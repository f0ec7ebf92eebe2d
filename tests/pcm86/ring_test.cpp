// The block ring and the FIFO interrupt service: filling and queueing,
// pacing, byte order, flush, close, abort and underruns, on the machine with
// a sink that keeps what the DAC played.
#include <algorithm>
#include <cstring>

#include "pcm86_fixture.h"

namespace {

class Pcm86Ring : public Pcm86Test {
protected:
    void open(std::vector<std::string> texts = {}, int channels = 2) {
        machine->set_sink(&sink);
        init(std::move(texts));
        driver->open(44100, channels);
        driver->volume(100);
    }
    // Writes `frames` frames of a ramp that has no zero sample; returns them.
    std::vector<int16_t> write_ramp(int frames, int start = 0) {
        std::vector<int16_t> l, r;
        for (int i = start; i < start + frames; ++i) {
            l.push_back(static_cast<int16_t>(i % 20000 + 1));
            r.push_back(static_cast<int16_t>(-(i % 20000) - 1));
        }
        driver->write(frames, l.data(), r.data());
        std::vector<int16_t> lr;
        for (int i = 0; i < frames; ++i) {
            lr.push_back(l[i]);
            lr.push_back(r[i]);
        }
        return lr;
    }
    uint8_t* block(int i) { return driver->board().ring.get() + i * kBlockBytes; }
    bool queued(int i) {
        machine->interrupts_off();
        const bool q = driver->ring().block_table[i].load() != nullptr;
        machine->interrupts_on();
        return q;
    }
    bool playing() { return (machine->board().fifo_ctrl & 0xA0) == 0xA0; }
};

TEST_F(Pcm86Ring, ByteOrderStereoAndMono) {
    open();
    const int16_t l[] = {0x1234, -2};
    const int16_t r[] = {0x5678, 0x0100};
    driver->write(2, l, r);
    const uint8_t expected[] = {0x12, 0x34, 0x56, 0x78, 0xFF, 0xFE, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(block(0), expected, sizeof expected), 0);
    EXPECT_EQ(driver->ring().fill_offset, 8);

    power_on();
    open({}, 1);
    driver->write(2, l, nullptr);  // the right array is never read
    const uint8_t mono[] = {0x12, 0x34, 0x12, 0x34, 0xFF, 0xFE, 0xFF, 0xFE};
    EXPECT_EQ(std::memcmp(block(0), mono, sizeof mono), 0);
}

TEST_F(Pcm86Ring, NoFramesWritesNothing) {
    open();
    machine->trace(true);
    for (int frames : {0, -1, -4096}) driver->write(frames, nullptr, nullptr);
    EXPECT_EQ(driver->ring().fill_offset, 0);
    EXPECT_TRUE(machine->take_trace().empty());
}

TEST_F(Pcm86Ring, WriteAcrossABlockQueuesItAndStartsPlay) {
    open();
    write_ramp(4095);
    EXPECT_FALSE(queued(0));
    EXPECT_FALSE(playing());
    machine->trace(true);
    write_ramp(2, 5000);
    EXPECT_TRUE(queued(0));
    EXPECT_EQ(driver->ring().block_table[0].load(), block(0));
    EXPECT_EQ(driver->ring().fill_index, 1);
    EXPECT_EQ(driver->ring().fill_offset, 4);
    // start_check: a look at 0xA468, then play and interrupt enable set.
    const std::vector<PortAccess> expected = {in(0xA468, 0x10), in(0xA468, 0x10), out(0xA468, 0xB0)};
    EXPECT_EQ(machine->take_trace(), expected);
    EXPECT_TRUE(playing());
    // The last byte of block 0 and the first of block 1 came from the one call.
    EXPECT_NE(block(0)[kBlockBytes - 1], 0);
    EXPECT_NE(block(1)[0], 0);
}

TEST_F(Pcm86Ring, FullRingWaitsUntilTheServiceFreesTheBlock) {
    open({"B48"});
    ASSERT_EQ(driver->board().block_count, 3);
    write_ramp(3 * kBlockFrames);
    EXPECT_EQ(queued_count(), 3);
    EXPECT_EQ(driver->ring().fill_index, play_index());
    EXPECT_TRUE(sink.played.empty());  // nothing waited so far
    write_ramp(1);
    // The write waited until block 0 had gone to the FIFO, then filled it.
    EXPECT_EQ(play_index(), 1);
    EXPECT_FALSE(queued(0));
    EXPECT_EQ(driver->ring().fill_offset, 4);
    // The DAC played the 32768 zero bytes' first half while the call waited.
    EXPECT_EQ(sink.played.size(), 2u * 4096);
    EXPECT_GT(machine->interrupts_delivered(InterruptPath::real_mode), 0u);
    EXPECT_EQ(machine->unhandled_interrupts(), 0u);
}

// A write that finds the ring full asks the wait hook first: true ends the
// write at once (a stop key), false waits for the service as without one.
TEST_F(Pcm86Ring, WaitHookEndsAWriteThatWaitsForRoom) {
    open({"B48"});
    write_ramp(3 * kBlockFrames);
    int asked = 0;
    driver->set_wait_hook([&] { return ++asked > 0; });
    write_ramp(1);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(sink.played.empty());  // nothing waited
    EXPECT_EQ(play_index(), 0);
    EXPECT_EQ(driver->ring().fill_offset, 0);
    EXPECT_EQ(queued_count(), 3);
    asked = 0;
    driver->set_wait_hook([&] { return ++asked < 0; });
    write_ramp(1);
    EXPECT_GE(asked, 1);
    EXPECT_EQ(play_index(), 1);
    EXPECT_EQ(driver->ring().fill_offset, 4);
    // A write with room never asks.
    asked = 0;
    write_ramp(10);
    EXPECT_EQ(asked, 0);
}

TEST_F(Pcm86Ring, ServiceOrderBlockThenAckUnderrunAckThenSilence) {
    open();
    write_ramp(kBlockFrames);
    machine->trace(true);
    machine->run_dac(4096);  // the FIFO falls to 16384: block 0 goes over
    std::vector<PortAccess> t = machine->take_trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), (PortAccess{0xA46C, block(0)[kBlockBytes - 1], true, 16384}));
    EXPECT_EQ(t[1], in(0xA468, 0xB0));
    EXPECT_EQ(play_index(), 1);
    machine->run_dac(4096);  // nothing queued: underrun
    t = machine->take_trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), in(0xA468, 0xB0));
    const auto data = std::find_if(t.begin(), t.end(), [](const PortAccess& a) { return a.port == 0xA46C; });
    ASSERT_NE(data, t.end());
    EXPECT_EQ(*data, (PortAccess{0xA46C, 0, true, 16384}));
    EXPECT_EQ(data + 1, t.end());  // first underrun: play goes on untouched
    EXPECT_EQ(play_index(), 1);
    EXPECT_EQ(machine->interrupts_delivered(InterruptPath::protected_mode), 2u);
}

// On the virtual clock the DAC's request is taken where the DAC raises it;
// one raised while the main flow holds interrupts off waits, and is taken
// once they are on, with the same service.
TEST_F(Pcm86Ring, ARequestRaisedBehindInterruptsOffIsTakenOnceTheyAreOn) {
    open();
    const std::vector<int16_t> lr = write_ramp(kBlockFrames);
    machine->interrupts_off();
    EXPECT_EQ(machine->run_dac(4096), 4096u);  // the FIFO falls to 16384: the request
    EXPECT_EQ(machine->interrupts_delivered(InterruptPath::protected_mode), 0u);
    EXPECT_EQ(driver->ring().play_index, 0);
    machine->interrupts_on();
    machine->wait_interrupts();
    EXPECT_EQ(machine->interrupts_delivered(InterruptPath::protected_mode), 1u);
    EXPECT_EQ(play_index(), 1);
    // Block 0 follows the start-up fill's 8192 frames of silence.
    EXPECT_EQ(machine->run_dac(4096 + kBlockFrames), 4096u + kBlockFrames);
    ASSERT_EQ(sink.played.size(), 2u * (8192 + kBlockFrames));
    EXPECT_TRUE(std::equal(lr.begin(), lr.end(), sink.played.begin() + 2 * 8192));
}

TEST_F(Pcm86Ring, FirstUnderrunPlaysOnSecondPausesUntilTheNextBlock) {
    open();
    write_ramp(kBlockFrames);
    machine->run_dac(4096);  // block 0 handed over
    machine->run_dac(4096);  // first underrun
    EXPECT_TRUE(playing());
    machine->interrupts_off();
    EXPECT_EQ(driver->ring().underrun_seen, 1);
    machine->interrupts_on();
    machine->run_dac(4096);  // second underrun: paused
    EXPECT_FALSE(playing());
    const size_t before = sink.played.size();
    EXPECT_EQ(machine->run_dac(4096), 0u);  // a paused board plays nothing
    EXPECT_EQ(sink.played.size(), before);
    write_ramp(kBlockFrames);
    EXPECT_TRUE(playing());
    // Much later, after playing on, the next underrun pauses again at once.
    machine->run_dac(3 * 4096);
    EXPECT_FALSE(playing());
    EXPECT_EQ(machine->fifo_overflow(), 0u);
}

TEST_F(Pcm86Ring, FlushKeepsTheBlockAtPlayIndexWhenQueued) {
    open();
    write_ramp(2 * kBlockFrames + 100);
    machine->run_dac(4096);  // block 0 handed over: play_index 1, block 1 queued
    ASSERT_EQ(play_index(), 1);
    machine->trace(true);
    driver->flush();
    EXPECT_TRUE(machine->take_trace().empty());
    EXPECT_TRUE(queued(1));
    EXPECT_EQ(queued_count(), 1);
    EXPECT_EQ(driver->ring().fill_index, 2);
    EXPECT_EQ(driver->ring().fill_offset, 0);
}

TEST_F(Pcm86Ring, FlushWithNothingQueuedRestartsAtPlayIndex) {
    open();
    write_ramp(kBlockFrames + 4 * kBlockFrames);  // blocks 0..4 queued
    write_ramp(50);
    machine->run_dac(4096);  // block 0 out
    driver->flush();            // drops 2..4; block 1 stays
    machine->run_dac(4096);  // block 1 out: nothing queued, play_index 2
    ASSERT_EQ(play_index(), 2);
    ASSERT_EQ(queued_count(), 0);
    write_ramp(10);
    driver->flush();
    EXPECT_EQ(driver->ring().fill_index, 2);
    EXPECT_EQ(driver->ring().fill_offset, 0);
}

struct CloseCase {
    int frames;  // written before pcm_close
};

class Pcm86Close : public Pcm86Ring, public ::testing::WithParamInterface<CloseCase> {};

// On every instruction set the processor has: the ring's and the board's
// vector code move the same bytes.
TEST_P(Pcm86Close, EverySampleWrittenPlaysBeforePlayStops) {
    for (InstructionSet set :
         {InstructionSet::scalar, InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512}) {
        if (!instruction_set_available(set)) continue;
        SCOPED_TRACE(instruction_set_name(set));
        sink.played.clear();
        sink.drains = 0;
        power_on(set);
        open();
        const std::vector<int16_t> lr = write_ramp(GetParam().frames);
        const int f = (GetParam().frames * 4) % kBlockBytes;
        const int last = (GetParam().frames * 4) / kBlockBytes;  // block holding the last audio (or silence)
        driver->close();
        // The block that was partly filled carries f bytes of audio, then zeros.
        for (int i = f; i < kBlockBytes; ++i) ASSERT_EQ(block(last % driver->board().block_count)[i], 0) << i;
        ASSERT_GE(sink.played.size(), 2u * 8192 + lr.size());
        for (size_t i = 0; i < 2u * 8192; ++i) ASSERT_EQ(sink.played[i], 0);
        EXPECT_TRUE(std::equal(lr.begin(), lr.end(), sink.played.begin() + 2 * 8192));
        EXPECT_TRUE(std::all_of(sink.played.begin() + 2 * 8192 + static_cast<long>(lr.size()), sink.played.end(),
                                [](int16_t s) { return s == 0; }));
        EXPECT_FALSE(playing());
        EXPECT_EQ(sink.drains, 1);
        EXPECT_EQ(machine->callbacks_outstanding(), 0);
        // Nothing was lost while streaming; the shutdown's 32768 zero bytes meet
        // a full FIFO (16384 left plus the last block) and are dropped by it.
        EXPECT_EQ(machine->fifo_overflow(), 32768u);
    }
}

INSTANTIATE_TEST_SUITE_P(FillOffsets, Pcm86Close,
                         ::testing::Values(CloseCase{0}, CloseCase{kBlockFrames}, CloseCase{3 * kBlockFrames},
                                           CloseCase{1000}, CloseCase{5 * kBlockFrames + 1},
                                           CloseCase{20 * kBlockFrames - 1}),
                         [](const auto& p) { return "Frames" + std::to_string(p.param.frames); });

TEST_F(Pcm86Ring, AbortPlaysNothingQueuedAndDoesNotWait) {
    open();
    write_ramp(3 * kBlockFrames + 10);
    driver->abort();
    EXPECT_TRUE(sink.played.empty());
    EXPECT_FALSE(playing());
    EXPECT_EQ(queued_count(), 3);  // bookkeeping unchanged
    EXPECT_EQ(sink.drops, 1);
    EXPECT_EQ(machine->callbacks_outstanding(), 0);
    EXPECT_EQ(machine->wrappers_outstanding(), 0);
    machine->trace(true);
    driver->flush();
    EXPECT_TRUE(machine->take_trace().empty());
    EXPECT_EQ(queued_count(), 1);  // only the block at play_index stays
    EXPECT_EQ(machine->run_dac(4096), 0u);
}

TEST_F(Pcm86Ring, StartCheckRunsWithInterruptsOff) {
    open();
    write_ramp(kBlockFrames - 1);
    machine->trace(true);
    write_ramp(1);
    const std::vector<PortAccess> t = machine->take_trace();
    ASSERT_EQ(t.size(), 3u);
    for (const PortAccess& a : t) EXPECT_TRUE(a.interrupts_off);
    EXPECT_TRUE(machine->board().interrupts_on);
    // The rest of pcm_write runs with interrupts on: the fill itself makes no
    // port access, and the next call's wait lets the interrupt through.
    machine->trace(true);
    write_ramp(8 * kBlockFrames);
    bool service_seen = false;
    for (const PortAccess& a : machine->take_trace())
        if (a.port == 0xA46C) service_seen = service_seen || a.interrupts_off;
    EXPECT_TRUE(service_seen);
}

TEST_F(Pcm86Ring, DacAttenuatesThreeDecibelsPerStepTruncatingTowardZero) {
    EXPECT_EQ(board_gain(0), 32768);
    EXPECT_EQ(board_gain(1), 23198);
    EXPECT_EQ(board_gain(2), 16423);
    EXPECT_EQ(board_gain(15), 184);
    const std::pair<int, int> volumes[] = {{100, 0}, {93, 1}, {50, 7}, {0, 15}};
    for (auto [percent, step] : volumes) {
        SCOPED_TRACE(percent);
        power_on();
        sink.played.clear();
        open();
        driver->volume(percent);
        std::vector<int16_t> l(kBlockFrames), r(kBlockFrames);
        for (int i = 0; i < kBlockFrames; ++i) {
            l[i] = static_cast<int16_t>(i * 8 - 16384);
            r[i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
        }
        driver->write(kBlockFrames, l.data(), r.data());
        machine->run_dac(8192 + kBlockFrames);
        ASSERT_EQ(sink.played.size(), 2u * (8192 + kBlockFrames));
        const int32_t g = board_gain(step);
        for (int i = 0; i < kBlockFrames; ++i) {
            ASSERT_EQ(sink.played[2 * (8192 + i)], static_cast<int16_t>(l[i] * g / 32768)) << i;
            ASSERT_EQ(sink.played[2 * (8192 + i) + 1], static_cast<int16_t>(r[i] * g / 32768)) << i;
        }
    }
}

}  // namespace
