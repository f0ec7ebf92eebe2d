// Fuzz target: the block ring and the FIFO interrupt service on the emulated
// board, driven by a random sequence of the driver's write and flush, DAC
// play, interrupts, close and abort.
//
// Input: byte 0 picks the rate (bits 2..0), mono (bit 3) and how the run
// ends when no close or abort came (bit 4: abort); byte 1 the ring size
// (-XB, byte x 4 KB); byte 2 the frames the DAC plays per DOS idle call;
// then pairs of an operation and its argument.
//
// Every frame written carries a sequence number (never silence), so what the
// DAC plays can be checked against a model of the ring: the audio played is
// always a prefix of the audio of the blocks handed to the board, in order,
// without a frame lost or repeated; after close all of it has played.
// After each step the ring must hold one run of queued blocks from the play
// index that matches the model, the fill offset must match what was written,
// and the FIFO must never have overflowed (only the shutdown's fill of 32768
// zero bytes may meet a full FIFO).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "pcm86/pcm86_driver.h"

namespace {

using namespace harlune;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ring check failed: %s\n", what);
    std::abort();
}

// The DAC's output, as keys: 0 for a frame of silence, else the frame's bits.
class KeySink : public DacSink {
public:
    bool realtime() const override { return false; }
    void open(int) override {}
    void write(const int16_t* lr, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) {
            const uint32_t key = static_cast<uint16_t>(lr[2 * i]) | static_cast<uint32_t>(static_cast<uint16_t>(lr[2 * i + 1])) << 16;
            if (key != 0) played.push_back(key);
        }
    }
    void drop() override {}
    void drain() override {}
    void close() override {}
    std::vector<uint32_t> played;  // audio frames only
};

struct Model {
    bool mono = false;
    uint32_t next = 0;                          // sequence number of the next frame
    std::vector<uint32_t> fill;                 // keys of the block being filled (0: silence)
    std::deque<std::vector<uint32_t>> queued;   // full blocks not yet handed over
    std::vector<uint32_t> handed;               // audio keys of the blocks handed over, in order
    size_t checked = 0;                         // played frames already compared

    uint32_t key_of(uint32_t seq) const {
        if (mono) {
            const uint32_t v = 1 + seq % 32767;
            return v | v << 16;
        }
        return (seq & 0xFFFF) | (0x4000u | ((seq >> 16) & 0x3FFF)) << 16;
    }
    void add(uint32_t key) {
        fill.push_back(key);
        if (fill.size() == static_cast<size_t>(kBlockFrames)) {
            queued.push_back(std::move(fill));
            fill.clear();
        }
    }
};

KeySink sink;
Model model;
Machine* machine = nullptr;
Pcm86Driver* driver = nullptr;

// Compares the ring with the model: blocks that left the ring were handed to
// the FIFO; then checks what has played so far.
void check_ring() {
    machine->interrupts_off();
    const int count = driver->board().block_count;
    const int play = driver->ring().play_index;
    int queued = 0;
    bool gap = false, run_broken = false, wrong_address = false;
    for (int k = 0; k < count; ++k) {
        const int i = (play + k) % count;
        uint8_t* e = driver->ring().block_table[i].load();
        if (e == nullptr) {
            gap = true;
            continue;
        }
        if (gap) run_broken = true;
        if (e != driver->board().ring.get() + static_cast<long>(i) * kBlockBytes) wrong_address = true;
        ++queued;
    }
    const int fill_offset = driver->ring().fill_offset;
    machine->interrupts_on();
    if (run_broken) fail("queued blocks do not form one run from the play index");
    if (wrong_address) fail("a queued entry does not point at its own block");
    if (static_cast<size_t>(queued) > model.queued.size()) fail("more blocks queued than were filled");
    while (model.queued.size() > static_cast<size_t>(queued)) {
        for (uint32_t k : model.queued.front())
            if (k != 0) model.handed.push_back(k);
        model.queued.pop_front();
    }
    if (static_cast<size_t>(fill_offset) != model.fill.size() * 4) fail("fill offset differs from what was written");
    for (; model.checked < sink.played.size(); ++model.checked) {
        if (model.checked >= model.handed.size()) fail("played audio that was never handed to the board");
        if (sink.played[model.checked] != model.handed[model.checked]) fail("audio lost, repeated or out of order");
    }
}

