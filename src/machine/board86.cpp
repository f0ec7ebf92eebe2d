/*
 * Port writes are latched here into board registers, and the DAC side turns FIFO bytes into stereo
 * samples under those registers. out() stores volume, control bits and interrupt size; play()
 * reads them on its next call, takes frames off the ring and decides whether a request is raised.
 * The two meet in `request` and `fed_mark`: play() sets both, while a control write can withdraw
 * the request or move the mark. The identification value decides where the OPNA ports lie, and so
 * what claims() accepts.
 */
#include "machine/board86.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


namespace harlune {

namespace {

// Indexed by the top two bits of port_a; the power-on value 0xC0 gives index 3, IRQ 12.
constexpr int kRowIrq[4] = {3, 13, 10, 12};

// Attenuation law: 3 dB per step, as a gain in 1/32768 rounded to the
// nearest; the product is truncated toward zero. Step 0 is exactly unity.
struct GainTable {
    int32_t g[16];
    GainTable() {
        for (int i = 0; i < 16; ++i)
            g[i] = static_cast<int32_t>(std::lround(32768.0 * std::pow(10.0, -3.0 * i / 20.0)));
    }
};
const GainTable gain_table;

inline int16_t sample_at(const uint8_t* p) {
    // High byte first: FF FE becomes 0xFFFE, which is -2 once taken as signed.
    return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}

void put_frame(int16_t* lr, const uint8_t* b, int32_t g) {
    const int32_t l = sample_at(b);
    const int32_t r = sample_at(b + 2);
    // The product is at most 2^30 in size, so it fits 32 bits. Dividing, unlike a right shift,
    // takes -1 at gain 23198 to 0 and not to -1.
    lr[0] = static_cast<int16_t>(l * g / 32768);
    lr[1] = static_cast<int16_t>(r * g / 32768);
}

#if defined(__x86_64__)
// The samples of n frames at unity gain, 8 frames (16 samples) at a time on
// AVX2 (where the processor has it); returns the frames it stored.
__attribute__((target("avx2"))) size_t swap_frames_avx2(int16_t* lr, const uint8_t* p, size_t n) {
    // The shuffle works within each 128-bit half, so the same sixteen indices appear twice.
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6,
                                          9, 8, 11, 10, 13, 12, 15, 14);
    size_t i = 0;
    // Whole groups of eight are converted: for n = 20 this stores 16 frames and leaves 4 to the
    // caller.
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lr + 2 * i), _mm256_shuffle_epi8(v, swap));
    }
    return i;
}
#endif

}  // namespace

int32_t board_gain(int attenuation) { return gain_table.g[attenuation & 15]; }

// The data bytes stay as they are; with both counters equal none of them counts as readable.
void Fifo::power_on() {
    wr.store(0, std::memory_order_relaxed);
    rd.store(0, std::memory_order_relaxed);
    overflow.store(0, std::memory_order_relaxed);
}

// avx2 keeps its value, since it describes the processor and not the board's state.
void Board86::power_on() {
    fifo.power_on();
    identification = 0x40;
    id_written = 0;
    opna_base = 0x188;
    opna_addr = 0;
    std::memset(opna, 0, sizeof opna);
    port_a = 0xC0;
    timer_flags = 0;
    busy_reads = 0;
    volume = 0;
    ctrl = 0;
    format = 0;
    irq_size = 0;
    request = false;
    fed_mark = 0;
    play_started = false;
    free_rate = 0;
}

void Board86::set_identification(uint8_t value) {
    identification = value;
    // The high nibble selects: 0x40 gives 0x188, 0x50 gives 0x288. Base 0 means no OPNA ports,
    // which claims() has to test or it would accept ports 0 and 2.
    switch (value >> 4) {
    case 1: case 2: case 4: opna_base = 0x188; break;
    case 3: case 5: opna_base = 0x288; break;
    default: opna_base = 0; break;
    }
}

bool Board86::claims(uint16_t port) const {
    return port == board86::kIdPort || port == board86::kVolumePort || port == board86::kFifoCtrlPort ||
           port == board86::kFormatPort || port == board86::kFifoDataPort ||
           (opna_base != 0 && (port == opna_base || port == opna_base + 2));
}

uint8_t Board86::in(uint16_t port) {
    if (port == opna_base) {
        uint8_t status = timer_flags;
        // Reads, not time, count the busy state down: after a data write two status reads show bit
        // 7 and the third shows it clear.
        if (busy_reads > 0) {
            --busy_reads;
            status |= 0x80;
        }
        return status;
    }
    // Register 0x0E reads port_a, so a value written to it lands in opna[] and changes neither
    // this read nor irq().
    if (port == opna_base + 2) return opna_addr == 0x0E ? port_a : opna[opna_addr];
    switch (port) {
    case board86::kIdPort: return identification;
    case board86::kVolumePort: return volume;
    case board86::kFifoCtrlPort: return ctrl;
    case board86::kFormatPort: return format;
    default: return 0;
    }
}

