// The PC-9801-86 board's PCM section: detection, the interrupt line, the
// interrupt hookup under DPMI, set-up and restore, rate and volume.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/device.h"
#include "common/exits.h"
#include "pcm86.h"

namespace {

constexpr uint16_t kIdPort = 0xA460;
constexpr uint16_t kVolumePort = 0xA466;
constexpr uint16_t kFifoCtrlPort = 0xA468;
constexpr uint16_t kFormatPort = 0xA46A;
constexpr uint16_t kFifoDataPort = 0xA46C;
constexpr uint16_t kWaitPort = 0x5F;

constexpr int kPlayedRate[4] = {44100, 33080, 22050, 16540};

// Reads an optional sign and decimal digits, stopping at anything else; no
// digits give 0. Saturates instead of overflowing.
long parse_number(const char* s) {
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    long value = 0;
    while (*s >= '0' && *s <= '9') {
        // The test comes before the multiplication, so the value stays at or below 999999999 and
        // fits a 32-bit long; later digits are skipped, and 1234567890 gives 123456789.
        if (value < 100000000L) value = value * 10 + (*s - '0');
        ++s;
    }
    return negative ? -value : value;
}

void modify_fifo_ctrl_and(uint8_t mask) {
    port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) & mask));
}
void modify_fifo_ctrl_or(uint8_t bits) {
    port_out(kFifoCtrlPort, static_cast<uint8_t>(port_in(kFifoCtrlPort) | bits));
}

}  // namespace

const IrqLineTable irq_line_table = {
    {0x02, 0x0A, 0x0A, 0x0A},
    {0x08, 0x20, 0x04, 0x10},
    {0x0B, 0x15, 0x12, 0x14},
};

Pcm86Board pcm86;

void io_wait() { port_out(kWaitPort, 0); }

void fifo_send(const uint8_t* data, int count) {
    for (int i = 0; i < count; ++i) port_out(kFifoDataPort, data[i]);
}

// Spins while bit 7 of the chip's address port reads as set, then writes the register number; the
// 12 wait-port writes give the chip time before the caller's data access. Needs opna_base, so
// detection must have set it.
void opna_select(uint8_t reg) {
    while (port_in(pcm86.opna_base) & 0x80) {
    }
    port_out(pcm86.opna_base, reg);
    for (int i = 0; i < 12; ++i) io_wait();
}

void idle_wait() {
    for (int i = 0; i < 8; ++i) dos_idle();
}

// Returns the sound chip's base port, or 0 when no board is recognised. Interrupts are off
// throughout, so no handler can select another register between a select and its data access; both
// exits turn them on again.
uint16_t pcm86_detect() {
    interrupts_off();
    uint8_t id = port_in(kIdPort);
    port_out(kIdPort, static_cast<uint8_t>(id & 0xFD));
    // The upper four bits of the ID choose the base: 0x41 gives 4 and so 0x188, 0x51 gives 5 and
    // so 0x288.
    switch (id >> 4) {
    case 1: case 2: case 4: pcm86.opna_base = 0x188; break;
    case 3: case 5: pcm86.opna_base = 0x288; break;
    default:
        pcm86.opna_base = 0;
        interrupts_on();
        return 0;
    }
    const uint16_t data_port = static_cast<uint16_t>(pcm86.opna_base + 2);
    opna_select(0x07);
    uint8_t io_control = port_in(data_port);
    // Bit 6 clear makes the chip's I/O port A an input, so that register 0x0E reads the pins; the
    // low six bits go back as they were read.
    port_out(data_port, static_cast<uint8_t>((io_control & 0x3F) | 0x80));
    opna_select(0x0E);
    // The top two bits pick the column of irq_line_table, so a reading of 0xC0 gives 3.
    int row = port_in(data_port) >> 6;
    pcm86.pic_mask_port = irq_line_table.mask_port[row];
    pcm86.pic_mask_bit = irq_line_table.mask_bit[row];
    pcm86.irq_vector = irq_line_table.vector[row];
    // A clear bit in the controller's mask means an enabled line: bit 0x08 with a mask of 0xF7
    // gives 0x08, with 0xFF gives 0. The old vectors are saved and put back only when this is
    // nonzero.
    pcm86.line_was_enabled =
        static_cast<uint8_t>(pcm86.pic_mask_bit & ~port_in(pcm86.pic_mask_port));
    interrupts_on();
    return pcm86.opna_base;
}

