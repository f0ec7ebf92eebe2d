// The player's output: the 86PCM driver on the emulated PC-98, and the sink
// the board's DAC plays into, chosen here: a WAV file when the device options
// ask for a recording (-XW<path>, or -XW- for standard output), created when
// the board is first opened, so a run that ends before its first frame leaves
// an existing file as it was; otherwise the host's real-time sound, made when
// the device is first used. The keys come from the host's terminal (or the
// key file of -XK<path>, opened in init) through the machine's DOS key
// services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/dac_sink.h"
#include "pcm86/output_device.h"
#include "machine/machine.h"
#include "pcm86/pcm86_driver.h"

namespace harlune {

class RealtimeSink;

class Pc98Output final : public OutputDevice, public KeySource {
public:
    Pc98Output();
    // Stops the sink (a recording is made final) and the machine's interrupt
    // delivery, whichever way the run ended.
    ~Pc98Output() override;
    Pc98Output(const Pc98Output&) = delete;
    Pc98Output& operator=(const Pc98Output&) = delete;

    void init(const std::vector<std::string>& options) override;
    // The path of the last W option (as the driver takes it).
    std::string output_file(const std::vector<std::string>& options) const override;
    // A W option of standard output ("W-") after the others.
    void record_to_standard_output(std::vector<std::string>& options) const override { options.emplace_back("W-"); }
    DeviceOptionVerdict check_option(const std::string& text) const override { return driver_.check_option(text); }
    // Real time unless the options asked for a recording.
    bool real_time() const override { return driver_.record_path().empty(); }
    const char* name() override { return driver_.name(); }
    const char* usage() override { return driver_.usage(); }
    void open(int rate, int channels) override;
    int rate() override { return driver_.rate(); }
    void volume(int percent) override { driver_.volume(percent); }
    void write(int frames, const int16_t* left, const int16_t* right) override;
    // The ring's flush; in real time also a cut of the machine's DAC (see
    // Machine::cut) and of what the sound system holds, so that the jump or
    // resync is heard at once, as one cut. A recording is as the flush leaves it.
    void flush() override;
    void close() override;
    void abort() override;
    void pause(bool on) override { driver_.pause(on); }
    int step_volume(int steps) override { return driver_.step_volume(steps); }
    // Only for real-time sound: a recording keeps the frame loop's timing
    // of every key.
    void set_wait_hook(std::function<bool()> hook) override;
    // The real-time sink's sound system; empty with a recording.
    std::string sound_system() override;
    // The real-time sink's notices.
    std::string take_notice() override;

    int key_ready() override { return driver_.key_ready(); }
    int key_read() override { return driver_.key_read(); }
    // The host's key source is gone (a key file at its end, a terminal
    // hung up), and the machine holds no key.
    bool keys_ended() override;

    Machine& machine() { return machine_; }
    Pcm86Driver& driver() { return driver_; }

private:
    // The host terminal's keys, as the machine's DOS reads them.
    class TerminalKeys : public Keyboard {
    public:
        int key_ready() override;
        int key_read() override;
    };

    // A recording is created here, on first use. Without one the board
    // plays through the host's sound output, opened at once at 44100 Hz, so
    // that a missing output is known (as the sink's failure) before the board
    // is touched.
    void ensure_sink();
    void use_realtime_sink();
    // Runs a driver operation; a fatal error while the real-time sound
    // reports a fault is the sound output's, and leaves as an OutputError.
    template <class F>
    void run_driver_operation(F&& operation);

    TerminalKeys keys_;
    Machine machine_;
    Pcm86Driver driver_;
    std::unique_ptr<DacSink> sink_;
    RealtimeSink* sound_ = nullptr;  // sink_ when it is the real-time sink
};

}  // namespace harlune
