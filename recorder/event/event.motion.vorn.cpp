/*
 * Compares camera images with a learned background while parked and reports motion to the event
 * manager when a large enough patch of neighbouring pixels has changed. The thread repeats
 * motion_pass, which copies a held frame, updates the background, labels the changed patches and,
 * on a hit, fills the event slot before posting the message, because the manager takes the times
 * from that slot. After a hit no images are examined until the hold runs out or the manager's
 * running event is no longer motion alone. A pass does nothing until motion_create has made the
 * detector.
 */
#include "event.motion.vorn.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_time.h"
#include "hal/korin/korin_ioctl.h"
#include "hal/korin/rsc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr const char* kModule = "event/event.motion.vorn.c";
constexpr int kChangeThreshold = 30;
// Integer arithmetic gives 3, so a pixel that differs by 3 or less is taken as background drift.
constexpr int kBackgroundThreshold = 30 * 10 / 100;
constexpr int kPersistence = 4;
constexpr int kFillStack = 10000;
constexpr int kFrameWaitMs = 500;

struct camera_images {
    uint8_t background[MOTION_IMAGE_SIZE] = {};
    uint8_t counters[MOTION_IMAGE_SIZE] = {};
    // Non-zero marks a changed pixel. It outlives the pass because the next background update
    // reads it.
    uint8_t changed[MOTION_IMAGE_SIZE] = {};
};

struct motion_state {
    std::unique_ptr<motion_detector> obj;
    std::atomic<int> sensitivity{0};
    std::atomic<int> run{0};
    std::thread thread;
    int front_flag = 0;
    int rear_flag = 0;
    camera_images cam[2];
    uint8_t work[MOTION_IMAGE_SIZE] = {};
    event_slot slot;
    int mux_fd = -1;
    const uint8_t* frame_map = nullptr;
};

motion_state g_mo;

// A failed send is only logged. After a lost ON report the detector stays active until the
// 5-second check in motion_pass resets it.
void send_event(int32_t id) {
    msgq_message m{};
    m.mtype = MSGQ_EVENT;
    m.id = id;
    if (msgq_send(&m) < 0) VPRINT_ERR("[%s:%d] msgsnd error : %s\n", kModule, __LINE__, strerror(errno));
}

// Must run before the changed mask is cleared, since it reads the previous pass's mask. A
// background of 100 facing a steady 160 counts 1, 2, 3, 4 and is replaced on the fifth pass, so an
// object that stays put stops counting as motion.
void update_background(camera_images& c, const uint8_t* cur) {
    for (size_t i = 0; i < MOTION_IMAGE_SIZE; ++i) {
        int d = std::abs(static_cast<int>(c.background[i]) - cur[i]);
        uint8_t& n = c.counters[i];
        if (d <= kBackgroundThreshold) {
            n = 0;
            c.background[i] = cur[i];
        } else if (n == 0) {
            n = 1;
        } else if (n < kPersistence) {
            // The difference is too small to count as change, so the background moves halfway: 100
            // against 110 becomes 105.
            if (c.changed[i] == 0) {
                n = 0;
                c.background[i] = static_cast<uint8_t>((cur[i] + c.background[i]) / 2);
            } else {
                ++n;
            }
        } else {
            n = 0;
            c.background[i] = cur[i];
        }
    }
}

// Scan-line fill of the 4-connected changed pixels without a label, with a
// bounded stack of segments. Returns the number of pixels labelled.
int flood_fill(const uint8_t* changed, int32_t* labels, int x0, int y0, int32_t label) {
    struct seg {
        int16_t y, xl, xr;
    };
    std::vector<seg> stack;
    stack.reserve(256);
    // Label 0 means changed but not yet visited; labelling a pixel is also what keeps the fill
    // from visiting it twice.
    auto is_free = [&](int x, int y) {
        size_t i = static_cast<size_t>(y) * MOTION_W + static_cast<size_t>(x);
        return changed[i] != 0 && labels[i] == 0;
    };
    int count = 0;
    auto fill_row = [&](int x, int y) {
        int xl = x, xr = x;
        while (xl > 0 && is_free(xl - 1, y)) --xl;
        while (xr < MOTION_W - 1 && is_free(xr + 1, y)) ++xr;
        for (int i = xl; i <= xr; ++i) labels[static_cast<size_t>(y) * MOTION_W + static_cast<size_t>(i)] = label;
        count += xr - xl + 1;
        for (int dy : {-1, 1}) {
            int ny = y + dy;
            if (ny < 0 || ny >= MOTION_H) continue;
            // At the limit the neighbouring row is dropped, not queued. Its pixels keep label 0,
            // so the caller's scan may count them later as a separate patch.
            if (static_cast<int>(stack.size()) >= kFillStack) continue;
            stack.push_back({static_cast<int16_t>(ny), static_cast<int16_t>(xl), static_cast<int16_t>(xr)});
        }
    };
    fill_row(x0, y0);
    while (!stack.empty()) {
        seg s = stack.back();
        stack.pop_back();
        // A queued span may contain several separate runs, or pixels labelled since it was pushed,
        // so each pixel is tested again.
        for (int x = s.xl; x <= s.xr; ++x)
            if (is_free(x, s.y)) fill_row(x, s.y);
    }
    return count;
}

