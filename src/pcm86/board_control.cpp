// The PC-9801-86 board's PCM section: detection, the interrupt line, the
// interrupt hookup under DPMI, set-up and restore, rate and volume.
#include <cstdio>
#include <cstring>
#include <new>

#include "common/errors.h"
#include "machine/board86_ports.h"
#include "machine/pic8259.h"
#include "pcm86/pcm86_driver.h"

namespace harlune {

namespace {

using namespace board86;

// Takes the board from detection to playing and back again. init runs detect, whose base address,
// mask port, mask bit and vector the later steps depend on, and then reads the options and
// allocates the ring. open hooks fifo_service into both processor modes, has setup program the
// board, and fills the FIFO with silence, leaving play off until the ring has a full block.
// shutdown puts back what open and setup saved in board_. The FIFO control port is shared with the
// interrupt routine, and its bits are changed by reading and writing back.
constexpr uint16_t kWaitPort = 0x5F;

// Reads an optional sign and decimal digits, stopping at anything else; no
// digits give 0. Saturates instead of overflowing.
long parse_number(const char* s) {
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    long value = 0;
    while (*s >= '0' && *s <= '9') {
        // Further digits are read but dropped once the value reaches 100000000, so the result has
        // at most nine digits and fits a 32-bit long: "1234567890" gives 123456789.
        if (value < 100000000L) value = value * 10 + (*s - '0');
        ++s;
    }
    return negative ? -value : value;
}

}  // namespace

// The three columns share one index, the row detect reads from the board. Mask bit and vector must
// agree: row 0 is bit 3 on the master (0x08) with vector 0x08 + 3 = 0x0B, row 1 is bit 5 on the
// slave with 0x10 + 5 = 0x15.
const IrqLineTable irq_line_table = {
    {kPicMasterMaskPort, kPicSlaveMaskPort, kPicSlaveMaskPort, kPicSlaveMaskPort},
    {0x08, 0x20, 0x04, 0x10},
    {0x0B, 0x15, 0x12, 0x14},
};

// The read and the write are two port accesses, so a change fifo_service makes between them would
// be lost; pause calls this with interrupts off.
void Pcm86Driver::fifo_ctrl_clear(uint8_t bits) {
    platform_.port_out(kFifoCtrlPort, static_cast<uint8_t>(platform_.port_in(kFifoCtrlPort) & ~bits));
}
void Pcm86Driver::fifo_ctrl_set(uint8_t bits) {
    platform_.port_out(kFifoCtrlPort, static_cast<uint8_t>(platform_.port_in(kFifoCtrlPort) | bits));
}

void Pcm86Driver::io_wait() { platform_.port_out(kWaitPort, 0); }

// One byte per port write, as a string output to the data port.
void Pcm86Driver::fifo_send(const uint8_t* data, int count) { platform_.port_out_string(kFifoDataPort, data, count); }

// The chip must drop its busy bit (0x80) before it takes a register number, and the waits
// afterwards give it time before the caller uses the data port at base + 2.
void Pcm86Driver::opna_select(uint8_t reg) {
    while (platform_.port_in(board_.opna_base) & 0x80) {
    }
    platform_.port_out(board_.opna_base, reg);
    for (int i = 0; i < 12; ++i) io_wait();
}

void Pcm86Driver::idle_wait() {
    for (int i = 0; i < 8; ++i) platform_.dos_idle();
}

uint16_t Pcm86Driver::detect() {
    Pcm86Board& b = board_;
    // Keeps an interrupt handler from selecting another OPNA register between a select and its
    // data access.
    platform_.interrupts_off();
    uint8_t id = platform_.port_in(kIdPort);
    platform_.port_out(kIdPort, static_cast<uint8_t>(id & 0xFD));
    switch (id >> 4) {
    case 1: case 2: case 4: b.opna_base = 0x188; break;
    case 3: case 5: b.opna_base = 0x288; break;
    default:
        b.opna_base = 0;
        platform_.interrupts_on();
        return 0;
    }
    const uint16_t data_port = static_cast<uint16_t>(b.opna_base + 2);
    opna_select(0x07);
    uint8_t io_control = platform_.port_in(data_port);
    // Bit 7 set and bit 6 clear make the chip's I/O port B an output and port A an input, so that
    // register 0x0E can be read next; the low six bits are kept.
    platform_.port_out(data_port, static_cast<uint8_t>((io_control & 0x3F) | 0x80));
    opna_select(0x0E);
    // The top two bits give the table row: 0xC0 gives row 3, which is slave bit 0x10 and vector
    // 0x14.
    int row = platform_.port_in(data_port) >> 6;
    b.pic_mask_port = irq_line_table.mask_port[row];
    b.pic_mask_bit = irq_line_table.mask_bit[row];
    b.irq_vector = irq_line_table.vector[row];
    // A set bit in the 8259's mask means the line is blocked, so this is nonzero when the line was
    // already open: 0x08 & ~0xF7 = 0x08. open and shutdown save and put back the old vectors only
    // then.
    b.line_was_enabled = static_cast<uint8_t>(b.pic_mask_bit & ~platform_.port_in(b.pic_mask_port));
    platform_.interrupts_on();
    return b.opna_base;
}

DeviceOptionVerdict Pcm86Driver::check_option(const std::string& option) const {
    DeviceOptionVerdict v;
    const char* text = option.c_str();
    const std::string as_given = "-X" + option;
    switch (text[0]) {
    case 'B':
    case 'b': {
        const char* digits = text[1] == '+' || text[1] == '-' ? text + 2 : text + 1;
        if (*digits < '0' || *digits > '9') {
            v.number_due = text[1] == '\0';
            v.warnings.push_back("no number in " + as_given + ", taken as 0");
        }
        // Whole 16 KB blocks, rounded down as in init: 100 gives 6 blocks (96 KB), and 47 gives 2,
        // which draws the warning.
        const long blocks = parse_number(text + 1) / 16;
        if (blocks < 3 || blocks > kMaxBlocks)
            v.warnings.push_back("ring size out of range in " + as_given + " (48 to 1024 KB), " +
                                 (blocks < 3 ? "48" : "1024") + " KB used");
        break;
    }
    case 'W':
    case 'w':
        if (text[1] == '\0') v.error = "-XW needs a file name: -XWout.wav";
        break;
    case 'K':
    case 'k':
        if (text[1] == '\0') v.error = "-XK needs a file name: -XKkeys";
        break;
    case 'N':
    case 'n':
        if (text[1] == '\0') break;
        [[fallthrough]];
    default:
        v.error = "unknown device option " + as_given;
        break;
    }
    return v;
}

void Pcm86Driver::init(const std::vector<std::string>& options) {
    if (detect() == 0) throw FatalError("86PCM was not found.");
    // These point into the caller's option strings and are copied to members after the loop; a
    // later option of the same letter wins.
    const char* record_path = nullptr;
    const char* key_path = nullptr;
    for (const std::string& option : options) {
        const char* text = option.c_str();
        if (text[0] == 'B' || text[0] == 'b') {
            board_.block_count = static_cast<int32_t>(parse_number(text + 1) / 16);
        } else if (text[0] == 'W' || text[0] == 'w') {
            if (text[1] == '\0') throw UsageError();
            record_path = text + 1;
        } else if ((text[0] == 'N' || text[0] == 'n') && text[1] == '\0') {
            native_rate_ = true;
        } else if (text[0] == 'K' || text[0] == 'k') {
            if (text[1] == '\0') throw UsageError();
            key_path = text + 1;
        } else {
            throw UsageError();
        }
    }
    // Clamped after the loop, so a missing, zero or negative number ends as 3 blocks (48 KB).
    // Without a B option the default of 8 stands.
    if (board_.block_count <= 2) board_.block_count = 3;
    if (board_.block_count > 64) board_.block_count = 64;
    board_.ring.reset(new (std::nothrow) uint8_t[static_cast<size_t>(board_.block_count) * kBlockBytes]);
    if (board_.ring == nullptr) throw FatalError("Not enough memory...");
    if (record_path != nullptr) record_path_ = record_path;
    if (key_path != nullptr) key_path_ = key_path;
}

const char* Pcm86Driver::name() {
    std::strcpy(board_.name, "86PCM driver ver1.0");
    if (board_.ring != nullptr) {
        size_t len = std::strlen(board_.name);
        std::snprintf(board_.name + len, sizeof board_.name - len, " (Buffer:%dKB)", board_.block_count * 16);
    }
    return board_.name;
}

const char* Pcm86Driver::usage() {
    return "           -XBnum   buffser size(KB)\n"
           "           -XWpath  record to WAV file\n"
           "           -XN      play at the stream's own rate\n"
           "           -XKpath  keys from a file or FIFO\n";
}

int Pcm86Driver::rate() { return board_.free_rate > 0 ? board_.free_rate : kRates[board_.rate_code & 3]; }

void Pcm86Driver::volume(int percent) {
    // 100 percent gives step 16 and attenuation -1, clamped to 0; 50 gives 7; 0 gives 15. The
    // result is kept because setup writes it to the port again.
    int step = (percent * 16) / 100;
    int attenuation = 15 - step;
    if (attenuation < 0) attenuation = 0;
    if (attenuation > 15) attenuation = 15;
    board_.attenuation = static_cast<uint8_t>(attenuation);
    platform_.port_out(kVolumePort, static_cast<uint8_t>(kPcmVolume | board_.attenuation));
}

int Pcm86Driver::step_volume(int steps) {
    // A louder step lowers the attenuation: from 7, two steps up give 5, returned as 15 dB. At
    // either end it stays at 0 or 45 dB.
    int attenuation = board_.attenuation - steps;
    if (attenuation < 0) attenuation = 0;
    if (attenuation > 15) attenuation = 15;
    board_.attenuation = static_cast<uint8_t>(attenuation);
    platform_.port_out(kVolumePort, static_cast<uint8_t>(kPcmVolume | board_.attenuation));
    return 3 * attenuation;
}

// Play off holds the FIFO's content (the DAC takes nothing, no request is
// raised); play on again goes on with its next byte. Play that had not
// started, or was stopped by an underrun, is left to the ring's start check.
void Pcm86Driver::pause(bool on) {
    Pcm86Board& b = board_;
    // A second pause(true) must not get through: it would find play already off and clear
    // paused_playing, and resuming would then not start play again.
    if (!b.opened || on == b.paused) return;
    platform_.interrupts_off();
    if (on) {
        b.paused_playing = (platform_.port_in(kFifoCtrlPort) & kPlay) != 0;
        if (b.paused_playing) fifo_ctrl_clear(kPlay);
    } else if (b.paused_playing) {
        fifo_ctrl_set(kPlay);
    }
    b.paused = on;
    platform_.interrupts_on();
}

void Pcm86Driver::open(int rate, int channels) {
    // Without a working output there is nothing to open; nothing is touched yet.
    if (const char* problem = platform_.output_fault()) throw OutputError(problem);

    Pcm86Board& b = board_;
    // The code selects the nearest of four rate bands from above: 44100 gives 0, 32000 gives 1,
    // 22050 gives 2, and 20000 or less gives 3.
    b.rate_code = rate > 40000 ? 0 : rate > 30000 ? 1 : rate > 20000 ? 2 : 3;
    // -XN: the DAC plays at the stream's rate; the ports see the same rate
    // code as ever.
    b.free_rate = native_rate_ && rate > 0 ? rate : 0;
    platform_.set_dac_rate(b.free_rate);
    b.paused = false;
    b.stereo = static_cast<uint8_t>(channels - 1);
    // The table has to be empty before fifo_service can run, since it sends whatever block the
    // table names.
    ring_reset();

    platform_.interrupts_off();
    b.rm_callback.target = service_routine();
    if (!platform_.dpmi_allocate_real_mode_callback_iret(&b.rm_callback)) {
        platform_.interrupts_on();
        throw FatalError("Failed at allocate_real_mode_callback_iret.");
    }
    // The wrapper is allocated before any vector changes, so that a failure
    // leaves the machine as it was: only the callback has to be given back.
    b.pm_wrapper.target = service_routine();
    if (!platform_.allocate_iret_wrapper(&b.pm_wrapper)) {
        platform_.dpmi_free_real_mode_callback(&b.rm_callback);
        platform_.interrupts_on();
        throw FatalError("Failed at allocate_iret_wrapper.");
    }
    if (b.line_was_enabled) platform_.dpmi_get_real_mode_vector(b.irq_vector, &b.saved_rm_vector);
    platform_.dpmi_set_real_mode_vector(b.irq_vector, b.rm_callback.entry);
    if (b.line_was_enabled) platform_.dpmi_get_protected_mode_vector(b.irq_vector, &b.saved_pm_vector);
    platform_.dpmi_set_protected_mode_vector(b.irq_vector, b.pm_wrapper.entry);
    platform_.interrupts_on();
    b.opened = true;

    // Comes after the vectors are set, because setup unmasks the interrupt line.
    setup();
    // kIrqEnable must be on for the next write: the same port took the format in setup with that
    // bit clear, and takes the interrupt size with it set.
    platform_.port_out(kFifoCtrlPort, static_cast<uint8_t>(b.rate_code | kPlay | kIrqEnable | kIrqFlag));
    platform_.port_out(kFormatPort, 0x7F);  // the interrupt size: (0x7F + 1) * 128 = 16384 bytes
    // Both stay off until start_check sets them, after write has queued the first full block.
    fifo_ctrl_clear(kPlay | kIrqEnable);
    fifo_send(ring_.silence, kSilenceBytes);
}

void Pcm86Driver::setup() {
    Pcm86Board& b = board_;
    // These three must be read before anything below changes the ports, as restore writes them
    // back whole.
    b.saved_format = platform_.port_in(kFormatPort);
    b.saved_fifo_ctrl = platform_.port_in(kFifoCtrlPort);
    b.saved_pic_mask = platform_.port_in(b.pic_mask_port);
    platform_.port_out(b.pic_mask_port, static_cast<uint8_t>(b.saved_pic_mask & ~b.pic_mask_bit));
    opna_select(0x27);
    platform_.port_out(static_cast<uint16_t>(b.opna_base + 2), 0x30);
    fifo_ctrl_clear(kPlay);
    fifo_ctrl_clear(kIrqEnable);
    fifo_ctrl_set(kFifoReset);
    fifo_ctrl_clear(kFifoReset);
    fifo_ctrl_clear(kRecord);
    platform_.port_out(kFifoCtrlPort,
                       static_cast<uint8_t>((platform_.port_in(kFifoCtrlPort) & ~(kFifoReset | kRateCode)) | b.rate_code));
    platform_.port_out(kFormatPort, 0xB2);
    // The FIFO is reset a second time so that it starts empty under the new rate and format.
    fifo_ctrl_set(kFifoReset);
    fifo_ctrl_clear(kFifoReset);
    platform_.port_out(kVolumePort, static_cast<uint8_t>(kPcmVolume | b.attenuation));
}

void Pcm86Driver::restore() {
    platform_.port_out(board_.pic_mask_port, board_.saved_pic_mask);
    platform_.port_out(kFifoCtrlPort, board_.saved_fifo_ctrl);
    platform_.port_out(kFormatPort, board_.saved_format);
}

void Pcm86Driver::shutdown() {
    Pcm86Board& b = board_;
    // Makes repeated calls harmless: check_output may already have shut the board down, and abort
    // may come without an open, when there are no saved values to write back.
    if (!b.opened) return;
    b.opened = false;
    fifo_ctrl_clear(kPlay);
    fifo_send(ring_.silence, kSilenceBytes);
    platform_.interrupts_off();
    restore();
    if (b.line_was_enabled) platform_.dpmi_set_real_mode_vector(b.irq_vector, b.saved_rm_vector);
    platform_.dpmi_free_real_mode_callback(&b.rm_callback);
    platform_.free_iret_wrapper(&b.pm_wrapper);
    if (b.line_was_enabled) platform_.dpmi_set_protected_mode_vector(b.irq_vector, b.saved_pm_vector);
    platform_.interrupts_on();
}

}  // namespace harlune
