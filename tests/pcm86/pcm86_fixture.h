// Shared set-up for the 86PCM tests: a machine at power-on, the driver at
// program start, and a sink that keeps what the DAC played.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/device.h"
#include "exits_throw.h"
#include "machine/machine.h"
#include "pcm86/pcm86.h"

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

class Pcm86Test : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset();
        pcm86_reset();
    }
    void TearDown() override {
        machine_reset();
        pcm86_reset();
    }
    // pcm_init with these texts.
    static void init(std::vector<std::string> texts = {}) {
        std::vector<const char*> p;
        for (const auto& t : texts) p.push_back(t.c_str());
        pcm_init(static_cast<int>(p.size()), p.data());
    }
    // Ring entries as the interrupt side sees them, read with interrupts off.
    static int queued_count() {
        interrupts_off();
        int n = 0;
        for (int i = 0; i < pcm86.block_count; ++i)
            n += pcm86_ring.block_table[i].load() != nullptr;
        interrupts_on();
        return n;
    }
    static int play_index() {
        interrupts_off();
        int p = pcm86_ring.play_index;
        interrupts_on();
        return p;
    }
    MemorySink sink;
};

// Port-level helpers for traces.
inline PortAccess in(uint16_t port, uint8_t value) { return {port, value, false, 1}; }
inline PortAccess out(uint16_t port, uint8_t value) { return {port, value, true, 1}; }
