#include "recorder/record/record.write_avi1_event.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/disk/disk.manager.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/event/event.gsensor.h"
#include "recorder/event/event.manager.h"
#include "recorder/event/event.motion.vorn.h"
#include "recorder/record/record.manager.h"
#include "recorder/record/record.write_avi1.h"
#include "recorder/record/record.write_util.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kModule = "record/record.write_avi1_event";

using event_channel = record_channel;

struct event_writer_record {
    std::mutex mutex;
    std::atomic<int> open{0};  // also read by the writer thread outside the mutex
    int event_bits_seen = 0;
    int kind = 0;
    std::string folder = std::string(DISK_ROOT) + "/EVENT";
    char path[DISK_NAME_SIZE] = {};
    avi_handle* avi = nullptr;
    event_channel ch[2];
    // Steps of the clock met while the flush was pending (ms): the end time
    // was taken on the clock before them.
    std::atomic<int64_t> flush_shift_ms{0};
};

// The event writer's record, made by the set-up and freed by the release; the
// threads read it through the pointer.
std::atomic<event_writer_record*> g_ew{nullptr};
// 1 once this event file has handed its first front frame time to the normal writer.
std::atomic<uint8_t> g_resize_set{0};

int disk_kind_of(int kind) {
    switch (kind) {
        case RECORD_EVENT_KIND_GSENSOR: return DISK_KIND_EVENT;
        case RECORD_EVENT_KIND_MANUAL: return DISK_KIND_MANUAL;
        default: return DISK_KIND_PARK;
    }
}

int camera_count() { return std::clamp(system_get_camera_count(), 1, 2); }

bool parking() { return record_manager_get_mode() == RECORD_STATUS_PARKING; }

// Kind of a new event file from the active event bits. An event that ended
// before its file opened is filed by the record mode: a parking event is a
// motion event, a driving one an impact.
int kind_from_bits(int bits) {
    if (bits & RECORD_EVENT_KIND_GSENSOR) return RECORD_EVENT_KIND_GSENSOR;
    if (bits & RECORD_EVENT_KIND_MOTION) return RECORD_EVENT_KIND_MOTION;
    if (bits & RECORD_EVENT_KIND_MANUAL) return RECORD_EVENT_KIND_MANUAL;
    VPRINT("%s:%d : Known Event Type\n", "open_avi1_event_file", __LINE__);
    return parking() ? RECORD_EVENT_KIND_MOTION : RECORD_EVENT_KIND_GSENSOR;
}

void open_file(event_writer_record* w) {
    w->avi = nullptr;
    w->path[0] = '\0';
    const int count = camera_count();
    const bool park = parking();
    w->kind = kind_from_bits(event_get_flags());
    for (int i = 0; i < count; ++i) {
        const int fps = park ? config_get_park_fps(i) : config_get_fps(i);
        if (park) VPRINT("[%s:%d] Parking mode: FPS:%d\n", __func__, __LINE__, fps);
        else VPRINT("[%s:%d] Normal  mode: FPS:%d\n", __func__, __LINE__, fps);
        record_channel_settings(w->ch[i], i, fps);
    }
    if (disk_make_name(disk_kind_of(w->kind), w->path) != 1)
        VPRINT_ERR("[%s:%d] no name for an event recording\n", __func__, __LINE__);
    else
        w->avi = record_create_recording(w->path, w->ch, count, 1);
    for (auto& c : w->ch) record_channel_reset(c);
    w->flush_shift_ms = 0;
    if (!w->avi) return;
    VPRINT("[EVT FILE  OPEN] %s\n", w->path);
    disk_announce_opened(disk_kind_of(w->kind));
}

// The closing procedure: measured rates, the index, and the disk manager's
// close for the kind (which removes a file under its minimum size).
void close_file(event_writer_record* w) {
    avi_handle* h = w->avi;
    g_resize_set = 0;
    if (h) {
        record_close_rates(h, w->ch, camera_count(), ">>>>>>>>>>>>>>>>>>");
        if (AVI_finish_file(h) != 0)
            VPRINT_ERR("[%s:%d] %s closed with what reached the card: %s\n", __func__, __LINE__, w->path,
                       AVI_error_text().c_str());
        w->avi = nullptr;
        switch (w->kind) {
            case RECORD_EVENT_KIND_GSENSOR: tvl_file_created_event(w->path); break;
            case RECORD_EVENT_KIND_MANUAL: tvl_file_created_manual(w->path); break;
            default: tvl_file_created_motion(w->path); break;
        }
    }
    w->kind = 0;
}

