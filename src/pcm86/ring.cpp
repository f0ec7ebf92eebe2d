// The ring of 16 KB blocks between the decoder and the board's FIFO, and the
// board's interrupt routine that feeds the FIFO from it.
#include <cstring>

#include "common/device.h"
#include "common/exits.h"
#include "pcm86.h"

namespace {

constexpr uint16_t kFifoCtrlPort = 0xA468;

// A failed output (a recording that cannot be written) ends the program from
// the main flow; the board is stopped first so that the machine is left clean.
void check_output() {
    if (const char* problem = platform_output_fault()) {
        pcm86_shutdown();
        platform_output_end(false);
        fatal_exit(problem);
    }
}

inline uint8_t* block_address(int index) { return pcm86.ring + index * kBlockBytes; }

// Stores one sample high byte first: the host's value with its bytes swapped.
inline void put_sample(uint8_t* p, int16_t sample) {
    const uint16_t v = static_cast<uint16_t>(sample);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

Pcm86Ring pcm86_ring;

void pcm86_ring_reset() {
    for (auto& entry : pcm86_ring.block_table) entry.store(nullptr, std::memory_order_relaxed);
    std::memset(pcm86_ring.silence, 0, sizeof pcm86_ring.silence);
    pcm86_ring.fill_offset = 0;
    pcm86_ring.fill_index = 0;
    pcm86_ring.play_index = 0;
}

void start_check() {
    // With interrupts off, so that a change fifo_service makes to the same
    // port between the read and the write is not lost.
    interrupts_off();
    if ((port_in(kFifoCtrlPort) & 0xA0) != 0xA0)
        port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) | 0xA0));
    interrupts_on();
}

void pcm_write(int frames, const int16_t* left, const int16_t* right) {
    if (frames <= 0) return;
    check_output();
    Pcm86Ring& r = pcm86_ring;
    long remaining = static_cast<long>(frames) * 4;
    while (remaining > 0) {
        if (r.block_table[r.fill_index].load(std::memory_order_acquire) != nullptr) {
            idle_wait();
            check_output();
            continue;
        }
        const int chunk = static_cast<int>(remaining < kBlockBytes - r.fill_offset
                                               ? remaining
                                               : kBlockBytes - r.fill_offset);
        uint8_t* out = block_address(r.fill_index) + r.fill_offset;
        const int count = chunk / 4;
        if (pcm86.stereo) {
            for (int i = 0; i < count; ++i, out += 4) {
                put_sample(out, left[i]);
                put_sample(out + 2, right[i]);
            }
            right += count;
        } else {
            for (int i = 0; i < count; ++i, out += 4) {
                put_sample(out, left[i]);
                put_sample(out + 2, left[i]);
            }
        }
        left += count;
        r.fill_offset += chunk;
        remaining -= chunk;
        if (r.fill_offset == kBlockBytes) {
            r.fill_offset = 0;
            r.block_table[r.fill_index].store(block_address(r.fill_index), std::memory_order_release);
            r.fill_index = (r.fill_index + 1) % pcm86.block_count;
            start_check();
        }
    }
}

void fifo_service() {
    Pcm86Ring& r = pcm86_ring;
    uint8_t* block = r.block_table[r.play_index].load(std::memory_order_acquire);
    if (block != nullptr) {
        fifo_send(block, kBlockBytes);
        r.block_table[r.play_index].store(nullptr, std::memory_order_release);
        r.play_index = (r.play_index + 1) % pcm86.block_count;
        pcm86_ack();
    } else {
        pcm86_ack();
        fifo_send(r.silence, kBlockBytes);
        if (r.underrun_seen)
            port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) & 0x5F));
        else
            r.underrun_seen = 1;
    }
}

void pcm86_ack() {
    port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) & 0xEF));
    port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) | 0x10));
    port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) | 0x20));
    port_out(0x00, 0x0B);
    io_wait();
    if (port_in(0x00) & 0x80) {
        port_out(0x08, 0x20);
        io_wait();
        port_out(0x08, 0x0B);
        io_wait();
        if (port_in(0x08) == 0) port_out(0x00, 0x20);
    } else {
        port_out(0x00, 0x20);
    }
    if (port_in(pcm86.opna_base) & 0x03) {
        opna_select(0x27);
        port_out(static_cast<uint16_t>(pcm86.opna_base + 2), 0x30);
    }
}

void pcm_flush() {
    Pcm86Ring& r = pcm86_ring;
    interrupts_off();
    for (int i = 0; i < pcm86.block_count; ++i)
        if (i != r.play_index) r.block_table[i].store(nullptr, std::memory_order_relaxed);
    if (r.block_table[r.play_index].load(std::memory_order_relaxed) != nullptr)
        r.fill_index = (r.play_index + 1) % pcm86.block_count;
    else
        r.fill_index = r.play_index;
    interrupts_on();
    r.fill_offset = 0;
}

namespace {

// Waits until the board has taken every queued block.
void wait_until_handed_over() {
    Pcm86Ring& r = pcm86_ring;
    for (;;) {
        interrupts_off();
        const bool queued = r.block_table[r.play_index].load(std::memory_order_relaxed) != nullptr;
        interrupts_on();
        if (!queued) return;
        idle_wait();
        check_output();
    }
}

}  // namespace

void pcm_close() {
    Pcm86Ring& r = pcm86_ring;
    // One block's worth of silence completes and queues the block being filled.
    pcm_write(kBlockFrames, reinterpret_cast<const int16_t*>(r.silence),
              reinterpret_cast<const int16_t*>(r.silence));
    // Two more blocks of silence: once they have been handed over, the FIFO
    // holds nothing but silence, so the last audio has played when play stops.
    pcm_write(2 * kBlockFrames, reinterpret_cast<const int16_t*>(r.silence),
              reinterpret_cast<const int16_t*>(r.silence));
    wait_until_handed_over();
    pcm86_shutdown();
    platform_output_end(true);
    if (const char* problem = platform_output_fault()) fatal_exit(problem);
}

void pcm_abort() {
    pcm86_shutdown();
    platform_output_end(false);
    if (const char* problem = platform_output_fault()) fatal_exit(problem);
}
