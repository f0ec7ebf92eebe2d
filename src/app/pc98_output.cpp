#include "app/pc98_output.h"

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "host/audio_out.h"
#include "host/realtime_sink.h"
#include "host/terminal.h"
#include "host/wav_sink.h"

namespace harlune {

int Pc98Output::TerminalKeys::key_ready() { return host_key_ready(); }
int Pc98Output::TerminalKeys::key_read() { return host_key_read(); }

Pc98Output::Pc98Output() : driver_(machine_) { machine_.set_keyboard(&keys_); }

Pc98Output::~Pc98Output() {
    // A real-time sink's thread pulls from the machine, so it stops first;
    // then the delivery thread, after which no routine of the driver runs
    // and nothing reaches the sink.
    if (sink_ != nullptr) sink_->close();
    machine_.halt();
}

void Pc98Output::init(const std::vector<std::string>& options) {
    driver_.init(options);
    const std::string& keys = driver_.key_path();
    if (!keys.empty() && !host_keys_script(keys))
        throw OutputError("Cannot read keys from " + keys + " (" + std::strerror(errno) + ").");
}

std::string Pc98Output::output_file(const std::vector<std::string>& options) const {
    std::string path;
    for (const std::string& option : options)
        if (option.size() > 1 && (option[0] == 'W' || option[0] == 'w')) path = option.substr(1);
    return path;
}

void Pc98Output::ensure_sink() {
    if (sink_ != nullptr) return;
    if (driver_.record_path().empty()) {
        use_realtime_sink();
        return;
    }
    // Its buffer is written before it is read: left as the allocator gives it.
    auto recording = std::make_unique_for_overwrite<WavSink>();
    if (!recording->create(driver_.record_path())) throw OutputError(recording->failure());
    machine_.set_sink(recording.get());
    sink_ = std::move(recording);
    sound_ = nullptr;
}

void Pc98Output::use_realtime_sink() {
    auto sound = std::make_unique<RealtimeSink>(machine_);
    sound->prepare(44100);
    // The board's interrupt refills the FIFO that the sound thread plays:
    // its delivery runs at the sound thread's raised priority, so that busy
    // programs do not hold it back. Failing to raise it is no error.
    machine_.set_interrupt_thread_setup([] { raise_thread_priority(); });
    machine_.set_sink(sound.get());
    sound_ = sound.get();
    sink_ = std::move(sound);
}

void Pc98Output::set_wait_hook(std::function<bool()> hook) {
    driver_.set_wait_hook(driver_.record_path().empty() ? std::move(hook) : std::function<bool()>());
}

template <class F>
void Pc98Output::run_driver_operation(F&& operation) {
    try {
        operation();
    } catch (const OutputError&) {
        throw;
    } catch (const FatalError& e) {
        if (sound_ != nullptr && sound_->failure() != nullptr) throw OutputError(e.what());
        throw;
    }
}

void Pc98Output::open(int rate, int channels) {
    ensure_sink();
    run_driver_operation([&] { driver_.open(rate, channels); });
}

void Pc98Output::write(int frames, const int16_t* left, const int16_t* right) {
    if (frames > 0) ensure_sink();
    run_driver_operation([&] { driver_.write(frames, left, right); });
}

void Pc98Output::flush() {
    driver_.flush();
    if (sound_ != nullptr && driver_.board().opened) {
        // In real time the flush is one cut: what the board still holds from
        // before it (the FIFO and the block due next, which the flush keeps)
        // goes unheard with what the sound system holds. Both are looked at
        // with interrupts off, so that no service moves that block between them.
        machine_.interrupts_off();
        const Pcm86Ring& r = driver_.ring();
        const bool due = r.block_table[r.play_index].load(std::memory_order_relaxed) != nullptr;
        machine_.cut(due ? static_cast<uint32_t>(kBlockBytes) : 0u);
        machine_.interrupts_on();
    }
    if (sink_ != nullptr) sink_->flush();
}

void Pc98Output::close() {
    ensure_sink();
    run_driver_operation([&] { driver_.close(); });
}

void Pc98Output::abort() {
    ensure_sink();
    run_driver_operation([&] { driver_.abort(); });
}

bool Pc98Output::keys_ended() { return driver_.key_ready() == 0 && host_key_source() == HostKeySource::none; }

std::string Pc98Output::sound_system() { return sound_ != nullptr ? sound_->describe() : ""; }

std::string Pc98Output::take_notice() { return sound_ != nullptr ? sound_->take_notice() : ""; }

}  // namespace harlune
