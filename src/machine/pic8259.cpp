/*
 * Keeps the request, in-service and mask bits of two cascaded controllers and derives from them
 * which line can be delivered. A raised line stays latched until pick selects it, which changes
 * nothing, and acknowledge moves it into service, where it blocks equal and lower priorities until
 * an end of interrupt. Nothing here locks, so callers must serialise access.
 */
#include "machine/pic8259.h"

namespace harlune {

uint8_t Pic8259::in(uint16_t port) const {
    if (port & 2) return imr;
    return read_isr ? isr : irr;
}

void Pic8259::out(uint16_t port, uint8_t value) {
    if (port & 2) {
        imr = value;
    } else if (value == kPicEndOfInterrupt) {
        eoi();
    } else if ((value & 0x18) == 0x08) {  // OCW3
        // With bit 1 clear the earlier selection stays; 0x0B has both low bits set and selects
        // isr.
        if (value & 0x02) read_isr = (value & 0x01) != 0;
    }
}

void Pic8259::eoi() {
    for (int i = 0; i < 8; ++i)
        if (isr & (1u << i)) {
            isr = static_cast<uint8_t>(isr & ~(1u << i));
            return;
        }
}

int Pic8259::candidate(uint8_t requests) const {
    for (int i = 0; i < 8; ++i) {
        // Tested before the request, so a new edge on an input in service waits for its end of
        // interrupt.
        if (isr & (1u << i)) return -1;
        if ((requests & (1u << i)) && !(imr & (1u << i))) return i;
    }
    return -1;
}

void PicPair::power_on() {
    master = Pic8259{};
    slave = Pic8259{};
    slave.imr = 0xFF;
}

bool PicPair::claims(uint16_t port) const {
    return port == kPicMasterPort || port == kPicMasterMaskPort || port == kPicSlavePort || port == kPicSlaveMaskPort;
}

uint8_t PicPair::in(uint16_t port) { return port >= kPicSlavePort ? slave.in(port) : master.in(port); }

void PicPair::out(uint16_t port, uint8_t value) {
    if (port >= kPicSlavePort) slave.out(port, value);
    else master.out(port, value);
}

int PicPair::pick() const {
    const int s = slave.candidate(slave.irr);
    // Input 7 is derived from the slave on each call, so masking the slave's line withdraws it
    // here too.
    const uint8_t requests = static_cast<uint8_t>((master.irr & 0x7F) | (s >= 0 ? 0x80 : 0));
    const int m = master.candidate(requests);
    if (m < 0) return -1;
    return m == 7 ? 8 + s : m;
}

void PicPair::raise(int irq) {
    if (irq < 8) master.irr = static_cast<uint8_t>(master.irr | (1u << irq));
    else slave.irr = static_cast<uint8_t>(slave.irr | (1u << (irq - 8)));
}

void PicPair::acknowledge(int irq) {
    if (irq < 8) {
        master.irr = static_cast<uint8_t>(master.irr & ~(1u << irq));
        master.isr = static_cast<uint8_t>(master.isr | (1u << irq));
    } else {
        slave.irr = static_cast<uint8_t>(slave.irr & ~(1u << (irq - 8)));
        slave.isr = static_cast<uint8_t>(slave.isr | (1u << (irq - 8)));
        master.isr = static_cast<uint8_t>(master.isr | 0x80);
    }
}

void PicPair::default_end_of_interrupt(int irq) {
    if (irq >= 8) {
        slave.eoi();
        // While another slave input is in service, the master's input 7 must stay blocked.
        if (slave.isr == 0) master.eoi();
    } else {
        master.eoi();
    }
}

uint8_t PicPair::vector_of(int irq) {
    return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x10 + (irq - 8));
}

}  // namespace harlune
