// The machine's I/O port bus: byte-wide accesses routed to the device that
// claims the port, and the trace of those accesses that the tests read.
// The bus does not lock: the machine calls it with its bus lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "machine/board86_ports.h"

namespace harlune {

// A device on the port bus.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual bool claims(uint16_t port) const = 0;
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
};

// One port access as traced. Consecutive writes to the FIFO data port 0xA46C
// are merged into one entry whose `repeat` counts them (value: the last
// byte). `interrupts_off` tells whether the access was made with interrupts
// off (by the main flow between interrupts_off and interrupts_on, or by a
// handler); it is not part of the comparison.
struct PortAccess {
    uint16_t port;
    uint8_t value;
    bool out;
    uint32_t repeat;
    bool interrupts_off = false;
    bool operator==(const PortAccess& o) const {
        return port == o.port && value == o.value && out == o.out && repeat == o.repeat;
    }
};

// The wait port 0x5F: a write of any value is a short bus delay.
class WaitPort : public PortDevice {
public:
    bool claims(uint16_t port) const override { return port == 0x5F; }
    uint8_t in(uint16_t) override { return 0xFF; }
    void out(uint16_t, uint8_t) override {}
};

class PortBus {
public:
    static constexpr int kMaxDevices = 8;

    // Devices are asked in the order they were attached.
    void attach(PortDevice& device);
    PortDevice* route(uint16_t port) const;

    // A read: the device's byte, or 0xFF where no device answers.
    uint8_t in(uint16_t port, bool interrupts_off);
    void out(uint16_t port, uint8_t value, bool interrupts_off);

    // Starts (or stops) tracing, with an empty trace.
    void set_tracing(bool on);
    // Read without the bus lock by the FIFO's fast path, which a traced bus
    // turns off.
    bool tracing() const { return traced_.load(std::memory_order_relaxed); }
    void record(uint16_t port, uint8_t value, bool out, bool interrupts_off);
    std::vector<PortAccess> take_trace();

private:
    PortDevice* devices_[kMaxDevices] = {};
    int count_ = 0;
    std::atomic<bool> traced_{false};
    std::vector<PortAccess> trace_;
};

}  // namespace harlune