// The length cap: the file is closed and the running event ended, so that a
// continuing event opens a new file through a new 601.
void end_file_early(event_writer_record* w, uint64_t t, uint64_t old) {
    VPRINT("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", kModule, __LINE__,
           static_cast<long long>(t - old), static_cast<long long>(old), static_cast<long long>(t));
    VPRINT("GPS Or TimeOver Create New File\n");
    w->open = 0;
    close_file(w);
    if (record_manager_is_flush_pending()) {
        // The event was stopped already and its flush has nothing left to
        // write: it ends here rather than at an end time that a clock set
        // back may not reach for long. A stop sent now could end the next event.
        record_manager_clear_flush();
    } else {
        record_manager_send_event_stop(0);
    }
    const int bits = event_get_flags();
    if (bits & RECORD_EVENT_KIND_GSENSOR) gsensor_clear_trigger_time();
    else if (bits & RECORD_EVENT_KIND_MOTION) motion_clear_trigger_time();
}

int write_unit(event_writer_record* w, const FSH* copy, const FSH* unit) {
    avi_handle* h = w->avi;
    if (!h) return 0;
    const uint32_t ch = copy->channel();
    if (ch > 1) return 0;
    event_channel& c = w->ch[ch];
    const bool key = copy->vop() == 1;
    if (!c.started && !key) return 0;
    // The rear camera begins after the front one, with the key frame the
    // encoder makes beside the front's, so that both begin at one moment.
    if (!c.started && ch != 0 && !w->ch[0].started && copy->vl() > 0) return 0;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(unit) + FSH_SIZE;
    const uint32_t vl = copy->vl(), al = copy->al();
    // Chunk write failures lose the unit and nothing more.
    if (al > 0 && (w->ch[0].started || w->ch[1].started)) AVI_put_audio(h, payload + vl, al);
    if (vl == 0) return 0;
    c.started = true;

    if (copy->codectype() == 1) {
        const uint64_t t = record_unit_time(copy);
        // The clock set while an event is recorded (the GPS's first fix
        // comes seconds after the start, when an impact is likely) does not
        // end the event's file: its footage goes on under the stamps of the
        // new clock, and the step is left out of the file's span, so that
        // the file still ends by its own length.
        if (c.last != 0 && t - c.last + 1000 > 3000) {
            VPRINT("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", kModule, __LINE__,
                   static_cast<long long>(t - c.last), static_cast<long long>(c.last), static_cast<long long>(t));
            const int64_t before = c.stepped_ms;
            record_channel_take_step(c, t);
            if (ch == 0 && record_manager_is_flush_pending()) w->flush_shift_ms += c.stepped_ms - before;
        }
        if (h->s.v1.frames > 0) {
            event_channel& c0 = w->ch[0];
            const uint64_t last0 = ch == 0 ? std::max(c0.last, t) : c0.last;
            const int64_t stepped = static_cast<int64_t>(last0 - c0.first) - c0.stepped_ms;
            const uint64_t d = c0.first != 0 && stepped > 0 ? static_cast<uint64_t>(stepped) : 0;
            if (double f = record_track_rate(h->s.v1.frames, c0); f > 0) h->s.v1.fps = f;
            if (d > static_cast<uint64_t>(RECORD_EVENT_MAX_MS)) {
                VPRINT("[OVER_DURATION] CH1 Duration:%d, vframe:%ld, fps:%f\n", static_cast<int>(d),
                       static_cast<long>(h->s.v1.frames), h->s.v1.fps);
                end_file_early(w, t, c.last);
                return 1;
            }
        }
        record_channel_note_unit(c, copy);
        record_channel_note_time(c, t);
        if (ch == 0) {
            AVI_put_video(h, payload, vl, key);
            if (g_resize_set.load() == 0) {
                record_write_avi1_set_resize_time(t);
                g_resize_set = 1;
            }
            AVI_put_text(h, unit, FSH_SIZE);
        } else {
            AVI_put_video2(h, payload, vl, key);
            AVI_put_text2(h, unit, FSH_SIZE);
        }
    }
    if (c.split_sec == 0 && c.split_usec == 0) {
        c.split_sec = copy->sec;
        c.split_usec = static_cast<uint32_t>(copy->msec) * 1000;
    }
    record_log_event_bits(kModule, &w->event_bits_seen);
    if (ch == 0 && key) AVI_refresh_header(h);
    return 1;
}

}  // namespace

int record_write_avi1_event_setup() {
    if (!g_ew.load()) g_ew = new event_writer_record;
    g_resize_set = 0;
    auto& h = record_manager_hooks();
    h.event_open = [] { return record_write_avi1_event_open(); };
    h.event_done = [] { return record_write_avi1_event_done(); };
    h.pre_event_start = [](int bits) { return record_write_avi1_event_pre_start(bits); };
    return 1;
}

