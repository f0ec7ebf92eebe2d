// The platform under the 86PCM driver: everything it needs of the machine,
// the DOS services and the DPMI host, and the state of the output the board
// plays into. The driver reaches hardware only through this interface; the
// byte-wide port accesses are the whole of the board's interface.
#pragma once

#include <cstdint>

#include "common/instruction_set.h"

namespace harlune {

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

// An interrupt routine: the code and the object it works on.
struct InterruptRoutine {
    void (*code)(void* context) = nullptr;
    void* context = nullptr;

    explicit operator bool() const { return code != nullptr; }
    void operator()() const { code(context); }
};

// A real-mode callback that returns like an interrupt: entering `entry` in
// real mode runs `target` in protected mode, then pops IP, CS and FLAGS.
struct RealModeCallback {
    InterruptRoutine target;             // protected-mode routine
    RealModeAddress entry;               // handed out by the host
    uint8_t call_structure[50] = {};     // real-mode register image, for the host
};

// The extender's interrupt-return wrapper: runs `target` as a protected-mode
// interrupt handler on a stack of its own; sends no end of interrupt.
struct IretWrapper {
    InterruptRoutine target;
    ProtectedModeAddress entry;          // what goes into the vector
};

class Platform {
public:
    virtual ~Platform() = default;

    // Byte-wide I/O port accesses.
    virtual uint8_t port_in(uint16_t port) = 0;
    virtual void port_out(uint16_t port, uint8_t value) = 0;
    // String output (a repeated OUTSB): `count` byte writes of data[0],
    // data[1], ... to the one port, each as port_out would make it. A device
    // may take the bytes as one block (the same bytes in the same order); an
    // interrupt then comes before or after them.
    virtual void port_out_string(uint16_t port, const uint8_t* data, int count) = 0;

    // The processor's interrupt flag. Never nested: each off is followed by an on.
    virtual void interrupts_off() = 0;
    virtual void interrupts_on() = 0;

    // DOS services.
    virtual void dos_idle() = 0;        // interrupt 28h
    virtual int dos_key_status() = 0;   // interrupt 21h function 0Bh: 255 when a key waits, else 0
    virtual int dos_key_read() = 0;     // interrupt 21h function 07h: one key, no echo; waits

    // DPMI host. Results follow the host's carry flag: true on success.
    virtual bool dpmi_get_real_mode_vector(uint8_t vector, RealModeAddress* address) = 0;            // 0x0200
    virtual bool dpmi_set_real_mode_vector(uint8_t vector, RealModeAddress address) = 0;             // 0x0201
    virtual bool dpmi_get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address) = 0;  // 0x0204
    virtual bool dpmi_set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address) = 0;   // 0x0205
    virtual bool dpmi_allocate_real_mode_callback_iret(RealModeCallback* callback) = 0;              // 0x0303
    virtual bool dpmi_free_real_mode_callback(RealModeCallback* callback) = 0;                       // 0x0304
    virtual bool allocate_iret_wrapper(IretWrapper* wrapper) = 0;
    virtual void free_iret_wrapper(IretWrapper* wrapper) = 0;

    // HARLUNE's own extension of the emulated board, not a port of the real
    // one: the DAC plays at exactly `rate` frames a second instead of at its
    // rate code's (0: the rate code's again, as at power-on). Everything the
    // ports do is unchanged. Main flow only, with play off.
    virtual void set_dac_rate(int rate) = 0;

    // The instruction set the driver's vector code runs on: the machine's
    // own setting, one for the whole run.
    virtual InstructionSet instruction_set() const = 0;

    // Where the sound goes. Null while the output works; else a message
    // saying why it cannot (no output at all, or a failed write). Main flow only.
    virtual const char* output_fault() = 0;
    // The board has been stopped: the output should play out (play_out) or
    // drop what it still holds, and make its result final.
    virtual void output_end(bool play_out) = 0;
};

}  // namespace harlune
