// The DAC as a real-time sink's thread pulls it: like the real board it
// plays on from the FIFO while its interrupt is being serviced, and a pull
// that the FIFO cannot cover waits for the service that refills it, also
// while the main flow holds interrupts off, rather than playing silence. The
// delivery thread's setup (the host raises its priority with it) runs on
// that thread, which a recording never starts.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pcm86_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kCtrl = 0xA468, kFormat = 0xA46A, kData = 0xA46C;
constexpr size_t kBlockFrames = 4096;  // 16 KB: the interrupt size the driver sets

// Frame i of the test's stream: never zero, so silence shows.
int16_t left_of(size_t i) { return static_cast<int16_t>(i % 30000 + 1); }
int16_t right_of(size_t i) { return static_cast<int16_t>(-static_cast<int>(i / 30000) - 1); }

// The board playing at 44.1 kHz with a 16 KB interrupt size, its line (12)
// unmasked and led to a routine of the test's own, which sends the stream's
// next 16 KB and acknowledges the board and both controllers, after waiting
// for `release` when the test holds it.
class DacPull : public Pcm86Test {
protected:
    void SetUp() override {
        wrapper.target = {&DacPull::routine, this};
        ASSERT_TRUE(machine->allocate_iret_wrapper(&wrapper));
        ASSERT_TRUE(machine->dpmi_set_protected_mode_vector(PicPair::vector_of(12), wrapper.entry));
        machine->set_masks(0x00, 0xEF);
        machine->port_out(kCtrl, 0x30);  // interrupt enable and flag, 44.1 kHz
        machine->port_out(kFormat, 0x7F);  // bit 5 set: the interrupt size
        machine->port_out(kCtrl, 0x10);
        machine->port_out(kFormat, 0xB2);
        send(2 * kBlockFrames);
        machine->port_out(kCtrl, 0xB0);  // play
    }
    void TearDown() override {
        let_go();
        machine->halt();
    }
    void send(size_t frames) {
        std::vector<uint8_t> bytes;
        for (size_t i = sent_; i < sent_ + frames; ++i)
            for (int16_t s : {left_of(i), right_of(i)}) {
                bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
                bytes.push_back(static_cast<uint8_t>(s));
            }
        machine->port_out_string(kData, bytes.data(), static_cast<int>(bytes.size()));
        sent_ += frames;
    }
    static void routine(void* self) { static_cast<DacPull*>(self)->serve(); }
    void serve() {
        if (hold_) released_.wait();
        send(kBlockFrames);
        machine->port_out(kCtrl, static_cast<uint8_t>(machine->port_in(kCtrl) & 0xEF));
        machine->port_out(kCtrl, static_cast<uint8_t>(machine->port_in(kCtrl) | 0x10));
        machine->port_out(0x08, 0x20);
        machine->port_out(0x00, 0x20);
        served.fetch_add(1);
    }
    void hold() { hold_ = true; }
    void let_go() {
        if (hold_ && !let_go_) {
            let_go_ = true;
            release.set_value();
        }
    }
    // Pulls of these sizes, one after the other on a thread of their own (the
    // sound thread's part): their frames, in order.
    std::future<std::vector<int16_t>> pulls(std::vector<size_t> sizes) {
        return std::async(std::launch::async, [this, sizes] {
            std::vector<int16_t> out;
            for (size_t n : sizes) {
                std::vector<int16_t> lr(2 * n);
                EXPECT_EQ(machine->pull(lr.data(), n), n);
                out.insert(out.end(), lr.begin(), lr.end());
            }
            return out;
        });
    }
    // The first frame of `pcm` that is not frame `from + i` of the stream, or its length.
    static size_t follows_from(const std::vector<int16_t>& pcm, size_t from) {
        for (size_t i = 0; 2 * i + 1 < pcm.size(); ++i)
            if (pcm[2 * i] != left_of(from + i) || pcm[2 * i + 1] != right_of(from + i)) return i;
        return pcm.size() / 2;
    }

    IretWrapper wrapper;
    std::promise<void> release;
    std::atomic<int> served{0};

private:
    std::shared_future<void> released_{release.get_future().share()};
    bool hold_ = false;  // set before the first interrupt
    bool let_go_ = false;
    size_t sent_ = 0;  // the sender holds the flag (the test before play, then the routine)
};

TEST_F(DacPull, PlaysOnWhileTheInterruptIsBeingServiced) {
    hold();
    // The request comes with frame 4096; the FIFO still holds 16 KB.
    auto pulled = pulls({kBlockFrames + 1000});
    const bool returned = pulled.wait_for(10s) == std::future_status::ready;
    EXPECT_EQ(served.load(), 0);
    let_go();
    ASSERT_TRUE(returned) << "the pull waited for the interrupt's routine";
    const std::vector<int16_t> pcm = pulled.get();
    EXPECT_EQ(follows_from(pcm, 0), kBlockFrames + 1000);
    machine->wait_interrupts();
    EXPECT_EQ(served.load(), 1);
}