// Returns true with the image held, and the caller must then call release_image. The descriptor
// and mapping are kept once both are available; otherwise each call tries to get them again.
bool wait_image(int camera) {
    if (g_mo.mux_fd < 0 || !g_mo.frame_map) {
        g_mo.mux_fd = hal_mux_fd();
        g_mo.frame_map = hal_mux_frame_memory();
    }
    if (g_mo.mux_fd < 0 || !g_mo.frame_map) return false;
    unsigned long req = camera == 0 ? korin::MUX_MOTION_FRONT_HOLD : korin::MUX_MOTION_REAR_HOLD;
    // The rear camera can be unplugged while parked: the wait is bounded.
    int64_t deadline = bclock::mono_ms() + kFrameWaitMs;
    for (;;) {
        int32_t held = 0;
        if (dev::ioctl(g_mo.mux_fd, req, &held) == 0 && held) return true;
        // Tested after the request, so at least one attempt is made even if the thread was
        // delayed.
        if (bclock::mono_ms() >= deadline) return false;
        std::this_thread::yield();
        bclock::sleep_ms(1);
    }
}

void release_image(int camera) {
    dev::ioctl(g_mo.mux_fd, camera == 0 ? korin::MUX_MOTION_FRONT_RELEASE : korin::MUX_MOTION_REAR_RELEASE, nullptr);
}

const char* expired_from(int ev) {
    if (ev & NC_EVENT_TYPE_GSENSOR) return "GSENSOR";
    if (ev & NC_EVENT_TYPE_MANUAL) return "MANUAL";
    if (ev & NC_EVENT_TYPE_MOTION) return "MOTION";
    return "UNKNOWN";
}

constexpr int kDrivingPassMs = 100;

void t_motion() {
    dlog::thread_start(kModule, "thread_proc_detect_motion");
    while (g_mo.run.load()) {
        motion_pass();
        // While driving a pass has nothing to do: look again for the parking
        // mode ten times a second instead of a hundred.
        bclock::sleep_ms(record_manager_get_mode() & SYSTEM_MODE_PARKING ? 10 : kDrivingPassMs);
    }
}

}  // namespace

// Returns 2 plus the number of patches larger than level, so 2 means no motion.
int motion_detect_image(int camera, const uint8_t* image, int level) {
    camera_images& c = g_mo.cam[camera ? 1 : 0];
    update_background(c, image);
    std::memset(c.changed, 0, sizeof c.changed);
    for (size_t i = 0; i < MOTION_IMAGE_SIZE; ++i)
        if (std::abs(static_cast<int>(c.background[i]) - image[i]) > kChangeThreshold) c.changed[i] = image[i];

    std::vector<int32_t> labels(MOTION_IMAGE_SIZE, 0);
    // Unchanged pixels get label 1 up front, which leaves 0 for changed pixels still to be visited
    // and makes 2 the first patch label.
    for (size_t i = 0; i < MOTION_IMAGE_SIZE; ++i)
        if (c.changed[i] == 0) labels[i] = 1;
    int32_t label = 2;
    // Patches are not started in the last five rows or the last column, but a fill begun elsewhere
    // can extend into them.
    for (int y = 0; y < MOTION_H - 5; ++y) {
        for (int x = 0; x < MOTION_W - 1; ++x) {
            size_t i = static_cast<size_t>(y) * MOTION_W + static_cast<size_t>(x);
            if (labels[i] != 0) continue;
            int n = flood_fill(c.changed, labels.data(), x, y, label);
            // A patch that is too small leaves its label to be reused. With level 50, patches of
            // 20, 80 and 60 pixels give 2, 3 and 4, and 4 is returned.
            if (n > level) ++label;
        }
    }
    return label;
}

int motion_detect(int camera, int level) {
    // -1 lies below the motion limit of 2, so a camera without an image counts as still.
    if (!wait_image(camera)) return -1;
    const uint8_t* src = g_mo.frame_map + (camera == 0 ? korin::MUX_MOTION_FRONT_OFFSET : korin::MUX_MOTION_REAR_OFFSET);
    std::memcpy(g_mo.work, src, MOTION_IMAGE_SIZE);
    int r = motion_detect_image(camera, g_mo.work, level);
    release_image(camera);
    return r;
}

