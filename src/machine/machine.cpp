#include "machine/machine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/realtime_sink.h"
#include "machine/wav_sink.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// ---------------------------------------------------------------- devices

// A device on the port bus. Calls come with the bus lock held.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
};

// One 8259A: IRR, ISR, IMR, OCW3 read select and non-specific EOI.
struct Pic8259 : PortDevice {
    uint8_t irr = 0, isr = 0, imr = 0;
    bool read_isr = false;

    uint8_t in(uint16_t port) override {
        if (port & 2) return imr;
        return read_isr ? isr : irr;
    }
    void out(uint16_t port, uint8_t value) override {
        if (port & 2) {
            imr = value;
        } else if (value == 0x20) {
            eoi();
        } else if ((value & 0x18) == 0x08) {  // OCW3
            if (value & 0x02) read_isr = (value & 0x01) != 0;
        }
    }
    void eoi() {
        for (int i = 0; i < 8; ++i)
            if (isr & (1u << i)) {
                isr = static_cast<uint8_t>(isr & ~(1u << i));
                return;
            }
    }
    // The input that would be acknowledged next, or -1 (fully nested: an
    // input in service blocks itself and every lower priority).
    int candidate(uint8_t requests) const {
        for (int i = 0; i < 8; ++i) {
            if (isr & (1u << i)) return -1;
            if ((requests & (1u << i)) && !(imr & (1u << i))) return i;
        }
        return -1;
    }
};

constexpr int kFifoSize = 32768;
constexpr uint16_t kFifoDataPort = 0xA46C;
constexpr int kRates[8] = {44100, 33080, 22050, 16540, 11025, 8270, 5512, 4135};
constexpr int kRowIrq[4] = {3, 13, 10, 12};

// Attenuation law: 3 dB per step, as a gain in 1/32768 rounded to the
// nearest; the product is truncated toward zero. Step 0 is exactly unity.
struct GainTable {
    int32_t g[16];
    GainTable() {
        for (int i = 0; i < 16; ++i)
            g[i] = static_cast<int32_t>(std::lround(32768.0 * std::pow(10.0, -3.0 * i / 20.0)));
    }
};
const GainTable gain_table;

// The FIFO's bytes. One producer at a time writes them: the thread that holds
// the processor's interrupt flag (a handler, or the main flow with interrupts
// off; any other writer takes the flag for the one access, as an OUT
// instruction cannot be interrupted halfway). The consumer side (the DAC, and
// the reset through 0xA468) runs with the bus lock held. So the data port
// needs no lock: `wr` and `rd` count the bytes ever written and taken, the
// producer publishes each byte by storing `wr`, the consumer frees space by
// storing `rd`.
struct Fifo {
    static constexpr uint32_t kMask = kFifoSize - 1;
    alignas(64) std::atomic<uint32_t> wr{0};
    // Port accesses are being traced: the data port then goes through the
    // bus lock too. Next to `wr`, as the producer reads it with every byte.
    std::atomic<bool> traced{false};
    alignas(64) std::atomic<uint32_t> rd{0};
    std::atomic<uint64_t> overflow{0};  // bytes written while full (lost)
    alignas(64) uint8_t data[kFifoSize] = {};

