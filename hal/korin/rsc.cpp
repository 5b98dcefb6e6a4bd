/*
 * Turns display calls into device requests on four descriptors kept in one global record, g_rsc.
 * Multiplexer calls pass through mux_request, which opens that device on first use; the frame
 * buffer, overlay and composite encoder must be opened with hal_display_open_devices before
 * hal_display_lcd_init or a switch to LCD or CVBS can succeed. hal_display_lcd_init reads the
 * screen size and starts the composite output, and hal_display_set_mode then moves between
 * outputs. The current mode, the PAL flag and the view layout stay in g_rsc because later calls
 * build on them.
 */
#include "hal/korin/rsc.h"

#include "common/device.h"
#include "common/log.h"
#include "hal/korin/korin_ioctl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <mutex>
#include <sys/mman.h>

using namespace korin;

namespace {

struct DisplayState {
    std::mutex open_mutex;  // guards the lazy opening of the multiplexer
    int mux_fd = -1;
    uint8_t* frame_memory = nullptr;
    int fb_fd = -1;
    int overlay_fd = -1;
    int composite_fd = -1;
    // Differs from the three real modes, so the first hal_display_set_mode is carried out and not
    // skipped as already set.
    int display_mode = HAL_DISPLAY_MODE_UNSET;
    // Set by hal_display_composite_init and read again whenever send_output_record builds a
    // record.
    int composite_pal = 0;
    int lcd_width = 0;
    int lcd_height = 0;
    mux_layout_record layout{};
};

DisplayState g_rsc;

const char* const kModule = "rsc";

// hal_mux_open takes open_mutex, which is not recursive, so code that holds that lock must not
// send requests through here.
int mux_request(unsigned long request, void* arg) {
    if (hal_mux_open() < 0) return -1;
    return dev::ioctl(g_rsc.mux_fd, request, arg);
}

int mux_value(unsigned long request, uint32_t value) { return mux_request(request, &value); }

// Unlike the multiplexer, the frame buffer is not opened on demand: while it is closed the call
// fails with EBADF and sends nothing.
int fb_request(unsigned long request, void* arg = nullptr) {
    if (g_rsc.fb_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return dev::ioctl(g_rsc.fb_fd, request, arg);
}

int send_output_record(uint32_t type) {
    fb_output_record rec{};
    rec.type = type;
    rec.pal = static_cast<uint8_t>(g_rsc.composite_pal ? 1 : 0);
    return fb_request(FB_SET_OUTPUT, &rec);
}

// The encoder starts first; if it is closed or refuses, the frame buffer is not told about the
// composite output. composite_pal must be set before, as the record carries it.
int composite_start() {
    uint8_t one = 1;
    if (g_rsc.composite_fd < 0 || dev::ioctl(g_rsc.composite_fd, COMPOSITE_START, &one) < 0) return -1;
    return send_output_record(FB_OUTPUT_COMPOSITE);
}

}  // namespace

int hal_mux_open() {
    // The lock covers both the check and the store, so two threads making their first request
    // together open the device once. After a failed open mux_fd stays -1 and the next request
    // tries again.
    std::lock_guard lock(g_rsc.open_mutex);
    if (g_rsc.mux_fd >= 0) return g_rsc.mux_fd;
    int fd = dev::open(MUX_PATH, O_RDWR);
    if (fd < 0) {
        // Saved before logging, which may change errno.
        int e = errno;
        VPRINT_ERR("ERROR ::  NC_MUX Driver Open : device path=%s, fd[%d]\n", MUX_PATH, fd);
        VPRINT_ERR("ERROR : %s\n", std::strerror(e));
        return -1;
    }
    g_rsc.mux_fd = fd;
    return fd;
}

int hal_mux_map_frame_memory() {
    if (g_rsc.frame_memory) return 0;
    if (hal_mux_open() < 0) return -1;
    void* p = dev::mmap(nullptr, MUX_FRAME_MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_rsc.mux_fd, 0);
    if (p == MAP_FAILED) {
        VPRINT_ERR("[%s:%d] snapshot mmap failed\n", __func__, __LINE__);
        return -1;
    }
    g_rsc.frame_memory = static_cast<uint8_t*>(p);
    VPRINT("[%s:%d] snapshot mmap ok, size:%d\n", __func__, __LINE__, static_cast<int>(MUX_FRAME_MEMORY_SIZE));
    return 0;
}

int hal_mux_fd() { return g_rsc.mux_fd; }
uint8_t* hal_mux_frame_memory() { return g_rsc.frame_memory; }

int hal_mux_select_source(int source) {
    // The request number carries the choice and the value is 0 both times; a source other than 1
    // means the camera.
    return mux_value(source == 1 ? MUX_SOURCE_DECODER : MUX_SOURCE_CAMERA, 0);
}

int hal_mux_set_output(int on) { return mux_value(MUX_OUTPUT_ONOFF, on ? 1 : 0); }

// Odd types clear show_sub, and types 2 and 3 swap the 2 and 3 in first and second. The stored
// layout changes before the request goes out, so it keeps the new values even when the request
// fails.
int hal_mux_set_view_mode(int type) {
    mux_layout_record& r = g_rsc.layout;
    switch (type) {
        case 0: r.show_sub = 1; r.first = 2; r.second = 3; break;
        case 1: r.show_sub = 0; r.first = 2; r.second = 3; break;
        case 2: r.show_sub = 1; r.first = 3; r.second = 2; break;
        case 3: r.show_sub = 0; r.first = 3; r.second = 2; break;
        default: break;  // the record goes again as it was
    }
    r.main_width = 480;
    r.main_height = 240;
    r.sub_width = 320;
    r.sub_height = 240;
    // The driver gets a copy, so nothing it writes back reaches the stored layout.
    mux_layout_record copy = r;
    return mux_request(MUX_VIEW_LAYOUT, &copy);
}

int hal_mux_live_window_on() {
    // The first four numbers sit centred in the last two: 34 + 412 + 34 = 480 and 19 + 234 + 19 =
    // 272.
    mux_live_window_record r{34, 19, 412, 234, 0, 0, 480, 272};
    return mux_request(MUX_LIVE_WINDOW, &r);
}

int hal_mux_live_window_off() {
    // There is no separate request for off; an all-zero record under the same request does it.
    mux_live_window_record r{};
    return mux_request(MUX_LIVE_WINDOW, &r);
}

int hal_mux_set_rotation(int on) { return mux_value(MUX_ROTATION, static_cast<uint32_t>(on)); }

int hal_mux_set_lcd_size(int width, int height) {
    // The record holds 16-bit fields, so both sizes must lie in 0 to 65535.
    mux_window_record r{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    return mux_request(MUX_LCD_SIZE, &r);
}

int hal_mux_set_fps(int rate) { return mux_value(MUX_DECODER_FPS, static_cast<uint32_t>(rate)); }

int hal_mux_set_sub_window(int x, int y, int width, int height) {
    mux_window_record r{static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(width),
                        static_cast<uint16_t>(height)};
    return mux_request(MUX_SUB_WINDOW, &r);
}

// Devices that are already open are skipped. After a failure the earlier ones stay open, so a
// second call carries on at the one that failed.
int hal_display_open_devices() {
    if (g_rsc.fb_fd < 0) {
        g_rsc.fb_fd = dev::open(FB_PATH, O_RDWR);
        if (g_rsc.fb_fd < 0) {
            VPRINT_ERR("[%s:%d] ERROR ::  LCD Driver Open : fd[%d]\n", __func__, __LINE__, g_rsc.fb_fd);
            return -1;
        }
    }
    if (g_rsc.overlay_fd < 0) {
        g_rsc.overlay_fd = dev::open(OVERLAY_PATH, O_RDWR);
        if (g_rsc.overlay_fd < 0) {
            VPRINT_ERR("[%s:%d] ERROR ::  Overlay Driver Open : fd[%d]\n", __func__, __LINE__, g_rsc.overlay_fd);
            return -1;
        }
    }
    if (g_rsc.composite_fd < 0) {
        g_rsc.composite_fd = dev::open(COMPOSITE_PATH, O_RDWR);
        if (g_rsc.composite_fd < 0) {
            int e = errno;
            VPRINT_ERR("ERROR ::  COMPOSITE Driver Open : fd[%d]\n", g_rsc.composite_fd);
            VPRINT_ERR("ERROR : %s\n", std::strerror(e));
            return -1;
        }
    }
    if (hal_mux_open() < 0) return -1;
    return 0;
}

void hal_display_close_devices() {
    if (g_rsc.fb_fd >= 0) {
        VPRINT(">>>>> app[%s:%d] ID:%d close LDC fd(%d)\n", __func__, __LINE__, 0, g_rsc.fb_fd);
        dev::close(g_rsc.fb_fd);
    }
    if (g_rsc.overlay_fd >= 0) {
        VPRINT(">>>>> app[%s:%d] ID:%d close overlay fd(%d)\n", __func__, __LINE__, 0, g_rsc.overlay_fd);
        dev::close(g_rsc.overlay_fd);
    }
    if (g_rsc.composite_fd >= 0) {
        VPRINT(">>>>> app[%s:%d] ID:%d close composite fd(%d)\n", __func__, __LINE__, 0, g_rsc.composite_fd);
        dev::close(g_rsc.composite_fd);
    }
    // Back to -1, so that fb_request refuses further calls and hal_display_open_devices opens the
    // devices again. The multiplexer is left to hal_mux_close.
    g_rsc.fb_fd = g_rsc.overlay_fd = g_rsc.composite_fd = -1;
}

int hal_display_fb_fd() { return g_rsc.fb_fd; }

// The result is that of the composite start alone; a failed screen query or overlay request does
// not show in it.
int hal_display_lcd_init(int pal) {
    struct fb_var_screeninfo var{};
    struct fb_fix_screeninfo fix{};
    fb_request(FB_GET_FSCREENINFO, &fix);
    // When the query fails the earlier size stays, which is 0 x 0 at first start, and the overlay
    // plane below is set with it.
    if (fb_request(FB_GET_VSCREENINFO, &var) == 0) {
        g_rsc.lcd_width = static_cast<int>(var.xres);
        g_rsc.lcd_height = static_cast<int>(var.yres);
    }
    VPRINT("[%s:%d] LCD resolution[w:%d, h:%d]\n", __func__, __LINE__, g_rsc.lcd_width, g_rsc.lcd_height);
    // The pixel format of capture channel 0 is not known yet here: 0.
    ovl_plane_record plane{0, 0, static_cast<uint32_t>(g_rsc.lcd_width), static_cast<uint32_t>(g_rsc.lcd_height), 0};
    if (g_rsc.overlay_fd >= 0) dev::ioctl(g_rsc.overlay_fd, OVL_SET_PLANE, &plane);
    int rc = hal_display_composite_init(pal);
    hal_display_lcd_vsync(0);
    return rc;
}

int hal_display_composite_init(int pal) {
    // Stored before composite_start, which sends this flag to the frame buffer.
    g_rsc.composite_pal = pal;
    VPRINT("[%s:%d] CVBS init mode : %d\n", __func__, __LINE__, pal);
    // The line count goes into words 3, 5 and 14: PAL gives 720 x 576, otherwise 720 x 480.
    const uint32_t h = pal ? 576 : 480;
    composite_config_record cfg{};
    cfg.word[0] = 2;
    cfg.word[1] = 1;
    cfg.word[2] = 720;
    cfg.word[3] = h;
    cfg.word[4] = 720;
    cfg.word[5] = h;
    cfg.word[11] = 24;
    cfg.word[14] = h;
    cfg.word[16] = 720;
    if (g_rsc.composite_fd >= 0) dev::ioctl(g_rsc.composite_fd, COMPOSITE_CONFIG, &cfg);
    VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x%x\n", static_cast<unsigned>(pal));
    if (composite_start() < 0) {
        VPRINT_ERR("can't start composite mode\n");
        return -1;
    }
    return 0;
}

// The overlay takes part only when switching on; off goes to the frame buffer alone. Request
// results are not reported to the caller.
void hal_display_lcd_vsync(int on) {
    if (on) {
        if (g_rsc.overlay_fd >= 0) dev::ioctl(g_rsc.overlay_fd, OVL_VSYNC, nullptr);
        fb_request(FB_VSYNC_ON_A);
        fb_request(FB_VSYNC_ON_B);
        VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] LCD vsync on\n", __func__, __LINE__);
    } else {
        fb_request(FB_VSYNC_OFF_A);
        fb_request(FB_VSYNC_OFF_B);
        VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] LCD vsync off\n", __func__, __LINE__);
    }
}

