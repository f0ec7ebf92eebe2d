// The 8259A programmable interrupt controller: one controller, and the
// PC-98's cascaded pair (the slave on input 7 of the master) with the logic
// of which line is delivered next, how a line is raised and acknowledged, and
// the end of interrupt that the machine's default handler sends.
#pragma once

#include <cstdint>

#include "machine/port_bus.h"

namespace harlune {

// The pair's ports as a program reaches them: each controller's command port
// (A0 = 0) and its mask (A0 = 1); and the two commands a program sends: the
// non-specific end of interrupt, and the OCW3 that selects the in-service
// register for the command port's reads.
constexpr uint16_t kPicMasterPort = 0x00;
constexpr uint16_t kPicMasterMaskPort = 0x02;
constexpr uint16_t kPicSlavePort = 0x08;
constexpr uint16_t kPicSlaveMaskPort = 0x0A;
constexpr uint8_t kPicEndOfInterrupt = 0x20;
constexpr uint8_t kPicReadInService = 0x0B;

// One controller: request, in-service and mask registers, the OCW3 read
// select and the non-specific end of interrupt, fully nested priorities
// (input 0 highest).
struct Pic8259 {
    uint8_t irr = 0, isr = 0, imr = 0;
    bool read_isr = false;

    // Port A0 = 0 is the command port, A0 = 1 the mask.
    uint8_t in(uint16_t port) const;
    void out(uint16_t port, uint8_t value);
    // Non-specific end of interrupt: clears the highest-priority ISR bit.
    void eoi();
    // The input that would be acknowledged next among `requests`, or -1: an
    // input in service blocks itself and every lower priority.
    int candidate(uint8_t requests) const;
};

// Master at ports 0x00/0x02, slave at 0x08/0x0A (above). Lines 0..7 are the master's
// inputs, 8..15 the slave's.
class PicPair : public PortDevice {
public:
    Pic8259 master, slave;

    // Power-on: nothing requested or in service, master unmasked, slave fully masked.
    void power_on();

    bool claims(uint16_t port) const override;
    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;

    // The line that would be delivered next, or -1.
    int pick() const;
    // An edge on line irq: latched in the request register.
    void raise(int irq);
    // Whether either controller holds a request not yet acknowledged
    // (deliverable or not).
    bool requested() const { return (master.irr | slave.irr) != 0; }
    // The processor takes line irq: request cleared, in service set (at the
    // master on input 7 too, for a slave line).
    void acknowledge(int irq);
    // The end of interrupt that a default handler sends for line irq: at the
    // slave, and at the master once the slave has nothing left in service.
    void default_end_of_interrupt(int irq);
    // The interrupt vector of line irq (master 0x08.., slave 0x10..).
    static uint8_t vector_of(int irq);
};

}  // namespace harlune