    void power_on() {
        wr.store(0, std::memory_order_relaxed);
        rd.store(0, std::memory_order_relaxed);
        overflow.store(0, std::memory_order_relaxed);
        traced.store(false, std::memory_order_relaxed);
    }
    // Producer side.
    void push(uint8_t value) {
        const uint32_t w = wr.load(std::memory_order_relaxed);
        if (w - rd.load(std::memory_order_acquire) == kFifoSize) {
            overflow.store(overflow.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        data[w & kMask] = value;
        wr.store(w + 1, std::memory_order_release);
    }
    // Consumer side (bus lock held).
    uint32_t count() const {
        return wr.load(std::memory_order_acquire) - rd.load(std::memory_order_relaxed);
    }
    void clear() { rd.store(wr.load(std::memory_order_acquire), std::memory_order_release); }
};
static_assert((kFifoSize & (kFifoSize - 1)) == 0, "the FIFO ring is indexed by masking");
// One machine, one FIFO: at a fixed address, so that the data port's fast
// path reaches it without a pointer.
Fifo fifo_ring;

// The PC-9801-86 board: identification, OPNA (status/address, data) and the
// PCM section with its FIFO and DAC. Writes to the FIFO data port go to the
// Fifo (see port_out); everything else comes here.
struct Board86 : PortDevice {
    Fifo* fifo = nullptr;
    uint8_t identification = 0x40;
    uint8_t id_written = 0;
    uint16_t opna_base = 0x188;  // follows the identification (set_identification)
    uint8_t opna_addr = 0;
    uint8_t opna[256] = {};
    uint8_t port_a = 0xC0;
    uint8_t timer_flags = 0;
    int busy_reads = 0;
    uint8_t volume = 0;
    uint8_t ctrl = 0;
    uint8_t format = 0;
    uint8_t irq_size = 0;
    bool request = false;
    bool play_started = false;  // play went on since the sink was told

    bool claims(uint16_t port) const {
        return port == 0xA460 || port == 0xA466 || port == 0xA468 || port == 0xA46A ||
               port == 0xA46C || (opna_base != 0 && (port == opna_base || port == opna_base + 2));
    }
    uint8_t in(uint16_t port) override {
        if (port == opna_base) {
            uint8_t status = timer_flags;
            if (busy_reads > 0) {
                --busy_reads;
                status |= 0x80;
            }
            return status;
        }
        if (port == opna_base + 2) return opna_addr == 0x0E ? port_a : opna[opna_addr];
        switch (port) {
        case 0xA460: return identification;
        case 0xA466: return volume;
        case 0xA468: return ctrl;
        case 0xA46A: return format;
        default: return 0;
        }
    }
    void out(uint16_t port, uint8_t value) override {
        if (port == opna_base) {
            opna_addr = value;
            return;
        }
        if (port == opna_base + 2) {
            opna[opna_addr] = value;
            if (opna_addr == 0x27) {
                if (value & 0x10) timer_flags &= static_cast<uint8_t>(~0x01);
                if (value & 0x20) timer_flags &= static_cast<uint8_t>(~0x02);
            }
            busy_reads = 2;  // the chip is busy for a couple of status reads
            return;
        }
        switch (port) {
        case 0xA460: id_written = value; break;
        case 0xA466: volume = value; break;
        case 0xA468:
            if ((value & 0x80) && !(ctrl & 0x80)) play_started = true;
            ctrl = value;
            if (value & 0x08) fifo->clear();       // FIFO reset
            if (!(value & 0x10)) request = false;  // flag cleared: request withdrawn
            break;
        case 0xA46A:
            if (ctrl & 0x20) irq_size = value;
            else format = value;
            break;
        default: break;
        }
    }
    int rate() const { return kRates[ctrl & 7]; }
    int irq() const { return kRowIrq[port_a >> 6]; }
    uint32_t threshold() const { return (irq_size + 1u) * 128u; }

    // Plays up to `frames` frames into lr (bus lock held, play on). Each frame
    // takes four bytes off the FIFO (high byte first, left then right), or is
    // silence while fewer than four are there; it is attenuated by the volume.
    // Stops right after the frame with which the FIFO falls to the interrupt
    // size, if the board then raises its request (`raised` tells). Bytes the
    // producer adds meanwhile count from the next call on.
    size_t play(int16_t* lr, size_t frames, bool& raised) {
        raised = false;
        const uint32_t r = fifo->rd.load(std::memory_order_relaxed);
        const uint32_t count = fifo->count();
        size_t n = frames;
        if (count < 4) {
            std::memset(lr, 0, n * 2 * sizeof(int16_t));
            return n;
        }
        const uint32_t t = threshold();
        if (count > t && (ctrl & 0xB0) == 0xB0 && !request) {
            // The frame that takes the FIFO from above t to t or below.
            const size_t to_request = (count - t + 3) / 4;
            if (to_request <= n) {
                n = to_request;
                raised = true;
            }
        }
        if (n > count / 4) n = count / 4;
        copy_frames(lr, r, n, gain_table.g[volume & 0x0F]);
        fifo->rd.store(r + static_cast<uint32_t>(4 * n), std::memory_order_release);
        if (raised) request = true;
        return n;
    }

    // n frames from FIFO position `from` on, byte-swapped and attenuated.
    void copy_frames(int16_t* lr, uint32_t from, size_t n, int32_t g) const {
        const uint8_t* data = fifo->data;
        while (n > 0) {
            const uint32_t at = from & Fifo::kMask;
            size_t run = (kFifoSize - at) / 4;  // whole frames before the ring wraps
            if (run == 0) {                     // a frame across the wrap
                uint8_t b[4];
                for (uint32_t j = 0; j < 4; ++j) b[j] = data[(from + j) & Fifo::kMask];
                put_frame(lr, b, g);
                lr += 2;
                from += 4;
                --n;
                continue;
            }
            if (run > n) run = n;
            const uint8_t* p = data + at;
            if (g == 32768) {
                for (size_t i = 0; i < 2 * run; ++i)
                    lr[i] = static_cast<int16_t>(static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]));
            } else {
                for (size_t i = 0; i < 2 * run; ++i) {
                    const int32_t s = static_cast<int16_t>(static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]));
                    lr[i] = static_cast<int16_t>(s * g / 32768);
                }
            }
            lr += 2 * run;
            from += static_cast<uint32_t>(4 * run);
            n -= run;
        }
    }
    static void put_frame(int16_t* lr, const uint8_t* b, int32_t g) {
        const int32_t l = static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
        const int32_t r = static_cast<int16_t>(static_cast<uint16_t>((b[2] << 8) | b[3]));
        lr[0] = static_cast<int16_t>(l * g / 32768);
        lr[1] = static_cast<int16_t>(r * g / 32768);
    }
};

