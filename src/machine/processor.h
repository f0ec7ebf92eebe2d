// The emulated processor as the interrupt model sees it: its interrupt flag,
// the mode it runs in (real mode while inside a DOS call), and the delivery
// of interrupts on a thread of its own, like a real interrupt: a request is
// taken only while interrupts are on and never while the main flow has them
// off, and its routine runs with the flag held from start to end.
//
// The processor shares the machine's bus lock, which guards the flag, the
// controllers and the hand-over state; the flag itself is a second lock
// (`cpu`), held by the main flow between interrupts_off and interrupts_on and
// by the delivery thread while a routine runs. Lock order: cpu before bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "machine/doorbell.h"
#include "machine/platform.h"

namespace harlune {

// What the delivery thread asks of the machine, always with the bus lock held.
class InterruptSide {
public:
    virtual ~InterruptSide() = default;
    // The line the controllers would deliver next, or -1.
    virtual int next_line() const = 0;
    // The processor takes line `line`: the controllers acknowledge it, and
    // the routine its vector leads to in that mode is returned; an empty one
    // when the vector leads elsewhere, after the machine's default handler
    // has ended the interrupt.
    virtual InterruptRoutine accept(int line, bool real_mode) = 0;
};

class Processor {
public:
    Processor(std::mutex& bus, InterruptSide& side) : bus_(bus), side_(side) {}
    ~Processor();  // the owner halts the thread first
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Power-on: interrupts on, nothing in flight (bus lock held, thread halted).
    void power_on();

    // The main flow's interrupt flag.
    void interrupts_off();
    void interrupts_on();
    // Bus lock held.
    bool interrupts_enabled() const { return if_on_; }
    // Whether this thread holds the flag: the main flow with interrupts off,
    // or the delivery thread while it runs a routine. Such a thread is the
    // FIFO's one producer.
    bool holds_flag() const { return flag_holder == this; }
    // Whether an access made now by this thread is made with interrupts off.
    bool interrupts_off_here() const { return !if_on_ || holds_flag(); }
    // Takes the flag for one access when this thread does not hold it (an
    // interrupt comes before or after an OUT, never inside it).
    std::unique_lock<std::mutex> flag_for_access();

    // Counts every interrupt the processor has taken (its routine run, or
    // the default handler's end of interrupt): a value to compare and wait on.
    uint32_t serviced() const { return serviced_.ticket(); }
    // Waits until serviced() differs from `seen`, at most `limit`, like a
    // halted processor that an interrupt wakes. Also ends at halt.
    void wait_serviced(uint32_t seen, std::chrono::nanoseconds limit) { serviced_.wait_for(seen, limit); }

    // Real mode: inside a DOS call.
    void enter_dos() { in_dos_.store(true); }
    void leave_dos() { in_dos_.store(false); }

    // With the bus lock held: tells the delivery thread that a request was
    // raised (with the bus free, so that it does not wake only to wait for
    // the lock), starting the thread if it is not running.
    void requested(std::unique_lock<std::mutex>& lk);
    // The virtual clock's delivery, with the bus lock held: every interrupt
    // that can be delivered now is taken on the calling thread, its routine
    // run with the flag held, just as the delivery thread would take it while
    // the caller waits for it; so a recording hands nothing between threads.
    // Nothing is taken while this thread holds the flag (interrupts off, or
    // inside a routine); another thread's routine is waited for.
    void take_here(std::unique_lock<std::mutex>& lk);
    // With the bus lock held: waits until no interrupt is being handled and
    // none is deliverable.
    void wait_settled(std::unique_lock<std::mutex>& lk);
    // With the bus lock held: waits until no interrupt is being handled and
    // the controllers hold none for the processor, also one that only the
    // main flow's interrupts off holds back (it turns them on again within a
    // few port accesses), however long the delivery takes. Ends at halt.
    void wait_taken(std::unique_lock<std::mutex>& lk);
    // A write to an interrupt controller: a mask or end of interrupt may make
    // a pending request deliverable, or a masked one undeliverable. Inside a
    // handler the waiters are told when it ends.
    void controllers_changed();
    // With the bus lock held: stops the delivery thread (it starts again on
    // the next ensure_running).
    void halt(std::unique_lock<std::mutex>& lk);

    // A function that the delivery thread runs on itself before it delivers
    // the next interrupt, and again each time it starts: the owner sets its
    // scheduling priority with it. Null: nothing (what it set stays).
    void set_thread_setup(void (*setup)()) {
        thread_setup_.store(setup);
        setup_version_.fetch_add(1);
    }

private:
    void ensure_running();
    void deliver_loop();
    // Accepts `line` and runs its routine, or counts its default handler's
    // end of interrupt. Bus lock held on entry and exit (released while the
    // routine runs); this thread holds cpu_.
    void take(std::unique_lock<std::mutex>& lk, int line);
    bool deliverable() const { return if_on_ && side_.next_line() >= 0; }
    void keep_delivery_near_caller();

    // The processor whose flag this thread holds, if any.
    // Constant-initialized and defined here, so every access is a plain
    // thread-local load with no initialization wrapper between.
    static inline constinit thread_local const Processor* flag_holder = nullptr;

    std::mutex& bus_;
    InterruptSide& side_;
    std::mutex cpu_;
    // The delivery thread waits at `pending` for a request it could deliver;
    // the DAC and the test helpers wait at `settled` until no interrupt is
    // being handled and none is deliverable. Each is told only what can
    // change its own condition, so neither thread is woken for nothing.
    Doorbell pending_;
    Doorbell settled_;
    // Rung after each interrupt taken, and at halt: a halted main flow waits here.
    Doorbell serviced_;

    bool if_on_ = true;              // bus lock
    bool cpu_held_by_main_ = false;  // main thread only
    std::atomic<bool> in_dos_{false};
    bool in_flight_ = false;         // bus lock
    bool stop_ = false;              // bus lock
    std::thread delivery_;
    bool delivery_running_ = false;  // bus lock
    int delivery_host_cpu_ = -1;     // the host processor the delivery thread is kept on, or -1
    std::atomic<void (*)()> thread_setup_{nullptr};
    std::atomic<uint32_t> setup_version_{0};  // counts set_thread_setup calls
};

}  // namespace harlune
