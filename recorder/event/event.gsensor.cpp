/*
 * Samples a three-axis sensor through sysfs about every 50 ms and turns sudden changes into event
 * messages and a time span in a shared event slot. The thread prepares the state, repeats the
 * probe until the sensor answers, then runs one pass after another. Each pass reads the axes,
 * publishes them to configuration, sample store and capture driver, and feeds a ten-entry window
 * per axis. Once enough passes have followed a restart, the windows are judged against the
 * sensitivity level. Other threads reach the state through atomics, the slot and a mutex-guarded
 * sample.
 */
#include "event.gsensor.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#include "hal/korin/hal_capture.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_time.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kModule = "event/event.gsensor.c";

// Per-axis history. The window holds raw values in parking mode and three-sample averages
// otherwise; prev_ref is the value last put there, against which the next raw reading is compared.
struct axis_state {
    int window[10] = {};
    int prev_ref = 0;
    int ring3[3] = {};
    double baseline = 0;
};

// The atomics may be touched from other threads and sample is guarded by its mutex. The axes,
// counter, positions, markers and hold_ms have no lock, so gsensor_prepare and gsensor_pass must
// not be called while the thread runs.
struct gsensor_state {
    std::thread thread;
    std::atomic<int> run{0};
    std::atomic<int> drive_index{0};
    std::atomic<int> park_index{0};
    std::atomic<int> triggered{0};
    std::atomic<unsigned> trigger_time{0};
    int hold_ms = 36000;
    bool drive_marker = true;
    bool park_marker = true;
    axis_state axis[3];
    int counter = 0;
    int pos = 0;
    int pos3 = 0;
    event_slot slot;
    std::mutex sample_mutex;
    float sample[3] = {};
};

gsensor_state g_gs;

std::string attr(const char* name) { return std::string(GSENSOR_SYSFS) + "/" + name; }

// Needed because gsensor_thread_start stores the configured indexes unchecked, and they select a
// table entry. With max 5, index 7 becomes 5 and -1 becomes 0.
int clamp_index(int index, int max) {
    if (index < 0 || index > max) {
        VLOG_ERR("sensitivity index %d out of range 0..%d, using %d\n", index, max, std::clamp(index, 0, max));
        return std::clamp(index, 0, max);
    }
    return index;
}

// Old window values and baselines stay; resetting the counter holds off evaluation until all ten
// entries have been overwritten.
void restart_window() {
    g_gs.counter = 0;
    g_gs.pos = 0;
}

// A failed send is logged and not retried, so the trigger state changes even when the message is
// lost.
void send_event(int32_t id) {
    msgq_message m{};
    m.mtype = MSGQ_EVENT;
    m.id = id;
    if (msgq_send(&m) < 0) VPRINT_ERR("[%s:%d] error : %s\n", kModule, __LINE__, strerror(errno));
}