void motion_pass() {
    motion_detector* o = g_mo.obj.get();
    int sens = g_mo.sensitivity.load();
    // The range check protects the index into MOTION_LEVELS; a level of 0 switches detection off.
    if (!(record_manager_get_mode() & SYSTEM_MODE_PARKING) || !o || sens < 0 || sens > 5) return;
    int level = MOTION_LEVELS[sens];
    if (level == 0) return;

    if (o->active == 1) {
        int ev = event_get_flags();
        unsigned now = static_cast<unsigned>(system_get_msec());
        unsigned elapsed = system_diff_msec(static_cast<unsigned>(o->start_ms), now);
        if (elapsed > static_cast<unsigned>(o->hold_ms)) {
            VPRINT(LOG_RED "Motion End: (F:%d) (R:%d)(%d)(%d)(%d)\n" LOG_END, g_mo.front_flag, g_mo.rear_flag,
                   o->start_ms.load(), static_cast<int>(now), static_cast<int>(elapsed));
            g_mo.front_flag = g_mo.rear_flag = 0;
            motion_reset();
            if (ev == NC_EVENT_TYPE_MOTION) {
                send_event(MSG_EVENT_MOTION_OFF);
                return;
            }
        }
        // Five seconds give the manager time to accept the report. After that, a refused, merged
        // or finished event re-arms the detector early instead of waiting for the full hold.
        if (ev != NC_EVENT_TYPE_MOTION && elapsed > 5000) {
            motion_reset();
            VPRINT(LOG_RED "Motion Expired From %s\n" LOG_END, expired_from(ev));
        }
        return;
    }

    bool two = system_get_camera_count() == 2;
    int front = motion_detect(0, level);
    int rear = two ? motion_detect(1, level) : 0;
    // Detection has already run at this point, so the warm-up passes teach the background while
    // their results are discarded.
    if (o->warmup > 0) {
        --o->warmup;
        return;
    }
    if (record_manager_get_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) return;
    if (front > 2) g_mo.front_flag = 1;
    if (two && rear > 2) g_mo.rear_flag = 1;
    // These flags only feed the log; the decision rests on this pass's results.
    if (front <= 2 && !(two && rear > 2)) return;
    VPRINT(LOG_RED "Motion Triggered: Detect Channel (F:%d) (R:%d) (mode=%d)\n" LOG_END, g_mo.front_flag,
           g_mo.rear_flag, record_manager_get_status() & 0x12);
    o->active = 1;
    o->start_ms = system_get_msec();
    int32_t start = static_cast<int32_t>(bclock::now());
    // The slot's end and the detector's hold both follow the motion setting.
    g_mo.slot.set_times(start, start + config_get_post_event_time(0));
    send_event(MSG_EVENT_MOTION_ON);
}

// Returns null if the detector already exists; the event manager then falls back to motion_slot().
event_slot* motion_create() {
    if (g_mo.obj) return nullptr;
    g_mo.obj = std::make_unique<motion_detector>();
    // The hold outlasts the slot by 5 s: a setting of 20 ends the slot after 20 s and the hold
    // after 25 s.
    g_mo.obj->hold_ms = config_get_post_event_time(0) * 1000 + 5000;
    g_mo.obj->active = 0;
    g_mo.obj->start_ms = 0;
    g_mo.obj->warmup = 0;
    g_mo.slot.id.store(0xFFFF);
    // The manager uses the type as the event's flag bit, so it must be set before the first
    // report.
    g_mo.slot.type.store(NC_EVENT_TYPE_MOTION);
    return &g_mo.slot;
}

// motion_pass works through a raw pointer to this object, so stop the thread first.
int motion_destroy() {
    if (!g_mo.obj) return 0;
    g_mo.obj.reset();
    return 1;
}

bool motion_exists() { return g_mo.obj != nullptr; }

int motion_reset() {
    g_mo.slot.set_times(0, 0);
    if (g_mo.obj) {
        g_mo.obj->start_ms = 0;
        g_mo.obj->active = 0;
    }
    return 1;
}

void motion_hold_off() {
    // Counts passes that examine images, not time; driving passes and passes during a hold do not
    // use it up.
    if (g_mo.obj) g_mo.obj->warmup = 255;
}

void motion_clear_trigger_time() {
    if (g_mo.obj) g_mo.obj->start_ms = 0;
}

int motion_get_sensitivity() { return g_mo.sensitivity.load(); }

// An out-of-range value is neither applied nor stored, and the current setting is returned.
int motion_set_sensitivity(int value) {
    if (value < 0 || value > 5) {
        VLOG_ERR("motion sensitivity %d refused\n", value);
        return g_mo.sensitivity.load();
    }
    g_mo.sensitivity.store(value);
    config_store_motion_sensitivity(value);
    return value;
}

int motion_thread_start() {
    if (g_mo.thread.joinable()) return 0;
    // Must be set before the thread is created, or its loop could end at once.
    g_mo.run.store(1);
    g_mo.thread = std::thread(t_motion);
    return 0;
}

void motion_thread_stop() {
    g_mo.run.store(0);
    // Waits for the current pass and its sleep, which lasts up to 100 ms while driving.
    if (g_mo.thread.joinable()) g_mo.thread.join();
}

event_slot* motion_slot() { return &g_mo.slot; }

void motion_clear_backgrounds() {
    // Against a zero background, pixels above 30 count as changed until the fifth pass adopts
    // them.
    for (auto& c : g_mo.cam) c = camera_images{};
}
