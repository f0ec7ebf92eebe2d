// The executable: the player on the emulated PC-98, whose DOS key services
// read the host's terminal (or the pipe or file on standard input).
#include "common/device.h"
#include "common/output_device.h"
#include "host/terminal.h"
#include "machine/machine.h"
#include "player/player.h"

namespace {

// The 86PCM device operations as the player's device and key source.
class Pcm86Device : public harlune::OutputDevice, public harlune::KeySource {
public:
    void init(const std::vector<std::string>& options) override {
        std::vector<const char*> texts;
        texts.reserve(options.size());
        for (const auto& t : options) texts.push_back(t.c_str());
        pcm_init(static_cast<int>(texts.size()), texts.data());
    }
    const char* name() override { return pcm_name(); }
    const char* usage() override { return pcm_usage(); }
    void open(int rate, int channels) override { pcm_open(rate, channels); }
    int rate() override { return pcm_rate(); }
    void volume(int percent) override { pcm_volume(percent); }
    void write(int frames, const int16_t* left, const int16_t* right) override { pcm_write(frames, left, right); }
    void flush() override { pcm_flush(); }
    void close() override { pcm_close(); }
    void abort() override { pcm_abort(); }
    int key_ready() override { return ::key_ready(); }
    int key_read() override { return ::key_read(); }
};

}  // namespace

int main(int argc, char** argv) {
    machine_set_key_source(host_key_ready, host_key_read);
    Pcm86Device device;
    return harlune::player_main(argc, argv, device, device);
}
