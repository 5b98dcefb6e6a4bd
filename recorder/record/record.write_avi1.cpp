#include "recorder/record/record.write_avi1.h"
#include "recorder/record/record.write_net.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "recorder/disk/disk.manager.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/event/event.manager.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.config.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kModule = "record/record.write_avi1";

using normal_channel = record_channel;

struct snapshot {
    avi_state s;
    uint64_t generation = 0;
    uint64_t t = 0;
    bool used = false;
};

struct normal_writer_record {
    std::mutex mutex;
    // Set and cleared under the mutex; read without it by the state query.
    std::atomic<int> open{0};
    int event_bits_seen = 0;
    std::string folder = std::string(DISK_ROOT) + "/NORMAL";
    char path[DISK_NAME_SIZE] = {};
    avi_handle* avi = nullptr;
    normal_channel ch[2];
    uint64_t generation = 0;     // one per file made
    int64_t retry_at = 0;        // monotonic ms of the next attempt to make a file, 0 none
    // The file before a split, while a camera still finishes the group of
    // pictures it began there: its units up to its next key frame go there,
    // so that none is lost between the two files.
    avi_handle* tail = nullptr;
    char tail_path[DISK_NAME_SIZE] = {};
    normal_channel tail_ch[2];
    uint64_t tail_split_t = 0;   // time of the unit that split the files
    // A file ended by a step of the clock: the units of its groups of
    // pictures that come after the step (stamped by the new clock) still end
    // them there, and units stamped before it are still in flight.
    bool tail_clock_step = false;
    uint64_t tail_old_t = 0;      // the last time before the step
    bool tail_stepped[2] = {};    // the camera's units have passed the step
    bool after_split = false;     // this file began at a split
    bool ch0_started = false;     // the front camera has begun in the open file
    // Copies of the open file after each video unit, for the cut-back.
    snapshot ring[RECORD_SNAPSHOTS];
    int ring_next = 0;
    uint16_t last_i_pop_index = 0;  // the normal pop queue's index at the last front key frame
};

// How long the file before a split waits for a camera's next key frame
// (ms of unit time); a camera that delivers none by then ends it.
constexpr int64_t kTailMs = 3000;

std::unique_ptr<normal_writer_record> g_w;
std::atomic<uint64_t> g_resize_time{0};

int prev_index(int i) { return i == 0 ? RECORD_SNAPSHOTS - 1 : i - 1; }

uint64_t unit_time(const FSH* f) { return record_unit_time(f); }

uint64_t span(const normal_channel& c) { return record_channel_span(c); }

void clear_ring(normal_writer_record* w) {
    for (auto& e : w->ring) e = snapshot{};
    w->ring_next = 0;
    g_resize_time = 0;
}

// Opening, steps 1 to 3. Returns 1, or -1 when no file could be made.
int open_file(normal_writer_record* w) {
    clear_ring(w);
    w->avi = nullptr;
    w->path[0] = '\0';
    int count = system_get_camera_count();
    if (count < 1) count = 1;
    if (count > 2) count = 2;
    for (int i = 0; i < count; ++i) record_channel_settings(w->ch[i], i, config_get_fps(i));
    if (disk_make_name(DISK_KIND_NORMAL, w->path) != 1) {
        VPRINT_ERR("[%s:%d] no name for a recording\n", __func__, __LINE__);
    } else {
        VPRINT("[AVI OPEN] %s\n", w->path);
        w->avi = record_create_recording(w->path, w->ch, count, 0);
        if (w->avi) ++w->generation;
    }
    for (auto& c : w->ch) record_channel_reset(c);
    w->ch0_started = false;
    w->after_split = false;
    if (!w->avi) {
        w->retry_at = bclock::mono_ms() + RECORD_REOPEN_RETRY_MS;
        return -1;
    }
    VPRINT("[NOR FILE  OPEN] %s\n", w->path);
    // frontend hears of the file once it exists.
    disk_announce_opened(DISK_KIND_NORMAL);
    w->retry_at = 0;
    return 1;
}

// The end of a file: the index, and the disk manager's close.
void finish_file(avi_handle* h, const char* path, int discard) {
    if (AVI_finish_file(h) != 0)
        VPRINT_ERR("[%s:%d] %s closed with what reached the card: %s\n", __func__, __LINE__, path,
                   AVI_error_text().c_str());
    tvl_file_created_normal(path, discard);
}

