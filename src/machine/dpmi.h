// The DPMI host: the real-mode and protected-mode interrupt vector tables,
// real-mode callbacks that return like an interrupt (0x0303/0x0304), and the
// extender's interrupt-return wrappers, with a log of the calls made. No lock
// of its own: the machine calls it with its bus lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/platform.h"

namespace harlune {

class DpmiHost {
public:
    // Pseudo function numbers in the log for the wrapper's allocate and free.
    static constexpr uint16_t kAllocateWrapper = 0xFFF0;
    static constexpr uint16_t kFreeWrapper = 0xFFF1;
    static constexpr int kSlots = 16;

    // Every vector at its default handler, no callback or wrapper, no
    // failure asked for, an empty log.
    void power_on();

    bool get_real_mode_vector(uint8_t vector, RealModeAddress* address);            // 0x0200
    bool set_real_mode_vector(uint8_t vector, RealModeAddress address);             // 0x0201
    bool get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address);  // 0x0204
    bool set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address);   // 0x0205
    bool allocate_real_mode_callback_iret(RealModeCallback* callback);              // 0x0303
    bool free_real_mode_callback(RealModeCallback* callback);                       // 0x0304
    bool allocate_iret_wrapper(IretWrapper* wrapper);
    void free_iret_wrapper(IretWrapper* wrapper);

    // The routine an interrupt through `vector` reaches: in real mode through
    // the real-mode vector and a callback, in protected mode through the
    // protected-mode vector and a wrapper. Empty when the vector leads
    // elsewhere (a default handler).
    InterruptRoutine routine(uint8_t vector, bool real_mode) const;

    // The next allocation of that kind fails (and every one after, until cleared).
    void fail_callback_allocation(bool fail) { fail_callback_ = fail; }
    void fail_wrapper_allocation(bool fail) { fail_wrapper_ = fail; }

    RealModeAddress real_mode_vector(uint8_t vector) const { return rm_vectors_[vector]; }
    ProtectedModeAddress protected_mode_vector(uint8_t vector) const { return pm_vectors_[vector]; }
    static RealModeAddress default_real_mode_vector(uint8_t vector);
    static ProtectedModeAddress default_protected_mode_vector(uint8_t vector);
    int callbacks_outstanding() const;
    int wrappers_outstanding() const;
    // Function numbers called, in order, since the last take: the last
    // kLogLimit of them, so that a long run (a board opened again and again)
    // keeps no more.
    static constexpr size_t kLogLimit = 256;
    std::vector<uint16_t> take_log();

private:
    void note(uint16_t function);

    struct CallbackSlot {
        bool used = false;
        InterruptRoutine target;
        RealModeAddress entry;
    };
    struct WrapperSlot {
        bool used = false;
        InterruptRoutine target;
        ProtectedModeAddress entry;
    };

    RealModeAddress rm_vectors_[256];
    ProtectedModeAddress pm_vectors_[256];
    CallbackSlot callbacks_[kSlots];
    WrapperSlot wrappers_[kSlots];
    bool fail_callback_ = false, fail_wrapper_ = false;
    std::vector<uint16_t> log_;
};

}  // namespace harlune
