/*
 * Keeps the two interrupt vector tables and hands out entry addresses that stand for host
 * routines. A caller allocates a callback or wrapper, then stores the entry it receives in a
 * vector; routine() goes the other way, from vector to entry to target. Allocation alone therefore
 * connects nothing. The DPMI calls also leave their function number in a bounded log.
 */
#include "machine/dpmi.h"

namespace harlune {

// Four bytes apart, so each vector has its own address: vector 8 gives FD80:0120.
RealModeAddress DpmiHost::default_real_mode_vector(uint8_t v) {
    return {0xFD80, static_cast<uint16_t>(0x0100 + v * 4)};
}

// Sixteen bytes apart: vector 8 gives offset 0x00010080.
ProtectedModeAddress DpmiHost::default_protected_mode_vector(uint8_t v) {
    return {0x0010, 0x00010000u + v * 16u};
}

void DpmiHost::power_on() {
    for (int v = 0; v < 256; ++v) {
        rm_vectors_[v] = default_real_mode_vector(static_cast<uint8_t>(v));
        pm_vectors_[v] = default_protected_mode_vector(static_cast<uint8_t>(v));
    }
    // Entries handed out before power-on lead nowhere after this, and their slots are free again.
    for (auto& c : callbacks_) c = CallbackSlot{};
    for (auto& w : wrappers_) w = WrapperSlot{};
    fail_callback_ = fail_wrapper_ = false;
    log_.clear();
}

bool DpmiHost::get_real_mode_vector(uint8_t vector, RealModeAddress* address) {
    note(0x0200);
    *address = rm_vectors_[vector];
    return true;
}

bool DpmiHost::set_real_mode_vector(uint8_t vector, RealModeAddress address) {
    note(0x0201);
    rm_vectors_[vector] = address;
    return true;
}

bool DpmiHost::get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address) {
    note(0x0204);
    *address = pm_vectors_[vector];
    return true;
}

bool DpmiHost::set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address) {
    note(0x0205);
    pm_vectors_[vector] = address;
    return true;
}

// Takes the lowest free slot, whose index forms the segment: slot 3 gives C803:0010. On failure
// callback->entry is left untouched.
bool DpmiHost::allocate_real_mode_callback_iret(RealModeCallback* callback) {
    note(0x0303);
    if (fail_callback_) return false;
    for (int i = 0; i < kSlots; ++i) {
        CallbackSlot& s = callbacks_[i];
        if (s.used) continue;
        s.used = true;
        s.target = callback->target;
        s.entry = {static_cast<uint16_t>(0xC800 + i), 0x0010};
        callback->entry = s.entry;
        return true;
    }
    return false;
}

// The slot is found by entry, not by target. Vectors are not restored: one still holding this
// entry yields an empty routine until the slot is given out again.
bool DpmiHost::free_real_mode_callback(RealModeCallback* callback) {
    note(0x0304);
    for (auto& s : callbacks_)
        if (s.used && s.entry == callback->entry) {
            s = CallbackSlot{};
            return true;
        }
    return false;
}

bool DpmiHost::allocate_iret_wrapper(IretWrapper* wrapper) {
    note(kAllocateWrapper);
    if (fail_wrapper_) return false;
    for (int i = 0; i < kSlots; ++i) {
        WrapperSlot& s = wrappers_[i];
        if (s.used) continue;
        s.used = true;
        s.target = wrapper->target;
        // Entries lie 0x100 apart, so slot 2 gets 0x00200200; the selector differs from that of
        // the default handlers, so the two cannot be confused.
        s.entry = {0x0028, 0x00200000u + static_cast<uint32_t>(i) * 0x100u};
        wrapper->entry = s.entry;
        return true;
    }
    return false;
}

// An entry that matches no used slot changes nothing but the log.
void DpmiHost::free_iret_wrapper(IretWrapper* wrapper) {
    note(kFreeWrapper);
    for (auto& s : wrappers_)
        if (s.used && s.entry == wrapper->entry) s = WrapperSlot{};
}

// Entries differ by slot, so at most one used slot matches an address. A default vector matches
// none and the target stays as constructed.
InterruptRoutine DpmiHost::routine(uint8_t vector, bool real_mode) const {
    InterruptRoutine target;
    if (real_mode) {
        for (const auto& cb : callbacks_)
            if (cb.used && cb.entry == rm_vectors_[vector]) target = cb.target;
    } else {
        for (const auto& w : wrappers_)
            if (w.used && w.entry == pm_vectors_[vector]) target = w.target;
    }
    return target;
}

int DpmiHost::callbacks_outstanding() const {
    int n = 0;
    for (const auto& c : callbacks_) n += c.used;
    return n;
}

int DpmiHost::wrappers_outstanding() const {
    int n = 0;
    for (const auto& w : wrappers_) n += w.used;
    return n;
}

// At 512 entries the first 256 are dropped before the new one is added, leaving 257.
void DpmiHost::note(uint16_t function) {
    // The oldest calls go in halves, so that keeping the last ones costs
    // little per call.
    if (log_.size() >= 2 * kLogLimit) log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kLogLimit));
    log_.push_back(function);
}

std::vector<uint16_t> DpmiHost::take_log() {
    std::vector<uint16_t> t;
    t.swap(log_);
    // The log may hold up to 512 entries between trims, so the limit is applied here: of 300 the
    // first 44 go.
    if (t.size() > kLogLimit) t.erase(t.begin(), t.end() - static_cast<std::ptrdiff_t>(kLogLimit));
    return t;
}

}  // namespace harlune