int hal_display_set_cvbs(int pal) {
    VPRINT(">>>>>[%s:%d] CVBS :%s\n", __func__, __LINE__, pal == 1 ? "PAL" : "NTSC");
    // Only the multiplexer learns this size; composite_pal keeps the value from
    // hal_display_composite_init.
    mux_window_record r{0, 0, 720, static_cast<uint16_t>(pal ? 576 : 480)};
    return mux_request(MUX_CVBS_SIZE, &r);
}

// A step that fails sets rc but the remaining steps still run, so a failed switch can leave the
// devices partly changed while display_mode names the old output.
int hal_display_set_mode(int mode) {
    int rc = 0;
    switch (mode) {
        case HAL_DISPLAY_MODE_CVBS:
            if (g_rsc.display_mode == HAL_DISPLAY_MODE_CVBS) {
                VPRINT(">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n");
                return 0;
            }
            hal_display_lcd_vsync(0);
            VPRINT("[%s:%d] mode : %d\n", __func__, __LINE__, mode);
            // hal_display_lcd_vsync(0) has just switched off both A and B; the composite output
            // needs B on again, and it is requested only after the encoder started.
            if (composite_start() < 0 || fb_request(FB_VSYNC_ON_B) < 0) {
                VPRINT_ERR("can't start composite mode\n");
                rc = -1;
            }
            if (mux_value(MUX_OUTPUT_COMPOSITE, 1) < 0) rc = -1;
            break;
        case HAL_DISPLAY_MODE_LCD:
            if (g_rsc.display_mode == HAL_DISPLAY_MODE_LCD) {
                VPRINT(">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n");
                return 0;
            }
            VPRINT("[%s:%d] mode : %d\n", __func__, __LINE__, mode);
            if (g_rsc.composite_fd < 0 || dev::ioctl(g_rsc.composite_fd, COMPOSITE_END, nullptr) < 0) {
                VPRINT_ERR("can't end composite mode\n");
                rc = -1;
            }
            if (send_output_record(FB_OUTPUT_END) < 0 || fb_request(FB_VSYNC_OFF_B) < 0) {
                VPRINT_ERR("can't start composite mode\n");
                rc = -1;
            }
            // Switches A and B on, including the B that was switched off just above.
            hal_display_lcd_vsync(1);
            if (mux_value(MUX_OUTPUT_LCD, 1) < 0) rc = -1;
            break;
        case HAL_DISPLAY_MODE_THIRD:
            // Only the multiplexer is switched here; the encoder and the vsync settings stay as
            // the previous mode left them. There is no check for an already set mode, so a
            // repeated call sends the request again.
            if (mux_value(MUX_OUTPUT_THIRD, 1) < 0) rc = -1;
            break;
        default:
            return -1;
    }
    // A failed switch keeps the old mode, so asking again tries again.
    if (rc == 0) g_rsc.display_mode = mode;
    return rc;
}

