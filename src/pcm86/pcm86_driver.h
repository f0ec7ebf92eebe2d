// The 86PCM driver: the output device and the key source on the PCM section
// of the PC-9801-86 board, over the Platform (ports, interrupt flag, DOS,
// DPMI). Board control (detection, the interrupt line, the hookup of the
// interrupt routine in both processor modes, set-up and restore, rate and
// volume) is in board_control.cpp; the ring of 16 KB blocks and the FIFO
// interrupt service that feeds the board from it are in ring.cpp.
//
// Failures are thrown: FatalError with the message the player prints, or
// UsageError for a device option the driver does not know.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pcm86/output_device.h"
#include "machine/platform.h"

namespace harlune {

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

// The board's state.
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
    int32_t free_rate = 0;  // -XN: the rate the DAC was given (0: the rate code's)
    uint8_t stereo = 0;
    int32_t block_count = 8;
    std::unique_ptr<uint8_t[]> ring;  // block_count blocks; null until init
    RealModeCallback rm_callback;
    IretWrapper pm_wrapper;
    RealModeAddress saved_rm_vector;
    ProtectedModeAddress saved_pm_vector;
    bool opened = false;  // between open and shutdown
    bool paused = false;  // play stopped by pause()
    bool paused_playing = false;  // play was on when pause() stopped it
    char name[64] = {};
};

// The ring's bookkeeping. An entry of block_table is the one store that
// passes a block between the main flow and fifo_service: release after the
// block's last byte, acquire before reading it.
struct Pcm86Ring {
    std::atomic<uint8_t*> block_table[kMaxBlocks] = {};
    int32_t play_index = 0;    // fifo_service's; read by others with interrupts off
    int32_t fill_index = 0;    // main flow's
    int32_t fill_offset = 0;   // main flow's
    int32_t underrun_seen = 0; // fifo_service's
    uint8_t silence[kSilenceBytes] = {};
};

class Pcm86Driver final : public OutputDevice, public KeySource {
public:
    explicit Pcm86Driver(Platform& platform) : platform_(platform) {}
    Pcm86Driver(const Pcm86Driver&) = delete;
    Pcm86Driver& operator=(const Pcm86Driver&) = delete;

    // OutputDevice. The options are the texts after -X: B<KB> the ring size,
    // W<path> a recording (see record_path), N the stream's own rate (the
    // board's DAC is given it through the machine's own extension,
    // Platform::set_dac_rate), K<path> a key file (see key_path).
    void init(const std::vector<std::string>& options) override;
    // B without a number or with one out of range is used as init takes it,
    // with warnings; W and K without a path, N with text after it and any
    // other letter are errors.
    DeviceOptionVerdict check_option(const std::string& text) const override;
    const char* name() override;
    const char* usage() override;
    void open(int rate, int channels) override;
    int rate() override;
    void volume(int percent) override;
    void write(int frames, const int16_t* left, const int16_t* right) override;
    void flush() override;
    void close() override;
    void abort() override;
    // Through the board's play control (board86::kPlay), as start and stop use it.
    void pause(bool on) override;
    // Through the volume port (board86::kVolumePort): one step of 3 dB.
    int step_volume(int steps) override;

    // KeySource: the DOS key services.
    void set_wait_hook(std::function<bool()> hook) override { wait_hook_ = std::move(hook); }
    int key_ready() override { return platform_.dos_key_status(); }
    int key_read() override { return platform_.dos_key_read(); }

    // The file that init was asked to record the board's output to (the
    // last W option); empty when none. Whoever owns the machine's sink
    // acts on it.
    const std::string& record_path() const { return record_path_; }
    // The file or FIFO that init was asked to read the keys from (the last K
    // option; "-" standard input); empty when none.
    const std::string& key_path() const { return key_path_; }
    // Whether N was given: open gives the DAC the stream's rate.
    bool native_rate() const { return native_rate_; }

    // Board operations: detection (returns the OPNA's base, 0 without a
    // board), the end of play common to close and abort, and the
    // acknowledge of the board's interrupt.
    uint16_t detect();
    void shutdown();
    void ack();

    // Inspection.
    const Pcm86Board& board() const { return board_; }
    const Pcm86Ring& ring() const { return ring_; }

private:
    void setup();
    void restore();
    // Ring and interrupt service.
    void ring_reset();
    void start_check();
    void fifo_service();
    // The port layer's helpers.
    void io_wait();
    void fifo_send(const uint8_t* data, int count);
    void opna_select(uint8_t reg);
    void idle_wait();
    static void service_entry(void* driver) { static_cast<Pcm86Driver*>(driver)->fifo_service(); }
    InterruptRoutine service_routine() { return {&Pcm86Driver::service_entry, this}; }
    uint8_t* block_address(int index) const { return board_.ring.get() + index * kBlockBytes; }
    void fifo_ctrl_clear(uint8_t bits);
    void fifo_ctrl_set(uint8_t bits);
    void check_output();
    void wait_until_handed_over();

    Platform& platform_;
    Pcm86Board board_;
    Pcm86Ring ring_;
    std::string record_path_;
    std::string key_path_;
    bool native_rate_ = false;
    // Asked while write waits for a free block; true drops the rest.
    std::function<bool()> wait_hook_;
};

}  // namespace harlune
