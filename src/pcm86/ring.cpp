// The ring of 16 KB blocks between the decoder and the board's FIFO, and the
// board's interrupt routine that feeds the FIFO from it.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/errors.h"
#include "machine/board86_ports.h"
#include "machine/pic8259.h"
#include "pcm86/pcm86_driver.h"

namespace harlune {

namespace {

using namespace board86;

// Stores one sample high byte first: the host's value with its bytes swapped.
inline void put_sample(uint8_t* p, int16_t sample) {
    const uint16_t v = static_cast<uint16_t>(sample);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Stores `count` frames, each the left then the right sample, high byte
// first (the mono driver gives the same samples for both).
#if defined(__x86_64__)
// Sixteen frames at a time on AVX2, where the processor has it; returns the
// frames it stored.
__attribute__((target("avx2"))) int put_frames_avx2(uint8_t* out, const int16_t* left, const int16_t* right,
                                                    int count) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6,
                                          9, 8, 11, 10, 13, 12, 15, 14);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i l = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + i)), swap);
        const __m256i r = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + i)), swap);
        // Frames 0..3 and 8..11, then 4..7 and 12..15: put in order.
        const __m256i lo = _mm256_unpacklo_epi16(l, r);
        const __m256i hi = _mm256_unpackhi_epi16(l, r);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return i;
}
#endif

inline void put_frames(uint8_t* out, const int16_t* left, const int16_t* right, int count, bool avx2) {
    int i = 0;
#if defined(__x86_64__)
    if (avx2) i = put_frames_avx2(out, left, right, count);
#endif
#if defined(__SSE2__)
    // Eight frames at a time: each sample's bytes swapped, the two channels
    // interleaved.
    auto swap = [](__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); };
    for (; i + 8 <= count; i += 8) {
        const __m128i l = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + i)));
        const __m128i r = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(right + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(l, r));
    }
#endif
    for (; i < count; ++i) {
        put_sample(out + 4 * i, left[i]);
        put_sample(out + 4 * i + 2, right[i]);
    }
}

}  // namespace

// A failed output (a recording that cannot be written) ends the program from
// the main flow; the board is stopped first so that the machine is left clean.
void Pcm86Driver::check_output() {
    if (const char* problem = platform_.output_fault()) {
        shutdown();
        platform_.output_end(false);
        throw OutputError(problem);
    }
}

void Pcm86Driver::ring_reset() {
    for (auto& entry : ring_.block_table) entry.store(nullptr, std::memory_order_relaxed);
    std::memset(ring_.silence, 0, sizeof ring_.silence);
    ring_.fill_offset = 0;
    ring_.fill_index = 0;
    ring_.play_index = 0;
}

void Pcm86Driver::start_check() {
    if (board_.paused) return;  // pause(false) puts play back
    // With interrupts off, so that a change fifo_service makes to the same
    // port between the read and the write is not lost.
    platform_.interrupts_off();
    if ((platform_.port_in(kFifoCtrlPort) & (kPlay | kIrqEnable)) != (kPlay | kIrqEnable))
        platform_.port_out(kFifoCtrlPort, static_cast<uint8_t>(platform_.port_in(kFifoCtrlPort) | kPlay | kIrqEnable));
    platform_.interrupts_on();
}

void Pcm86Driver::write(int frames, const int16_t* left, const int16_t* right) {
    if (frames <= 0) return;
    check_output();
    Pcm86Ring& r = ring_;
    long remaining = static_cast<long>(frames) * 4;
    while (remaining > 0) {
        if (r.block_table[r.fill_index].load(std::memory_order_acquire) != nullptr) {
            // The ring is full until the next interrupt, a whole block's
            // time away at a low rate: a stop key must not wait for it.
            if (wait_hook_ && wait_hook_()) return;
            idle_wait();
            check_output();
            continue;
        }
        const int chunk = static_cast<int>(remaining < kBlockBytes - r.fill_offset ? remaining
                                                                                  : kBlockBytes - r.fill_offset);
        uint8_t* out = block_address(r.fill_index) + r.fill_offset;
        const int count = chunk / 4;
        const int16_t* const second = board_.stereo ? right : left;
        const InstructionSet set = platform_.instruction_set();
        put_frames(out, left, second, count, set == InstructionSet::avx2 || set == InstructionSet::avx512);
        if (board_.stereo) right += count;
        left += count;
        r.fill_offset += chunk;
        remaining -= chunk;
        if (r.fill_offset == kBlockBytes) {
            r.fill_offset = 0;
            r.block_table[r.fill_index].store(block_address(r.fill_index), std::memory_order_release);
            r.fill_index = (r.fill_index + 1) % board_.block_count;
            start_check();
        }
    }
}

