/*
 * Turns messages from one mailbox into changes of an atomic status word and calls on the writers'
 * hook table. The send functions near the end post a message; t_record_manager takes one at a time
 * and runs its handler, so handlers do not overlap, though other threads may read or change the
 * status word meanwhile. Pop queues open on READY and close on CLOSE, under the same mutex that
 * record_pop_guard holds for a writer's pop. init_recoding must run first: until then, functions
 * that need the record return 0 or -1. record_manager_shutdown joins the threads before it frees
 * that record.
 */
#include "recorder/record/record.manager.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/disk/disk.manager.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/event/event.manager.h"
#include "recorder/record/record.write_avi1.h"
#include "recorder/record/record.write_avi1_event.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

VEXTOR_MODULE_ANCHOR(recorder_record)

namespace {

constexpr const char* kModule = "record/record.manager";

// What other threads may read or change while the manager runs is atomic. sub_stream and avi are
// plain because init_recoding sets them before it starts a thread, and network_opened because the
// manager thread alone touches it.
struct record_manager_record {
    std::thread manager, normal_writer, event_writer, network_writer;
    std::atomic<int> pop_id[3] = {-1, -1, -1};  // normal, event, network
    std::mutex pop_mutex[3];
    // Mode bits and recording bits in one word; 0 means closed or not yet ready. Handlers change
    // single bits with atomic operations, because a writer thread can clear the flush bit at the
    // same moment.
    std::atomic<int> status{0};
    // Wall-clock seconds; 0 after a stop that is to take effect at once.
    std::atomic<int> event_end_time{0};
    std::atomic<int> rec_mode{0};
    std::atomic<int> voice{0};
    int sub_stream = 0;
    int avi = 0;
    bool network_opened = false;
    std::atomic<bool> stopping{false};
};

// The manager's record, made by init_recoding and freed by the shutdown; the
// other threads read it through rm().
std::atomic<record_manager_record*> g_rm{nullptr};
std::atomic<int> g_mode_changing{0};
record_writer_hooks g_hooks;

record_manager_record* rm() { return g_rm.load(); }

int send(long mailbox, int32_t id, int32_t value2, int line) {
    msgq_post(mailbox, id, 0, value2, kModule, line);
    return 1;
}

bool driving(const record_manager_record* r) { return r->status.load() & RECORD_STATUS_DRIVING; }

// An empty hook slot yields the fallback, so handlers need no test of their own for an absent
// writer.
template <class F, class... A>
int call(const F& hook, int fallback, A&&... args) {
    return hook ? hook(std::forward<A>(args)...) : fallback;
}

// Waits until the event writer has cleared the flush bit. The wait ends at the
// latest a margin after the event's end time (and never later than the
// overall bound): then the manager ends the flush itself.
void wait_flush(record_manager_record* r, const char* where) {
    // The wait is measured on the monotonic clock, so a clock step during it cannot stretch it.
    // The end time is turned into a duration once, here. An end 20 s ahead gives 20000 + 5000 =
    // 25000 ms, one 200 s ahead stays at the cap of 180000, and one already past gives 5000.
    const int64_t start = bclock::mono_ms();
    int64_t limit = RECORD_FLUSH_WAIT_MAX_MS;
    const int end = r->event_end_time.load();
    if (end > 0) {
        int64_t left = (static_cast<int64_t>(end) - static_cast<int64_t>(bclock::now())) * 1000;
        if (left < 0) left = 0;
        if (left + RECORD_FLUSH_MARGIN_MS < limit) limit = left + RECORD_FLUSH_MARGIN_MS;
    } else {
        limit = RECORD_FLUSH_MARGIN_MS;
    }
    while (r->status.load() & RECORD_STATUS_EVENT_FLUSH) {
        if (bclock::mono_ms() - start >= limit) {
            VPRINT_ERR("[%s:%d] event flush did not end within %lld ms: ending it here\n", where, __LINE__,
                       static_cast<long long>(limit));
            // The event is finished before the bit drops, the order record_write_avi1_take uses
            // too, so whoever sees the bit clear finds event_done already called.
            call(g_hooks.event_done, 0);
            r->status.fetch_and(~RECORD_STATUS_EVENT_FLUSH);
            break;
        }
        bclock::sleep_ms(10);
    }
}

void open_pop_queues(record_manager_record* r) {
    // Mask 12 has bits 2 and 3 set, mask 3 has bits 0 and 1. With the sub stream configured, the
    // normal writer takes 2 off the channel of units numbered at or above the camera count, so
    // with two cameras 2 and 3 become 0 and 1.
    const uint32_t normal_mask = r->sub_stream == 1 ? 12 : 3;
    for (int i = 0; i < 2; ++i) {
        std::lock_guard lock(r->pop_mutex[i]);
        // A queue that is still open keeps its id, so a repeated READY neither replaces nor leaks
        // it.
        if (r->pop_id[i] >= 0) continue;
        r->pop_id[i] = pop_queue_open(i == 0 ? normal_mask : 3);
    }
    // Opened once in the record's life: close_pop_queues leaves the network queue alone, and the
    // flag stops a later READY from opening a second one.
    if (device_get_network_enable() == 2 && !r->network_opened) {
        std::lock_guard lock(r->pop_mutex[2]);
        r->pop_id[2] = pop_queue_open(3);
        r->network_opened = true;
    }
}

void close_pop_queues(record_manager_record* r) {
    for (int i = 0; i < 2; ++i) {
        std::lock_guard lock(r->pop_mutex[i]);  // waits for a pop under way
        // The id becomes -1 under the lock, so a guard taken afterwards sees a closed queue and
        // its writer skips the pop.
        int id = r->pop_id[i].exchange(-1);
        if (id >= 0) pop_queue_close(id);
    }
}

void on_ready(record_manager_record* r) {
    // A mode already set, for example by reset_system_mode, is kept. From 0 the word becomes
    // 0x10000000 | (3 & 1) = 0x10000001.
    if (r->status.load() == 0) r->status = RECORD_STATUS_DRIVING | (r->rec_mode & RECORD_STATUS_NORMAL);
    VPRINT("%s::%d >>MSG_RECORD_READY : %#x\n", kModule, __LINE__, r->status.load());
    const int acc = config_get_acc_state();
    bool ready = true;
    // Only a negative result counts as failure: 0 means a file was open already, or that there is
    // no normal writer.
    if ((r->status & RECORD_STATUS_NORMAL) && acc == 1 && call(g_hooks.normal_open, 0) < 0) {
        VPRINT_ERR("[%s:%d] no recording file could be made: recording is not ready\n", __func__, __LINE__);
        ready = false;
    }
    // The queues open even after a failed open. The normal writer makes its next attempt while
    // handling a popped unit, so without its queue it would not get to retry.
    open_pop_queues(r);
    if (ready) send(MSGQ_UI, MSG_UI_REC_READY, 0, __LINE__);
    // The second answer compares the recording mode with the acc state: parking with acc 1, or
    // driving with acc 0, is reported as not equal.
    if (r->status & RECORD_STATUS_PARKING)
        send(MSGQ_UI, acc == 1 ? MSG_UI_ACC_NOTEQUAL : MSG_UI_SWITCH_PARK_CFM, 0, __LINE__);
    else
        send(MSGQ_UI, acc != 0 ? MSG_UI_SWITCH_NOR_CFM : MSG_UI_ACC_NOTEQUAL, 0, __LINE__);
    VPRINT("[%s:%d] >>MSG_RECORD_READY\n", __func__, __LINE__);
}

void on_event_start(record_manager_record* r) {
    const int st = r->status.load();
    // One event at a time: a start during a running event or its flush is dropped, not queued, and
    // so is one that comes before READY.
    if (st == 0 || (st & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) {
        VPRINT("[%s:%d] >>MSG_RECORD_EVENT_START : START FAIL: status:%#x\n", __func__, __LINE__, st);
        return;
    }
    const int bits = event_get_flags();
    VPRINT("[%s:%d] >>MSG_RECORD_EVENT_START : %#x\n", __func__, __LINE__, bits);
    if (!system_is_running()) {
        VPRINT(">>>>>>>>>>>>>>>>>>>>[%s:%d] skip MSG_RECORD_EVENT_START message <<<<<<<<<<<<\n", __func__, __LINE__);
        return;
    }
    if (!g_hooks.event_open) {
        // No event writer in this build: normal recording goes on untouched.
        VPRINT("[%s:%d] no event writer: the event is not recorded apart\n", __func__, __LINE__);
        return;
    }
    data_queue_pop_reset(r->pop_id[1]);
    call(g_hooks.pre_event_start, 0, bits);
    call(g_hooks.event_open, 0);
    // The event bit must be up before normal_close below. It stops the normal writer's pops, which
    // need the low two bits to equal 1, and it tells the closing code to cut the normal file back
    // to the event's first frame. The NORMAL bit stays set, so that on_event_stop knows to open a
    // file again.
    r->status.fetch_or(RECORD_STATUS_EVENT);
    if (driving(r)) {
        bclock::sleep_ms(100);
        call(g_hooks.normal_close, 0);
    }
}

void begin_flush(record_manager_record* r, int stop_now) {
    // The end time is stored before the flush bit goes up, because the normal writer compares unit
    // times with it as soon as it sees that bit. With 0, the first unit with a positive time ends
    // the flush.
    r->event_end_time = stop_now ? 0 : event_get_end_time();
    int st = r->status.load();
    // Both bits change in one exchange, so no reader finds the event neither running nor flushing:
    // 0x10000003 becomes 0x10000011. A failed exchange reloads st, which is why the body is empty.
    while (!r->status.compare_exchange_weak(st, (st & ~(RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) |
                                                    RECORD_STATUS_EVENT_FLUSH)) {
    }
}

void on_event_stop(record_manager_record* r, int stop_now) {
    if (!(r->status.load() & RECORD_STATUS_EVENT)) return;
    // The normal file opens before begin_flush clears the event bit, since from then on the normal
    // writer pops again and needs a file to write to.
    if (driving(r) && (r->status & RECORD_STATUS_NORMAL)) {
        data_queue_pop_reset(r->pop_id[0]);
        // While a mode change is flagged no file is opened here; on_change_mode opens one if the
        // new mode is driving.
        if (record_is_mode_changing() == 0) call(g_hooks.normal_open, 0);
    }
    begin_flush(r, stop_now);
    VPRINT("[%s:%d] >>MSG_RECORD_EVENT_STOP: end time: %ld\n", __func__, __LINE__, static_cast<long>(r->event_end_time));
    // This blocks the manager thread, so later messages wait in the mailbox until the flush ends
    // or its limit passes.
    wait_flush(r, "t_record_manager");
}

// Any mode without the PARKING bit counts as driving. with_encoder separates CHANGE_MODE, which
// also switches the encoder, from SET_MODE, which changes only the recording side.
void on_change_mode(record_manager_record* r, int mode, bool with_encoder) {
    if (mode & RECORD_STATUS_PARKING) {
        call(g_hooks.normal_close, 0);
        int st = r->status.load();
        // Just the mode and NORMAL bits change; a running event or flush carries over into
        // parking. 0x10000001 becomes 0x20000000.
        while (!r->status.compare_exchange_weak(
            st, (st & ~(RECORD_STATUS_NORMAL | RECORD_STATUS_DRIVING)) | RECORD_STATUS_PARKING)) {
        }
        if (with_encoder) VEXTOR_HOOK(EncoderVideoChangeMode, -1, 0);
        send(MSGQ_UI, MSG_UI_SWITCH_PARK_CFM, 0, __LINE__);
    } else {
        if (with_encoder) VEXTOR_HOOK(EncoderVideoChangeMode, -1, 1);
        int st = r->status.load();
        while (!r->status.compare_exchange_weak(
            st, (st & ~RECORD_STATUS_PARKING) | RECORD_STATUS_DRIVING | (r->rec_mode & RECORD_STATUS_NORMAL))) {
        }
        if (r->status & RECORD_STATUS_NORMAL) {
            data_queue_pop_reset(r->pop_id[0]);
            // Harmless when a file is open already: the normal writer then returns 0 and carries
            // on with it.
            call(g_hooks.normal_open, 0);
        }
        send(MSGQ_UI, MSG_UI_SWITCH_NOR_CFM, 0, __LINE__);
    }
    if (with_encoder)
        VPRINT("[%s:%d] >>MSG_RECORD_CHANGE_MODE : %s\n", __func__, __LINE__,
               mode == RECORD_STATUS_PARKING ? "START_PARKING" : "NORMAL_RECORD");
}

void on_close(record_manager_record* r) {
    VPRINT("%s::%d >>MSG_RECORD_CLOSE\n", kModule, __LINE__);
    if (r->status.load() == 0) return;
    if (r->status & RECORD_STATUS_NORMAL) {
        VPRINT("[%s:%d] record_manager->close()\n", __func__, __LINE__);
        call(g_hooks.normal_close, 0);
        r->status.fetch_and(~RECORD_STATUS_NORMAL);
    }
    if (r->status & RECORD_STATUS_EVENT) {
        // Closing ends a running event at once: the closing sequences give the
        // recorder only seconds, and an event left to its end time would stay
        // open on the card when the recorder exits.
        begin_flush(r, 1);
        VPRINT("[%s:%d] >> Waiting Event Flushing\n", "t_record_manager", __LINE__);
        wait_flush(r, "t_record_manager");
    }
    if (system_is_running()) bclock::sleep_ms(1000);
    else disk_release_card_stats();
    close_pop_queues(r);
    // With 0 the next READY picks the mode afresh, and until then event starts and further closes
    // do nothing.
    r->status = 0;
    VPRINT("[%s:%d] >>MSG_RECORD_CLOSE\n", __func__, __LINE__);
}

void t_record_manager() {
    dlog::thread_start(kModule, "t_record_manager");
    record_manager_record* r = rm();
    if (!r) return;
    for (;;) {
        msgq_message m{};
        if (msgq_recv(&m, MSGQ_RECORD, 0) < 0) {
            if (r->stopping) return;
            // Keeps a failing receive from spinning the thread.
            bclock::sleep_ms(10);
            continue;
        }
        // Tested after every receive and before dispatch, so messages still queued behind a stop
        // are not acted on.
        if (r->stopping) return;
        switch (m.id) {
            case MSG_RECORD_READY: on_ready(r); break;
            case MSG_RECORD_EVENT_START: on_event_start(r); break;
            case MSG_RECORD_EVENT_STOP: on_event_stop(r, m.value2); break;
            case MSG_RECORD_CHANGE_MODE: on_change_mode(r, m.value2, true); break;
            case MSG_RECORD_SET_MODE: on_change_mode(r, m.value2, false); break;
            case MSG_RECORD_CLOSE: on_close(r); break;
            default: break;
        }
    }
}

const vextor_hook_registrar s_hooks([](vextor_hooks& h) {
    h.init_recoding = [] { return init_recoding(); };
    h.record_manager_get_status = [] { return record_manager_get_status(); };
    h.record_manager_get_mode = [] { return record_manager_get_mode(); };
    h.record_set_mode_changing = [](int v) { return record_set_mode_changing(v); };
    h.record_is_mode_changing = [] { return record_is_mode_changing(); };
    h.reset_system_mode = [] { return reset_system_mode(); };
});

}  // namespace

// The table has no lock; init_recoding lets the writers fill it before the threads that read it
// exist.
record_writer_hooks& record_manager_hooks() { return g_hooks; }

int init_recoding() {
    // A second call changes nothing and reports success.
    if (rm()) return 1;
    auto made = std::make_unique<record_manager_record>();
    record_manager_record* r = made.get();
    r->sub_stream = config_get_sub_stream();
    r->avi = config_get_avi();
    VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> record_manager->rec_mode:0x%08X <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
           static_cast<unsigned>(config_get_record()->RecMan.ReocrdMode >> 4));
    // 3 includes the NORMAL bit, so masking rec_mode with RECORD_STATUS_NORMAL gives 1.
    r->rec_mode = 3;
    // Published before the steps below, because record_set_voice_record and the new threads reach
    // the record through rm().
    g_rm = made.release();
    record_set_voice_record(config_get_audio(0));
    if (r->avi == 1) {
        if (record_write_avi1_setup() != 1) VPRINT_ERR("[%s:%d] normal writer set-up failed\n", __func__, __LINE__);
        if (record_write_avi1_event_setup() != 1) VPRINT_ERR("[%s:%d] event writer set-up failed\n", __func__, __LINE__);
    }
    dlog::thread_banner("t_record_manager");
    try {
        r->manager = std::thread(t_record_manager);
    } catch (const std::system_error& e) {
        VPRINT("%s:%d:: ERROR. t_recording Loop : TH_CREATE\n", kModule, __LINE__);
        // No thread uses the record yet, so it can be freed and a later call can start over.
        delete g_rm.exchange(nullptr);
        return e.code().value();
    }
    dlog::thread_banner("t_recording_normal");
    try {
        r->normal_writer = std::thread([r] { t_recording_normal(&r->stopping); });
    } catch (const std::system_error& e) {
        // The manager thread already uses the record, so it is kept; record_manager_shutdown joins
        // whichever threads did start.
        return e.code().value();
    }
    // In network mode 1 the normal pop queue feeds the stream queue and no
    // event writer runs.
    if (device_get_network_enable() != 1) {
        dlog::thread_banner("t_recording_event");
        try {
            r->event_writer = std::thread([r] { t_recording_event(&r->stopping); });
        } catch (const std::system_error& e) {
            return e.code().value();
        }
    }
    return 1;
}

int record_manager_shutdown() {
    record_manager_record* r = rm();
    if (!r) return 0;
    // Set before the wake-up message, so that the manager finds the flag when its receive returns.
    r->stopping = true;
    send(MSGQ_RECORD, 0, 0, __LINE__);  // wakes the manager
    if (r->manager.joinable()) r->manager.join();
    for (auto* t : {&r->normal_writer, &r->event_writer, &r->network_writer})
        if (t->joinable()) t->join();
    // Closing the file reads the status through rm(), so it has to come before the record is
    // freed, and after the joins, when no writer thread is left to write.
    call(g_hooks.normal_close, 0);
    close_pop_queues(r);
    {
        std::lock_guard lock(r->pop_mutex[2]);
        int id = r->pop_id[2].exchange(-1);
        if (id >= 0) pop_queue_close(id);
    }
    delete g_rm.exchange(nullptr);
    record_write_avi1_event_release();
    record_write_avi1_release();
    g_hooks = record_writer_hooks{};
    return 0;
}

// Splits the word with record_manager_get_mode: 0x10000011 gives 0x11 here and 0x10000000 there.
int record_manager_get_status() {
    record_manager_record* r = rm();
    return r ? (r->status.load() & 0x0FFFFFFF) : 0;
}
int record_manager_get_mode() {
    record_manager_record* r = rm();
    return r ? (r->status.load() & 0x30000000) : 0;
}
int record_manager_is_active() {
    record_manager_record* r = rm();
    return r && r->status.load() > 0 ? 1 : 0;
}
int record_manager_exists() { return rm() ? 1 : 0; }
int record_manager_is_event_recording() {
    record_manager_record* r = rm();
    return r && (r->status.load() & RECORD_STATUS_EVENT) ? 1 : 0;
}
int record_manager_get_rec_mode() {
    record_manager_record* r = rm();
    return r ? r->rec_mode.load() : 0;
}
int record_manager_is_normal_recording() {
    record_manager_record* r = rm();
    return r && (r->status.load() & RECORD_STATUS_NORMAL) ? 1 : 0;
}
int record_manager_is_flush_pending() {
    record_manager_record* r = rm();
    return r && (r->status.load() & RECORD_STATUS_EVENT_FLUSH) ? 1 : 0;
}
int record_set_mode_changing(int changing) {
    g_mode_changing = changing;
    return 0;
}
int record_is_mode_changing() { return g_mode_changing.load(); }

int record_manager_event_end_time() { return rm() ? rm()->event_end_time.load() : 0; }

// Called from a writer's thread; wait_flush polls for this bit and returns once it is gone.
int record_manager_clear_flush() {
    record_manager_record* r = rm();
    if (r) r->status.fetch_and(~RECORD_STATUS_EVENT_FLUSH);
    return 0;
}

// Replaces the whole word, event and flush bits included, and opens or closes no file. An on_ready
// that follows finds it non-zero and keeps the chosen mode.
int reset_system_mode() {
    record_manager_record* r = rm();
    if (!r) return -1;
    if (config_get_acc_state() != 1) {
        r->status = RECORD_STATUS_PARKING;
        VPRINT("%s(%d) SYSTEM_MODE_PARKING\n", "reset_system_mode", __LINE__);
    } else {
        r->status = RECORD_STATUS_DRIVING | (r->rec_mode & RECORD_STATUS_NORMAL);
        VPRINT("%s(%d) SYSTEM_MODE_NORMAL\n", "reset_system_mode", __LINE__);
    }
    return 0;
}

// The message and the configuration change go through even without a record; only the voice flag
// needs one.
int record_set_voice_record(int on) {
    send(MSGQ_AUDIO_REC, on ? MSG_AUDIO_REC_START : MSG_AUDIO_REC_STOP, 0, __LINE__);
    if (record_manager_record* r = rm()) r->voice = on ? 1 : 0;
    config_set_audio(0, on ? 1 : 0);
    return 0;
}

int record_toggle_voice_record() {
    record_manager_record* r = rm();
    if (!r) return -1;
    // voice still holds the old state here, so the true branch announces switching off.
    // record_set_voice_record then stores the inverted value.
    if (r->voice) {
        VPRINT("%s::%d >>VOICE_RECORD_OFF\n", kModule, __LINE__);
        io_notify(1612, 0);
    } else {
        VPRINT("%s::%d >>VOICE_RECORD_ON\n", kModule, __LINE__);
        io_notify(1611, 0);
    }
    return record_set_voice_record(!r->voice);
}

int record_manager_reset() {
    record_manager_record* r = rm();
    if (!r) {
        VPRINT("[%s:%d] record_manager NULL : \n", __func__, __LINE__);
        return -1;
    }
    if (r->status & RECORD_STATUS_PARKING) VEXTOR_HOOK(EncoderVideoChangeMode, -1, 1);
    // A MSG_RECORD_CLOSE handled after this finds 0 and returns at once, so a close that should
    // end files must be handled first.
    r->status = 0;
    return 0;
}

// Reads the atomic id without the mutex: the normal writer calls this while its guard holds that
// mutex, and locking it again would deadlock.
int record_manager_normal_pop_id() { return rm() ? rm()->pop_id[0].load() : -1; }
int record_manager_event_pop_id() { return rm() ? rm()->pop_id[1].load() : -1; }

// The mutex stays locked for the guard's whole life, even when the id is -1. The id is read after
// locking, so it cannot be closed while the guard exists. Without a record, or with an index
// outside 0 to 2, nothing is locked and which_ = -1 tells the destructor so.
record_pop_guard::record_pop_guard(int which) : which_(which), id_(-1) {
    record_manager_record* r = rm();
    if (!r || which < 0 || which > 2) {
        which_ = -1;
        return;
    }
    r->pop_mutex[which].lock();
    id_ = r->pop_id[which].load();
}

record_pop_guard::~record_pop_guard() {
    if (which_ < 0) return;
    if (record_manager_record* r = rm()) r->pop_mutex[which_].unlock();
}

// The 1 comes from send(), which does not look at the result of the post. The handler runs later
// on the manager thread, so the status word may not have changed when a sender returns.
int record_manager_send_ready() { return send(MSGQ_RECORD, MSG_RECORD_READY, 0, __LINE__); }
int record_manager_send_event_start() { return send(MSGQ_RECORD, MSG_RECORD_EVENT_START, 0, __LINE__); }
int record_manager_send_event_stop(int stop_now) { return send(MSGQ_RECORD, MSG_RECORD_EVENT_STOP, stop_now, __LINE__); }
int record_manager_send_change_mode(int mode) { return send(MSGQ_RECORD, MSG_RECORD_CHANGE_MODE, mode, __LINE__); }
int record_manager_send_set_mode(int mode) { return send(MSGQ_RECORD, MSG_RECORD_SET_MODE, mode, __LINE__); }
int record_manager_send_close() { return send(MSGQ_RECORD, MSG_RECORD_CLOSE, 0, __LINE__); }

void record_print_fsh(const FSH* f, const char* label) {
    if (!f) return;
    VPRINT("[%s]%#lx:ch=%2d:res=%d:len=%6d:vl=%5d:al=%4d:fps=%2d:vop=%d:fc=%3d:sec=%ld:msec=%3d:codectype=%d:seqnum=%d\n",
           label ? label : "FSH", static_cast<unsigned long>(f->start_code), f->channel(), f->res(), f->len(), f->vl(),
           f->al(), f->fps(), f->vop(), f->fc(), static_cast<long>(f->sec), f->msec, f->codectype(), f->seqnum);
}
