#include "event.manager.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.config.h"
#include "event.gsensor.h"
#include "event.motion.vorn.h"
#include "recorder/system/system.io.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

// Started with the event manager when the GPS module is part of the program.
int gps_thread_start() __attribute__((weak));

namespace {

constexpr const char* kModule = "event/event.manager.c";

struct event_manager_state {
    std::unique_ptr<e_manager> mgr;
    std::thread thread;
    std::atomic<int> run{1};
    // True from a 601 until its 602: an event file is open on our behalf, so
    // it must end at end_t even when every kind bit has gone.
    std::atomic<bool> open{false};
    // The wall clock less the monotonic one at the last pass (ms).
    int64_t clock_offset_ms = 0;
    bool have_offset = false;
};

event_manager_state g_event;

int32_t now_s() { return static_cast<int32_t>(bclock::now()); }

void send_start() {
    // A lost send is logged by the sender; the end check still closes the event.
    MSGQ_POST(MSGQ_RECORD, MSG_RECORD_EVENT_START, 0, 0);
    g_event.open.store(true);
}

void send_stop(int32_t stop_now) {
    MSGQ_POST(MSGQ_RECORD, MSG_RECORD_EVENT_STOP, 0, stop_now);
    g_event.open.store(false);
}

bool record_busy(int status) { return status & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH); }

// The record manager's whole status word is non-zero: a record mode is set
// (in parking mode no normal file runs, so the recording bits can all be 0).
bool record_active() { return record_manager_get_status() != 0 || record_manager_get_mode() != 0; }

void handle_gsensor_on(e_manager* m) {
    int mode = record_manager_get_mode();
    int status = record_manager_get_status();
    bool motion_runs = m->flags.load() & NC_EVENT_TYPE_MOTION;
    if (mode != 0 && !motion_runs) {
        VPRINT("%s::%d >>MSG_EVENT_GSENSOR_ON\n", kModule, __LINE__);
        if (record_busy(status) || !event_start_slot(m->gsensor))
            m->gsensor->set_times(0, 0);
        else
            send_start();
    } else if (motion_runs && (mode & SYSTEM_MODE_PARKING)) {
        event_stop_slot(m->motion);
        VPRINT("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", kModule, __LINE__);
        send_stop(1);
        event_start_slot(m->gsensor);
        io_notify(1609, 1);
        send_start();
    } else {
        m->gsensor->set_times(0, 0);
        VPRINT(">>>>>>>>>>>> g-sensor occur, normal mode : start_t:0, end_t:0\n");
    }
}

void handle_motion_on(e_manager* m) {
    int mode = record_manager_get_mode();
    int flags = m->flags.load();
    if ((mode & SYSTEM_MODE_PARKING) && !(flags & (NC_EVENT_TYPE_GSENSOR | NC_EVENT_TYPE_MANUAL))) {
        if (record_busy(record_manager_get_status()) || !event_start_slot(m->motion)) {
            m->motion->set_times(0, 0);
        } else {
            VPRINT("%s::%d >>MSG_EVENT_MOTION_ON >> OK\n", kModule, __LINE__);
            send_start();
        }
    } else {
        VPRINT("2.%s::%d >>MSG_EVENT_MOTION_ON >> FAIL :: start_t = 1\n", kModule, __LINE__);
        m->motion->set_times(1, 0);
    }
}

void handle_motion_off(e_manager* m) {
    int mode = record_manager_get_mode();
    if ((mode & SYSTEM_MODE_PARKING) && event_stop_slot(m->motion)) {
        VPRINT("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", kModule, __LINE__);
        send_stop(0);
    } else {
        VPRINT("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", kModule, __LINE__);
    }
    VPRINT("%s::%d >>MSG_EVENT_MOTION_OFF >> system_mode:%#x\n", kModule, __LINE__, mode);
}

