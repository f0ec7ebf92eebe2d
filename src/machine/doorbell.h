// A word a thread sleeps on until someone rings. The machine's threads hand
// each interrupt to and fro, thousands of times a second while recording; a
// condition variable costs a wake of the lock on top of each hand-over (the
// woken thread takes the mutex as contended), this costs one system call on
// each side and none when nobody sleeps.
// Use: take a ticket, look at the state (under the lock that guards it), and
// if there is nothing to do, release the lock and wait(ticket). Whoever
// changes that state (under the lock) rings afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace harlune {

class Doorbell {
public:
    uint32_t ticket() const { return rings_.load(std::memory_order_seq_cst); }
    void wait(uint32_t ticket) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (rings_.load(std::memory_order_seq_cst) == ticket) sleep(ticket);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    // As wait(), but gives up after `limit`; true when rung meanwhile.
    bool wait_for(uint32_t ticket, std::chrono::nanoseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (rings_.load(std::memory_order_seq_cst) == ticket) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) break;
            sleep_for(ticket, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return rings_.load(std::memory_order_seq_cst) != ticket;
    }
    void ring() {
        rings_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) wake();
    }

private:
#if defined(__linux__)
    // The kernel compares the word with `ticket` before sleeping, so a ring
    // between the check above and the sleep is not missed.
    void sleep(uint32_t ticket) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings_), FUTEX_WAIT_PRIVATE, ticket, nullptr, nullptr, 0);
    }
    void sleep_for(uint32_t ticket, std::chrono::nanoseconds left) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings_), FUTEX_WAIT_PRIVATE, ticket, &ts, nullptr, 0);
    }
    void wake() {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
#else
    // Without a timed wait on the word: short sleeps until the limit.
    void sleep_for(uint32_t, std::chrono::nanoseconds left) {
        std::this_thread::sleep_for(left < std::chrono::milliseconds(1) ? left : std::chrono::milliseconds(1));
    }
    void sleep(uint32_t ticket) { rings_.wait(ticket, std::memory_order_seq_cst); }
    void wake() { rings_.notify_all(); }
#endif
    std::atomic<uint32_t> rings_{0};
    std::atomic<uint32_t> sleepers_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex is the atomic word itself");

}  // namespace harlune