void evaluate(bool parking) {
    int level = parking ? GSENSOR_PARK_LEVELS[clamp_index(g_gs.park_index.load(), 4)]
                        : GSENSOR_DRIVE_LEVELS[clamp_index(g_gs.drive_index.load(), 5)];
    int crash_level = parking ? GSENSOR_CRASH_LEVEL_PARK : GSENSOR_CRASH_LEVEL_DRIVE;
    int shock[3];
    for (int a = 0; a < 3; ++a) {
        axis_state& s = g_gs.axis[a];
        int mx = 0, mn = 2048;
        for (int v : s.window) {
            mx = std::max(mx, v);
            mn = std::min(mn, v);
        }
        int range = mx - mn;
        // The new baseline grows with the root of the range and never exceeds it. From baseline 0,
        // range 200 gives 180, then sqrt(3528), so 59; a second range of 200 then counts as a
        // shock of 141. Range 10 would give 13 and is capped at 10.
        double nb = 0.9 * range + 0.1 * s.baseline;
        nb = std::floor(std::sqrt(19.6 * nb));
        nb = std::min(nb, static_cast<double>(range));
        // Uses the baseline of the previous pass, so it must come before the baseline is replaced.
        shock[a] = std::max(range - static_cast<int>(s.baseline), 0);
        s.baseline = nb;
    }

    if (g_gs.triggered.load()) {
        unsigned now = static_cast<unsigned>(system_get_msec());
        unsigned t = g_gs.trigger_time.load();
        unsigned elapsed = system_diff_msec(t, now);
        if (elapsed > static_cast<unsigned>(g_gs.hold_ms)) {
            VPRINT(LOG_RED "Gsensor Stop: (%d)(%d)(%d)(%d)\n" LOG_END, static_cast<int>(t), static_cast<int>(now),
                   static_cast<int>(elapsed), g_gs.hold_ms);
            gsensor_reset_trigger();
            send_event(MSG_EVENT_GSENSOR_OFF);
        }
        // After a reset the trigger time is 0, so this also applies right
        // after the hold ended.
        elapsed = system_diff_msec(g_gs.trigger_time.load(), now);
        // A trigger that after five seconds has no event recording or flush behind it is dropped
        // without an OFF message, which frees the sensor to trigger again.
        if (elapsed > 5000 && !(record_manager_get_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) {
            gsensor_reset_trigger();
            VPRINT(LOG_RED "Gsensor Expired\n" LOG_END);
        }
        // A trigger that ended here leaves this pass's shock to be judged
        // now, before the next window's baseline takes part of it.
        if (g_gs.triggered.load()) return;
    }

    // One axis above the level is enough; a shock equal to it is not. The baselines have already
    // absorbed this pass, even when a return below discards the shock.
    bool over = shock[0] > level || shock[1] > level || shock[2] > level;
    if (!over || record_is_mode_changing() != 0) return;
    if (!parking) {
        // Driving index 0 switches triggering off; parking index 0 is an ordinary level.
        if (g_gs.drive_index.load() == 0) return;
        if (record_manager_get_status() == 0 && record_manager_get_mode() == 0) return;
    }
    VPRINT(LOG_RED "Gsensor Triggered\n" LOG_END);
    g_gs.triggered.store(1);
    g_gs.trigger_time.store(static_cast<unsigned>(system_get_msec()));
    int32_t start = static_cast<int32_t>(bclock::now());
    // The slot is filled before the ON message goes out, so a receiver finds the times in place.
    // They are in seconds: start 1000 and post time 10 give 1000 to 1010.
    g_gs.slot.set_times(start, start + config_get_gsensor_post_time());
    send_event(MSG_EVENT_GSENSOR_ON);
    if (shock[0] > crash_level || shock[1] > crash_level || shock[2] > crash_level)
        app_send_msg(MSGQ_UI, MSG_UI_CRASH);
    VPRINT("\n" LOG_CYAN "bCapOfX=%4d bCapOfY=%4d bCapOfZ=%4d, iTriggerX=%4d, iTriggerY=%4d, iTriggerZ=%4d \n" LOG_END
           "\n",
           shock[0], shock[1], shock[2], level, level, level);
}

void t_gsensor_thread() {
    dlog::thread_start(kModule, "gsensor_thread");
    gsensor_prepare();
    while (g_gs.run.load() && gsensor_probe() != 1) {
        // The one-second pause between probes is split into 100 ms steps so that a stop request is
        // noticed quickly.
        for (int i = 0; i < 10 && g_gs.run.load(); ++i) bclock::sleep_ms(100);
    }
    while (g_gs.run.load()) {
        gsensor_pass();
        bclock::sleep_ms(50);
    }
}

}  // namespace

event_slot* gsensor_slot() { return &g_gs.slot; }

void gsensor_prepare() {
    g_gs.slot.id.store(0xFFFF);
    g_gs.slot.type.store(NC_EVENT_TYPE_GSENSOR);
    g_gs.triggered.store(0);
    g_gs.trigger_time.store(0);
    // Post time in milliseconds plus five seconds: 10 gives 15000.
    g_gs.hold_ms = config_get_gsensor_post_time() * 1000 + 5000;
    // With both markers set, the first pass restarts the window whichever mode it finds.
    g_gs.drive_marker = g_gs.park_marker = true;
    restart_window();
    g_gs.pos3 = 0;
    for (auto& a : g_gs.axis) a = axis_state{};
    gsensor_set_sample(0, 0, 0);
}