void handle_manual(e_manager* m, const msgq_message& msg) {
    VPRINT("%s::%d >>Event Key(Manual record ) :%lx\n", kModule, __LINE__, static_cast<long>(msg.value2));
    if (m->flags.load() & NC_EVENT_TYPE_MANUAL) return;
    int32_t now = now_s();
    m->manual.type.store(NC_EVENT_TYPE_MANUAL);
    m->manual.id.store(0xFFFF);
    m->manual.set_times(now, now + config_get_post_event_time(0));
    // The running event's file ends at once, also one whose kind bits are
    // gone but whose file is still open until its end time: the record
    // manager opens no event file while one is open.
    if ((m->flags.load() > 0 && m->end_t.load() > 0) || g_event.open.load()) {
        send_stop(1);
        bclock::sleep_ms(500);
    }
    VPRINT(LOG_RED "%s::%d >>RECORD_MODE_MANUAL ON\n" LOG_END, kModule, __LINE__);
    m->gsensor->set_times(0, 0);
    if (event_start_slot(&m->manual)) send_start();
}

void handle_record(e_manager* m, const msgq_message& msg) {
    bool start_report = msg.id == MSG_EVENT_GSENSOR_ON || msg.id == MSG_EVENT_MOTION_ON || msg.id == MSG_EVENT_MANUAL;
    if (!record_active() && start_report) {
        bclock::sleep_ms(50);
        return;
    }
    if (record_is_mode_changing() == 1 && (msg.id == MSG_EVENT_GSENSOR_ON || msg.id == MSG_EVENT_MOTION_ON)) {
        bclock::sleep_ms(50);
        return;
    }
    switch (msg.id) {
    case MSG_EVENT_GSENSOR_ON:
        handle_gsensor_on(m);
        break;
    case MSG_EVENT_GSENSOR_OFF:
        if (record_manager_get_mode() != 0) {
            VPRINT("%s::%d >>MSG_EVENT_GSENSOR_OFF\n", kModule, __LINE__);
            if (event_stop_slot(m->gsensor)) send_stop(0);
        }
        break;
    case MSG_EVENT_MOTION_ON:
        handle_motion_on(m);
        break;
    case MSG_EVENT_MOTION_OFF:
        handle_motion_off(m);
        break;
    case MSG_EVENT_OVERSPEED_ON:
        VPRINT("%s::%d >>MSG_EVENT_OVERSPEED_ON\n", kModule, __LINE__);
        break;
    case MSG_EVENT_IO_NOTIFY:
        io_notify(1608, 0);
        break;
    case MSG_EVENT_MANUAL:
        handle_manual(m, msg);
        break;
    default:
        break;
    }
}

void check_ends(e_manager* m) {
    int32_t now = now_s();
    int flags = m->flags.load();
    if ((flags & NC_EVENT_TYPE_MANUAL) && now >= m->manual.end_t.load()) {
        VPRINT(LOG_RED "%s::%d >>RECORD_MODE_MANUAL OFF\n" LOG_END, kModule, __LINE__);
        m->manual.type.store(NC_EVENT_TYPE_MANUAL);
        m->manual.set_times(0, 0);
        if (event_stop_slot(&m->manual)) send_stop(0);
    }
    flags = m->flags.load();
    if ((flags & NC_EVENT_TYPE_GSENSOR) && now >= m->gsensor->end_t.load()) {
        m->gsensor->type.store(NC_EVENT_TYPE_GSENSOR);
        m->gsensor->set_times(0, 1);
        VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> gsensor->ent_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        VPRINT("%s::%d >>RECORD_MODE_GSENSOR OFF\n", kModule, __LINE__);
        if (event_stop_slot(m->gsensor)) send_stop(0);
        VPRINT("%s::%d >>>>>>>>>> system_mode : %d\n", kModule, __LINE__, record_manager_get_mode());
    }
    flags = m->flags.load();
    if ((flags & NC_EVENT_TYPE_MOTION) && now >= m->motion->end_t.load()) {
        m->motion->type.store(NC_EVENT_TYPE_MOTION);
        m->motion->set_times(0, 1);
        VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> motion->end_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        VPRINT("%s::%d >>RECORD_MODE_MOTION OFF\n", kModule, __LINE__);
        if (event_stop_slot(m->motion)) send_stop(0);
    }
    // A merged event, or one whose kind bits were cleared by an off report
    // before its end, still ends at its end time.
    if (g_event.open.load() && m->flags.load() == 0 && now >= m->end_t.load()) {
        VPRINT("%s::%d >>EVENT END (no kind left), end_t:%d\n", kModule, __LINE__, m->end_t.load());
        m->start_t.store(0);
        send_stop(0);
    }
}

