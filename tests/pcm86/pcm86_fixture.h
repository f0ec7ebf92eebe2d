// Shared set-up for the 86PCM tests: a machine at power-on, the driver at
// program start over it, and a sink that keeps what the DAC played.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/dac_sink.h"
#include "common/errors.h"
#include "machine/machine.h"
#include "pcm86/pcm86_driver.h"

using namespace harlune;

class MemorySink : public DacSink {
public:
    bool realtime() const override { return false; }
    void open(int r) override { rate = r; }
    void write(const int16_t* lr, size_t frames) override { played.insert(played.end(), lr, lr + 2 * frames); }
    void drop() override { ++drops; }
    void drain() override { ++drains; }
    void close() override {}
    int rate = 0;
    int drops = 0, drains = 0;
    std::vector<int16_t> played;  // interleaved left, right
};

// A sink that plays in real time by its own thread, as the host's sound
// does; here only the test pulls, if anyone.
class RealtimeStandIn : public DacSink {
public:
    bool realtime() const override { return true; }
    void open(int) override {}
    void write(const int16_t*, size_t) override {}
    void drop() override {}
    void drain() override {}
    void close() override {}
};

class Pcm86Test : public ::testing::Test {
protected:
    Pcm86Test() { power_on(); }
    // A new machine at power-on (its board's and driver's vector code on
    // `set`), and a new driver over it. The old machine goes first: its
    // interrupt delivery stops before the driver goes.
    void power_on(InstructionSet set = best_instruction_set()) {
        machine.reset();
        driver.reset();
        machine = std::make_unique<Machine>(set);
        driver = std::make_unique<Pcm86Driver>(*machine);
    }
    // The driver's init with these texts.
    void init(std::vector<std::string> texts = {}) { driver->init(texts); }
    // Ring entries as the interrupt side sees them, read with interrupts off.
    int queued_count() {
        machine->interrupts_off();
        int n = 0;
        for (int i = 0; i < driver->board().block_count; ++i) n += driver->ring().block_table[i].load() != nullptr;
        machine->interrupts_on();
        return n;
    }
    int play_index() {
        machine->interrupts_off();
        int p = driver->ring().play_index;
        machine->interrupts_on();
        return p;
    }
    MemorySink sink;  // outlives the machine
    std::unique_ptr<Pcm86Driver> driver;
    std::unique_ptr<Machine> machine;  // destroyed before the driver
};

// Port-level helpers for traces.
inline PortAccess in(uint16_t port, uint8_t value) { return {port, value, false, 1}; }
inline PortAccess out(uint16_t port, uint8_t value) { return {port, value, true, 1}; }
