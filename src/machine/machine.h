// The emulated PC-98 under the 86PCM module: a port bus with the PC-9801-86
// board (identification, OPNA, PCM FIFO and DAC), the two 8259A interrupt
// controllers and the wait port; a processor interrupt flag; DOS idle and key
// services; a DPMI host with real-mode and protected-mode vector tables.
// It implements pcm86/platform.h. The board's interrupt is delivered on a
// thread of its own, like a real interrupt: only while the line is unmasked
// and interrupts are on, and never while the main flow has them off.
//
// This header is the configuration and inspection side, for the host and for
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/dac_sink.h"
#include "pcm86/platform.h"

// Power-on state: identification 0x40 (board with its OPNA at 0x188), I/O
// port A 0xC0 (IRQ 12), master mask 0x00, slave mask 0xFF (the board's line
// masked), timer flags clear, all vectors at their default handlers, no
// recording, no sink, no key. Stops the interrupt thread (it starts again on
// first use) and closes any recording (finalized).
void machine_reset();

void machine_set_identification(uint8_t value);  // what port 0xA460 reads (writes go to BoardView::id_written)
void machine_set_opna_port_a(uint8_t value);     // OPNA register 0x0E (bits 7-6: line)
void machine_set_masks(uint8_t master, uint8_t slave);
void machine_set_timer_flags(uint8_t flags);     // OPNA status bits 1-0
// The next allocation of that kind fails (and every one after, until cleared).
void machine_fail_callback_allocation(bool fail);
void machine_fail_wrapper_allocation(bool fail);
// Frames the DAC advances per DOS idle call on the virtual clock (default 512).
void machine_set_idle_frames(int frames);

// Port trace. Consecutive writes to the FIFO data port 0xA46C are merged into
// one entry whose `repeat` counts them (value: the last byte).
// `interrupts_off` tells whether the access was made with interrupts off (by
// the main flow between interrupts_off and interrupts_on, or by a handler);
// it is not part of the comparison.
struct PortAccess {
    uint16_t port;
    uint8_t value;
    bool out;
    uint32_t repeat;
    bool interrupts_off = false;
    bool operator==(const PortAccess& o) const {
        return port == o.port && value == o.value && out == o.out && repeat == o.repeat;
    }
};
void machine_trace(bool on);
std::vector<PortAccess> machine_take_trace();
// DPMI functions called, in order (0x0200 ... 0x0304; 0xFFF0 allocate and
// 0xFFF1 free of the interrupt-return wrapper).
std::vector<uint16_t> machine_take_dpmi_log();

RealModeAddress machine_real_mode_vector(uint8_t vector);
ProtectedModeAddress machine_protected_mode_vector(uint8_t vector);
RealModeAddress machine_default_real_mode_vector(uint8_t vector);
ProtectedModeAddress machine_default_protected_mode_vector(uint8_t vector);
int machine_callbacks_outstanding();
int machine_wrappers_outstanding();

enum class InterruptPath { real_mode, protected_mode };
uint64_t machine_interrupts_delivered(InterruptPath path);
// Interrupts that reached a default handler (or a vector leading nowhere).
uint64_t machine_unhandled_interrupts();
// Bytes written to the FIFO while it was full (lost).
uint64_t machine_fifo_overflow();

struct BoardView {
    uint8_t id_written;      // last value written to 0xA460
    uint8_t volume;          // 0xA466
    uint8_t fifo_ctrl;       // 0xA468
    uint8_t format;          // 0xA46A as format
    uint8_t irq_size;        // 0xA46A as interrupt size
    uint32_t fifo_bytes;     // FIFO content
    bool request;            // board's interrupt request raised, not yet cleared
    uint8_t opna[256];       // OPNA registers as written
    uint8_t timer_flags;
    uint8_t master_mask, slave_mask, master_isr, slave_isr, master_irr, slave_irr;
    bool interrupts_on;
};
BoardView machine_board();

// Test helpers. Both run as the main flow, outside any DOS call.
// Advances the DAC on the virtual clock as a DOS idle call would, but outside
// DOS (so an interrupt on the way takes the protected-mode vector); the frames
// played go to the sink. Returns the frames played.
size_t machine_run_dac(size_t frames);
// Raises an edge on interrupt line irq (0..15) and waits until it has been
// delivered, if it is deliverable.
void machine_pulse_irq(int irq);

// Waits until no interrupt is being handled and none is deliverable.
void machine_wait_interrupts();
// Sets the in-service registers of the two controllers.
void machine_set_in_service(uint8_t master, uint8_t slave);

// The sink that the DAC plays into (not owned; null: none). A recording set by
// platform_record_to replaces it.
void machine_set_sink(DacSink* sink);
// Key source for the DOS key services (null functions: no key ever).
void machine_set_key_source(int (*ready)(), int (*read)());

// For a real-time sink's thread: advances the DAC by `frames` sample frames,
// writing them (interleaved left/right) to out_lr, and raising the board's
// interrupt on the way. Returns the number of frames played (fewer when play
// is or goes off; the rest of out_lr is zero).
size_t board_dac_run(int16_t* out_lr, size_t frames);
// The DAC's attenuation law: 3 dB per step of the low four bits of port
// 0xA466, as a gain in 1/32768 rounded to the nearest (step 0: 32768, 1:
// 23198, ... 15: 184); each sample is multiplied by it and the product
// truncated toward zero, so step 0 is bit-exact.
int32_t board_gain(int attenuation);