int hal_display_get_mode() { return g_rsc.display_mode; }

// Like the two alpha calls below, it returns -1 only while the frame buffer is closed; the result
// of the request itself is not passed on.
int hal_display_alphablend_set_colorkey(uint32_t a, uint32_t b, uint32_t c) {
    if (g_rsc.fb_fd < 0) {
        VPRINT("[%s:%s] not opened mux fd\n", kModule, __func__);
        return -1;
    }
    fb_colorkey_record r{{a, b, c}};
    dev::ioctl(g_rsc.fb_fd, FB_SET_COLORKEY, &r);
    return 0;
}

int hal_display_alphablend_set_onoff(int on) {
    if (g_rsc.fb_fd < 0) {
        VPRINT("[%s:%s] not opened fb_fd0 fd\n", kModule, __func__);
        return -1;
    }
    uint32_t v = on ? 1 : 0;
    dev::ioctl(g_rsc.fb_fd, FB_ALPHA_ONOFF, &v);
    return 0;
}

int hal_display_alphablend_set_level(int level) {
    if (g_rsc.fb_fd < 0) {
        VPRINT("[%s:%s] not opened fb_fd0 fd\n", kModule, __func__);
        return -1;
    }
    uint32_t v = static_cast<uint32_t>(level);
    dev::ioctl(g_rsc.fb_fd, FB_ALPHA_LEVEL, &v);
    return 0;
}

// Returns the size stored by hal_display_lcd_init, 0 x 0 before that, without asking the device.
// Either pointer may be null.
int hal_display_get_lcd_size(int* width, int* height) {
    if (width) *width = g_rsc.lcd_width;
    if (height) *height = g_rsc.lcd_height;
    VPRINT(">>>>> LCDC : width(%d) x height(%d) <<<<<\n", g_rsc.lcd_width, g_rsc.lcd_height);
    return 0;
}

// Pointers obtained earlier from hal_mux_frame_memory must not be used after this call, since the
// mapping is gone.
void hal_mux_close() {
    std::lock_guard lock(g_rsc.open_mutex);
    if (g_rsc.frame_memory) dev::munmap(g_rsc.frame_memory, MUX_FRAME_MEMORY_SIZE);
    g_rsc.frame_memory = nullptr;
    if (g_rsc.mux_fd >= 0) dev::close(g_rsc.mux_fd);
    g_rsc.mux_fd = -1;
    // The mode and layout belong to the closed session; clearing them makes the next
    // hal_display_set_mode send its requests again after a reopen.
    g_rsc.display_mode = HAL_DISPLAY_MODE_UNSET;
    g_rsc.layout = mux_layout_record{};
}
