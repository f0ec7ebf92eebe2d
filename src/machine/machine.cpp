#include "machine/machine.h"

#include <chrono>
#include <cstring>

namespace harlune {

Machine::Machine(InstructionSet set) : instruction_set_(set), cpu_(bus_lock_, *this), dos_(cpu_, *this) {
    // Routing order: the board first (its OPNA moves with the identification).
    bus_.attach(board_);
    bus_.attach(pics_);
    bus_.attach(wait_port_);
    board_.power_on();
    board_.avx2 = instruction_set_ == InstructionSet::avx2 || instruction_set_ == InstructionSet::avx512;
    pics_.power_on();
    dpmi_.power_on();
    cpu_.power_on();
}

Machine::~Machine() { halt(); }

void Machine::halt() {
    std::unique_lock<std::mutex> lk(bus_lock_);
    cpu_.halt(lk);
}

// ---------------------------------------------------------------- ports

uint8_t Machine::port_in(uint16_t port) {
    flag_holder_point();
    return with_bus([&](std::unique_lock<std::mutex>&) { return bus_.in(port, cpu_.interrupts_off_here()); });
}

// The driver feeds the FIFO a byte at a time, 16 KB per interrupt, so its data
// port is the bus's busiest path: the producer that holds the interrupt flag
// stores the byte straight into the FIFO, unless the access is to be traced.
void Machine::port_out(uint16_t port, uint8_t value) {
    flag_holder_point();
    if (port == board86::kFifoDataPort && cpu_.holds_flag() && !bus_.tracing()) {
        board_.fifo.push(value);
        return;
    }
    port_out_bus(port, value);
}

// An untraced string output to the FIFO data port (the driver's 16 KB per
// interrupt, and its 32 KB of silence at start and stop) goes straight into
// the FIFO as one block: the same bytes in the same order. A writer that does
// not hold the interrupt flag takes it for the block, so that it is the
// FIFO's one producer meanwhile; an interrupt then comes after the block.
// Every other string output is its bytes' writes one by one.
void Machine::port_out_string(uint16_t port, const uint8_t* data, int count) {
    if (port == board86::kFifoDataPort && !bus_.tracing()) {
        flag_holder_point();
        const std::unique_lock<std::mutex> flag = cpu_.flag_for_access();
        if (count > 0) board_.fifo.push_block(data, static_cast<uint32_t>(count));
        return;
    }
    for (int i = 0; i < count; ++i) port_out(port, data[i]);
}

// Every write but the FIFO fast path: through the bus lock. A writer to the
// FIFO data port that does not hold the interrupt flag takes it for the
// access, so that it is the FIFO's one producer meanwhile.
[[gnu::noinline]] void Machine::port_out_bus(uint16_t port, uint8_t value) {
    std::unique_lock<std::mutex> flag;
    if (port == board86::kFifoDataPort) flag = cpu_.flag_for_access();
    with_bus([&](std::unique_lock<std::mutex>&) {
        bus_.out(port, value, cpu_.interrupts_off_here());
        if (port <= 0x0A) cpu_.controllers_changed();
        return 0;
    });
}

// ---------------------------------------------------------------- interrupts

InterruptRoutine Machine::accept(int line, bool real_mode) {
    pics_.acknowledge(line);
    if (real_mode) ++delivered_rm_;
    else ++delivered_pm_;
    const InterruptRoutine target = dpmi_.routine(PicPair::vector_of(line), real_mode);
    if (!target) {
        // The machine's default handler: end of interrupt, count it.
        pics_.default_end_of_interrupt(line);
        ++unhandled_;
    }
    return target;
}

// Raises an edge on line irq and tells the delivery thread. The caller then
// waits for the service.
void Machine::raise_and_tell(std::unique_lock<std::mutex>& lk, int irq) {
    pics_.raise(irq);
    cpu_.requested(lk);
}

// ---------------------------------------------------------------- DAC

// Advances the DAC by up to `frames`, with the bus lock held. Each request
// raised on the way is serviced before the DAC goes on (when it can be
// delivered): the virtual clock stands still while the routine runs. The
// advancing thread takes the interrupt itself, at the point where it is
// delivered; only a request held back (masked, or interrupts off) goes to the
// delivery thread, which takes it once it can be delivered.
size_t Machine::advance(std::unique_lock<std::mutex>& lk, int16_t* out, size_t frames) {
    size_t played = 0;
    while (played < frames && (board_.ctrl & 0x80)) {
        bool raised = false;
        played += board_.play(out + 2 * played, frames - played, raised);
        if (raised) {
            pics_.raise(board_.irq());
            cpu_.take_here(lk);
            if (pics_.requested()) {
                cpu_.requested(lk);
                cpu_.wait_settled(lk);
            }
        }
    }
    return played;
}

// The virtual clock: advance and hand the frames to the sink (bus lock held
// on entry and exit; released while the sink writes).
size_t Machine::run_virtual(std::unique_lock<std::mutex>& lk, size_t frames) {
    size_t total = 0;
    int16_t buf[2 * 512];
    while (total < frames) {
        if (!(board_.ctrl & 0x80)) break;
        const size_t want = frames - total < 512 ? frames - total : 512;
        const size_t got = advance(lk, buf, want);
        if (got == 0) break;
        total += got;
        DacSink* s = sink_;
        if (s != nullptr) {
            const int rate = board_.rate();
            lk.unlock();
            if (sink_rate_ != rate) {
                s->open(rate);
                sink_rate_ = rate;
            }
            s->write(buf, got);
            lk.lock();
        }
        if (got < want) break;
    }
    return total;
}

// One step of the real-time DAC, bus lock held: up to `frames` frames into
// out. The sound thread does not wait behind the service of each request:
// the FIFO's content below the interrupt size (16 KB, about 93 ms at
// 44.1 kHz) covers the time the delivery thread and the driver's routine
// take, so a step seldom waits at all; when the FIFO holds less than the
// step, the step waits for the service first (a request raised or about to
// be), so that the bytes the routine brings follow the frames played before
// with nothing between them. A FIFO that the service left short plays out,
// then the board's silence.
size_t Machine::realtime_step(std::unique_lock<std::mutex>& lk, int16_t* out, size_t frames) {
    if (board_.fifo.count() < 4 * frames) {
        cpu_.wait_taken(lk);
        if (!(board_.ctrl & 0x80) || cut_.pending) return 0;
    }
    lk.unlock();
    schedule_point();
    lk.lock();
    if (!(board_.ctrl & 0x80) || cut_.pending) return 0;
    bool raised = false;
    const size_t n = board_.play(out, frames, raised);
    if (raised) raise_and_tell(lk, board_.irq());
    return n;
}

size_t Machine::pull(int16_t* lr, size_t frames) {
    const size_t played = with_bus([&](std::unique_lock<std::mutex>& lk) {
        if (cut_.pending && cut_.taken && cut_.main_waited) {
            cut_.pending = false;
            cut_.skip_left = cut_.bytes / 4;
        }
        // What was left to play from before a cut goes by unheard.
        int16_t skipped[2 * 512];
        while (cut_.skip_left > 0 && !cut_.pending && (board_.ctrl & 0x80)) {
            const size_t want = cut_.skip_left < 512 ? cut_.skip_left : 512;
            const size_t n = realtime_step(lk, skipped, want);
            if (!cut_.pending) cut_.skip_left -= n;
        }
        size_t done = 0;
        while (done < frames && !cut_.pending && cut_.skip_left == 0 && (board_.ctrl & 0x80))
            done += realtime_step(lk, lr + 2 * done, frames - done);
        return done;
    });
    std::memset(lr + 2 * played, 0, (frames - played) * 2 * sizeof(int16_t));
    return played;
}

bool Machine::take_cut() {
    return with_bus([&](std::unique_lock<std::mutex>&) {
        if (!cut_.pending || cut_.taken) return false;
        cut_.taken = true;
        return true;
    });
}

void Machine::cut(uint32_t due_bytes) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        cut_.pending = true;
        cut_.taken = false;
        cut_.main_waited = false;
        cut_.bytes = board_.fifo.count() + due_bytes;
        cut_.skip_left = 0;
        return 0;
    });
}

