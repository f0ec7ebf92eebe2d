// The PC-9801-86 board: identification, the OPNA (status/address and data
// ports) and the PCM section with its 32 KB FIFO and the DAC that plays it.
// No thread and no lock of its own: the machine calls it with its bus lock
// held, except for the FIFO's producer side (see Fifo).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "machine/board86_ports.h"
#include "machine/port_bus.h"

namespace harlune {

// The DAC's attenuation law: 3 dB per step of the low four bits of port
// 0xA466, as a gain in 1/32768 rounded to the nearest (step 0: 32768, 1:
// 23198, ... 15: 184); each sample is multiplied by it and the product
// truncated toward zero, so step 0 is bit-exact.
int32_t board_gain(int attenuation);

// The FIFO's bytes. One producer at a time writes them: the thread that holds
// the processor's interrupt flag (a handler, or the main flow with interrupts
// off; any other writer takes the flag for the one access, as an OUT
// instruction cannot be interrupted halfway, or for a whole string output).
// The consumer side (the DAC, and the reset through 0xA468) runs with the bus
// lock held. So the data port needs no lock: `wr` and `rd` count the bytes
// ever written and taken, the producer publishes each byte (or block) by
// storing `wr`, the consumer frees space by storing `rd`.
struct Fifo {
    static constexpr uint32_t kSize = 32768;
    static constexpr uint32_t kMask = kSize - 1;
    alignas(64) std::atomic<uint32_t> wr{0};
    alignas(64) std::atomic<uint32_t> rd{0};
    std::atomic<uint64_t> overflow{0};  // bytes written while full (lost)
    alignas(64) uint8_t data[kSize];  // only bytes the producer has written are read

    void power_on();
    // Producer side.
    void push(uint8_t value) {
        const uint32_t w = wr.load(std::memory_order_relaxed);
        if (w - rd.load(std::memory_order_acquire) == kSize) {
            overflow.store(overflow.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        data[w & kMask] = value;
        wr.store(w + 1, std::memory_order_release);
    }
    // A string output's bytes at once: those that fit, in order, published
    // together; the rest are lost as writes to a full FIFO.
    void push_block(const uint8_t* bytes, uint32_t n) {
        const uint32_t w = wr.load(std::memory_order_relaxed);
        const uint32_t room = kSize - (w - rd.load(std::memory_order_acquire));
        const uint32_t take = n < room ? n : room;
        const uint32_t at = w & kMask;
        const uint32_t first = take < kSize - at ? take : kSize - at;
        std::memcpy(data + at, bytes, first);
        std::memcpy(data, bytes + first, take - first);
        wr.store(w + take, std::memory_order_release);
        if (take < n) overflow.store(overflow.load(std::memory_order_relaxed) + (n - take), std::memory_order_relaxed);
    }
    // Consumer side.
    uint32_t count() const { return wr.load(std::memory_order_acquire) - rd.load(std::memory_order_relaxed); }
    void clear() { rd.store(wr.load(std::memory_order_acquire), std::memory_order_release); }
};
static_assert((Fifo::kSize & (Fifo::kSize - 1)) == 0, "the FIFO ring is indexed by masking");

class Board86 : public PortDevice {
public:
    Fifo fifo;
    uint8_t identification = 0x40;
    uint8_t id_written = 0;
    uint16_t opna_base = 0x188;  // follows the identification (set_identification)
    uint8_t opna_addr = 0;
    uint8_t opna[256] = {};
    uint8_t port_a = 0xC0;
    uint8_t timer_flags = 0;
    int busy_reads = 0;
    uint8_t volume = 0;
    uint8_t ctrl = 0;
    uint8_t format = 0;
    uint8_t irq_size = 0;
    bool request = false;
    // The FIFO's write count when the board last raised its request (or the
    // FIFO was reset): bytes came since then when the count differs.
    uint32_t fed_mark = 0;
    bool play_started = false;  // play went on since the sink was told
    // Our stand-in's own extension, which no real PC-9801-86 has: when
    // nonzero, the DAC plays at exactly this many frames a second, whatever
    // the rate code in 0xA468 says (the ports read and behave as ever).
    // Set by the machine's set_dac_rate, never through a port; 0 at power-on.
    int free_rate = 0;
    // Where the DAC's frames are taken off the FIFO with AVX2 (the
    // machine's instruction set is AVX2 or wider).
    bool avx2 = false;

    // Power-on: identification 0x40 (OPNA at 0x188), I/O port A 0xC0
    // (IRQ 12), every register clear, the FIFO empty.
    void power_on();
    // What port 0xA460 reads; the OPNA moves where the identification says.
    void set_identification(uint8_t value);

    bool claims(uint16_t port) const override;
    uint8_t in(uint16_t port) override;
    // A write to the FIFO data port goes to the FIFO (as Fifo::push).
    void out(uint16_t port, uint8_t value) override;

    // The DAC's rate: the rate code's (0xA468 bits 2-0), or free_rate when set.
    int rate() const;
    // The interrupt line that I/O port A selects (3, 13, 10 or 12).
    int irq() const;
    // The FIFO interrupt size in bytes.
    uint32_t threshold() const { return (irq_size + 1u) * 128u; }

    // Plays up to `frames` frames into lr (interleaved stereo), play being
    // on. Each frame takes four bytes off the FIFO (high byte first, left
    // then right), or is silence while fewer than four are there; it is
    // attenuated by the volume. The board raises its request (`raised`
    // tells), with play, interrupt enable and flag set and no request
    // waiting, by the frame with which the FIFO falls to the interrupt size,
    // and the call stops right after it. It also raises it before any frame
    // when the FIFO already holds no more than the interrupt size and bytes
    // have come since its last request (or the FIFO's reset): a service that
    // came late, after the DAC had played on past the size, leaves the FIFO
    // there, and its refill must ask for the next one. Bytes the producer
    // adds meanwhile count from the next call on. Returns the frames played
    // (0 when the request came before the first).
    size_t play(int16_t* lr, size_t frames, bool& raised);

private:
    void copy_frames(int16_t* lr, uint32_t from, size_t n, int32_t g) const;
};

}  // namespace harlune