// The file before a split is complete: each camera has gone on in the new
// file (or waited too long for its key frame there).
void close_tail(normal_writer_record* w) {
    avi_handle* h = w->tail;
    if (!h) return;
    w->tail = nullptr;
    const int cameras = h->s.v2.stream != 0 ? 2 : 1;
    const int discard = static_cast<double>(h->s.v1.frames) < h->s.v1.fps;
    record_close_rates(h, w->tail_ch, cameras, ">>>>>>>>>>>>>>A1>>");
    finish_file(h, w->tail_path, discard);
}

// The closing procedure: measured rates, the cut-back to the event's first
// frame, the index, and the disk manager's close.
void close_file(normal_writer_record* w) {
    close_tail(w);
    avi_handle* h = w->avi;
    if (!h) return;
    const int cameras = h->s.v2.stream != 0 ? 2 : 1;
    const bool event_on = record_manager_is_event_recording();
    // A file under one second of frames goes. An event removes a file only
    // when it holds all of the file's footage (below), whatever its length.
    int discard = static_cast<double>(h->s.v1.frames) < h->s.v1.fps;
    record_close_rates(h, w->ch, cameras, ">>>>>>>>>>>>>>A1>>");

    if (event_on) {
        for (int i = 0; i < 999 && g_resize_time.load() == 0; ++i) bclock::sleep_ms(1);
        const uint64_t resize = g_resize_time.load();
        int idx = prev_index(w->ring_next);
        const snapshot* found = nullptr;
        bool walked_to_start = false;  // every copy of this file was looked at
        for (int n = 0; n < RECORD_SNAPSHOTS; ++n, idx = prev_index(idx)) {
            const snapshot& e = w->ring[idx];
            if (n == 0)
                VPRINT("[%3d][%3d](%lld)(%lld)\n", n, idx, static_cast<long long>(e.t), static_cast<long long>(resize));
            if (!e.used) {
                walked_to_start = true;
                break;
            }
            if (e.t < resize) {
                VPRINT("[%3d][%3d](%lld)(%lld)(%d)\n", n, idx, static_cast<long long>(e.t),
                       static_cast<long long>(resize), e.s.n_idx);
                found = &e;
                break;
            }
        }
        if (found) {
            VPRINT("Resize File : %s(%ld)(%ld)\n", w->path, static_cast<long>(h->s.pos / 1024),
                   static_cast<long>(found->s.pos / 1024));
            if (found->generation != w->generation || AVI_restore_state(h, found->s) != 0) discard = 1;
        } else if (resize != 0 && walked_to_start) {
            // Every frame of the file lies at or after the event file's first
            // one: the event holds this footage, short or long, and the file
            // goes. Without the event's first frame, or with frames older
            // than the copies reach, it stays whole.
            VPRINT("Resize File : %s(%ld)(0): the event holds it\n", w->path, static_cast<long>(h->s.pos / 1024));
            discard = 1;
        }
        g_resize_time = 0;
    }
    w->avi = nullptr;
    finish_file(h, w->path, discard);
}

// The split: the open file stays behind as the tail for the units that end
// its groups of pictures, and a new file begins.
void split_file(normal_writer_record* w, uint64_t t, bool clock_step = false, uint64_t old_t = 0) {
    close_tail(w);
    w->tail = w->avi;
    std::memcpy(w->tail_path, w->path, sizeof w->tail_path);
    w->tail_ch[0] = w->ch[0];
    w->tail_ch[1] = w->ch[1];
    w->tail_split_t = t;
    w->tail_clock_step = clock_step;
    w->tail_old_t = old_t;
    w->tail_stepped[0] = w->tail_stepped[1] = false;
    w->avi = nullptr;
    open_file(w);
    w->after_split = w->avi != nullptr;
    if (!w->avi) close_tail(w);
}

// A copy of the file as it stands after a unit of time t, for the cut-back.
// Taken after the units of both cameras, so that a cut-back keeps every
// unit of either camera from before the event file's first frame.
void take_snapshot(normal_writer_record* w, const avi_handle* h, uint64_t t) {
    snapshot& e = w->ring[w->ring_next];
    e.s = h->s;
    e.generation = w->generation;
    e.t = t;
    e.used = true;
    if (double f = record_track_rate(e.s.v1.frames, w->ch[0]); f > 0) e.s.v1.fps = f;
    if (double f = record_track_rate(e.s.v2.frames, w->ch[1]); f > 0) e.s.v2.fps = f;
    w->ring_next = (w->ring_next + 1) % RECORD_SNAPSHOTS;
}