void gsensor_pass() {
    bool parking = record_manager_get_mode() & SYSTEM_MODE_PARKING;
    if (parking) {
        if (g_gs.drive_marker) {
            g_gs.drive_marker = false;
            g_gs.park_marker = true;
            restart_window();
        }
    } else if (g_gs.park_marker) {
        g_gs.park_marker = false;
        g_gs.drive_marker = true;
        restart_window();
        g_gs.pos3 = 0;
    }

    uint8_t buf[8];
    if (gsensor_read_exact(attr("value").c_str(), buf, 8) != 0) {
        // A failed read breaks the run of samples, so filling starts over. Until it completes,
        // evaluate is not called and a running trigger is not timed out either.
        restart_window();
        return;
    }
    int raw[3];
    // Little-endian signed 16-bit values from the first six bytes: 0x38, 0xFF gives -200.
    for (int a = 0; a < 3; ++a) raw[a] = static_cast<int16_t>(buf[2 * a] | (buf[2 * a + 1] << 8));

    if (!parking) {
        int dev[3];
        // Must run before the loop below overwrites prev_ref.
        for (int a = 0; a < 3; ++a) dev[a] = std::abs(raw[a] - g_gs.axis[a].prev_ref);
        config_set_gsensor_deviation(dev[0], dev[1], dev[2]);
    }
    config_set_gsensor_sample(raw[0], raw[1], raw[2]);

    // On the first pass after a restart prev_ref may be stale or zero, so no difference is
    // published.
    if (g_gs.counter != 0) {
        gsensor_set_sample(static_cast<float>(raw[0] - g_gs.axis[0].prev_ref),
                           static_cast<float>(raw[1] - g_gs.axis[1].prev_ref),
                           static_cast<float>(raw[2] - g_gs.axis[2].prev_ref));
        hal_capture_set_gsensor_info(gsensor_raw_to_g(raw[0]), gsensor_raw_to_g(raw[1]), gsensor_raw_to_g(raw[2]));
    }

    for (int a = 0; a < 3; ++a) {
        axis_state& s = g_gs.axis[a];
        if (parking) {
            s.prev_ref = raw[a];
            s.window[g_gs.pos] = raw[a];
        } else {
            s.ring3[g_gs.pos3] = raw[a];
            s.prev_ref = (s.ring3[0] + s.ring3[1] + s.ring3[2]) / 3;
            s.window[g_gs.pos] = s.prev_ref;
        }
    }
    if (!parking) g_gs.pos3 = (g_gs.pos3 + 1) % 3;
    g_gs.pos = (g_gs.pos + 1) % 10;

    // Parking skips 11 passes and driving 21, both more than the ten window entries.
    if (g_gs.counter < (parking ? 11 : 21)) {
        ++g_gs.counter;
        return;
    }
    evaluate(parking);
}

// Returns nullptr when the thread already exists as well as when creation fails; gsensor_slot
// gives the slot in either case.
event_slot* gsensor_thread_start() {
    if (g_gs.thread.joinable()) return nullptr;
    g_gs.run.store(1);
    g_gs.drive_index.store(config_get_gsensor_sens());
    g_gs.park_index.store(config_get_park_gsensor_sens());
    try {
        g_gs.thread = std::thread(t_gsensor_thread);
    } catch (const std::system_error&) {
        VPRINT_ERR("Error. Create G-Sensor Check Thread~!!\n");
        return nullptr;
    }
    VPRINT("=========================================\n");
    VPRINT("|     Create G-Sensor Check Thread.     |\n");
    VPRINT(" g_gravity= %d\n", g_gs.drive_index.load());
    VPRINT(" g_park_gravity= %d\n", g_gs.park_index.load());
    VPRINT("=========================================\n");
    return &g_gs.slot;
}

