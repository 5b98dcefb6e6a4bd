/*
 * Runs the camera capture channels: opens their device nodes, starts and stops streaming, and
 * passes crop windows, overlays, GPS and g-sensor stamps to the driver through ioctls. The
 * functions share the global g_cap, where a channel's fd and state decide what a call may do.
 * hal_capture_init opens the channels and stores the size table, hal_capture_start takes a
 * channel's size from it, and hal_capture_teardown closes everything and permits another init.
 * Only the stamp blocks have a mutex, so calls that open, start, stop or close channels must not
 * overlap.
 */
#include "hal/korin/hal_exit.h"
#include "hal/korin/hal_capture.h"

#include "common/device.h"
#include "common/log.h"
#include "hal/korin/korin_addr.h"
#include "hal/korin/rsc.h"
#include "hal/korin/v4l2.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>

using namespace korin;

namespace {

struct CaptureChannel {
    int fd = -1;
    uint32_t width = 0;
    uint32_t height = 0;
    int state = HAL_CAPTURE_CLOSED;
    struct v4l2_format fmt{};
    struct v4l2_requestbuffers req{};
    int channel = 0;
};

struct CaptureState {
    bool opened = false;
    int camera_count = 0;
    hal_encoder_param table[HAL_ENCODER_PARAMS]{};
    CaptureChannel ch[CAPTURE_CHANNELS];
    int front_sensor = 0;
    int rear_sensor = 0;
    std::mutex stamp_mutex;
    // Stamp blocks live here so their addresses stay valid for the driver.
    cam_gps_block gps{};
    cam_gsensor_block gsensor{};
};

CaptureState g_cap;

constexpr const char* kSeparator = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";

bool valid(int channel) { return channel >= 0 && channel < CAPTURE_CHANNELS; }

int open_capture(int channel) {
    char path[32];
    std::snprintf(path, sizeof path, CAPTURE_PATH_FMT, channel);
    return dev::open(path, O_RDWR);
}

// Channel 0 also brings up the display devices and the frame memory mapping, and hal_capture_init
// opens it before the others. A failure ends in hal_fatal_exit, not in an error return.
void open_device(CaptureChannel& c) {
    c.fd = open_capture(c.channel);
    if (c.fd < 0) {
        VPRINT_ERR("[%s:%d] ERROR ::  CAMERA Driver Open : fd[%d]\n", __func__, __LINE__, c.fd);
        hal_fatal_exit(1);
    }
    if (c.channel == 0) {
        if (hal_display_open_devices() < 0) hal_fatal_exit(1);
        if (hal_mux_map_frame_memory() < 0) hal_fatal_exit(1);
    }
}

// Resets the record without closing an old fd, so the channel must be closed already; the opened
// flag in hal_capture_init sees to that.
void prepare_channel(int channel, const hal_encoder_param& entry) {
    CaptureChannel& c = g_cap.ch[channel];
    c = CaptureChannel{};
    c.width = entry.width;
    c.height = entry.height;
    c.channel = channel;
    open_device(c);
    VPRINT(">>>>> app(capture init) : idx:%d, width:%d, height:%d\n", channel, static_cast<int>(c.width),
           static_cast<int>(c.height));
}

// Reaches channels 0 and 1 where they are open. Each ioctl gets its own copy of the descriptor, so
// anything written into it can't reach the next call. The descriptor carries the block's address,
// not its contents.
void send_stamp(unsigned long request, const void* block, uint32_t length) {
    cam_stamp_desc desc{1, length, addr32(block, length)};
    for (int i = 0; i < 2; ++i) {
        if (g_cap.ch[i].fd >= 0) {
            cam_stamp_desc copy = desc;
            dev::ioctl(g_cap.ch[i].fd, request, &copy);
        }
    }
}

}  // namespace

// Count and table are stored even when the channels are already open, so new sizes take effect at
// the next hal_capture_start of a channel that is not streaming. Channels open in the order 0, 2,
// 1, 3. opened stays set after hal_capture_close_all; only hal_capture_teardown clears it and lets
// this function open the devices again.
int hal_capture_init(int camera_count, const hal_encoder_param* table) {
    g_cap.camera_count = camera_count;
    if (table) std::memcpy(g_cap.table, table, sizeof g_cap.table);
    if (g_cap.opened) return 0;
    g_cap.opened = true;
    for (int i = 0; i < 2; ++i) {
        prepare_channel(i, g_cap.table[i]);
        prepare_channel(i + 2, g_cap.table[i + 2]);
    }
    hal_display_lcd_init(static_cast<int>(g_cap.table[0].pal));
    return 0;
}