// A chunk could not be written (the card failed or the file is full): the
// file is closed with what it holds and a new one begins.
void write_failed(normal_writer_record* w, const char* what) {
    VPRINT_ERR("[%s:%d] %s: %s\n", kModule, __LINE__, what, AVI_error_text().c_str());
    close_file(w);
    if (bclock::mono_ms() < w->retry_at) return;  // failed a moment ago too: wait before the next file
    w->retry_at = bclock::mono_ms() + RECORD_REOPEN_RETRY_MS;
    if (open_file(w) == 1) w->retry_at = bclock::mono_ms() + RECORD_REOPEN_RETRY_MS;
}

// The camera that still writes to the file before the split has had long
// enough for its next key frame (or the clock went back past the split).
bool tail_expired(const normal_writer_record* w, uint64_t t) {
    auto far = [](uint64_t a, uint64_t b) {
        const int64_t d = static_cast<int64_t>(a - b);
        return d > static_cast<int64_t>(kTailMs) || d < -static_cast<int64_t>(kTailMs);
    };
    // After a clock step a unit may be stamped by either clock.
    return far(t, w->tail_split_t) && (!w->tail_clock_step || far(t, w->tail_old_t));
}

// A unit of a camera that has not begun in the file after a clock step, and
// that continues that camera's old clock in the file before it: stamped
// before the step, it was still on its way.
bool before_the_step(const normal_writer_record* w, uint32_t ch, uint64_t t) {
    const normal_channel& c = w->tail_ch[ch];
    return w->tail && w->tail_clock_step && !w->tail_stepped[ch] && c.started && c.last != 0 &&
           t - c.last + 1000 <= 3000;
}

// A unit that ends its camera's group of pictures of the file before the
// split. The file ends when the unit cannot be written or lies too far on.
void write_tail(normal_writer_record* w, uint32_t ch, const FSH* copy, const FSH* unit) {
    normal_channel& c = w->tail_ch[ch];
    const uint64_t t = unit_time(copy);
    // A camera that had not begun in that file has nothing to end there.
    if (!c.started) return;
    const bool jump = c.last != 0 && t - c.last + 1000 > 3000;
    // The step itself is passed once by each camera of a file the step ended.
    const bool step = jump && w->tail_clock_step && !w->tail_stepped[ch];
    if (copy->codectype() != 1 || tail_expired(w, t) || (jump && !step)) {
        close_tail(w);
        return;
    }
    if (step) {
        record_channel_take_step(c, t);
        w->tail_stepped[ch] = true;
    }
    avi_handle* h = w->tail;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(unit) + FSH_SIZE;
    const int key = copy->vop() == 1;
    const int put = ch == 0 ? AVI_put_video(h, payload, copy->vl(), key) : AVI_put_video2(h, payload, copy->vl(), key);
    if (put != 0 || (ch == 0 ? AVI_put_text(h, unit, FSH_SIZE) : AVI_put_text2(h, unit, FSH_SIZE)) != 0) {
        close_tail(w);
        return;
    }
    record_channel_note_unit(c, copy);
    record_channel_note_time(c, t);
}

void log_event_bits(normal_writer_record* w) { record_log_event_bits(kModule, &w->event_bits_seen); }