void t_event_manager() {
    dlog::thread_start(kModule, "t_event_manager");
    e_manager* m = g_event.mgr.get();
    if (!m) return;
    msgq_flush(MSGQ_EVENT);
    while (g_event.run.load() == 1) {
        if (!event_manager_pass()) bclock::sleep_ms(25);
    }
}

}  // namespace

int event_start_slot(event_slot* slot) {
    e_manager* m = g_event.mgr.get();
    if (!m || !slot) return 0;
    int32_t t = slot->type.load();
    int flags = m->flags.load();
    if ((flags & NC_EVENT_TYPE_MANUAL) && t != NC_EVENT_TYPE_MANUAL) {
        slot->set_times(0, 0);
        return 0;
    }
    if (flags != 0 && t != NC_EVENT_TYPE_MANUAL) {
        m->flags.fetch_or(t);
        if (slot->end_t.load() > m->end_t.load()) m->end_t.store(slot->end_t.load());
        return 0;
    }
    m->flags.store(t);
    m->start_t.store(static_cast<uint32_t>(slot->start_t.load()));
    m->end_t.store(slot->end_t.load());
    return 1;
}

int event_stop_slot(event_slot* slot) {
    e_manager* m = g_event.mgr.get();
    if (!m || !slot) return 0;
    int32_t now = now_s();
    int32_t t = slot->type.load();
    int flags = m->flags.load();
    if (flags & NC_EVENT_TYPE_MANUAL) {
        if (t == NC_EVENT_TYPE_MANUAL) {
            if (now >= m->end_t.load()) {
                m->flags.store(0);
                m->start_t.store(0);
                return 1;
            }
            return 0;
        }
        m->flags.fetch_and(~t);
        return 0;
    }
    if (flags != 0) {
        m->flags.fetch_and(~t);
        if (now >= m->end_t.load()) return 1;
        VPRINT("___________[%s:%d] e_manager->end_t:%ld, curr_time.tv_sec:%ld\n", kModule, __LINE__,
               static_cast<long>(m->end_t.load()), static_cast<long>(now));
        return 0;
    }
    VPRINT("%s::%d >> ERROR Nothing to stop event!\n", kModule, __LINE__);
    return 0;
}

// A time of the running event, moved by a step of the clock; 0 and the
// markers 1 (a refused motion report's start, an expired slot's end) stay.
void shift_time(std::atomic<int32_t>& t, int32_t step_s) {
    const int32_t v = t.load();
    if (v > 1) t.store(v + step_s);
}

// The clock set while an event runs (the GPS's first fix steps it by hours,
// often within seconds of the start, when an impact is likely): the running
// event's times move with it, so that the event still ends after its
// post-event time, not at once or hours late.
void follow_clock_step(e_manager* m) {
    const struct timespec wall = bclock::realtime();
    const int64_t offset = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000 - bclock::mono_ms();
    const int64_t step = offset - g_event.clock_offset_ms;
    const bool had = g_event.have_offset;
    g_event.clock_offset_ms = offset;
    g_event.have_offset = true;
    // Reading the two clocks one after the other differs by milliseconds.
    if (!had || (step < 1000 && step > -1000)) return;
    const int32_t step_s = static_cast<int32_t>((step + (step > 0 ? 500 : -500)) / 1000);
    VPRINT("%s::%d >> clock set by %d s: the running event's times follow\n", kModule, __LINE__, step_s);
    const uint32_t start = m->start_t.load();
    if (start > 1) m->start_t.store(static_cast<uint32_t>(static_cast<int32_t>(start) + step_s));
    shift_time(m->end_t, step_s);
    for (event_slot* slot : {&m->manual, m->gsensor, m->motion}) {
        if (!slot) continue;
        shift_time(slot->start_t, step_s);
        shift_time(slot->end_t, step_s);
    }
}

