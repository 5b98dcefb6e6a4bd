/*
 * Configures motion detection in the display multiplexer and in the encoder, and watches the
 * multiplexer for motion on a background thread. Multiplexer requests pass through one helper that
 * opens the device when needed, while the encoder functions need a descriptor that is already
 * open. The thread shares three atomics with its callers: g_running ends the loop, g_level gates
 * the queries and g_last carries the channel out. g_poll_mutex serialises starting and stopping,
 * so at most one poll thread runs at a time.
 */
#include "hal/korin/hal_motion.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"
#include "hal/korin/hal_encoder.h"
#include "hal/korin/rsc.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr unsigned long kMuxMotionParam = 0x900, kMuxMotionCtrl = 0x901, kMuxMotionState = 0x902;
constexpr unsigned long kEncMotionParam = 35, kEncMotionOn = 36, kEncMotionOff = 37;
// Motion-vector counts of the levels 0..5.
constexpr int32_t kMvCount[6] = {0, 400, 300, 200, 100, 50};

std::atomic<bool> g_running{false};
std::atomic<int> g_level{0};
// Keeps the last report after the poll thread stops; nothing sets it back to -1.
std::atomic<int> g_last{-1};
// Destroying a std::thread that is still joinable terminates the program, so a started poll has to
// be stopped before exit.
std::thread g_poll;
std::mutex g_poll_mutex;

int mux(unsigned long request, void* arg) {
    // The descriptor is read again after the open, so a failed open shows up as a negative value
    // below.
    const int fd = hal_mux_fd() >= 0 ? hal_mux_fd() : (hal_mux_open(), hal_mux_fd());
    if (fd < 0) return -1;
    return dev::ioctl(fd, request, arg) < 0 ? -1 : 0;
}

void print_params(const motion_param_block& b) {
    for (int c = 0; c < 4; ++c) {
        const motion_param& p = b.ch[c];
        VPRINT("parm ch = %d ----------------------------------------\n", c);
        VPRINT("IMG_SIZE_H=%d\nIMG_SIZE_V=%d\nMB_SIZE_H=%d\nMB_SIZE_V=%d\nMB_CNT_X=%d\nMB_CNT_Y=%d\n", p.IMG_SIZE_H,
               p.IMG_SIZE_V, p.MB_SIZE_H, p.MB_SIZE_V, p.MB_CNT_X, p.MB_CNT_Y);
        VPRINT("FRM_NORMAL_GAP=%d\nFRM_SLOW_GAP=%d\nMB_SKIP_PIXEL_X=%d\nMB_SKIP_PIXEL_Y=%d\n", p.FRM_NORMAL_GAP,
               p.FRM_SLOW_GAP, p.MB_SKIP_PIXEL_X, p.MB_SKIP_PIXEL_Y);
        for (int i = 0; i < 6; ++i) VPRINT("MD_LEVEL_RATIO[%d]=%d\n", i, p.MD_LEVEL_RATIO[i]);
        VPRINT("NIGHT_MODE_Y_VALUE=%d\nNIGHT_MODE_CHECK=%d\nNIGHT_MODE_RATIO=%d\n", p.NIGHT_MODE_Y_VALUE,
               p.NIGHT_MODE_CHECK, p.NIGHT_MODE_RATIO);
    }
}

int send_ctrl(const motion_ctrl_block& b) {
    // The request takes a non-const pointer, so a copy is passed and the caller's block stays
    // unchanged.
    motion_ctrl_block copy = b;
    for (int c = 0; c < 4; ++c) {
        VPRINT("ctrl ch = %d ----------------------------------------\n", c);
        VPRINT("enable=%d\nmotion=%d\nmode=%d\nsensitive=%d\n", b.ch[c].enable, b.ch[c].motion, b.ch[c].mode,
               b.ch[c].sensitive);
    }
    return mux(kMuxMotionCtrl, &copy);
}

void t_motion_poll() {
    while (g_running.load()) {
        // Level 0 pauses the queries but keeps the thread alive, so a later level resumes them
        // without a restart.
        if (g_level.load() != 0) {
            // Starts above 3, so a request that succeeds without writing a state does not count as
            // motion.
            int state = 0xFF;
            if (mux(kMuxMotionState, &state) == 0 && state <= 3) {
                // States 1 and 2 become channels 0 and 1; state 3 is reported as channel 0.
                const int ch = state == 3 ? 0 : state - 1;
                g_last = ch;
                VPRINT("[%s:%d], Motion ***ON*** get(0x%2x), ch(%d)\n", __func__, __LINE__, state, ch);
            }
        }
        bclock::sleep_ms(10);
    }
}

}  // namespace