void Board86::out(uint16_t port, uint8_t value) {
    if (port == opna_base) {
        opna_addr = value;
        return;
    }
    if (port == opna_base + 2) {
        opna[opna_addr] = value;
        if (opna_addr == 0x27) {
            if (value & 0x10) timer_flags &= static_cast<uint8_t>(~0x01);
            if (value & 0x20) timer_flags &= static_cast<uint8_t>(~0x02);
        }
        busy_reads = 2;  // the chip is busy for a couple of status reads
        return;
    }
    switch (port) {
    case board86::kIdPort: id_written = value; break;
    case board86::kVolumePort: volume = value; break;
    case board86::kFifoCtrlPort:
        // Compared before ctrl is overwritten, as it needs the old play bit to see play go from
        // off to on.
        if ((value & board86::kPlay) && !(ctrl & board86::kPlay)) play_started = true;
        ctrl = value;
        // Without the new mark, an emptied FIFO would sit below the threshold with an old mark and
        // play() could raise a request at once.
        if (value & board86::kFifoReset) {  // FIFO reset: empty, and nothing has come since
            fifo.clear();
            fed_mark = fifo.wr.load(std::memory_order_acquire);
        }
        if (!(value & board86::kIrqFlag)) request = false;  // flag cleared: request withdrawn
        break;
    case board86::kFormatPort:
        // The enable bit in force at this moment picks the meaning, so the control port must be
        // written first. A size of 7 gives a threshold of 1024 bytes.
        if (ctrl & board86::kIrqEnable) irq_size = value;
        else format = value;
        break;
    case board86::kFifoDataPort: fifo.push(value); break;
    default: break;
    }
}

int Board86::rate() const { return free_rate > 0 ? free_rate : board86::kRates[ctrl & board86::kRateCode]; }

int Board86::irq() const { return kRowIrq[port_a >> 6]; }

size_t Board86::play(int16_t* lr, size_t frames, bool& raised) {
    raised = false;
    const uint32_t r = fifo.rd.load(std::memory_order_relaxed);
    const uint32_t w = fifo.wr.load(std::memory_order_acquire);
    // Unsigned subtraction stays right when the counters wrap: w = 4 and r = 0xFFFFFFFC give 8.
    const uint32_t count = w - r;
    const uint32_t t = threshold();
    constexpr uint8_t kArmed = board86::kPlay | board86::kIrqEnable | board86::kIrqFlag;
    const bool armed = (ctrl & kArmed) == kArmed && !request;
    // Marking w here keeps the same bytes from raising a second request after this one is
    // withdrawn.
    if (armed && count <= t && w != fed_mark) {
        request = true;
        fed_mark = w;
        raised = true;
        return 0;
    }
    size_t n = frames;
    // One to three leftover bytes stay in the FIFO until the rest of their frame arrives.
    if (count < 4) {
        std::memset(lr, 0, n * 2 * sizeof(int16_t));
        return n;
    }
    if (armed && count > t) {
        // The frame that takes the FIFO from above t to t or below.
        const size_t to_request = (count - t + 3) / 4;
        // With count 1030 and t 1024 this is (6 + 3) / 4 = 2: the first frame leaves 1026, the
        // second 1022.
        if (to_request <= n) {
            n = to_request;
            raised = true;
        }
    }
    // This cannot cut a raising call short, because t is at least 128 and to_request therefore
    // stays within the whole frames present.
    if (n > count / 4) n = count / 4;
    copy_frames(lr, r, n, gain_table.g[volume & 0x0F]);
    // Stored after the copy: released earlier, the space could be overwritten by the producer
    // while still being read.
    fifo.rd.store(r + static_cast<uint32_t>(4 * n), std::memory_order_release);
    if (raised) {
        request = true;
        fed_mark = w;
    }
    return n;
}

// n frames from FIFO position `from` on, byte-swapped and attenuated.
void Board86::copy_frames(int16_t* lr, uint32_t from, size_t n, int32_t g) const {
    const uint8_t* data = fifo.data;
    while (n > 0) {
        const uint32_t at = from & Fifo::kMask;
        // Positions need not be multiples of four, as a reset moves rd to wherever wr stands. At
        // 32760 two frames fit; at 32766 none does, and the frame is gathered byte by byte.
        size_t run = (Fifo::kSize - at) / 4;  // whole frames before the ring wraps
        if (run == 0) {                       // a frame across the wrap
            uint8_t b[4];
            for (uint32_t j = 0; j < 4; ++j) b[j] = data[(from + j) & Fifo::kMask];
            put_frame(lr, b, g);
            lr += 2;
            from += 4;
            --n;
            continue;
        }
        if (run > n) run = n;
        const uint8_t* p = data + at;
        if (g == 32768) {
            size_t done = 0;
#if defined(__x86_64__)
            if (avx2) done = swap_frames_avx2(lr, p, run);
#endif
            // Finishes what the vector loop left, or converts the whole run when it was not used.
            for (size_t i = 2 * done; i < 2 * run; ++i) lr[i] = sample_at(p + 2 * i);
        } else {
            for (size_t i = 0; i < 2 * run; ++i) {
                const int32_t s = sample_at(p + 2 * i);
                lr[i] = static_cast<int16_t>(s * g / 32768);
            }
        }
        lr += 2 * run;
        from += static_cast<uint32_t>(4 * run);
        n -= run;
    }
}

}  // namespace harlune
