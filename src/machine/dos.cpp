#include "machine/dos.h"

#include <chrono>
#include <thread>

namespace harlune {

namespace {
// A run of idle calls longer than this with nothing else in between starts
// a new run: such a loop waits for an interrupt every so often rather than
// spinning on one that came long ago.
constexpr int kLongestIdleRun = 8;
}  // namespace

void DosServices::idle() {
    cpu_.enter_dos();
    if (work_.idle()) {
        const uint32_t now = cpu_.serviced();
        if (now != active_mark_ && streak_ < kLongestIdleRun) {
            ++streak_;
        } else {
            active_mark_ = now;
            streak_ = 1;
            Keyboard* keys = keys_.load();
            if (keys == nullptr || keys->key_ready() == 0)
                cpu_.wait_serviced(now, std::chrono::milliseconds(halt_limit_ms_.load()));
            // The interrupt that ended the halt belongs to this run.
            active_mark_ = now;
        }
    }
    cpu_.leave_dos();
}

int DosServices::key_status() {
    main_flow_active();
    cpu_.enter_dos();
    Keyboard* keys = keys_.load();
    const int r = (keys != nullptr && keys->key_ready() != 0) ? 255 : 0;
    cpu_.leave_dos();
    return r;
}

int DosServices::key_read() {
    main_flow_active();
    cpu_.enter_dos();
    Keyboard* keys = keys_.load();
    // DOS waits for a key; without a keyboard it waits for ever.
    while (keys == nullptr || keys->key_ready() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        keys = keys_.load();
    }
    const int key = keys->key_read() & 0xFF;
    cpu_.leave_dos();
    return key;
}

}  // namespace harlune