// The state becomes streaming only after both format and buffers are set up, so a failed start can
// be tried again. Starting a running channel returns 0.
int hal_capture_start(int channel) {
    if (!valid(channel)) return -1;
    CaptureChannel& c = g_cap.ch[channel];
    if (c.fd < 0) return -1;
    if (c.state == HAL_CAPTURE_STREAMING) return 0;
    c.width = g_cap.table[channel].width;
    c.height = g_cap.table[channel].height;
    if (_camif_init_format(c.fd, static_cast<int>(c.width), static_cast<int>(c.height), &c.fmt) < 0) return -1;
    if (_camif_init_buffer(c.fd, channel, &c.req) < 0) return -1;
    c.state = HAL_CAPTURE_STREAMING;
    VPRINT("[ %s:%d][capture start:%d, %dx%d]\n", __func__, __LINE__, channel, static_cast<int>(c.width),
           static_cast<int>(c.height));
    return 0;
}

int hal_capture_stop(int channel) {
    if (!valid(channel)) return -1;
    CaptureChannel& c = g_cap.ch[channel];
    if (c.state != HAL_CAPTURE_STREAMING) return 0;
    if (_camif_stream_off(c.fd) < 0) {
        VPRINT_ERR(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMOFF\n", __func__, __LINE__);
        hal_fatal_exit(1);
    }
    c.state = HAL_CAPTURE_STOPPED;
    return 0;
}

int hal_capture_stop_all() {
    for (int i = 0; i < CAPTURE_CHANNELS; ++i) hal_capture_stop(i);
    return 0;
}

// Streams are stopped first because that needs the open fds. The display devices, opened along
// with channel 0, are closed along with it.
int hal_capture_close_all() {
    hal_capture_stop_all();
    for (int i = 0; i < CAPTURE_CHANNELS; ++i) {
        CaptureChannel& c = g_cap.ch[i];
        if (c.fd >= 0) {
            VPRINT(">>>>> [%s:%d] ID:%d close capture fd(%d)\n", __func__, __LINE__, i, c.fd);
            dev::close(c.fd);
            c.fd = -1;
        }
        if (i == 0) hal_display_close_devices();
    }
    return 0;
}

int hal_capture_is_streaming(int channel) {
    return valid(channel) && g_cap.ch[channel].state == HAL_CAPTURE_STREAMING ? 1 : 0;
}

int hal_capture_state(int channel) { return valid(channel) ? g_cap.ch[channel].state : -1; }

int hal_capture_fd(int channel) { return valid(channel) ? g_cap.ch[channel].fd : -1; }

// Centres the window in the full picture: 1280x720 within 1920x1080 starts at x 320, y 180. The
// window must not be larger than the full picture, as the offsets are unsigned 16-bit fields. A
// closed channel is opened just for this ioctl.
int hal_capture_set_camera_frame(int channel, int full_width, int full_height, int width, int height) {
    if (!valid(channel)) return -1;
    cam_window_record r{static_cast<uint16_t>((full_width - width) / 2), static_cast<uint16_t>((full_height - height) / 2),
                        static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    CaptureChannel& c = g_cap.ch[channel];
    int rc;
    if (c.fd >= 0) {
        VPRINT(">>>>> [%s:%d] already open device g_dev[%d]:%d\n", __func__, __LINE__, channel, c.fd);
        VPRINT("%s\n", kSeparator);
        rc = dev::ioctl(c.fd, CAM_SET_WINDOW, &r);
        VPRINT("%s\n", kSeparator);
    } else {
        int fd = open_capture(channel);
        VPRINT(">>>>> [%s:%d] open device file, g_dev[%d]:%d\n", __func__, __LINE__, channel, fd);
        if (fd < 0) {
            VPRINT_ERR("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", __func__, __LINE__, channel, fd);
            hal_fatal_exit(1);
        }
        VPRINT("%s\n", kSeparator);
        rc = dev::ioctl(fd, CAM_SET_WINDOW, &r);
        VPRINT("%s\n", kSeparator);
        dev::close(fd);
    }
    return rc < 0 ? -1 : 0;
}

// A camera counts as connected when the driver reports a format with a non-zero width or height.
// An open channel is asked through its own fd, a closed one through a temporary fd. Either output
// pointer may be null.
int hal_capture_isconnected_camera(int channel, int* width, int* height) {
    if (!valid(channel)) return -1;
    int w = 0, h = 0, rc;
    if (g_cap.ch[channel].fd >= 0) {
        rc = _camif_get_format(g_cap.ch[channel].fd, &w, &h);
    } else {
        int fd = open_capture(channel);
        if (fd < 0) return -1;
        rc = _camif_get_format(fd, &w, &h);
        dev::close(fd);
    }
    if (width) *width = w;
    if (height) *height = h;
    return rc == 0 && (w != 0 || h != 0) ? 0 : -1;
}

int hal_capture_set_gps_info(const hal_gps_fix& fix) {
    // Gives up with -1 instead of waiting when another stamp is being sent, so a caller is not
    // held up by the lock.
    std::unique_lock lock(g_cap.stamp_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return -1;
    cam_gps_block& b = g_cap.gps;
    // Bits 0-1 hold dir_lati, bits 2-3 dir_long and bits 4-11 status: values 1, 2 and 3 give 1 + 8
    // + 48 = 57.
    b.dir_status = static_cast<uint16_t>((fix.dir_lati & 0x3) | ((fix.dir_long & 0x3) << 2) | ((fix.status & 0xFF) << 4));
    b.reserved = 0;
    b.speed = fix.speed;
    b.lati = fix.lati;
    b.longi = fix.longi;
    struct tm tm{};
    // year counts from 2000 and tm_year from 1900, so 24 becomes 124. mktime reads the fields as
    // local time, and a tm_isdst of -1 leaves it to work out daylight saving.
    tm.tm_year = fix.year + 2000 - 1900;
    tm.tm_mon = fix.month - 1;
    tm.tm_mday = fix.day;
    tm.tm_hour = fix.hour;
    tm.tm_min = fix.min;
    tm.tm_sec = fix.sec;
    tm.tm_isdst = -1;
    b.time = static_cast<uint32_t>(mktime(&tm));
    send_stamp(CAM_SET_GPS, &b, sizeof b);
    return 0;
}

int hal_capture_set_gsensor_info(float x, float y, float z) {
    std::unique_lock lock(g_cap.stamp_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return -1;
    g_cap.gsensor = cam_gsensor_block{x, y, z};
    send_stamp(CAM_SET_GSENSOR, &g_cap.gsensor, sizeof g_cap.gsensor);
    return -1;
}

int hal_capture_osd_blend_channel(int channel, int mode, int type, int x, int y, int width, int height,
                                  const void* strip) {
    if (type < 0 || type >= CAM_OVERLAY_TYPES) {
        VPRINT("[%s:%d] out of range(%d)\n", __func__, __LINE__, type);
        return -1;
    }
    if (!valid(channel) || g_cap.ch[channel].fd < 0) return -1;
    // The strip takes one and a half bytes per pixel, so 320x32 gives 15360 bytes. The cast makes
    // the product a size_t; a zero or negative side gives length 0.
    const size_t strip_size = width > 0 && height > 0 ? static_cast<size_t>(width) * height * 3 / 2 : 0;
    cam_overlay_record r{static_cast<uint32_t>(mode), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                         static_cast<uint32_t>(width), static_cast<uint32_t>(height), addr32(strip, strip_size)};
    return dev::ioctl(g_cap.ch[channel].fd, CAM_OVERLAY_REQUEST[type], &r);
}

int hal_capture_osd_blend(int mode, int type, int x, int y, int width, int height, const void* strip) {
    return hal_capture_osd_blend_channel(0, mode, type, x, y, width, height, strip);
}

int hal_capture_set_debug(int on) {
    for (int i = 0; i < CAPTURE_CHANNELS; ++i) {
        // Only the exact value 1 switches the messages on; other numbers switch them off.
        uint32_t v = on == 1 ? 1 : 0;
        if (g_cap.ch[i].fd >= 0) dev::ioctl(g_cap.ch[i].fd, CAM_SET_DEBUG, &v);
        VPRINT("[%s:%d][..... capture debug message[%d] : %s .....\n", __func__, __LINE__, i, v ? "ON" : "OFF");
    }
    return 0;
}

int hal_capture_prepare_restart() {
    if (g_cap.ch[0].fd < 0) return -1;
    uint32_t v = 0;
    return dev::ioctl(g_cap.ch[0].fd, CAM_PREPARE_RESTART, &v);
}

void hal_capture_set_sensor_types(int front, int rear) {
    g_cap.front_sensor = front;
    g_cap.rear_sensor = rear;
}

int hal_capture_camera_count() { return g_cap.camera_count; }

// The fds must be closed before the records are reset, since the reset forgets them. The size
// table survives, so a later hal_capture_init with a null table uses the old one.
void hal_capture_teardown() {
    hal_capture_close_all();
    hal_mux_close();
    for (auto& c : g_cap.ch) c = CaptureChannel{};
    g_cap.opened = false;
    g_cap.camera_count = 0;
}