void pcm_init(int count, const char* const* options) {
    if (pcm86_detect() == 0) fatal_exit("86PCM was not found.");
    const char* record_path = nullptr;
    for (int i = 0; i < count; ++i) {
        const char* text = options[i];
        if (text[0] == 'B' || text[0] == 'b') {
            // The size is given in KB and rounds down to blocks of 16: B100 gives 6 blocks, 96 KB.
            pcm86.block_count = static_cast<int32_t>(parse_number(text + 1) / 16);
        } else if (text[0] == 'W' || text[0] == 'w') {
            if (text[1] == '\0') show_usage();
            record_path = text + 1;
        } else {
            show_usage();
        }
    }
    // The limits apply with or without a B option and keep the ring between 3 and 64 blocks, 48 to
    // 1024 KB.
    if (pcm86.block_count <= 2) pcm86.block_count = 3;
    if (pcm86.block_count > 64) pcm86.block_count = 64;
    pcm86.ring = new (std::nothrow) uint8_t[static_cast<size_t>(pcm86.block_count) * kBlockBytes];
    if (pcm86.ring == nullptr) fatal_exit("Not enough memory...");
    // Recording is requested only after every option is read and the ring exists; of several W
    // options the last one counts.
    if (record_path != nullptr) {
        if (const char* problem = platform_record_to(record_path)) fatal_exit(problem);
    }
}

// Rebuilds the text in pcm86.name on each call and returns that same buffer; the size is appended
// only once pcm_init has allocated the ring.
const char* pcm_name() {
    std::strcpy(pcm86.name, "86PCM driver ver1.0");
    if (pcm86.ring != nullptr) {
        size_t len = std::strlen(pcm86.name);
        std::snprintf(pcm86.name + len, sizeof pcm86.name - len, " (Buffer:%dKB)",
                      pcm86.block_count * 16);
    }
    return pcm86.name;
}

const char* pcm_usage() {
    return "           -XBnum   buffser size(KB)\n"
           "           -XWpath  record to WAV file\n";
}

int pcm_rate() { return kPlayedRate[pcm86.rate_code & 3]; }

void pcm_volume(int percent) {
    // 50 percent gives step 8 and attenuation 7. 100 percent gives step 16 and attenuation -1,
    // which is why the lower clamp is needed. The result is stored because pcm86_setup writes it
    // again.
    int step = (percent * 16) / 100;
    int attenuation = 15 - step;
    if (attenuation < 0) attenuation = 0;
    if (attenuation > 15) attenuation = 15;
    pcm86.attenuation = static_cast<uint8_t>(attenuation);
    port_out(kVolumePort, static_cast<uint8_t>(0xA0 | pcm86.attenuation));
}

void pcm_open(int rate, int channels) {
    // Without a working output there is nothing to open; nothing is touched yet.
    if (const char* problem = platform_output_fault()) fatal_exit(problem);

    // The request is mapped to one of four codes, not matched exactly: 32000 gives code 1, and
    // pcm_rate then reports 33080.
    pcm86.rate_code = rate > 40000 ? 0 : rate > 30000 ? 1 : rate > 20000 ? 2 : 3;
    pcm86.stereo = static_cast<uint8_t>(channels - 1);
    pcm86_ring_reset();

    interrupts_off();
    // The same routine is hooked for both modes, since the interrupt may arrive inside a DOS call
    // or in protected mode. Interrupts stay off until both vectors are set.
    pcm86.rm_callback.target = fifo_service;
    if (!dpmi_allocate_real_mode_callback_iret(&pcm86.rm_callback)) {
        interrupts_on();
        fatal_exit("Failed at allocate_real_mode_callback_iret.");
    }
    // The wrapper is allocated before any vector changes, so that a failure
    // leaves the machine as it was: only the callback has to be given back.
    pcm86.pm_wrapper.target = fifo_service;
    if (!allocate_iret_wrapper(&pcm86.pm_wrapper)) {
        dpmi_free_real_mode_callback(&pcm86.rm_callback);
        interrupts_on();
        fatal_exit("Failed at allocate_iret_wrapper.");
    }
    if (pcm86.line_was_enabled) dpmi_get_real_mode_vector(pcm86.irq_vector, &pcm86.saved_rm_vector);
    dpmi_set_real_mode_vector(pcm86.irq_vector, pcm86.rm_callback.entry);
    if (pcm86.line_was_enabled)
        dpmi_get_protected_mode_vector(pcm86.irq_vector, &pcm86.saved_pm_vector);
    dpmi_set_protected_mode_vector(pcm86.irq_vector, pcm86.pm_wrapper.entry);
    interrupts_on();
    // Set only once the hookup is complete, so the failure exits above leave pcm86_shutdown with
    // nothing to undo.
    pcm86.opened = true;

    pcm86_setup();
    port_out(kFifoCtrlPort, static_cast<uint8_t>(pcm86.rate_code | 0xB0));
    port_out(kFormatPort, 0x7F);
    // Clears bits 7 and 5, which the 0xB0 above had set, and leaves bit 4 and the rate code in
    // place.
    modify_fifo_ctrl_and(0x5F);
    fifo_send(pcm86_ring.silence, kSilenceBytes);
}