// A real-time sink plays the DAC from its own thread: the idle call only
// tells it when play has started, and DOS then halts until the next
// interrupt. Otherwise the DAC runs on the virtual clock and the call returns
// at once.
bool Machine::idle() {
    return with_bus([&](std::unique_lock<std::mutex>& lk) {
        if (sink_ != nullptr && sink_->realtime()) {
            // The ring is full again (or drains at the end): what follows a
            // cut is there, so the DAC may skip to it; the sink is told at once.
            if (cut_.pending && !cut_.main_waited) {
                cut_.main_waited = true;
                DacSink* s = sink_;
                lk.unlock();
                s->flush();
                lk.lock();
            }
            if (board_.play_started) {
                board_.play_started = false;
                const int rate = board_.rate();
                DacSink* s = sink_;
                lk.unlock();
                s->open(rate);
                lk.lock();
            }
            return true;
        }
        run_virtual(lk, static_cast<size_t>(idle_frames_));
        return false;
    });
}

// ---------------------------------------------------------------- DPMI

bool Machine::dpmi_get_real_mode_vector(uint8_t vector, RealModeAddress* address) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.get_real_mode_vector(vector, address); });
}
bool Machine::dpmi_set_real_mode_vector(uint8_t vector, RealModeAddress address) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.set_real_mode_vector(vector, address); });
}
bool Machine::dpmi_get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.get_protected_mode_vector(vector, address); });
}
bool Machine::dpmi_set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.set_protected_mode_vector(vector, address); });
}
bool Machine::dpmi_allocate_real_mode_callback_iret(RealModeCallback* callback) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.allocate_real_mode_callback_iret(callback); });
}
bool Machine::dpmi_free_real_mode_callback(RealModeCallback* callback) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.free_real_mode_callback(callback); });
}
bool Machine::allocate_iret_wrapper(IretWrapper* wrapper) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.allocate_iret_wrapper(wrapper); });
}
void Machine::free_iret_wrapper(IretWrapper* wrapper) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        dpmi_.free_iret_wrapper(wrapper);
        return 0;
    });
}

