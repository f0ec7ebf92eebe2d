// The platform seam of the 86PCM module: everything it needs of the machine,
// the DOS services and the DPMI host. The module reaches hardware only through
// these calls; the byte-wide port accesses are the whole of the board's
// interface.
#pragma once

#include <cstdint>

// Byte-wide I/O port accesses.
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);

// The processor's interrupt flag. Never nested: each off is followed by an on.
void interrupts_off();
void interrupts_on();

// DOS services.
void dos_idle();        // interrupt 28h
int dos_key_status();   // interrupt 21h function 0Bh: 255 when a key waits, else 0
int dos_key_read();     // interrupt 21h function 07h: one key, no echo; waits

// DPMI host.
struct RealModeAddress {
    uint16_t segment = 0;
    uint16_t offset = 0;
};
struct ProtectedModeAddress {
    uint16_t selector = 0;
    uint32_t offset = 0;
};
inline bool operator==(RealModeAddress a, RealModeAddress b) {
    return a.segment == b.segment && a.offset == b.offset;
}
inline bool operator==(ProtectedModeAddress a, ProtectedModeAddress b) {
    return a.selector == b.selector && a.offset == b.offset;
}

using InterruptRoutine = void (*)();

// A real-mode callback that returns like an interrupt: entering `entry` in
// real mode runs `target` in protected mode, then pops IP, CS and FLAGS.
struct RealModeCallback {
    InterruptRoutine target = nullptr;   // protected-mode routine
    RealModeAddress entry;               // handed out by the host
    uint8_t call_structure[50] = {};     // real-mode register image, for the host
};

// The extender's interrupt-return wrapper: runs `target` as a protected-mode
// interrupt handler on a stack of its own; sends no end of interrupt.
struct IretWrapper {
    InterruptRoutine target = nullptr;
    ProtectedModeAddress entry;          // what goes into the vector
};

// Results follow the host's carry flag: true on success.
bool dpmi_get_real_mode_vector(uint8_t vector, RealModeAddress* address);           // 0x0200
bool dpmi_set_real_mode_vector(uint8_t vector, RealModeAddress address);            // 0x0201
bool dpmi_get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address); // 0x0204
bool dpmi_set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address);  // 0x0205
bool dpmi_allocate_real_mode_callback_iret(RealModeCallback* callback);             // 0x0303
bool dpmi_free_real_mode_callback(RealModeCallback* callback);                      // 0x0304
bool allocate_iret_wrapper(IretWrapper* wrapper);
void free_iret_wrapper(IretWrapper* wrapper);

// Where the sound goes. platform_record_to asks for the board's output to be
// recorded to a file (created now); it returns null, or a message saying why
// the file cannot be had.
const char* platform_record_to(const char* path);
// Null while the sound output works; else a message saying why it cannot
// (no output at all, or a failed write). Safe to call from the main flow only.
const char* platform_output_fault();
// The board has been stopped: the output should play out (play_out) or drop
// what it still holds, and make its result final.
void platform_output_end(bool play_out);