int write_unit(normal_writer_record* w, const FSH* copy, const FSH* unit) {
    if (!w->open) return 0;
    if (!w->avi) {
        // No file: try again once the pause after a failure has passed.
        if (w->retry_at == 0 || bclock::mono_ms() < w->retry_at || open_file(w) != 1) return 0;
    }
    avi_handle* h = w->avi;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(unit) + FSH_SIZE;
    const uint32_t vl = copy->vl(), al = copy->al();
    if (al > 0) {
        // Sound goes with the pictures: into the file before a split until a
        // camera has begun in the new one.
        const bool started = w->ch[0].started || w->ch[1].started;
        avi_handle* to = started ? h : w->tail;
        if (to && AVI_put_audio(to, payload + vl, al) != 0) {
            if (to == w->tail) {
                close_tail(w);
            } else {
                write_failed(w, "sound chunk");
                return 1;
            }
        }
    }
    if (vl == 0) return 0;
    const uint32_t ch = copy->channel();
    if (ch > 1) return 0;
    normal_channel* cp = &w->ch[ch];
    if (w->tail && !cp->started && (copy->vop() != 1 || before_the_step(w, ch, unit_time(copy)))) {
        write_tail(w, ch, copy, unit);
        return 1;
    }
    // A split that waits for the front's last frame before a key frame
    // (fc = fps - 1) also happens at the key frame itself when that frame was
    // never made (the encoder fell behind): the key frame begins the new file.
    if (ch == 0 && copy->vop() == 1 && cp->started && (cp->split_sec != 0 || cp->split_usec != 0) &&
        span(*cp) > static_cast<uint64_t>(RECORD_SPLIT_MS)) {
        split_file(w, unit_time(copy));
        if (!w->avi) return 1;
        h = w->avi;
    }
    // A step of the clock beyond what a file may hold ends the file, as a
    // split does: the file after it begins with each camera's next key
    // frame, and the units up to it end their groups of pictures in the file
    // before, so that none is lost. The two clocks never meet in the new file.
    if (cp->started && copy->codectype() == 1 && cp->last != 0 && unit_time(copy) - cp->last + 1000 > 3000) {
        const uint64_t t = unit_time(copy);
        VPRINT("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", kModule, __LINE__,
               static_cast<long long>(t - cp->last), static_cast<long long>(cp->last), static_cast<long long>(t));
        split_file(w, t, true, cp->last);
        if (!w->avi) return 1;
        h = w->avi;
        if (copy->vop() != 1) {
            write_tail(w, ch, copy, unit);
            return 1;
        }
    }
    normal_channel& c = *cp;
    // A camera begins with its key frame; the rear one after the front one,
    // except in a file that began at a split, where each camera goes on
    // from its own next key frame.
    if ((!c.started && copy->vop() != 1) || (ch != 0 && !w->ch0_started && !w->after_split)) return 0;
    c.started = true;
    if (ch == 0) w->ch0_started = true;
    if (w->tail) {
        bool done = true;
        for (int i = 0; i < 2; ++i) done = done && (!w->tail_ch[i].started || w->ch[i].started);
        if (done || tail_expired(w, unit_time(copy))) close_tail(w);
    }

    if (copy->codectype() == 1) {
        const uint64_t t = unit_time(copy);
        record_channel_note_unit(c, copy);
        record_channel_note_time(c, t);
        // A frame and its header reach the card in one write.
        h->hold_flush = true;
        const int put = ch == 0 ? AVI_put_video(h, payload, vl, copy->vop() == 1)
                                : AVI_put_video2(h, payload, vl, copy->vop() == 1);
        h->hold_flush = false;
        if (ch == 0) {
            if (put != 0) {
                VPRINT("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", kModule, __LINE__);
                write_failed(w, "front video chunk");
                return 1;
            }
            if (copy->vop() == 1) {
                int id = record_manager_normal_pop_id();
                if (id >= 0) w->last_i_pop_index = data_queue_get_pop_index(id);
            }
            if (AVI_put_text(h, unit, FSH_SIZE) != 0) {
                write_failed(w, "front text chunk");
                return 1;
            }
        } else {
            if (put != 0 || AVI_put_text2(h, unit, FSH_SIZE) != 0) {
                write_failed(w, "rear chunk");
                return 1;
            }
        }
        take_snapshot(w, h, t);
    }
    bool split_pending = false;
    if (ch == 0 && h->s.v1.frames > 0) {
        const uint64_t d = span(c);
        if (double f = record_track_rate(h->s.v1.frames, c); f > 0) h->s.v1.fps = f;
        if (d > static_cast<uint64_t>(RECORD_SPLIT_MS)) {
            if (c.split_sec != 0 || c.split_usec != 0) {
                split_pending = true;
            } else {
                c.split_sec = copy->sec;
                c.split_usec = static_cast<uint32_t>(copy->msec) * 1000;
            }
        }
    }
    log_event_bits(w);
    if (split_pending && ch == 0 && copy->fc() + 1 == copy->fps()) {
        split_file(w, unit_time(copy));
        return 1;
    }
    if (ch == 0 && copy->vop() == 1) AVI_refresh_header(h);
    return 1;
}

// Pops one unit from the normal pop queue and writes it. with_flush also
// ends a pending event flush on the first unit after the event's end.
int pop_and_write(bool with_flush) {
    if ((record_manager_get_status() & 3) != 1) return 0;
    record_pop_guard pop(0);
    if (pop.id() < 0) return 0;
    const FSH* unit = nullptr;
    const int r = record_pop_checked(pop.id(), kModule, &unit);
    if (!unit) return r;
    return record_write_avi1_take(unit, with_flush);
}

}  // namespace