void Pcm86Driver::fifo_service() {
    Pcm86Ring& r = ring_;
    uint8_t* block = r.block_table[r.play_index].load(std::memory_order_acquire);
    if (block != nullptr) {
        fifo_send(block, kBlockBytes);
        r.block_table[r.play_index].store(nullptr, std::memory_order_release);
        r.play_index = (r.play_index + 1) % board_.block_count;
        ack();
    } else {
        ack();
        fifo_send(r.silence, kBlockBytes);
        if (r.underrun_seen)
            platform_.port_out(kFifoCtrlPort, static_cast<uint8_t>(platform_.port_in(kFifoCtrlPort) & ~(kPlay | kIrqEnable)));
        else
            r.underrun_seen = 1;
    }
}

void Pcm86Driver::ack() {
    Platform& p = platform_;
    p.port_out(kFifoCtrlPort, static_cast<uint8_t>(p.port_in(kFifoCtrlPort) & ~kIrqFlag));
    p.port_out(kFifoCtrlPort, static_cast<uint8_t>(p.port_in(kFifoCtrlPort) | kIrqFlag));
    p.port_out(kFifoCtrlPort, static_cast<uint8_t>(p.port_in(kFifoCtrlPort) | kIrqEnable));
    p.port_out(kPicMasterPort, kPicReadInService);
    io_wait();
    if (p.port_in(kPicMasterPort) & 0x80) {  // input 7, the slave, in service: the line is the slave's
        p.port_out(kPicSlavePort, kPicEndOfInterrupt);
        io_wait();
        p.port_out(kPicSlavePort, kPicReadInService);
        io_wait();
        if (p.port_in(kPicSlavePort) == 0) p.port_out(kPicMasterPort, kPicEndOfInterrupt);
    } else {
        p.port_out(kPicMasterPort, kPicEndOfInterrupt);
    }
    if (p.port_in(board_.opna_base) & 0x03) {
        opna_select(0x27);
        p.port_out(static_cast<uint16_t>(board_.opna_base + 2), 0x30);
    }
}

void Pcm86Driver::flush() {
    Pcm86Ring& r = ring_;
    platform_.interrupts_off();
    for (int i = 0; i < board_.block_count; ++i)
        if (i != r.play_index) r.block_table[i].store(nullptr, std::memory_order_relaxed);
    if (r.block_table[r.play_index].load(std::memory_order_relaxed) != nullptr)
        r.fill_index = (r.play_index + 1) % board_.block_count;
    else
        r.fill_index = r.play_index;
    platform_.interrupts_on();
    r.fill_offset = 0;
}

// Waits until the board has taken every queued block.
void Pcm86Driver::wait_until_handed_over() {
    Pcm86Ring& r = ring_;
    for (;;) {
        platform_.interrupts_off();
        const bool queued = r.block_table[r.play_index].load(std::memory_order_relaxed) != nullptr;
        platform_.interrupts_on();
        if (!queued) return;
        idle_wait();
        check_output();
    }
}

void Pcm86Driver::close() {
    pause(false);  // what is held plays out
    const auto* silence = reinterpret_cast<const int16_t*>(ring_.silence);
    // One block's worth of silence completes and queues the block being filled.
    write(kBlockFrames, silence, silence);
    // Two more blocks of silence: once they have been handed over, the FIFO
    // holds nothing but silence, so the last audio has played when play stops.
    write(2 * kBlockFrames, silence, silence);
    wait_until_handed_over();
    shutdown();
    platform_.output_end(true);
    if (const char* problem = platform_.output_fault()) throw OutputError(problem);
}

void Pcm86Driver::abort() {
    shutdown();
    platform_.output_end(false);
    if (const char* problem = platform_.output_fault()) throw OutputError(problem);
}

}  // namespace harlune
