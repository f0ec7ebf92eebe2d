#include "machine/processor.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace harlune {

Processor::~Processor() {
    // The owner halts the thread first; a thread still joinable here would
    // end the process.
    if (delivery_.joinable()) {
        std::unique_lock<std::mutex> lk(bus_);
        halt(lk);
    }
}

void Processor::power_on() {
    if_on_ = true;
    in_flight_ = false;
}

void Processor::interrupts_off() {
    cpu_.lock();
    cpu_held_by_main_ = true;
    flag_holder = this;
    std::lock_guard<std::mutex> lk(bus_);
    if_on_ = false;
}

// Turning interrupts on wakes nobody: the delivery thread waits for the flag
// itself (cpu_), and a waiter's condition cannot come true by it.
void Processor::interrupts_on() {
    {
        std::lock_guard<std::mutex> lk(bus_);
        if_on_ = true;
    }
    if (cpu_held_by_main_) {
        cpu_held_by_main_ = false;
        flag_holder = nullptr;
        cpu_.unlock();
    }
}

std::unique_lock<std::mutex> Processor::flag_for_access() {
    std::unique_lock<std::mutex> flag(cpu_, std::defer_lock);
    if (!holds_flag()) flag.lock();
    return flag;
}

// The thread that raises a request sleeps while the handler runs, like the
// emulated machine's one processor: the delivery thread is kept on the host
// processor the raiser is on, so that each hand-over is a switch on that
// processor rather than a wake-up of another one (which costs far more, in a
// virtual machine above all). Follows the raiser if it moves.
void Processor::keep_delivery_near_caller() {
#if defined(__linux__)
    const int here = sched_getcpu();
    if (here < 0 || here == delivery_host_cpu_ || here >= CPU_SETSIZE || !delivery_running_) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(here), &set);
    // Where the host refuses, the thread stays where it was; no retry until the raiser moves.
    pthread_setaffinity_np(delivery_.native_handle(), sizeof set, &set);
    delivery_host_cpu_ = here;
#endif
}

void Processor::ensure_running() {
    if (delivery_running_) return;
    stop_ = false;
    delivery_running_ = true;
    delivery_host_cpu_ = -1;
    delivery_ = std::thread([this] { deliver_loop(); });
}

void Processor::requested(std::unique_lock<std::mutex>& lk) {
    ensure_running();
    keep_delivery_near_caller();
    lk.unlock();
    pending_.ring();
    lk.lock();
}

void Processor::deliver_loop() {
    std::unique_lock<std::mutex> lk(bus_);
    uint32_t set_up = setup_version_.load() - 1;  // the setup runs at the start
    for (;;) {
        if (const uint32_t version = setup_version_.load(); version != set_up) {
            set_up = version;
            if (void (*setup)() = thread_setup_.load()) {
                lk.unlock();
                setup();
                lk.lock();
            }
        }
        const uint32_t ticket = pending_.ticket();
        if (!stop_ && side_.next_line() < 0) {
            lk.unlock();
            pending_.wait(ticket);
            lk.lock();
            continue;
        }
        if (stop_) return;
        lk.unlock();
        std::unique_lock<std::mutex> c(cpu_);  // waits while interrupts are off
        lk.lock();
        if (stop_) return;
        const int line = side_.next_line();
        if (line >= 0) take(lk, line);
    }
}

void Processor::take(std::unique_lock<std::mutex>& lk, int line) {
    const InterruptRoutine target = side_.accept(line, in_dos_.load());
    if (!target) {
        settled_.ring();
        serviced_.ring();
        return;
    }
    in_flight_ = true;
    lk.unlock();
    flag_holder = this;
    target();
    flag_holder = nullptr;
    lk.lock();
    in_flight_ = false;
    lk.unlock();  // the waiters are told with the bus free
    settled_.ring();
    serviced_.ring();
    lk.lock();
}

void Processor::take_here(std::unique_lock<std::mutex>& lk) {
    if (holds_flag()) return;
    while (deliverable()) {
        // Lock order: cpu before bus; the bus is let go only when another
        // thread holds the flag.
        std::unique_lock<std::mutex> c(cpu_, std::try_to_lock);
        if (!c.owns_lock()) {
            lk.unlock();
            c.lock();
            lk.lock();
        }
        const int line = if_on_ ? side_.next_line() : -1;
        if (line >= 0) take(lk, line);
    }
}

void Processor::halt(std::unique_lock<std::mutex>& lk) {
    if (!delivery_running_) return;
    stop_ = true;
    pending_.ring();
    settled_.ring();
    serviced_.ring();
    lk.unlock();
    if (cpu_held_by_main_) {  // never leave the thread waiting for the flag
        cpu_held_by_main_ = false;
        flag_holder = nullptr;
        cpu_.unlock();
    }
    delivery_.join();
    lk.lock();
    delivery_running_ = false;
    stop_ = false;
}

void Processor::wait_settled(std::unique_lock<std::mutex>& lk) {
    for (;;) {
        const uint32_t ticket = settled_.ticket();
        if (stop_ || !(in_flight_ || deliverable())) return;
        lk.unlock();
        settled_.wait(ticket);
        lk.lock();
    }
}

void Processor::wait_taken(std::unique_lock<std::mutex>& lk) {
    for (;;) {
        const uint32_t ticket = settled_.ticket();
        if (stop_ || !(in_flight_ || side_.next_line() >= 0)) return;
        lk.unlock();
        settled_.wait(ticket);
        lk.lock();
    }
}

void Processor::controllers_changed() {
    pending_.ring();
    if (!in_flight_) settled_.ring();
}

}  // namespace harlune