int record_write_avi1_take(const FSH* unit, bool with_flush) {
    if (!unit) return 0;
    FSH copy;
    std::memcpy(&copy, unit, sizeof copy);
    const int count = system_get_camera_count();
    const uint32_t ch = copy.channel();
    bool take;
    if (config_get_sub_stream() == 1) {
        if (ch >= static_cast<uint32_t>(count)) {
            copy.set_channel(ch - 2);
            take = true;
        } else {
            take = copy.al() != 0;
        }
    } else {
        take = ch < static_cast<uint32_t>(count) || copy.al() != 0;
    }
    if (with_flush && record_manager_is_flush_pending() &&
        static_cast<int64_t>(copy.sec) > static_cast<int64_t>(record_manager_event_end_time())) {
        VPRINT("%s::%d >>Done for flushing event data!!\n", kModule, __LINE__);
        auto& hooks = record_manager_hooks();
        if (hooks.event_done) hooks.event_done();
        record_manager_clear_flush();
        return 1;
    }
    if (!take || !g_w) return 1;  // no writer set up
    wdt_enter(CRITICAL_SECTION_RECORD_NORMAL, 18);
    // Each unit goes into the file once: a second copy of the rear key frame
    // would give the rear track two frames of one time, which decoders refuse.
    record_write_avi1_write(&copy, unit);
    wdt_leave(CRITICAL_SECTION_RECORD_NORMAL);
    return 1;
}

int record_write_avi1_setup() {
    if (!g_w) g_w = std::make_unique<normal_writer_record>();
    {
        std::lock_guard lock(g_w->mutex);
        clear_ring(g_w.get());
    }
    auto& h = record_manager_hooks();
    h.normal_open = [] { return record_write_avi1_open(); };
    h.normal_close = [] { return record_write_avi1_close(); };
    // The normal writer's sink for the chunk writer's flush rule.
    AVI_set_lag_source([] { return data_queue_get_normal_lag(); });
    return 1;
}

void record_write_avi1_release() {
    if (!g_w) return;
    record_write_avi1_close();
    g_w.reset();
    AVI_set_lag_source(nullptr);
}

int record_write_avi1_open() {
    normal_writer_record* w = g_w.get();
    if (!w) return -1;
    std::lock_guard lock(w->mutex);
    VPRINT("%s::%d >>MSG_OPEN_AVI1\n", kModule, __LINE__);
    if (w->open) return 0;
    w->open = 1;
    return open_file(w);
}

int record_write_avi1_close() {
    normal_writer_record* w = g_w.get();
    if (!w) return 0;
    std::lock_guard lock(w->mutex);
    VPRINT("%s::%d >>MSG_CLOSE_AVI\n", kModule, __LINE__);
    if (!w->open) return 0;
    w->open = 0;
    close_file(w);
    w->retry_at = 0;
    w->ch0_started = false;
    return 1;
}

int record_write_avi1_write(const FSH* copy, const FSH* unit) {
    normal_writer_record* w = g_w.get();
    if (!w || !copy || !unit) return 0;
    std::lock_guard lock(w->mutex);
    return write_unit(w, copy, unit);
}

void record_write_avi1_set_resize_time(uint64_t t_ms) { g_resize_time = t_ms; }

int t_recording_normal_pass() {
    const int st = record_manager_get_status() | record_manager_get_mode();
    const bool file_loop = (st & (RECORD_STATUS_PARKING | RECORD_STATUS_EVENT)) != 0;
    if (!file_loop && record_write_net_streams()) return record_write_net_pass();
    return pop_and_write(file_loop);
}

namespace {

// Caught up with the encoder, the writer lets the units of this long gather
// in the ring and writes them in one go, instead of waking for each unit. The
// ring holds seconds of units, so none is lost by the wait.
constexpr int kGatherMs = 100;

bool caught_up_on_file() {
    if ((record_manager_get_status() & 3) != 1) return false;
    const int st = record_manager_get_status() | record_manager_get_mode();
    const bool file_loop = (st & (RECORD_STATUS_PARKING | RECORD_STATUS_EVENT)) != 0;
    if (!file_loop && record_write_net_streams()) return false;
    record_pop_guard pop(0);
    return pop.id() >= 0 && !pop_queue_has_unit(pop.id());
}

}  // namespace

void t_recording_normal(const std::atomic<bool>* stop) {
    dlog::thread_start("record/record.manager", "t_recording_normal");
    while (!stop->load()) {
        if (caught_up_on_file()) bclock::sleep_ms(kGatherMs);
        if (stop->load()) break;
        if (t_recording_normal_pass() == 0) {
            for (int i = 0; i < 10 && !stop->load(); ++i) bclock::sleep_ms(50);
        }
    }
}

int record_write_avi1_is_open() { return g_w && g_w->open; }
std::string record_write_avi1_path() { return g_w ? g_w->path : ""; }
const avi_handle* record_write_avi1_handle() { return g_w ? g_w->avi : nullptr; }
uint64_t record_write_avi1_diff(uint64_t a, uint64_t b) { return a < b ? b - a : 0; }
uint64_t record_write_avi1_resize_time() { return g_resize_time.load(); }