struct WaitPort : PortDevice {
    uint64_t writes = 0;
    uint8_t in(uint16_t) override { return 0xFF; }
    void out(uint16_t, uint8_t) override { ++writes; }
};

// ---------------------------------------------------------------- machine

// A word a thread sleeps on until someone rings. The two threads hand each
// interrupt to and fro, thousands of times a second while recording; a
// condition variable costs a wake of the lock on top of each hand-over (the
// woken thread takes the mutex as contended), this costs one system call on
// each side and none when nobody sleeps.
// Use: take a ticket, look at the state (under the lock that guards it), and
// if there is nothing to do, release the lock and wait(ticket). Whoever
// changes that state (under the lock) rings afterwards.
class Doorbell {
public:
    uint32_t ticket() const { return rings_.load(std::memory_order_seq_cst); }
    void wait(uint32_t ticket) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (rings_.load(std::memory_order_seq_cst) == ticket) sleep(ticket);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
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
    void wake() {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
#else
    void sleep(uint32_t ticket) { rings_.wait(ticket, std::memory_order_seq_cst); }
    void wake() { rings_.notify_all(); }
#endif
    std::atomic<uint32_t> rings_{0};
    std::atomic<uint32_t> sleepers_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex is the atomic word itself");

// Set on the delivery thread while it runs a handler (interrupts off there).
thread_local bool in_handler = false;
// Set while this thread holds the processor's interrupt flag (Machine::cpu):
// the main flow between interrupts_off and interrupts_on, the delivery thread
// while it runs a handler. Such a thread is the FIFO's one producer.
thread_local bool holds_cpu = false;

struct CallbackSlot {
    bool used = false;
    InterruptRoutine target = nullptr;
    RealModeAddress entry;
};
struct WrapperSlot {
    bool used = false;
    InterruptRoutine target = nullptr;
    ProtectedModeAddress entry;
};
constexpr int kSlots = 16;

RealModeAddress default_rm(uint8_t v) { return {0xFD80, static_cast<uint16_t>(0x0100 + v * 4)}; }
ProtectedModeAddress default_pm(uint8_t v) { return {0x0010, 0x00010000u + v * 16u}; }

struct Machine {
    // Lock order: cpu before bus.
    std::mutex cpu;          // held while interrupts are off (main) or a handler runs
    std::mutex bus;          // every device access but the FIFO data port, the vector tables, the counters
    // The delivery thread waits at `pending` for a request it could deliver;
    // the DAC and the test helpers wait at `settled` until no interrupt is
    // being handled and none is deliverable. Each is told only what can
    // change its own condition, so neither thread is woken for nothing.
    Doorbell pending;
    Doorbell settled;

    Fifo& fifo = fifo_ring;
    Board86 board;
    Pic8259 master, slave;
    WaitPort wait_port;

    bool if_on = true;              // the main flow's interrupt flag
    bool cpu_held_by_main = false;  // main-thread only
    std::atomic<bool> in_dos{false};
    bool in_flight = false;
    bool stop = false;
    std::thread delivery;
    bool delivery_running = false;
    int delivery_host_cpu = -1;  // the host processor the delivery thread is kept on, or -1

    RealModeAddress rm_vectors[256];
    ProtectedModeAddress pm_vectors[256];
    CallbackSlot callbacks[kSlots];
    WrapperSlot wrappers[kSlots];
    bool fail_callback = false, fail_wrapper = false;
    std::vector<uint16_t> dpmi_log;

    std::vector<PortAccess> trace;  // while fifo.traced

    uint64_t delivered_rm = 0, delivered_pm = 0, unhandled = 0;

    int idle_frames = 512;
    DacSink* sink = nullptr;              // used by the DAC
    std::unique_ptr<WavSink> recording;   // owned when recording
    int sink_rate = 0;                    // rate the sink was opened at

    std::atomic<int (*)()> key_ready_fn{nullptr};
    std::atomic<int (*)()> key_read_fn{nullptr};

    Machine() { power_on(); }

    void power_on() {
        fifo.power_on();
        board = Board86{};
        board.fifo = &fifo;
        master = Pic8259{};
        slave = Pic8259{};
        slave.imr = 0xFF;
        wait_port = WaitPort{};
        if_on = true;
        in_flight = false;
        for (int v = 0; v < 256; ++v) {
            rm_vectors[v] = default_rm(static_cast<uint8_t>(v));
            pm_vectors[v] = default_pm(static_cast<uint8_t>(v));
        }
        for (auto& c : callbacks) c = CallbackSlot{};
        for (auto& w : wrappers) w = WrapperSlot{};
        fail_callback = fail_wrapper = false;
        dpmi_log.clear();
        trace.clear();
        delivered_rm = delivered_pm = unhandled = 0;
        idle_frames = 512;
        sink = nullptr;
        sink_rate = 0;
        key_ready_fn.store(nullptr);
        key_read_fn.store(nullptr);
    }

    // ---- port bus (bus lock held)
    PortDevice* route(uint16_t port) {
        if (board.claims(port)) return &board;
        switch (port) {
        case 0x00: case 0x02: return &master;
        case 0x08: case 0x0A: return &slave;
        case 0x5F: return &wait_port;
        default: return nullptr;
        }
    }
    void record(uint16_t port, uint8_t value, bool out) {
        if (!fifo.traced.load(std::memory_order_relaxed)) return;
        if (out && port == kFifoDataPort && !trace.empty()) {
            PortAccess& last = trace.back();
            if (last.out && last.port == kFifoDataPort) {
                last.value = value;
                ++last.repeat;
                return;
            }
        }
        trace.push_back({port, value, out, 1, !if_on || in_handler});
    }

    // ---- interrupt controllers (bus lock held)
    // The line that would be delivered next, or -1.
    int pick() const {
        const int s = slave.candidate(slave.irr);
        const uint8_t requests = static_cast<uint8_t>((master.irr & 0x7F) | (s >= 0 ? 0x80 : 0));
        const int m = master.candidate(requests);
        if (m < 0) return -1;
        return m == 7 ? 8 + s : m;
    }
    void raise(int irq) {
        if (irq < 8) master.irr = static_cast<uint8_t>(master.irr | (1u << irq));
        else slave.irr = static_cast<uint8_t>(slave.irr | (1u << (irq - 8)));
    }
    // Raises an edge on line irq and tells the delivery thread. It is told
    // with the bus free, so that it does not wake only to wait for the lock.
    // The caller then waits for the service.
    void raise_and_tell(std::unique_lock<std::mutex>& lk, int irq) {
        raise(irq);
        keep_delivery_near_caller();
        lk.unlock();
        pending.ring();
        lk.lock();
    }
    bool deliverable() const { return if_on && pick() >= 0; }
    void acknowledge(int irq) {
        if (irq < 8) {
            master.irr = static_cast<uint8_t>(master.irr & ~(1u << irq));
            master.isr = static_cast<uint8_t>(master.isr | (1u << irq));
        } else {
            slave.irr = static_cast<uint8_t>(slave.irr & ~(1u << (irq - 8)));
            slave.isr = static_cast<uint8_t>(slave.isr | (1u << (irq - 8)));
            master.isr = static_cast<uint8_t>(master.isr | 0x80);
        }
    }
    // What the machine's default handler does: end of interrupt, count it.
    void default_handler(int irq) {
        if (irq >= 8) {
            slave.eoi();
            if (slave.isr == 0) master.eoi();
        } else {
            master.eoi();
        }
        ++unhandled;
        settled.ring();
    }
    static uint8_t vector_of(int irq) {
        return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x10 + (irq - 8));
    }

    // ---- delivery thread
    // The thread that raises a request sleeps while the handler runs, like the
    // emulated machine's one processor: the delivery thread is kept on the
    // host processor the raiser is on, so that each hand-over is a switch on
    // that processor rather than a wake-up of another one (which costs far
    // more, in a virtual machine above all). Follows the raiser if it moves.
    void keep_delivery_near_caller() {
#if defined(__linux__)
        const int here = sched_getcpu();
        if (here < 0 || here == delivery_host_cpu || here >= CPU_SETSIZE || !delivery_running) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<size_t>(here), &set);
        // Where the host refuses, the thread stays where it was; no retry until the raiser moves.
        pthread_setaffinity_np(delivery.native_handle(), sizeof set, &set);
        delivery_host_cpu = here;
#endif
    }
    void ensure_running(std::unique_lock<std::mutex>&) {
        if (delivery_running) return;
        stop = false;
        delivery_running = true;
        delivery_host_cpu = -1;
        delivery = std::thread([this] { deliver_loop(); });
    }
    void deliver_loop() {
        std::unique_lock<std::mutex> lk(bus);
        for (;;) {
            const uint32_t ticket = pending.ticket();
            if (!stop && pick() < 0) {
                lk.unlock();
                pending.wait(ticket);
                lk.lock();
                continue;
            }
            if (stop) return;
            lk.unlock();
            std::unique_lock<std::mutex> c(cpu);  // waits while interrupts are off
            lk.lock();
            if (stop) return;
            const int irq = pick();
            if (irq < 0) continue;
            acknowledge(irq);
            const uint8_t v = vector_of(irq);
            InterruptRoutine target = nullptr;
            const bool real_mode = in_dos.load();
            if (real_mode) {
                ++delivered_rm;
                for (const auto& cb : callbacks)
                    if (cb.used && cb.entry == rm_vectors[v]) target = cb.target;
            } else {
                ++delivered_pm;
                for (const auto& w : wrappers)
                    if (w.used && w.entry == pm_vectors[v]) target = w.target;
            }
            if (target == nullptr) {
                default_handler(irq);
                continue;
            }
            in_flight = true;
            lk.unlock();
            in_handler = holds_cpu = true;
            target();
            in_handler = holds_cpu = false;
            lk.lock();
            in_flight = false;
            lk.unlock();  // the waiters are told with the bus free
            settled.ring();
            lk.lock();
        }
    }
    void halt(std::unique_lock<std::mutex>& lk) {
        if (!delivery_running) return;
        stop = true;
        pending.ring();
        settled.ring();
        lk.unlock();
        if (cpu_held_by_main) {  // never leave the thread waiting for the flag
            cpu_held_by_main = false;
            holds_cpu = false;
            cpu.unlock();
        }
        delivery.join();
        lk.lock();
        delivery_running = false;
        stop = false;
    }

