// Inside the 86PCM module: the board control, the block ring and the FIFO
// interrupt service. The device operations themselves are in common/device.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform.h"

constexpr int kBlockBytes = 16384;
constexpr int kBlockFrames = kBlockBytes / 4;
constexpr int kMaxBlocks = 64;
constexpr int kSilenceBytes = 32768;

// One row of the interrupt-line table, as three columns of four bytes.
struct IrqLineTable {
    uint8_t mask_port[4];
    uint8_t mask_bit[4];
    uint8_t vector[4];
};
extern const IrqLineTable irq_line_table;

// Board state, one instance.
struct Pcm86Board {
    uint16_t opna_base = 0;
    uint16_t pic_mask_port = 0;
    uint8_t pic_mask_bit = 0;
    uint8_t irq_vector = 0;
    uint8_t line_was_enabled = 0;
    uint8_t saved_pic_mask = 0;
    uint8_t saved_fifo_ctrl = 0;
    uint8_t saved_format = 0;
    uint8_t attenuation = 0;
    uint8_t rate_code = 0;
    uint8_t stereo = 0;
    int32_t block_count = 8;
    uint8_t* ring = nullptr;
    RealModeCallback rm_callback;
    IretWrapper pm_wrapper;
    RealModeAddress saved_rm_vector;
    ProtectedModeAddress saved_pm_vector;
    bool opened = false;  // between pcm_open and pcm86_shutdown
    char name[64] = {};
};
extern Pcm86Board pcm86;

// Ring bookkeeping, one instance. An entry of block_table is the one store
// that passes a block between the main flow and fifo_service: release after
// the block's last byte, acquire before reading it.
struct Pcm86Ring {
    std::atomic<uint8_t*> block_table[kMaxBlocks];
    int32_t play_index = 0;    // fifo_service's; read by others with interrupts off
    int32_t fill_index = 0;    // main flow's
    int32_t fill_offset = 0;   // main flow's
    int32_t underrun_seen = 0; // fifo_service's
    uint8_t silence[kSilenceBytes] = {};
};
extern Pcm86Ring pcm86_ring;

// Port layer helpers built on platform.h.
void io_wait();
void fifo_send(const uint8_t* data, int count);
void opna_select(uint8_t reg);
void idle_wait();

// Board operations.
uint16_t pcm86_detect();
void pcm86_setup();
void pcm86_restore();
void pcm86_shutdown();

// Ring and interrupt service.
void pcm86_ring_reset();
void start_check();
void fifo_service();
void pcm86_ack();

// Back to the state at program start (frees the ring). For tests.
void pcm86_reset();