// Saves the three registers before its first write to them, for pcm86_restore. It opens the
// interrupt line, so the vectors must already be hooked, as pcm_open does.
void pcm86_setup() {
    pcm86.saved_format = port_in(kFormatPort);
    pcm86.saved_fifo_ctrl = port_in(kFifoCtrlPort);
    pcm86.saved_pic_mask = port_in(pcm86.pic_mask_port);
    port_out(pcm86.pic_mask_port, static_cast<uint8_t>(pcm86.saved_pic_mask & ~pcm86.pic_mask_bit));
    opna_select(0x27);
    // Writing 0x30 to register 0x27 clears both timer flags and leaves the timers stopped with
    // their interrupts disabled.
    port_out(static_cast<uint16_t>(pcm86.opna_base + 2), 0x30);
    modify_fifo_ctrl_and(0x7F);
    modify_fifo_ctrl_and(0xDF);
    // Bit 3 is raised and dropped as a pulse, here and once more after the format is written.
    modify_fifo_ctrl_or(0x08);
    modify_fifo_ctrl_and(0xF7);
    modify_fifo_ctrl_and(0xBF);
    // Replaces the whole low half of the register and keeps the upper: 0x17 with rate code 2
    // becomes 0x12.
    port_out(kFifoCtrlPort, static_cast<uint8_t>((port_in(kFifoCtrlPort) & 0xF0) | pcm86.rate_code));
    port_out(kFormatPort, 0xB2);
    modify_fifo_ctrl_or(0x08);
    modify_fifo_ctrl_and(0xF7);
    port_out(kVolumePort, static_cast<uint8_t>(0xA0 | pcm86.attenuation));
}

void pcm86_restore() {
    // The mask goes back first, so a line that was masked before set-up is closed again before the
    // board's registers change.
    port_out(pcm86.pic_mask_port, pcm86.saved_pic_mask);
    port_out(kFifoCtrlPort, pcm86.saved_fifo_ctrl);
    port_out(kFormatPort, pcm86.saved_format);
}

void pcm86_shutdown() {
    // Makes a second call, or one without a completed pcm_open, do nothing.
    if (!pcm86.opened) return;
    pcm86.opened = false;
    modify_fifo_ctrl_and(0x7F);
    fifo_send(pcm86_ring.silence, kSilenceBytes);
    // Interrupts stay off across the whole undoing, because the wrapper is freed before the
    // protected-mode vector that points to it is replaced.
    interrupts_off();
    pcm86_restore();
    if (pcm86.line_was_enabled) dpmi_set_real_mode_vector(pcm86.irq_vector, pcm86.saved_rm_vector);
    dpmi_free_real_mode_callback(&pcm86.rm_callback);
    free_iret_wrapper(&pcm86.pm_wrapper);
    if (pcm86.line_was_enabled)
        dpmi_set_protected_mode_vector(pcm86.irq_vector, pcm86.saved_pm_vector);
    interrupts_on();
}

int key_ready() { return dos_key_status(); }
int key_read() { return dos_key_read(); }

// Resets only the driver's memory and touches no port or vector, so an open board must go through
// pcm86_shutdown first: the saved vectors and register values are lost here.
void pcm86_reset() {
    delete[] pcm86.ring;
    pcm86 = Pcm86Board{};
    pcm86_ring_reset();
    pcm86_ring.underrun_seen = 0;
}