    // Waits until no interrupt is being handled and none is deliverable.
    void wait_settled(std::unique_lock<std::mutex>& lk) {
        for (;;) {
            const uint32_t ticket = settled.ticket();
            if (stop || !(in_flight || deliverable())) return;
            lk.unlock();
            settled.wait(ticket);
            lk.lock();
        }
    }
    // A write to an interrupt controller: a mask or end of interrupt may make
    // a pending request deliverable, or a masked one undeliverable. Inside a
    // handler the waiters are told when it ends.
    void controllers_changed() {
        pending.ring();
        if (!in_flight) settled.ring();
    }

    // ---- DAC
    // Advances the DAC by up to `frames`, with the bus lock held. With
    // wait_service, after each request raised on the way the advance waits
    // until the interrupt has been serviced (when it can be delivered).
    size_t advance(std::unique_lock<std::mutex>& lk, int16_t* out, size_t frames, bool wait_service) {
        size_t played = 0;
        while (played < frames && (board.ctrl & 0x80)) {
            bool raised = false;
            played += board.play(out + 2 * played, frames - played, raised);
            if (raised) {
                raise_and_tell(lk, board.irq());
                if (wait_service) wait_settled(lk);
            }
        }
        return played;
    }
    // The virtual clock: advance and hand the frames to the sink (bus lock
    // held on entry and exit; released while the sink writes).
    size_t run_virtual(std::unique_lock<std::mutex>& lk, size_t frames) {
        size_t total = 0;
        int16_t buf[2 * 512];
        while (total < frames) {
            if (!(board.ctrl & 0x80)) break;
            const size_t want = frames - total < 512 ? frames - total : 512;
            const size_t got = advance(lk, buf, want, true);
            if (got == 0) break;
            total += got;
            DacSink* s = sink;
            if (s != nullptr) {
                const int rate = board.rate();
                lk.unlock();
                if (sink_rate != rate) {
                    s->open(rate);
                    sink_rate = rate;
                }
                s->write(buf, got);
                lk.lock();
            }
            if (got < want) break;
        }
        return total;
    }
};