// Waits for the current pass to finish, and must not be called from the sensor thread, which
// cannot join itself. Afterwards the thread can be started again.
void gsensor_thread_stop() {
    if (!g_gs.thread.joinable()) return;
    g_gs.run.store(0);
    g_gs.thread.join();
}

// The normal bit wins when both are set; with neither, nothing is written.
void gsensor_set_mode(int mode) {
    if (mode & SYSTEM_MODE_NORMAL) {
        cmd::write_attr(attr("bandwidth").c_str(), 2);
        cmd::write_attr(attr("gather").c_str(), 1);
    } else if (mode & SYSTEM_MODE_PARKING) {
        cmd::write_attr(attr("bandwidth").c_str(), 1);
        cmd::write_attr(attr("gather").c_str(), 0);
    }
}

int gsensor_read_exact(const char* path, void* buf, int size) {
    int fd = bfs::open(path, O_RDONLY);
    if (fd < 0) {
        VPRINT_ERR("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        VPRINT_ERR("Error reading %s: %s\n", path, strerror(err));
        return -1;
    }
    if (n != size) {
        VPRINT_ERR("\033[1;31mREAD:%4d WANT:%4d\033[0m\n", static_cast<int>(n), size);
        return -1;
    }
    return 0;
}

int gsensor_probe() {
    std::string name = attr("name");
    if (!bfs::exists(name.c_str())) {
        VPRINT("FAILED: Cannot open %s \n", name.c_str());
        return 0;
    }
    // "probing" holds a decimal number; read what is there, up to 8 bytes.
    std::string probing;
    if (cmd::read_attr(attr("probing").c_str(), probing) != 0) return 0;
    char* end = nullptr;
    long v = std::strtol(probing.c_str(), &end, 10);
    // Text without digits and the number 0 both mean not ready. A failure here or in a write below
    // makes the thread repeat the whole sequence.
    if (end == probing.c_str() || v == 0) return 0;
    if (cmd::write_attr(attr("enable").c_str(), 1) != 0) return 0;
    if (cmd::write_attr(attr("bandwidth").c_str(), 2) != 0) return 0;
    if (cmd::write_attr(attr("delay").c_str(), 50) != 0) return 0;
    if (cmd::write_attr(attr("range").c_str(), 0) != 0) return 0;
    return 1;
}

int gsensor_set_sample(float x, float y, float z) {
    // The lock keeps a reader from getting axes of two different passes.
    std::lock_guard lock(g_gs.sample_mutex);
    g_gs.sample[0] = x;
    g_gs.sample[1] = y;
    g_gs.sample[2] = z;
    return 0;
}

int gsensor_get_sample(float* x, float* y, float* z) {
    if (!x || !y || !z) return -1;
    std::lock_guard lock(g_gs.sample_mutex);
    *x = g_gs.sample[0];
    *y = g_gs.sample[1];
    *z = g_gs.sample[2];
    return 0;
}

// Sends no message; evaluate sends OFF itself when the hold time runs out.
void gsensor_reset_trigger() {
    g_gs.triggered.store(0);
    g_gs.trigger_time.store(0);
    g_gs.slot.set_times(0, 0);
}

// Leaves the trigger set, so the next evaluation measures its age from 0 instead of from the
// shock.
void gsensor_clear_trigger_time() { g_gs.trigger_time.store(0); }

// Out-of-range values are refused, not clamped, and leave both the running index and the
// configuration unchanged. An accepted one applies from the next evaluation.
void gsensor_set_sensitivity(int index) {
    if (index < 0 || index > 5) {
        VLOG_ERR("driving sensitivity %d refused\n", index);
        return;
    }
    g_gs.drive_index.store(index);
    config_set_gsensor_sens(index);
}

void gsensor_set_park_sensitivity(int index) {
    if (index < 0 || index > 4) {
        VLOG_ERR("parking sensitivity %d refused\n", index);
        return;
    }
    g_gs.park_index.store(index);
    config_set_park_gsensor_sens(index);
}

int gsensor_is_triggered() { return g_gs.triggered.load(); }