motion_param_block hal_motion_default_params() {
    motion_param_block b{};
    for (int c = 0; c < 4; ++c) {
        motion_param& p = b.ch[c];
        const bool pair = c < 2;
        p.IMG_SIZE_H = pair ? 1280 : 480;
        p.IMG_SIZE_V = pair ? 720 : 320;
        p.MB_SIZE_H = p.MB_SIZE_V = 32;
        p.MB_CNT_X = p.IMG_SIZE_H / 32;
        // Integer division drops a partial block: 720 / 32 gives 22 rows, leaving 16 lines
        // uncovered, while 320 / 32 gives exactly 10.
        p.MB_CNT_Y = p.IMG_SIZE_V / 32;
        p.FRM_NORMAL_GAP = 1;
        p.FRM_SLOW_GAP = 8;
        p.MB_SKIP_PIXEL_X = p.MB_SKIP_PIXEL_Y = 2;
        const int first = (c % 2 == 0) ? 13 : 12;
        // Even channels get 13, 11, 9, 7, 5, 3 and odd ones 12, 10, 8, 6, 4, 2.
        for (int i = 0; i < 6; ++i) p.MD_LEVEL_RATIO[i] = first - 2 * i;
        p.NIGHT_MODE_Y_VALUE = 16000000;
        p.NIGHT_MODE_CHECK = 5;
        p.NIGHT_MODE_RATIO = 30;
    }
    return b;
}

int hal_motion_set_params() {
    motion_param_block b = hal_motion_default_params();
    print_params(b);
    return mux(kMuxMotionParam, &b);
}

int hal_motion_stop() {
    // The zeroed block clears the enable flag of all four channels at once.
    const int rc = send_ctrl(motion_ctrl_block{});
    VPRINT(" -------------------------------------------------- motion stop \n");
    return rc;
}

int hal_motion_start() {
    hal_motion_stop();
    bclock::sleep_ms(100);
    motion_ctrl_block b{};
    // Channels 0 and 1 keep their zeros and so stay disabled. The values are enable 1, motion 3,
    // mode 1 and sensitive 3.
    for (int c = 2; c < 4; ++c) b.ch[c] = motion_ctrl{1, 3, 1, 3};
    const int rc = send_ctrl(b);
    VPRINT(" -------------------------------------------------- motion start \n");
    return rc;
}

int hal_motion_poll_start() {
    std::lock_guard lock(g_poll_mutex);
    if (g_running.load()) return 0;
    // Each new start puts the level back to 3, replacing one set earlier; a start while the thread
    // runs returns above and changes nothing.
    g_level = 3;
    // Has to be set before the thread is created, or the loop could see false and end at once.
    g_running = true;
    g_poll = std::thread(t_motion_poll);
    return 0;
}

void hal_motion_poll_stop() {
    std::lock_guard lock(g_poll_mutex);
    g_running = false;
    // Joining while holding the mutex cannot deadlock, as the thread never takes it. The join also
    // leaves g_poll free for the next start, since assigning to a joinable thread terminates the
    // program. Without a running thread the call does nothing.
    if (g_poll.joinable()) g_poll.join();
}

int hal_motion_last_channel() { return g_last.load(); }
void hal_motion_set_level(int level) { g_level = level; }

int hal_motion_encoder_params(int level, int pairs, const int width[2], const int height[2]) {
    // Keeps level inside kMvCount and pairs inside the two-element size arrays. Level 3, for
    // example, selects a count of 200.
    if (level < 0 || level > 5 || pairs < 1 || pairs > 2) return -1;
    const int fd = hal_encoder_fd();
    if (fd < 0) return -1;
    int rc = 0;
    for (int c = 0; c < pairs; ++c) {
        encoder_motion_param p{1, 2000, 4, kMvCount[level], width[c], height[c], c};
        VPRINT(" \t(%d) Channel :::: Motion Parameter. Motion Level=%d(min=%d, max=%d)\n", c, level, 0, 5);
        VPRINT("\tenable              = %d\n\tthreshold           = %d\n\tnoise pattern count = %d\n", p.enable,
               p.threshold, p.noise_pattern_count);
        VPRINT("\tmv count            = %d\n\twidth               = %d\n\theight              = %d\n", p.mv_count,
               p.width, p.height);
        VPRINT("\tchannel             = %d\n", p.channel);
        // A failed channel does not stop the loop; the other one is still sent and the result
        // becomes -1.
        if (dev::ioctl(fd, kEncMotionParam, &p) < 0) rc = -1;
    }
    return rc;
}

int hal_motion_encoder_enable(int on) {
    const int fd = hal_encoder_fd();
    if (fd < 0) return -1;
    int v = on ? 1 : 0;
    // The switch is carried twice, by the choice of request and by the value passed with it.
    return dev::ioctl(fd, on ? kEncMotionOn : kEncMotionOff, &v) < 0 ? -1 : 0;
}