// ---------------------------------------------------------------- sink

void Machine::set_sink(DacSink* sink) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        sink_ = sink;
        sink_rate_ = 0;
        return 0;
    });
}

void Machine::set_dac_rate(int rate) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        board_.free_rate = rate > 0 ? rate : 0;
        return 0;
    });
}

const char* Machine::output_fault() {
    dos_.main_flow_active();
    DacSink* s;
    {
        std::lock_guard<std::mutex> lk(bus_lock_);
        s = sink_;
    }
    return s != nullptr ? s->failure() : nullptr;
}

void Machine::output_end(bool play_out) {
    dos_.main_flow_active();
    DacSink* s;
    {
        std::lock_guard<std::mutex> lk(bus_lock_);
        s = sink_;
        cut_ = Cut{};
    }
    if (s == nullptr) return;
    if (play_out) s->drain();
    else s->drop();
}

// ---------------------------------------------------------------- configuration

void Machine::set_identification(uint8_t value) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        board_.set_identification(value);
        return 0;
    });
}
void Machine::set_opna_port_a(uint8_t value) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        board_.port_a = value;
        return 0;
    });
}
void Machine::set_masks(uint8_t master, uint8_t slave) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        pics_.master.imr = master;
        pics_.slave.imr = slave;
        cpu_.controllers_changed();
        return 0;
    });
}
void Machine::set_timer_flags(uint8_t flags) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        board_.timer_flags = static_cast<uint8_t>(flags & 3);
        return 0;
    });
}
void Machine::set_in_service(uint8_t master, uint8_t slave) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        pics_.master.isr = master;
        pics_.slave.isr = slave;
        cpu_.controllers_changed();
        return 0;
    });
}
void Machine::fail_callback_allocation(bool fail) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        dpmi_.fail_callback_allocation(fail);
        return 0;
    });
}
void Machine::fail_wrapper_allocation(bool fail) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        dpmi_.fail_wrapper_allocation(fail);
        return 0;
    });
}
void Machine::set_idle_frames(int frames) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        idle_frames_ = frames > 0 ? frames : 1;
        return 0;
    });
}