Machine* the_machine = nullptr;

// At process exit: stop the interrupt thread, finalize a recording.
void machine_at_exit() {
    Machine& m = *the_machine;
    std::unique_lock<std::mutex> lk(m.bus);
    m.halt(lk);
    if (m.recording) m.recording->close();
}

Machine& machine() {
    static Machine* m = [] {
        the_machine = new Machine;
        std::atexit(machine_at_exit);
        return the_machine;
    }();
    return *m;
}

// Runs with the bus lock held and the delivery thread started.
template <class F>
auto with_bus(F&& f) {
    Machine& m = machine();
    std::unique_lock<std::mutex> lk(m.bus);
    m.ensure_running(lk);
    return f(m, lk);
}

}  // namespace

// ---------------------------------------------------------------- platform.h

uint8_t port_in(uint16_t port) {
    return with_bus([port](Machine& m, std::unique_lock<std::mutex>&) {
        PortDevice* d = m.route(port);
        const uint8_t v = d ? d->in(port) : 0xFF;
        m.record(port, v, false);
        return v;
    });
}

namespace {

// Every write but the FIFO fast path below: through the bus lock. A writer to
// the FIFO data port that does not hold the interrupt flag takes it for the
// access (an interrupt comes before or after an OUT, never inside it).
[[gnu::noinline]] void port_out_bus(uint16_t port, uint8_t value) {
    Machine& m = machine();
    std::unique_lock<std::mutex> flag(m.cpu, std::defer_lock);
    if (port == kFifoDataPort && !holds_cpu) flag.lock();
    with_bus([port, value](Machine& mm, std::unique_lock<std::mutex>&) {
        if (port == kFifoDataPort) {
            mm.fifo.push(value);
        } else if (PortDevice* d = mm.route(port)) {
            d->out(port, value);
        }
        mm.record(port, value, true);
        if (port <= 0x0A) mm.controllers_changed();
        return 0;
    });
}

}  // namespace

