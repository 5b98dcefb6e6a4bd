/*
 * Draws a line of text (attached text, local date and time, GPS speed, model) into a strip and
 * blends it near the bottom of the front camera picture about once a second. init_overlay_manager
 * arms the tick and starts a thread, which idles until the video encoder runs and then calls
 * overlay_pass after each tick. A pass formats the line, renders it from the font and hands the
 * strip to the blend sink. Stopping takes two steps: deinit_overlay_manager only lowers the shared
 * run flag, and overlay_manager_join waits for the thread and frees its record.
 */
#include "recorder/encoder/encoder.overlay.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/shm.h"
#include "hal/korin/hal_capture.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.device.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/timerfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSource = "encoder/encoder.overlay.c";

const uint8_t kFont[64][32] = {
#include "recorder/encoder/encoder_overlay_font.inc"
};

struct overlay_record {
    std::thread thread;
    std::thread::id thread_id;
    int timer_fd = -1;
    overlay_info* info = nullptr;
    // Where the wall clock is not the system's own (the simulated board, a
    // test's clock), the tick follows the board clock instead of a timerfd.
    bool board_tick = false;
    bclock::SecondTick tick;
};

std::unique_ptr<overlay_record> g_overlay;
std::atomic<int> g_run{1};
overlay_info* g_attached = nullptr;

int blend_front(const uint8_t* strip, int x, int y) {
    return hal_capture_osd_blend(1, OVERLAY_BLEND_TYPE, x, y, OVERLAY_STRIP_WIDTH, OVERLAY_STRIP_HEIGHT, strip);
}
overlay_blend_sink g_sink = blend_front;

void close_timer(overlay_record& r) {
    if (r.timer_fd >= 0) ::close(r.timer_fd);
    r.timer_fd = -1;
}

// A one-second timer on the wall clock, first at now + 1 s; setting the
// clock breaks the wait, so the line follows a GPS time change at once.
void arm_timer(overlay_record& r) {
    // Re-arming after a clock change comes through here too, so the old descriptor is closed first
    // or each change would leak one.
    close_timer(r);
    r.board_tick = !bclock::system_clock();
    if (r.board_tick) {
        r.tick.arm();
        return;
    }
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (fd < 0) {
        VPRINT("%s:%d:: timerfd_create() ERROR. \n", __func__, __LINE__);
        return;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct itimerspec spec {};
    // Armed at 12:00:05.3, the timer fires at 12:00:06.3 and then every second at .3.
    spec.it_value.tv_sec = now.tv_sec + 1;
    spec.it_value.tv_nsec = now.tv_nsec;
    spec.it_interval.tv_sec = 1;
    // Cancel-on-set works only with an absolute CLOCK_REALTIME timer; it makes the pending read
    // fail when the clock is set, which wait_tick answers by arming again.
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
        VPRINT("%s:%d:: timerfd_settime() ERROR. \n", __func__, __LINE__);
        ::close(fd);
        return;
    }
    r.timer_fd = fd;
}

