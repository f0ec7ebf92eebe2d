// The emulated PC-98 under the 86PCM driver: a port bus with the PC-9801-86
// board (identification, OPNA, PCM FIFO and DAC), the two 8259A interrupt
// controllers and the wait port; a processor with its interrupt flag and an
// interrupt delivery thread; DOS idle and key services; a DPMI host with
// real-mode and protected-mode vector tables. It implements the driver's
// Platform, and, for a real-time sink, the DacPull that plays the DAC.
//
// Which sink the DAC plays into is decided outside and handed in with
// set_sink; the machine owns none. The rest of this interface is the
// configuration and inspection side, for tests.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/dac_sink.h"
#include "machine/board86.h"
#include "machine/dos.h"
#include "machine/dpmi.h"
#include "machine/pic8259.h"
#include "machine/port_bus.h"
#include "machine/processor.h"
#include "machine/platform.h"

namespace harlune {

enum class InterruptPath { real_mode, protected_mode };

struct BoardView {
    uint8_t id_written;      // last value written to 0xA460
    uint8_t volume;          // 0xA466
    uint8_t fifo_ctrl;       // 0xA468
    uint8_t format;          // 0xA46A as format
    uint8_t irq_size;        // 0xA46A as interrupt size
    uint32_t fifo_bytes;     // FIFO content
    bool request;            // board's interrupt request raised, not yet cleared
    uint8_t opna[256];       // OPNA registers as written
    uint8_t timer_flags;
    int dac_rate;            // what the DAC plays at (the rate code's, or the free rate)
    uint8_t master_mask, slave_mask, master_isr, slave_isr, master_irr, slave_irr;
    bool interrupts_on;
};

class Machine final : public Platform, public DacPull, private InterruptSide, private DosIdleWork {
public:
    // Power-on state: identification 0x40 (board with its OPNA at 0x188),
    // I/O port A 0xC0 (IRQ 12), master mask 0x00, slave mask 0xFF (the
    // board's line masked), timer flags clear, all vectors at their default
    // handlers, no sink, no keyboard. The delivery thread starts when it is
    // first handed a request (on the virtual clock, only a request that
    // cannot be taken at once). The board's and the driver's vector code run
    // on `set` (which the processor must have).
    explicit Machine(InstructionSet set = best_instruction_set());
    // Stops the delivery thread.
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Platform.
    uint8_t port_in(uint16_t port) override;
    void port_out(uint16_t port, uint8_t value) override;
    void port_out_string(uint16_t port, const uint8_t* data, int count) override;
    void interrupts_off() override {
        dos_.main_flow_active();
        cpu_.interrupts_off();
    }
    void interrupts_on() override { cpu_.interrupts_on(); }
    InstructionSet instruction_set() const override { return instruction_set_; }
    void dos_idle() override { dos_.idle(); }
    int dos_key_status() override { return dos_.key_status(); }
    int dos_key_read() override { return dos_.key_read(); }
    bool dpmi_get_real_mode_vector(uint8_t vector, RealModeAddress* address) override;
    bool dpmi_set_real_mode_vector(uint8_t vector, RealModeAddress address) override;
    bool dpmi_get_protected_mode_vector(uint8_t vector, ProtectedModeAddress* address) override;
    bool dpmi_set_protected_mode_vector(uint8_t vector, ProtectedModeAddress address) override;
    bool dpmi_allocate_real_mode_callback_iret(RealModeCallback* callback) override;
    bool dpmi_free_real_mode_callback(RealModeCallback* callback) override;
    bool allocate_iret_wrapper(IretWrapper* wrapper) override;
    void free_iret_wrapper(IretWrapper* wrapper) override;
    // The board's DAC at a free rate (see Board86::free_rate); 0: the rate code's.
    void set_dac_rate(int rate) override;
    // The sink's failure; null without a sink.
    const char* output_fault() override;
    // Drains (play_out) or drops the sink.
    void output_end(bool play_out) override;

    // DacPull, for a real-time sink's thread: advances the DAC by `frames`
    // sample frames into lr (interleaved left/right), raising the board's
    // interrupt on the way. As on the real board, the DAC plays on from the
    // FIFO while the interrupt waits to be serviced; only a FIFO that holds
    // less than the rest of the pull makes it wait for the service first,
    // however long that takes, so that the DAC plays no silence the board
    // would not have played. Returns the frames played: fewer when play is
    // or goes off, none while a cut holds the DAC (see cut). The rest of lr
    // is zero.
    size_t pull(int16_t* lr, size_t frames) override;
    // True once after each cut: what the sink holds is from before it.
    bool take_cut() override;

    // Real-time play only, from the main flow right after the driver's flush
    // (a jump or resync), with interrupts off, so that no service moves the
    // due block into the FIFO between the caller's look at the ring and the
    // machine's at the FIFO: what the DAC still has to play
    // from before it, the FIFO's content and `due_bytes` more (the block the
    // next interrupt hands over, which the flush keeps), is skipped without
    // sound, so that what the listener hears next is what was queued after
    // the flush. Until the sink has taken the cut (and dropped what it
    // holds) and the main flow has waited on the board again (its ring then
    // holds what follows the cut), the DAC plays nothing; then the skip is
    // played through at once, its interrupts serviced as ever. Each cut
    // replaces one still pending. The board's stop (output_end) ends it.
    void cut(uint32_t due_bytes);

