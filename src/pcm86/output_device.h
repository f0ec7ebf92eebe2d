// The output device as the player sees it: sound going out, and the keys as a
// separate source. The 86PCM driver implements both; tools supply their own.
// Failures are thrown as FatalError (or UsageError for a bad device option).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harlune {

// What a device makes of one of its option texts (the text after "-X"), asked
// before anything is opened, so that the command line is checked whole.
struct DeviceOptionVerdict {
    std::string error;                  // not usable: this line, then the usage screen
    std::vector<std::string> warnings;  // used, but not as given: these lines
    bool number_due = false;  // takes a number and none is attached to it
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // The device options (the texts after -X, in order).
    virtual void init(const std::vector<std::string>& options) = 0;
    // The file these options make the device write (a recording), "-" for
    // standard output; empty when none. Known before init, so that the
    // player can keep every input off it and the console off standard output.
    virtual std::string output_file(const std::vector<std::string>& /*options*/) const { return {}; }
    // Makes the options write the file to standard output instead of the
    // path they name (a path that is standard output).
    virtual void record_to_standard_output(std::vector<std::string>& /*options*/) const {}
    // Checks one option text (the lines name it as "-X" and the text).
    virtual DeviceOptionVerdict check_option(const std::string& /*text*/) const { return {}; }
    // Whether what is written is heard as it is played (not recorded on a
    // virtual clock): fast-forward is then paced.
    virtual bool real_time() const { return false; }
    virtual const char* name() = 0;
    // The sound system the device plays through, for the player's "sound"
    // line ("PulseAudio (server)", "ALSA (device)"); empty when there is none
    // to name (a recording). Meaningful once the device is open.
    virtual std::string sound_system() { return ""; }
    // The device options' lines of the usage screen.
    virtual const char* usage() = 0;
    virtual void open(int rate, int channels) = 0;
    // The rate the device actually plays at.
    virtual int rate() = 0;
    virtual void volume(int percent) = 0;
    // `frames` samples of each channel (right == left for one channel).
    virtual void write(int frames, const int16_t* left, const int16_t* right) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
    virtual void abort() = 0;
    // Pause (true): play stops where it is and what is queued is held;
    // resume (false): play goes on from there, nothing lost or repeated.
    virtual void pause(bool) {}
    // One volume step louder (steps > 0) or softer (< 0) than now; returns
    // the attenuation in dB after it (0: full), or -1 without volume steps.
    virtual int step_volume(int) { return -1; }
    // Called while a write waits for room on a device that plays in real
    // time; when it returns true the rest of that write is dropped (a key
    // came that stops the sound or drops what is queued, so the rest is of
    // no more use). An empty function: none.
    virtual void set_wait_hook(std::function<bool()>) {}
    // A line about the sound output for the console (a lost server being
    // opened again), each once; empty when there is none. Main flow only.
    virtual std::string take_notice() { return {}; }
};

class KeySource {
public:
    virtual ~KeySource() = default;
    // Nonzero when a key waits; never blocks.
    virtual int key_ready() = 0;
    // One key code; waits for a key.
    virtual int key_read() = 0;
    // Whether the source has ended (a key file read to its end, a terminal
    // gone): no key will come any more.
    virtual bool keys_ended() { return false; }
};

}  // namespace harlune
