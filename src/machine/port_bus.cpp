/*
 * Routes each port access to the first attached device that claims it and, while tracing is on,
 * logs it after the device has acted, so a read is logged with the byte it returned.
 */
#include "machine/port_bus.h"

namespace harlune {

void PortBus::attach(PortDevice& device) {
    if (count_ < kMaxDevices) devices_[count_++] = &device;
}

PortDevice* PortBus::route(uint16_t port) const {
    for (int i = 0; i < count_; ++i)
        if (devices_[i]->claims(port)) return devices_[i];
    return nullptr;
}

uint8_t PortBus::in(uint16_t port, bool interrupts_off) {
    PortDevice* d = route(port);
    const uint8_t v = d ? d->in(port) : 0xFF;
    record(port, v, false, interrupts_off);
    return v;
}

void PortBus::out(uint16_t port, uint8_t value, bool interrupts_off) {
    if (PortDevice* d = route(port)) d->out(port, value);
    record(port, value, true, interrupts_off);
}

void PortBus::set_tracing(bool on) {
    traced_.store(on, std::memory_order_relaxed);
    trace_.clear();
}

void PortBus::record(uint16_t port, uint8_t value, bool out, bool interrupts_off) {
    if (!tracing()) return;
    // FIFO bytes 1, 2, 3 in a row leave one entry with value 3 and repeat 3, keeping the
    // interrupts_off of the first; a read or a write to another port in between starts a new
    // entry.
    if (out && port == board86::kFifoDataPort && !trace_.empty()) {
        PortAccess& last = trace_.back();
        if (last.out && last.port == board86::kFifoDataPort) {
            last.value = value;
            ++last.repeat;
            return;
        }
    }
    trace_.push_back({port, value, out, 1, interrupts_off});
}

std::vector<PortAccess> PortBus::take_trace() {
    std::vector<PortAccess> t;
    t.swap(trace_);
    return t;
}

}  // namespace harlune