// ---------------------------------------------------------------- inspection

void Machine::trace(bool on) {
    with_bus([&](std::unique_lock<std::mutex>&) {
        bus_.set_tracing(on);
        return 0;
    });
}
std::vector<PortAccess> Machine::take_trace() {
    return with_bus([&](std::unique_lock<std::mutex>&) { return bus_.take_trace(); });
}
std::vector<uint16_t> Machine::take_dpmi_log() {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.take_log(); });
}
RealModeAddress Machine::real_mode_vector(uint8_t vector) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.real_mode_vector(vector); });
}
ProtectedModeAddress Machine::protected_mode_vector(uint8_t vector) {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.protected_mode_vector(vector); });
}
int Machine::callbacks_outstanding() {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.callbacks_outstanding(); });
}
int Machine::wrappers_outstanding() {
    return with_bus([&](std::unique_lock<std::mutex>&) { return dpmi_.wrappers_outstanding(); });
}
uint64_t Machine::interrupts_delivered(InterruptPath path) {
    return with_bus([&](std::unique_lock<std::mutex>&) {
        return path == InterruptPath::real_mode ? delivered_rm_ : delivered_pm_;
    });
}
uint64_t Machine::unhandled_interrupts() {
    return with_bus([&](std::unique_lock<std::mutex>&) { return unhandled_; });
}
uint64_t Machine::fifo_overflow() {
    return with_bus([&](std::unique_lock<std::mutex>&) { return board_.fifo.overflow.load(std::memory_order_relaxed); });
}
BoardView Machine::board() {
    return with_bus([&](std::unique_lock<std::mutex>&) {
        BoardView v{};
        v.id_written = board_.id_written;
        v.volume = board_.volume;
        v.fifo_ctrl = board_.ctrl;
        v.format = board_.format;
        v.irq_size = board_.irq_size;
        v.fifo_bytes = board_.fifo.count();
        v.request = board_.request;
        std::memcpy(v.opna, board_.opna, sizeof v.opna);
        v.timer_flags = board_.timer_flags;
        v.dac_rate = board_.rate();
        v.master_mask = pics_.master.imr;
        v.slave_mask = pics_.slave.imr;
        v.master_isr = pics_.master.isr;
        v.slave_isr = pics_.slave.isr;
        v.master_irr = pics_.master.irr;
        v.slave_irr = pics_.slave.irr;
        v.interrupts_on = cpu_.interrupts_enabled();
        return v;
    });
}

size_t Machine::run_dac(size_t frames) {
    return with_bus([&](std::unique_lock<std::mutex>& lk) { return run_virtual(lk, frames); });
}
void Machine::pulse_irq(int irq) {
    with_bus([&](std::unique_lock<std::mutex>& lk) {
        raise_and_tell(lk, irq & 15);
        cpu_.wait_settled(lk);
        return 0;
    });
}
void Machine::wait_interrupts() {
    with_bus([&](std::unique_lock<std::mutex>& lk) {
        cpu_.wait_settled(lk);
        return 0;
    });
}

}  // namespace harlune