int event_manager_pass() {
    e_manager* m = g_event.mgr.get();
    if (!m) return 0;
    follow_clock_step(m);
    msgq_message msg{};
    if (msgq_recv(&msg, MSGQ_EVENT, 1) > 0) {
        handle_record(m, msg);
        return 1;
    }
    if (record_active()) check_ends(m);
    return 0;
}

void event_manager_init(event_slot* gsensor_slot, event_slot* motion_slot) {
    g_event.mgr = std::make_unique<e_manager>();
    g_event.mgr->gsensor = gsensor_slot;
    g_event.mgr->motion = motion_slot;
    g_event.open.store(false);
    g_event.run.store(1);
    g_event.have_offset = false;
}

void event_manager_release() {
    event_manager_stop();
    g_event.mgr.reset();
}

int event_manager_start() {
    event_slot* gs = gsensor_thread_start();
    event_slot* mo = motion_create();
    event_manager_init(gs ? gs : gsensor_slot(), mo ? mo : motion_slot());
    if (gps_thread_start) gps_thread_start();
    try {
        g_event.thread = std::thread(t_event_manager);
    } catch (const std::system_error&) {
        VPRINT_ERR("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE\n", kModule, __LINE__);
        g_event.mgr.reset();
        return -1;
    }
    dlog::thread_banner("t_event_manager");
    return 1;
}

void event_manager_stop() {
    g_event.run.store(0);
    if (g_event.thread.joinable()) g_event.thread.join();
}

int event_get_flags() {
    e_manager* m = g_event.mgr.get();
    return m ? m->flags.load() : 0;
}

int event_get_end_time() {
    e_manager* m = g_event.mgr.get();
    return m ? m->end_t.load() : 0;
}

int event_request_manual() {
    // A driver's request always yields a manual recording: a running or
    // ending G-sensor event (the record manager busy with its file) gives way
    // to it in the manual handler. Only a manual event already running makes
    // the request moot.
    if (event_get_flags() & NC_EVENT_TYPE_MANUAL) return -1;
    msgq_message msg{};
    msg.mtype = MSGQ_EVENT;
    msg.id = MSG_EVENT_MANUAL;
    if (msgq_send(&msg) < 0) VPRINT_ERR("[%s:%d] error : %s\n", kModule, __LINE__, strerror(errno));
    return -1;
}

int event_send_power_msg(int reboot) {
    return app_send_msg(MSGQ_SYSTEM, reboot == 1 ? MSG_SYSTEM_REBOOT : MSG_POWER_OFF_ALL_INSTANTLY);
}

void event_reset_all() {
    if (e_manager* m = g_event.mgr.get()) {
        m->flags.store(0);
        m->start_t.store(0);
        m->end_t.store(0);
        m->manual.set_times(0, 0);
    }
    g_event.open.store(false);
    motion_hold_off();
    gsensor_reset_trigger();
}

int event_switch_record_mode(int mode, int stop_now) {
    if (mode & SYSTEM_MODE_PARKING) {
        MSGQ_POST(MSGQ_RECORD, MSG_RECORD_CHANGE_MODE, 0, NORMAL_RECORD);
        gsensor_set_mode(SYSTEM_MODE_NORMAL);
    } else if (mode & SYSTEM_MODE_NORMAL) {
        MSGQ_POST(MSGQ_RECORD, MSG_RECORD_CHANGE_MODE, 0, START_PARKING);
        gsensor_set_mode(SYSTEM_MODE_PARKING);
    }
    if (record_active()) MSGQ_POST(MSGQ_RECORD, MSG_RECORD_EVENT_STOP, 0, stop_now);
    event_reset_all();
    return 1;
}
