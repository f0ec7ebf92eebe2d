#include "machine/dos.h"

#include <chrono>
#include <thread>

namespace harlune {

void DosServices::idle() {
    cpu_.enter_dos();
    if (work_.idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cpu_.leave_dos();
}

int DosServices::key_status() {
    cpu_.enter_dos();
    KeySource* keys = keys_.load();
    const int r = (keys != nullptr && keys->key_ready() != 0) ? 255 : 0;
    cpu_.leave_dos();
    return r;
}

int DosServices::key_read() {
    cpu_.enter_dos();
    KeySource* keys = keys_.load();
    // DOS waits for a key; without a key source it waits for ever.
    while (keys == nullptr || keys->key_ready() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        keys = keys_.load();
    }
    const int key = keys->key_read() & 0xFF;
    cpu_.leave_dos();
    return key;
}

}  // namespace harlune