void wait_tick(overlay_record& r) {
    if (r.board_tick) {
        r.tick.wait();  // a tick, or at once after the clock was set
        return;
    }
    // With no timer the line is still refreshed, about four times a second.
    if (r.timer_fd < 0) {
        bclock::sleep_ms(250);
        return;
    }
    // The count is not used: several missed ticks lead to one pass, which reads the current time
    // anyway.
    uint64_t expirations = 0;
    if (::read(r.timer_fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
        arm_timer(r);  // the clock was set, or the read failed
}

void t_overlay_manager() {
    dlog::thread_start(kSource, "t_overlay_manager");
    std::vector<uint8_t> draw(OVERLAY_BUFFER_SIZE), out(OVERLAY_BUFFER_SIZE);
    while (g_run.load() && EncoderVideoIsRunning() != 1) bclock::sleep_ms(10);
    overlay_record& r = *g_overlay;
    while (g_run.load()) {
        wait_tick(r);
        // The flag may have dropped during the wait, so it is checked again before drawing.
        if (!g_run.load()) break;
        overlay_pass(draw.data(), out.data());
    }
    close_timer(r);
}

}  // namespace

// Maps a character to its row in kFont, which covers codes 32 to 95. Four lowercase letters borrow
// the slots of other characters, so 'k' and '>' both give 30. Anything else outside the range
// gives -1 and leaves its cell blank.
int overlay_glyph_slot(char c) {
    switch (c) {
    case 'k': return '>' - 32;
    case 'm': return '?' - 32;
    case 'h': return '@' - 32;
    case 'u': return '_' - 32;
    default: break;
    }
    if (c < 32 || c > 95) return -1;
    return c - 32;
}

// Fits the speed to the three-digit field: 87.9 gives 87, 1200 gives 999. NaN is caught first
// because converting it to int is undefined.
int overlay_speed_value(double speed_kmh) {
    if (std::isnan(speed_kmh) || speed_kmh <= 0) return 0;
    if (speed_kmh >= 999) return 999;
    return static_cast<int>(speed_kmh);
}

int overlay_format_line(char* out, size_t size, const overlay_info* seg, const struct tm& t, int gps_valid,
                        double speed_kmh) {
    // The user interface writes the text while it is read: take a copy and
    // terminate it, whatever state it is in.
    char text[sizeof(seg->text)] = {};
    if (seg) {
        std::memcpy(text, seg->text, sizeof(text));
        text[sizeof(text) - 1] = '\0';
    }
    int n;
    if (gps_valid)
        n = std::snprintf(out, size, "  %s   %04d/%02d/%02d    %02d:%02d:%02d  %3dkm/h    %s", text, t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, overlay_speed_value(speed_kmh),
                          OVERLAY_MODEL_TEXT);
    else
        n = std::snprintf(out, size, "  %s   %04d/%02d/%02d    %02d:%02d:%02d   ---km/h   %s", text, t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, OVERLAY_MODEL_TEXT);
    if (n < 0) return 0;
    // snprintf returns the length the full line would have had. For a size of 100 and a line of
    // 120 this gives 99, the characters really stored.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

void overlay_render_line(const char* line, uint8_t* strip) {
    std::memset(strip, 0, OVERLAY_LUMA_SIZE);
    // Chroma 128 is neutral, so the strip stays grey-scale.
    std::memset(strip + OVERLAY_LUMA_SIZE, 128, OVERLAY_LUMA_SIZE / 2);
    // The strip holds 80 cells; the rest of a longer line is not drawn.
    for (int n = 0; line[n] != '\0' && n < OVERLAY_CELLS; ++n) {
        const int slot = overlay_glyph_slot(line[n]);
        if (slot < 0) continue;
        const uint8_t* glyph = kFont[slot];
        for (int row = 0; row < 16; ++row) {
            // Each glyph row is two bytes, high byte first, with the leftmost pixel in the top
            // bit: 0x80 0x01 lights columns 0 and 15.
            const unsigned bits = (glyph[2 * row] << 8) | glyph[2 * row + 1];
            uint8_t* px = strip + row * OVERLAY_STRIP_WIDTH + 16 * n;
            for (int col = 0; col < 16; ++col)
                if (bits & (0x8000u >> col)) px[col] = 255;
        }
    }
}

int overlay_strip_y() {
    int width = 0, height = 0;
    if (encoder_resolution_size(config_get_resolution(0), config_get_pal(), &width, &height) != 1 || height < 40)
        return -1;
    // A 1080-line picture gives 1040. The size is read on each pass, so a changed resolution moves
    // the strip at the next tick.
    return height - 40;
}

void overlay_set_blend_sink(overlay_blend_sink sink) { g_sink = sink ? sink : blend_front; }
// A segment attached before init_overlay_manager makes it skip the shared memory lookup.
void overlay_attach(overlay_info* seg) { g_attached = seg; }

int overlay_pass(uint8_t* draw, uint8_t* out) {
    // Local time, as the recordings' names have it.
    const time_t now = bclock::now();
    struct tm local {};
    localtime_r(&now, &local);
    overlay_info* seg = g_attached;
    const int gps_valid = config_get_gps_fixed() != 0;
    const double speed = config_get_gps_speed();
    // Without a valid fix the segment keeps the last speed written.
    if (gps_valid && seg) seg->speed = overlay_speed_value(speed);
    char line[OVERLAY_LINE_MAX + 1];
    const int n = overlay_format_line(line, sizeof line, seg, local, gps_valid, speed);
    overlay_render_line(line, draw);
    std::memcpy(out, draw, OVERLAY_STRIP_SIZE);
    const device_config* dev = device_get_info();
    if (dev && dev->frontCamera.enable == 1) {
        const int y = overlay_strip_y();
        if (y >= 0 && g_sink) g_sink(out, OVERLAY_X, y);
    }
    return n;
}

int init_overlay_manager() {
    std::unique_ptr<overlay_record> r(new (std::nothrow) overlay_record);
    if (!r) return 0;
    if (!g_attached) {
        g_attached = static_cast<overlay_info*>(get_shm(SHM_KEY_OVERLAY, sizeof(overlay_info), false));
        if (!g_attached) VLOG_ERR("overlay_info not attached: the line goes without its text\n");
    }
    r->info = g_attached;
    arm_timer(*r);
    // The flag and g_overlay must be set before the thread starts, since it reads both.
    g_run = 1;
    g_overlay = std::move(r);
    try {
        g_overlay->thread = std::thread(t_overlay_manager);
    } catch (const std::system_error&) {
        VPRINT("%s:%d:: ERROR. t_overlay_manager Loop : TH_CREATE\n", __func__, __LINE__);
        close_timer(*g_overlay);
        g_overlay.reset();
        return -1;
    }
    g_overlay->thread_id = g_overlay->thread.get_id();
    return 1;
}

// Does not wait: the thread may still be inside its current tick wait or pass when this returns.
void deinit_overlay_manager() {
    g_run = 0;
    VPRINT("[overlay] deinit_overlay_manager()...");
}

// Must run before another init, because replacing a record whose thread is still joinable
// terminates the process. The reset comes after the join as the thread works on the record by
// reference. Does nothing more than lower the flag when no record exists.
void overlay_manager_join() {
    g_run = 0;
    if (g_overlay && g_overlay->thread.joinable()) g_overlay->thread.join();
    if (g_overlay) close_timer(*g_overlay);
    g_overlay.reset();
}