// The driver feeds the FIFO a byte at a time, 16 KB per interrupt, so its data
// port is the bus's busiest path: the producer that holds the interrupt flag
// stores the byte straight into the ring, unless the access is to be traced.
void port_out(uint16_t port, uint8_t value) {
    if (port == kFifoDataPort && holds_cpu && !fifo_ring.traced.load(std::memory_order_relaxed)) {
        fifo_ring.push(value);
        return;
    }
    port_out_bus(port, value);
}

void interrupts_off() {
    Machine& m = machine();
    m.cpu.lock();
    m.cpu_held_by_main = true;
    holds_cpu = true;
    std::lock_guard<std::mutex> lk(m.bus);
    m.if_on = false;
}

// Turning interrupts on wakes nobody: the delivery thread waits for the flag
// itself (Machine::cpu), and a waiter's condition cannot come true by it.
void interrupts_on() {
    Machine& m = machine();
    {
        std::lock_guard<std::mutex> lk(m.bus);
        m.if_on = true;
    }
    if (m.cpu_held_by_main) {
        m.cpu_held_by_main = false;
        holds_cpu = false;
        m.cpu.unlock();
    }
}

void dos_idle() {
    Machine& m = machine();
    m.in_dos.store(true);
    bool realtime = false;
    with_bus([&realtime](Machine& mm, std::unique_lock<std::mutex>& lk) {
        if (mm.sink != nullptr && mm.sink->realtime()) {
            realtime = true;
            if (mm.board.play_started) {
                mm.board.play_started = false;
                const int rate = mm.board.rate();
                DacSink* s = mm.sink;
                lk.unlock();
                s->open(rate);
                lk.lock();
            }
        } else {
            mm.run_virtual(lk, static_cast<size_t>(mm.idle_frames));
        }
        return 0;
    });
    if (realtime) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m.in_dos.store(false);
}

int dos_key_status() {
    Machine& m = machine();
    m.in_dos.store(true);
    int (*ready)() = m.key_ready_fn.load();
    const int r = (ready != nullptr && ready() != 0) ? 255 : 0;
    m.in_dos.store(false);
    return r;
}

int dos_key_read() {
    Machine& m = machine();
    m.in_dos.store(true);
    int (*ready)() = m.key_ready_fn.load();
    int (*read)() = m.key_read_fn.load();
    // DOS waits for a key; without a key source it waits for ever.
    while (ready == nullptr || read == nullptr || ready() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ready = m.key_ready_fn.load();
        read = m.key_read_fn.load();
    }
    const int key = read() & 0xFF;
    m.in_dos.store(false);
    return key;
}

bool dpmi_get_real_mode_vector(uint8_t vector, RealModeAddress* address) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0x0200);
        *address = m.rm_vectors[vector];
        return true;
    });
}

bool dpmi_set_real_mode_vector(uint8_t vector, RealModeAddress address) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0x0201);
        m.rm_vectors[vector] = address;
        return true;
    });
}

bool dpmi_get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0x0204);
        *address = m.pm_vectors[vector];
        return true;
    });
}

bool dpmi_set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0x0205);
        m.pm_vectors[vector] = address;
        return true;
    });
}