TEST_F(DacPull, APullTheFifoCannotCoverWaitsForTheRefillAlsoBehindInterruptsOff) {
    // The main flow holds interrupts off across the request, which the DAC
    // raises in the first pull; the second needs more than the FIFO keeps.
    machine->interrupts_off();
    auto pulled = pulls({6000, 4000});
    std::this_thread::sleep_for(50ms);
    machine->interrupts_on();
    ASSERT_EQ(pulled.wait_for(10s), std::future_status::ready);
    const std::vector<int16_t> pcm = pulled.get();
    EXPECT_EQ(follows_from(pcm, 0), 10000u) << "the pull played something other than the stream";
    // The refill's block took the FIFO above the interrupt size again: the
    // second pull raised the next request on its way.
    machine->wait_interrupts();
    EXPECT_EQ(served.load(), 2);
}

// A cut after a flush: the DAC plays nothing until the sink has taken it
// and the main flow has waited on the board (its ring then holds what
// follows); then what the FIFO held and the block due next go by unheard,
// through their interrupts, and the next frame heard is the one after them.
TEST_F(DacPull, ACutHoldsTheDacThenSkipsTheFifoAndTheDueBlock) {
    RealtimeStandIn realtime;
    machine->set_sink(&realtime);
    machine->set_idle_halt_limit(1);
    std::vector<int16_t> lr(2 * 100);
    EXPECT_EQ(machine->pull(lr.data(), 100), 100u);
    // The FIFO holds frames 100 to 8191; the routine's next block is due.
    machine->interrupts_off();
    machine->cut(16384);
    machine->interrupts_on();
    EXPECT_EQ(machine->pull(lr.data(), 100), 0u) << "played before the sink took the cut";
    EXPECT_TRUE(machine->take_cut());
    EXPECT_FALSE(machine->take_cut()) << "a cut is taken once";
    EXPECT_EQ(machine->pull(lr.data(), 100), 0u) << "played before the main flow waited on the board";
    machine->dos_idle();
    const std::vector<int16_t> pcm = pulls({5000}).get();
    EXPECT_EQ(follows_from(pcm, 8192 + kBlockFrames), 5000u) << "not the frames after the skipped ones";
    machine->wait_interrupts();
    // The FIFO fell to the interrupt size at frames 4096, 8192, 12288 and
    // 16384: skipped or heard, every block came through an interrupt.
    EXPECT_EQ(served.load(), 4);
    machine->set_sink(nullptr);
}

// The delivery thread's setup, as the host's (which raises the priority),
// but lowering it: always allowed, and the deliveries then come last.
std::atomic<int> setup_runs{0};
std::thread::id setup_thread;
void lower_priority() {
    setup_thread = std::this_thread::get_id();
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    setup_runs.fetch_add(1);
}

// A recording made through the driver, with the delivery thread's setup set
// (after the driver's init) or not at all.
std::vector<int16_t> recording(bool with_setup) {
    MemorySink sink;
    std::vector<int16_t> played;
    {
        Machine machine;
        Pcm86Driver driver(machine);
        machine.set_sink(&sink);
        driver.init({});
        if (with_setup) machine.set_interrupt_thread_setup(&lower_priority);
        driver.open(44100, 2);
        std::vector<int16_t> l, r;
        for (size_t i = 0; i < 5 * kBlockFrames + 777; ++i) {
            l.push_back(left_of(i));
            r.push_back(right_of(i));
        }
        driver.write(static_cast<int>(l.size()), l.data(), r.data());
        driver.close();
        machine.set_sink(nullptr);
        played = sink.played;
    }
    return played;
}

TEST(InterruptThreadSetup, RunsOnTheDeliveryThreadWhichARecordingNeverStarts) {
    // A recording takes every interrupt on the thread that advances the
    // virtual clock, where it is delivered: nothing is handed to the
    // delivery thread, so its setup never runs.
    const std::vector<int16_t> plain = recording(false);
    const std::vector<int16_t> set_up = recording(true);
    EXPECT_EQ(setup_runs.load(), 0) << "the recording handed an interrupt to the delivery thread";
    ASSERT_GT(plain.size(), 2 * (5 * kBlockFrames + 777));
    EXPECT_TRUE(set_up == plain) << "the recording changed with the delivery thread's setup";
    // A request raised from outside goes to the delivery thread, which runs
    // the setup once, on itself, before it delivers.
    Machine machine;
    machine.set_masks(0x00, 0xEF);  // IRQ 12 deliverable (its default handler takes it)
    machine.set_interrupt_thread_setup(&lower_priority);
    machine.pulse_irq(12);
    machine.pulse_irq(12);
    EXPECT_EQ(setup_runs.load(), 1);
    EXPECT_NE(setup_thread, std::this_thread::get_id());
    EXPECT_EQ(machine.unhandled_interrupts(), 2u);
}

}  // namespace