void write_frames(int frames) {
    std::vector<int16_t> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const uint32_t key = model.key_of(model.next++);
        left[static_cast<size_t>(i)] = static_cast<int16_t>(key & 0xFFFF);
        right[static_cast<size_t>(i)] = static_cast<int16_t>(key >> 16);
        model.add(key);
    }
    // A one-channel device never reads the right array.
    driver->write(frames, left.data(), model.mono ? nullptr : right.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int kRates[8] = {48000, 44100, 32000, 24000, 22050, 16000, 11025, 40001};
    const int rate = kRates[data[0] & 7];
    const bool mono = (data[0] & 8) != 0;
    const bool end_by_abort = (data[0] & 16) != 0;

    // A machine at power-on and the driver at program start, for this run.
    auto run_machine = std::make_unique<Machine>();
    auto run_driver = std::make_unique<Pcm86Driver>(*run_machine);
    machine = run_machine.get();
    driver = run_driver.get();
    sink.played.clear();
    model = Model{};
    model.mono = mono;
    machine->set_sink(&sink);
    machine->set_idle_frames(32 + data[2] * 16);

    driver->init({"B" + std::to_string(data[1] * 4)});
    driver->open(rate, mono ? 1 : 2);
    driver->volume(100);  // unity gain: the DAC gives back the samples bit for bit
    check_ring();

    bool closed = false, aborted = false;
    long budget = 48L * kBlockFrames;  // frames written per run, to keep runs short
    for (size_t at = 3; at + 1 < size && !closed && !aborted; at += 2) {
        const uint8_t op = data[at], arg = data[at + 1];
        switch (op % 8) {
        case 0:
        case 1: {
            const int frames = op % 8 == 0 ? arg + 1 : (arg + 1) * 64;
            if (budget < frames) break;
            budget -= frames;
            write_frames(frames);
            break;
        }
        case 2:
            machine->run_dac(static_cast<size_t>(arg + 1) * 128);
            break;
        case 3: {
            // An interrupt on the board's line while its FIFO has room for a
            // block (as a request raised a little early would come), or one
            // on another line, which its default handler takes.
            const int line = arg % 16;
            if (line == 12 && machine->board().fifo_bytes > 16384) break;
            if (line == 2) break;  // the slave's cascade input
            machine->pulse_irq(line);
            break;
        }
        case 4:
            check_ring();
            driver->flush();
            if (!model.queued.empty()) model.queued.resize(1);
            model.fill.clear();
            break;
        case 5:
            if (arg < 16) {  // a stop is rare, so most runs go on
                closed = true;
                break;
            }
            machine->run_dac(static_cast<size_t>(arg) * 8);
            break;
        case 6:
            if (arg < 16) aborted = true;
            break;
        default:
            driver->volume(100);
            break;
        }
        check_ring();
        if (machine->fifo_overflow() != 0) fail("FIFO overflow while streaming");
    }

    if (!closed && !aborted) {
        if (end_by_abort) aborted = true;
        else closed = true;
    }
    if (closed) {
        driver->close();
        for (int i = 0; i < 3 * kBlockFrames; ++i) model.add(0);
    } else {
        driver->abort();
    }
    const uint64_t overflow = machine->fifo_overflow();
    if (overflow > 32768) fail("FIFO overflow beyond the shutdown's fill");
    if (closed) {
        // Every queued block was handed over before the board stopped.
        check_ring();
        if (!model.queued.empty()) fail("blocks still queued after close");
        if (sink.played.size() != model.handed.size()) fail("close stopped before the last audio played");
    } else {
        check_ring();
    }
    // A flush after the stop only resets the bookkeeping.
    driver->flush();
    run_machine.reset();  // its interrupt delivery stops before the driver goes
    run_driver.reset();
    machine = nullptr;
    driver = nullptr;
    return 0;
}