    // The sink that the DAC plays into (not owned; null: none).
    void set_sink(DacSink* sink);
    // The keyboard the DOS key services read (not owned; null: no key ever).
    void set_keyboard(Keyboard* keys) { dos_.set_keyboard(keys); }
    // A function that the interrupt delivery thread runs on itself before it
    // delivers the next interrupt (and whenever it starts again): beside the
    // host's real-time sound, the host raises the thread's scheduling
    // priority with it, so that the board's service keeps up under load.
    // Null: nothing more is run. What is delivered, and when on the virtual
    // clock, does not depend on it.
    void set_interrupt_thread_setup(void (*setup)()) { cpu_.set_thread_setup(setup); }
    // A seam for tests of the threads' meeting points: when set, `hook` runs
    // on the thread that reaches one (each port access of an interrupt
    // routine, or of the main flow with interrupts off; each step of a pull,
    // with the bus free), so that a test can widen the windows between the
    // threads by yields or short sleeps of a seeded schedule. Null (the
    // default): nothing. What is played does not depend on it.
    void set_schedule_hook(void (*hook)()) { schedule_hook_.store(hook, std::memory_order_relaxed); }
    // Stops the delivery thread; it starts again when next handed a request.
    // A routine that the thread runs is never entered after this returns.
    void halt();

    // Configuration.
    void set_identification(uint8_t value);  // what port 0xA460 reads (writes go to BoardView::id_written)
    void set_opna_port_a(uint8_t value);     // OPNA register 0x0E (bits 7-6: line)
    void set_masks(uint8_t master, uint8_t slave);
    void set_timer_flags(uint8_t flags);     // OPNA status bits 1-0
    void set_in_service(uint8_t master, uint8_t slave);
    // The next allocation of that kind fails (and every one after, until cleared).
    void fail_callback_allocation(bool fail);
    void fail_wrapper_allocation(bool fail);
    // Frames the DAC advances per DOS idle call on the virtual clock (default 512).
    void set_idle_frames(int frames);
    // Longest halt of a DOS idle call beside a real-time sink, in ms (default 50).
    void set_idle_halt_limit(int ms) { dos_.set_halt_limit_ms(ms); }

    // Inspection.
    // Port trace (see PortAccess); turning it on or off empties it.
    void trace(bool on);
    std::vector<PortAccess> take_trace();
    // DPMI functions called, in order (0x0200 ... 0x0304; 0xFFF0 allocate and
    // 0xFFF1 free of the interrupt-return wrapper).
    std::vector<uint16_t> take_dpmi_log();
    RealModeAddress real_mode_vector(uint8_t vector);
    ProtectedModeAddress protected_mode_vector(uint8_t vector);
    static RealModeAddress default_real_mode_vector(uint8_t vector) {
        return DpmiHost::default_real_mode_vector(vector);
    }
    static ProtectedModeAddress default_protected_mode_vector(uint8_t vector) {
        return DpmiHost::default_protected_mode_vector(vector);
    }
    int callbacks_outstanding();
    int wrappers_outstanding();
    uint64_t interrupts_delivered(InterruptPath path);
    // Interrupts that reached a default handler (or a vector leading nowhere).
    uint64_t unhandled_interrupts();
    // Bytes written to the FIFO while it was full (lost).
    uint64_t fifo_overflow();
    BoardView board();

    // Test helpers. Both run as the main flow, outside any DOS call.
    // Advances the DAC on the virtual clock as a DOS idle call would, but
    // outside DOS (so an interrupt on the way takes the protected-mode
    // vector); the frames played go to the sink. Returns the frames played.
    size_t run_dac(size_t frames);
    // Raises an edge on interrupt line irq (0..15) and waits until it has
    // been delivered, if it is deliverable.
    void pulse_irq(int irq);
    // Waits until no interrupt is being handled and none is deliverable.
    void wait_interrupts();

private:
    // InterruptSide (bus lock held).
    int next_line() const override { return pics_.pick(); }
    InterruptRoutine accept(int line, bool real_mode) override;
    // DosIdleWork.
    bool idle() override;

    // Runs f(lock) with the bus lock held.
    template <class F>
    auto with_bus(F&& f) {
        std::unique_lock<std::mutex> lk(bus_lock_);
        return f(lk);
    }
    void port_out_bus(uint16_t port, uint8_t value);
    // A meeting point of the threads (see set_schedule_hook).
    void schedule_point() const {
        if (void (*hook)() = schedule_hook_.load(std::memory_order_relaxed)) hook();
    }
    // For the interrupt routine and the main flow with interrupts off.
    void flag_holder_point() const {
        if (cpu_.holds_flag()) schedule_point();
    }
    size_t realtime_step(std::unique_lock<std::mutex>& lk, int16_t* out, size_t frames);
    void raise_and_tell(std::unique_lock<std::mutex>& lk, int irq);
    size_t advance(std::unique_lock<std::mutex>& lk, int16_t* out, size_t frames);
    size_t run_virtual(std::unique_lock<std::mutex>& lk, size_t frames);

    // Every device access but the FIFO's fast path, the vector tables, the
    // counters, the sink. Declared first: the processor uses it to the end.
    std::mutex bus_lock_;
    PortBus bus_;
    InstructionSet instruction_set_;
    Board86 board_;
    PicPair pics_;
    WaitPort wait_port_;
    DpmiHost dpmi_;
    Processor cpu_;
    DosServices dos_;

    // A cut in real-time play (see cut), bus lock.
    struct Cut {
        bool pending = false;      // the DAC holds until the two below
        bool taken = false;        // by the sink
        bool main_waited = false;  // the main flow idled since
        uint32_t bytes = 0;        // to skip, from the FIFO's content then
        size_t skip_left = 0;      // frames still to skip once released
    };
    Cut cut_;
    std::atomic<void (*)()> schedule_hook_{nullptr};

    uint64_t delivered_rm_ = 0, delivered_pm_ = 0, unhandled_ = 0;
    int idle_frames_ = 512;
    DacSink* sink_ = nullptr;  // used by the DAC
    int sink_rate_ = 0;        // rate the sink was opened at
};

}  // namespace harlune