bool dpmi_allocate_real_mode_callback_iret(RealModeCallback* callback) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0x0303);
        if (m.fail_callback) return false;
        for (int i = 0; i < kSlots; ++i) {
            CallbackSlot& s = m.callbacks[i];
            if (s.used) continue;
            s.used = true;
            s.target = callback->target;
            s.entry = {static_cast<uint16_t>(0xC800 + i), 0x0010};
            callback->entry = s.entry;
            return true;
        }
        return false;
    });
}

bool dpmi_free_real_mode_callback(RealModeCallback* callback) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0x0304);
        for (auto& s : m.callbacks)
            if (s.used && s.entry == callback->entry) {
                s = CallbackSlot{};
                return true;
            }
        return false;
    });
}

bool allocate_iret_wrapper(IretWrapper* wrapper) {
    return with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0xFFF0);
        if (m.fail_wrapper) return false;
        for (int i = 0; i < kSlots; ++i) {
            WrapperSlot& s = m.wrappers[i];
            if (s.used) continue;
            s.used = true;
            s.target = wrapper->target;
            s.entry = {0x0028, 0x00200000u + static_cast<uint32_t>(i) * 0x100u};
            wrapper->entry = s.entry;
            return true;
        }
        return false;
    });
}

void free_iret_wrapper(IretWrapper* wrapper) {
    with_bus([&](Machine& m, std::unique_lock<std::mutex>&) {
        m.dpmi_log.push_back(0xFFF1);
        for (auto& s : m.wrappers)
            if (s.used && s.entry == wrapper->entry) s = WrapperSlot{};
        return 0;
    });
}

const char* platform_record_to(const char* path) {
    Machine& m = machine();
    auto rec = std::make_unique<WavSink>();
    if (!rec->create(path)) {
        static std::string message;
        message = rec->failure();
        return message.c_str();
    }
    std::unique_lock<std::mutex> lk(m.bus);
    if (m.recording) m.recording->close();
    m.recording = std::move(rec);
    m.sink = m.recording.get();
    m.sink_rate = 0;
    return nullptr;
}

const char* platform_output_fault() {
    Machine& m = machine();
    DacSink* s;
    {
        std::lock_guard<std::mutex> lk(m.bus);
        s = m.sink;
    }
    if (s == nullptr) {
        // Without a recording the board plays through the host's sound output.
        s = host_realtime_sink(board_dac_run);
        machine_set_sink(s);
    }
    return s->failure();
}

void platform_output_end(bool play_out) {
    Machine& m = machine();
    DacSink* s;
    {
        std::lock_guard<std::mutex> lk(m.bus);
        s = m.sink;
    }
    if (s == nullptr) return;
    if (play_out) s->drain();
    else s->drop();
}

// ---------------------------------------------------------------- machine.h

void machine_reset() {
    Machine& m = machine();
    std::unique_lock<std::mutex> lk(m.bus);
    m.halt(lk);
    if (m.recording) {
        m.recording->close();
        m.recording.reset();
    }
    m.power_on();
}