void record_write_avi1_event_release() {
    if (!g_ew.load()) return;
    record_write_avi1_event_done();
    delete g_ew.exchange(nullptr);
}

int record_write_avi1_event_open() {
    event_writer_record* w = g_ew.load();
    if (!w) return -1;
    std::lock_guard lock(w->mutex);
    if (w->open) return 0;
    w->open = 1;
    open_file(w);
    return w->avi ? 1 : -1;
}

int record_write_avi1_event_done() {
    event_writer_record* w = g_ew.load();
    if (!w) return 0;
    std::lock_guard lock(w->mutex);
    VPRINT("%s::%d %X>>MSG_CLOSE_AVI_EV\n", kModule, __LINE__, static_cast<unsigned>(w->open.load()));
    if (w->open != 1) return 0;
    w->open = 0;
    close_file(w);
    return 1;
}

int record_write_avi1_event_write(const FSH* copy, const FSH* unit) {
    event_writer_record* w = g_ew.load();
    if (!w || !copy || !unit || w->open != 1) return 0;
    std::lock_guard lock(w->mutex);
    if (w->open != 1) return 0;
    return write_unit(w, copy, unit);
}

int record_write_avi1_event_pre_start(int) { return 1; }

int record_write_avi1_event_take(const FSH* unit) {
    if (!unit) return 0;
    FSH copy;
    std::memcpy(&copy, unit, sizeof copy);
    const bool take = config_get_sub_stream() == 2 || copy.channel() < static_cast<uint32_t>(camera_count());
    if (record_manager_is_flush_pending()) {
        // The flush ends on the first unit after the event's end time, or at
        // once when the file was already closed by its own length or clock rule.
        // The end time is on the clock of the moment the event was stopped.
        event_writer_record* w = g_ew.load();
        const int64_t shift_ms = w ? w->flush_shift_ms.load() : 0;
        const int64_t sec = shift_ms == 0 ? static_cast<int64_t>(copy.sec)
                                          : (static_cast<int64_t>(record_unit_time(&copy)) - shift_ms) / 1000;
        const bool past_end = sec > static_cast<int64_t>(record_manager_event_end_time());
        if (past_end || !record_write_avi1_event_is_open()) {
            VPRINT("%s::%d >>Done for flushing event data!! 0x%08X\n", kModule, __LINE__,
                   static_cast<unsigned>(record_manager_get_status() | record_manager_get_mode()));
            auto& hooks = record_manager_hooks();
            if (hooks.event_done) hooks.event_done();
            record_manager_clear_flush();
            return 1;
        }
    }
    if (!(record_manager_get_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) return 1;
    if (!take && copy.al() == 0) return 1;
    if (!g_ew.load()) return 1;  // no writer set up
    wdt_enter(CRITICAL_SECTION_RECORD_EVENT, 18);
    // Each unit goes into the file once: a second copy of the rear key frame
    // would give the rear track two frames of one time, which decoders refuse.
    record_write_avi1_event_write(&copy, unit);
    wdt_leave(CRITICAL_SECTION_RECORD_EVENT);
    return 1;
}

int t_recording_event_pass() {
    if (!(record_manager_get_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) return 0;
    record_pop_guard pop(1);
    if (pop.id() < 0) return 0;
    const FSH* unit = nullptr;
    const int r = record_pop_checked(pop.id(), kModule, &unit);
    if (!unit) return r;
    return record_write_avi1_event_take(unit);
}

void t_recording_event(const std::atomic<bool>* stop) {
    dlog::thread_start("record/record.manager", "t_recording_event");
    while (!stop->load()) {
        if (t_recording_event_pass() == 0) {
            for (int i = 0; i < 10 && !stop->load(); ++i) bclock::sleep_ms(50);
        }
    }
}

int record_write_avi1_event_is_open() {
    event_writer_record* w = g_ew.load();
    return w && w->open == 1 ? 1 : 0;
}
int record_write_avi1_event_file_seconds() { return RECORD_EVENT_FILE_SECONDS; }
int record_write_avi1_event_send(long mailbox, int32_t id) {
    msgq_post(mailbox, id, 0, 0, kModule, __LINE__);
    return 1;
}
int record_write_avi1_event_kind() {
    event_writer_record* w = g_ew.load();
    return w ? w->kind : 0;
}
int record_write_avi1_event_resize_set() { return g_resize_set.load(); }
std::string record_write_avi1_event_path() {
    event_writer_record* w = g_ew.load();
    return w ? w->path : "";
}
const avi_handle* record_write_avi1_event_handle() {
    event_writer_record* w = g_ew.load();
    return w ? w->avi : nullptr;
}