void machine_set_identification(uint8_t value) {
    with_bus([value](Machine& m, std::unique_lock<std::mutex>&) {
        m.board.identification = value;
        // The board's OPNA sits where its identification says.
        switch (value >> 4) {
        case 1: case 2: case 4: m.board.opna_base = 0x188; break;
        case 3: case 5: m.board.opna_base = 0x288; break;
        default: m.board.opna_base = 0; break;
        }
        return 0;
    });
}
void machine_set_opna_port_a(uint8_t value) {
    with_bus([value](Machine& m, std::unique_lock<std::mutex>&) {
        m.board.port_a = value;
        return 0;
    });
}
void machine_set_masks(uint8_t master, uint8_t slave) {
    with_bus([=](Machine& m, std::unique_lock<std::mutex>&) {
        m.master.imr = master;
        m.slave.imr = slave;
        m.controllers_changed();
        return 0;
    });
}
void machine_set_timer_flags(uint8_t flags) {
    with_bus([flags](Machine& m, std::unique_lock<std::mutex>&) {
        m.board.timer_flags = static_cast<uint8_t>(flags & 3);
        return 0;
    });
}
void machine_fail_callback_allocation(bool fail) {
    with_bus([fail](Machine& m, std::unique_lock<std::mutex>&) {
        m.fail_callback = fail;
        return 0;
    });
}
void machine_fail_wrapper_allocation(bool fail) {
    with_bus([fail](Machine& m, std::unique_lock<std::mutex>&) {
        m.fail_wrapper = fail;
        return 0;
    });
}
void machine_set_idle_frames(int frames) {
    with_bus([frames](Machine& m, std::unique_lock<std::mutex>&) {
        m.idle_frames = frames > 0 ? frames : 1;
        return 0;
    });
}
void machine_trace(bool on) {
    with_bus([on](Machine& m, std::unique_lock<std::mutex>&) {
        m.fifo.traced.store(on, std::memory_order_relaxed);
        m.trace.clear();
        return 0;
    });
}
std::vector<PortAccess> machine_take_trace() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) {
        std::vector<PortAccess> t;
        t.swap(m.trace);
        return t;
    });
}
std::vector<uint16_t> machine_take_dpmi_log() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) {
        std::vector<uint16_t> t;
        t.swap(m.dpmi_log);
        return t;
    });
}
RealModeAddress machine_real_mode_vector(uint8_t vector) {
    return with_bus([vector](Machine& m, std::unique_lock<std::mutex>&) { return m.rm_vectors[vector]; });
}
ProtectedModeAddress machine_protected_mode_vector(uint8_t vector) {
    return with_bus([vector](Machine& m, std::unique_lock<std::mutex>&) { return m.pm_vectors[vector]; });
}
RealModeAddress machine_default_real_mode_vector(uint8_t vector) { return default_rm(vector); }
ProtectedModeAddress machine_default_protected_mode_vector(uint8_t vector) { return default_pm(vector); }
int machine_callbacks_outstanding() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) {
        int n = 0;
        for (const auto& c : m.callbacks) n += c.used;
        return n;
    });
}
int machine_wrappers_outstanding() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) {
        int n = 0;
        for (const auto& w : m.wrappers) n += w.used;
        return n;
    });
}
uint64_t machine_interrupts_delivered(InterruptPath path) {
    return with_bus([path](Machine& m, std::unique_lock<std::mutex>&) {
        return path == InterruptPath::real_mode ? m.delivered_rm : m.delivered_pm;
    });
}
uint64_t machine_unhandled_interrupts() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) { return m.unhandled; });
}
uint64_t machine_fifo_overflow() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) {
        return m.fifo.overflow.load(std::memory_order_relaxed);
    });
}
BoardView machine_board() {
    return with_bus([](Machine& m, std::unique_lock<std::mutex>&) {
        BoardView v{};
        v.id_written = m.board.id_written;
        v.volume = m.board.volume;
        v.fifo_ctrl = m.board.ctrl;
        v.format = m.board.format;
        v.irq_size = m.board.irq_size;
        v.fifo_bytes = m.fifo.count();
        v.request = m.board.request;
        std::memcpy(v.opna, m.board.opna, sizeof v.opna);
        v.timer_flags = m.board.timer_flags;
        v.master_mask = m.master.imr;
        v.slave_mask = m.slave.imr;
        v.master_isr = m.master.isr;
        v.slave_isr = m.slave.isr;
        v.master_irr = m.master.irr;
        v.slave_irr = m.slave.irr;
        v.interrupts_on = m.if_on;
        return v;
    });
}
size_t machine_run_dac(size_t frames) {
    return with_bus([frames](Machine& m, std::unique_lock<std::mutex>& lk) {
        return m.run_virtual(lk, frames);
    });
}
void machine_pulse_irq(int irq) {
    with_bus([irq](Machine& m, std::unique_lock<std::mutex>& lk) {
        m.raise_and_tell(lk, irq & 15);
        m.wait_settled(lk);
        return 0;
    });
}
void machine_wait_interrupts() {
    with_bus([](Machine& m, std::unique_lock<std::mutex>& lk) {
        m.wait_settled(lk);
        return 0;
    });
}
void machine_set_in_service(uint8_t master, uint8_t slave) {
    with_bus([=](Machine& m, std::unique_lock<std::mutex>&) {
        m.master.isr = master;
        m.slave.isr = slave;
        m.controllers_changed();
        return 0;
    });
}
void machine_set_sink(DacSink* sink) {
    with_bus([sink](Machine& m, std::unique_lock<std::mutex>&) {
        m.sink = sink;
        m.sink_rate = 0;
        return 0;
    });
}
void machine_set_key_source(int (*ready)(), int (*read)()) {
    Machine& m = machine();
    m.key_ready_fn.store(ready);
    m.key_read_fn.store(read);
}
size_t board_dac_run(int16_t* out_lr, size_t frames) {
    const size_t played = with_bus([&](Machine& m, std::unique_lock<std::mutex>& lk) {
        return m.advance(lk, out_lr, frames, true);
    });
    std::memset(out_lr + 2 * played, 0, (frames - played) * 2 * sizeof(int16_t));
    return played;
}
int32_t board_gain(int attenuation) { return gain_table.g[attenuation & 15]; }
