/*
 * Simulates four camera capture channels behind V4L2 ioctls and renders their pictures on demand.
 * Opening a device gives a thin driver that forwards to one shared hub, where ioctls store format,
 * buffers, stamps and overlay strips; the grab functions turn that state into a picture through
 * draw. A channel needs a format, then buffers, then VIDIOC_STREAMON before grab delivers
 * anything. Scene controls live apart in a process-wide World with its own mutex. The hub's mutex
 * may be held while World's is taken, never the reverse, and new code must keep that order.
 */
#include "board/media/capture_driver.h"

#include "board/media/hub_slot.h"
#include "board/media/scene_script.h"
#include "board/scenario/board_scenario.h"
#include "common/board_clock.h"
#include "common/device.h"
#include "hal/korin/korin_addr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>

namespace board_media {

using namespace korin;

namespace {

constexpr double kDefaultSpeedKmh = 50.0;
constexpr uint32_t kMaxWidth = 1920;
// 1088 is 68 x 16, so a 1080-line picture padded to whole 16-line macroblocks still passes.
constexpr uint32_t kMaxHeight = 1088;
// A larger request is not refused: VIDIOC_REQBUFS cuts the count to this and reports the granted
// number in the caller's struct.
constexpr uint32_t kMaxBuffers = 32;
// A sensor's full picture, what VIDIOC_G_FMT reports before a format is set.
constexpr uint32_t kSensorWidth[2] = {1920, 1280};
constexpr uint32_t kSensorHeight[2] = {1080, 720};

// Scene controls kept apart from the hub, so they survive the closing of the capture devices and
// hold until scene_reset.
struct World {
    std::mutex mutex;
    // Needed beside speed_kmh because 0 is a valid chosen speed and the default is a plausible
    // one, so the value alone can't tell whether it was set.
    bool speed_set = false;
    double speed_kmh = kDefaultSpeedKmh;
    std::function<double(double)> lateral;
    bool connected[2] = {true, true};
    FrameHook hook;
};

// Board-wide objects live until the process ends: encoder and multiplexer
// threads may still draw while static objects are being destroyed at exit.
World& world() {
    static World* w = new World;
    return *w;
}

// Sets errno and returns -1, the way a system call reports failure, so an error path is a single
// return statement.
int fail(int e) {
    errno = e;
    return -1;
}

// Fetches a stamp through the address in the descriptor, not from the ioctl argument itself. The
// declared length must equal sizeof(T) exactly, while the resolved memory may be longer. On
// failure out is untouched, so the previous stamp stays in force.
template <typename T>
bool copy_block(const cam_stamp_desc& d, T* out) {
    if (d.one != 1 || d.length != sizeof(T)) return false;
    size_t len = 0;
    const void* p = addr_resolve(d.addr, &len);
    if (!p || len < sizeof(T)) return false;
    std::memcpy(out, p, sizeof(T));
    return true;
}

// Holds a shared reference, so the hub and its channel state live at least as long as this open
// device.
class CaptureDriver : public dev::Driver {
public:
    CaptureDriver(int channel, std::shared_ptr<CaptureHub> hub) : channel_(channel), hub_(std::move(hub)) {}
    int ioctl(unsigned long request, void* arg) override { return hub_->ioctl(channel_, request, arg); }

private:
    int channel_;
    std::shared_ptr<CaptureHub> hub_;
};

}  // namespace

std::shared_ptr<CaptureHub> CaptureHub::current() { return board_media::HubSlot<CaptureHub>::instance().current(); }

std::shared_ptr<CaptureHub> CaptureHub::acquire() {
    return board_media::HubSlot<CaptureHub>::instance().acquire([]() -> std::shared_ptr<CaptureHub> {
        return std::make_shared<CaptureHub>();
    });
}

// One lock spans the whole request, so its checks and its changes are a single step for threads
// that draw. Checks come before the first store: a refused request leaves the hub's state as it
// was.
int CaptureHub::ioctl(int channel, unsigned long request, void* arg) {
    if (channel < 0 || channel >= CAPTURE_CHANNELS) return fail(ENODEV);
    std::lock_guard lock(mutex_);
    Channel& c = ch_[channel];
    // The low bit picks the camera: channels 0 and 2 are front, 1 and 3 are rear.
    const int camera = channel & 1;
    switch (request) {
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (!f || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            // The size is fixed while streaming; the caller has to stop the stream before it sets
            // another format or requests buffers.
            if (c.streaming) return fail(EBUSY);
            auto& pix = f->fmt.pix;
            // Both sides must be even because 4:2:0 chroma planes have half the width and half the
            // height.
            if (pix.pixelformat != V4L2_PIX_FMT_YVU420 || pix.width == 0 || pix.height == 0 ||
                pix.width > kMaxWidth || pix.height > kMaxHeight || (pix.width & 1) || (pix.height & 1))
                return fail(EINVAL);
            c.has_format = true;
            c.width = pix.width;
            c.height = pix.height;
            c.pixelformat = pix.pixelformat;
            // Full-size luma plus two quarter-size chroma planes: 1920 x 1080 gives 3110400 bytes.
            c.sizeimage = pix.width * pix.height * 3 / 2;
            pix.bytesperline = pix.width;
            pix.sizeimage = c.sizeimage;
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (!f || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            std::memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
            if (!scene_camera_connected(camera)) return 0;  // no camera: size 0 x 0
            f->fmt.pix.width = c.has_format ? c.width : kSensorWidth[camera];
            f->fmt.pix.height = c.has_format ? c.height : kSensorHeight[camera];
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
            f->fmt.pix.bytesperline = f->fmt.pix.width;
            f->fmt.pix.sizeimage = f->fmt.pix.width * f->fmt.pix.height * 3 / 2;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (!r || r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
            if (c.streaming) return fail(EBUSY);
            // A count of 0 is allowed without a format, since V4L2 uses it to release buffers. Any
            // other count needs the format, which determines the buffer size.
            if (!c.has_format && r->count > 0) return fail(EINVAL);
            r->count = std::min<uint32_t>(r->count, kMaxBuffers);
            c.buffers = r->count;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // Before VIDIOC_REQBUFS the buffer count is 0, so this check refuses every index.
            if (!b || b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= c.buffers) return fail(EINVAL);
            // Mapping offsets must be multiples of the page size. A 3110400-byte picture is
            // rounded up to 3112960 (760 pages), so buffer 1 starts there and buffer 2 at 6225920.
            const uint32_t page_aligned = (c.sizeimage + 4095u) & ~4095u;
            b->length = c.sizeimage;
            b->m.offset = b->index * page_aligned;
            // No queue is kept; the flag is only reported back. Pictures leave the hub through the
            // grab functions, not through these buffers.
            b->flags = request == VIDIOC_QBUF ? V4L2_BUF_FLAG_QUEUED : 0;
            return 0;
        }
        case VIDIOC_STREAMON: {
            auto* t = static_cast<int*>(arg);
            if (!t || *t != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            if (!c.has_format || c.buffers == 0) return fail(EINVAL);
            c.streaming = true;
            return 0;
        }
        case VIDIOC_STREAMOFF: {
            auto* t = static_cast<int*>(arg);
            if (!t || *t != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            // Format and buffers are kept, so VIDIOC_STREAMON can follow without setting them up
            // again.
            c.streaming = false;
            return 0;
        }
        case CAM_SET_WINDOW: {
            if (!arg) return fail(EFAULT);
            std::memcpy(&c.window, arg, sizeof c.window);
            return 0;
        }
        case CAM_SET_GPS: {
            if (!arg) return fail(EFAULT);
            cam_stamp_desc d;
            std::memcpy(&d, arg, sizeof d);
            if (!copy_block(d, &c.stamps.gps)) return fail(EINVAL);
            // Stays true for the life of the hub. From here on draw takes the speed from the
            // latest GPS stamp where it would otherwise use the default.
            c.stamps.has_gps = true;
            return 0;
        }
        case CAM_SET_GSENSOR: {
            if (!arg) return fail(EFAULT);
            cam_stamp_desc d;
            std::memcpy(&d, arg, sizeof d);
            if (!copy_block(d, &c.stamps.gsensor)) return fail(EINVAL);
            return 0;
        }
        case CAM_OVERLAY_0:
        case CAM_OVERLAY_1:
        case CAM_OVERLAY_2:
        case CAM_OVERLAY_3: {
            if (!arg) return fail(EFAULT);
            // The search has no bound of its own: it relies on each case label above being an
            // entry of CAM_OVERLAY_REQUEST. A new label needs its table entry too.
            int type = 0;
            while (CAM_OVERLAY_REQUEST[type] != request) ++type;
            cam_overlay_record r;
            std::memcpy(&r, arg, sizeof r);
            OverlayStrip& o = overlay_[type];
            // An empty size removes the strip: pixels are dropped and set becomes false, but the
            // record is kept so that overlay() still shows what was sent.
            if (r.width == 0 || r.height == 0) {
                o = OverlayStrip{};
                o.record = r;
                return 0;
            }
            if (r.width > kMaxWidth || r.height > kMaxHeight) return fail(EINVAL);
            const size_t need = static_cast<size_t>(r.width) * r.height * 3 / 2;
            size_t len = 0;
            const void* p = addr_resolve(r.strip, &len);
            if (!p || len < need) return fail(EFAULT);
            o.record = r;
            // The pixels are copied, so the sender may reuse its strip memory once the ioctl has
            // returned.
            o.pixels.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + need);
            o.set = true;
            return 0;
        }
        case CAM_SET_DEBUG:
            if (!arg) return fail(EFAULT);
            std::memcpy(&c.debug, arg, sizeof c.debug);
            return 0;
        case CAM_PREPARE_RESTART:
            // Only counted, for restart_requests(); streaming goes on undisturbed.
            ++restart_requests_;
            return 0;
        case CAM_REQUEST_D1:
            return 0;
        case CAM_READ_VALUE:
            if (!arg) return fail(EFAULT);
            std::memset(arg, 0, sizeof(uint32_t));
            return 0;
        default:
            return fail(ENOTTY);
    }
}

bool CaptureHub::streaming(int channel) const {
    if (channel < 0 || channel >= CAPTURE_CHANNELS) return false;
    std::lock_guard lock(mutex_);
    return ch_[channel].streaming;
}

bool CaptureHub::format(int channel, int* width, int* height) const {
    if (channel < 0 || channel >= CAPTURE_CHANNELS) return false;
    std::lock_guard lock(mutex_);
    if (!ch_[channel].has_format) return false;
    *width = static_cast<int>(ch_[channel].width);
    *height = static_cast<int>(ch_[channel].height);
    return true;
}

// Works in short locked steps: copy the scene controls, advance the camera's motion, then render
// without holding a lock, so slow drawing doesn't block ioctls. The display flag marks pictures
// for the multiplexer, which get no overlays; the lane flag selects the paced drift.
bool CaptureHub::draw(int channel, int camera, int width, int height, bool display, bool lane, Picture& out,
                      FrameInfo* info) {
    if (width <= 0 || height <= 0 || !scene_camera_connected(camera)) return false;
    FrameInfo fi;
    fi.display = display;
    fi.wall = bclock::realtime();
    const double t = board_scenario::scenario_s();
    const auto script = scene_script();
    double speed;
    std::function<double(double)> lateral;
    FrameHook hook;
    {
        // The functions are copied out and called after the lock is released, so a hook or lateral
        // function may itself call the scene_set functions without deadlock.
        World& w = world();
        std::lock_guard lock(w.mutex);
        speed = w.speed_kmh;
        lateral = w.lateral;
        hook = w.hook;
        // -1 means still undecided and is resolved below, once the stamps are at hand. The order
        // is: a set speed, 0 when the script has the car parked, the GPS speed, then 50 km/h.
        if (!w.speed_set) speed = script->parked(t) ? 0.0 : -1;
    }
    {
        std::lock_guard lock(mutex_);
        // Stamps go to the main channels; a sub-stream carries its camera's.
        fi.stamps = ch_[channel < 2 ? channel : camera].stamps;
        if (speed < 0) speed = fi.stamps.has_gps ? fi.stamps.gps.speed : kDefaultSpeedKmh;
        Camera& cam = cam_[camera];
        // The camera's first picture starts the driving time at the scenario time, while the
        // distance starts at 0.
        if (cam.last_t < 0) cam.drive_s = t;
        // The channels of a camera share this motion state, so only time not yet counted moves the
        // car. At 50 km/h a picture 0.04 s after the last adds 50 / 3.6 x 0.04, about 0.56 m; a
        // second picture at the same t adds nothing.
        if (cam.last_t >= 0 && t > cam.last_t) {
            cam.distance_m += speed / 3.6 * (t - cam.last_t);
            if (speed > 0) cam.drive_s += t - cam.last_t;
        }
        // Only moves forward: a thread that arrives with an older t must not set it back, or the
        // same interval would be driven twice.
        if (t > cam.last_t) cam.last_t = t;
        fi.scene.t_s = t;
        fi.scene.drive_s = cam.drive_s;
        fi.scene.distance_m = cam.distance_m;
        fi.scene.speed_kmh = speed;
        // Counted per channel, unlike the motion, so a main stream and its sub-stream number their
        // pictures separately.
        fi.scene.frame = ch_[channel].frame++;
    }
    if (camera == 0) {
        // The car weaves while it moves, unless the scenario scripts the
        // lane: then it keeps to the lane centre except where a drift says.
        if (lateral) fi.scene.lateral_m = lateral(t);
        else if (!script->lane.empty()) {
            // The function passed in replaces the usual weave with 0, leaving just the scripted
            // drift.
            const double aim = script->lateral_m(t, [](double) { return 0.0; });
            if (lane) {
                // The pacer keeps state between calls and belongs to the hub, so the lock is taken
                // again. It gets pointers to both lateral offset and distance, so lane pictures
                // can differ from the encoder's at the same t.
                std::lock_guard lock(mutex_);
                lane_pacer_.next(t, aim, speed, &fi.scene.lateral_m, &fi.scene.distance_m);
            } else {
                fi.scene.lateral_m = aim;
            }
        }
        else fi.scene.lateral_m = default_lateral_m(fi.scene.drive_s);
    }
    fi.scene.walkers = script->walkers(camera, t);
    out.resize(width, height);
    if (camera == 0)
        render_front(fi.scene, out);
    else
        render_rear(fi.scene, out);
    // Runs before the hook, so the hook receives the front main picture with its strips already in
    // place.
    if (channel == 0 && !display) burn_overlays(out);
    if (hook) hook(channel, out, fi);
    if (info) *info = fi;
    return true;
}

// The capture hardware blends the overlay strips into the front main
// stream before it is encoded: the lit pixels of a strip's luma (the text)
// replace the picture's, with neutral chroma under them; the strip's
// background leaves the picture as it is.
void CaptureHub::burn_overlays(Picture& out) {
    // Works on copies so that the lock isn't held during blending; a strip sent meanwhile appears
    // in the next picture.
    OverlayStrip strips[CAM_OVERLAY_TYPES];
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < CAM_OVERLAY_TYPES; ++i) strips[i] = overlay_[i];
    }
    for (const OverlayStrip& o : strips) {
        // Mode 0 hides a strip without discarding its pixels.
        if (!o.set || o.record.mode == 0) continue;
        const int sw = static_cast<int>(o.record.width), sh = static_cast<int>(o.record.height);
        const int x0 = static_cast<int>(o.record.x), y0 = static_cast<int>(o.record.y);
        const uint8_t* luma = o.pixels.data();
        for (int y = 0; y < sh; ++y) {
            const int py = y0 + y;
            if (py < 0 || py >= out.height) continue;
            for (int x = 0; x < sw; ++x) {
                // Clipping is done per pixel, so a strip over the edge keeps its inner part: at x
                // 1900 and width 40 on a 1920-wide picture, columns 0 to 19 are drawn.
                const int px = x0 + x;
                if (px < 0 || px >= out.width) continue;
                const uint8_t v = luma[static_cast<size_t>(y) * sw + x];
                if (v < 128) continue;
                out.luma()[static_cast<size_t>(py) * out.width + px] = v;
                // Four luma pixels share one chroma sample. In a 1920-wide picture, pixel (101,
                // 51) maps to 25 x 960 + 50 = 24050.
                const size_t c = static_cast<size_t>(py / 2) * (out.width / 2) + px / 2;
                // Matters for odd picture sizes: at width 5 the last column gives px / 2 = 2,
                // outside a chroma row of 2 samples.
                if (static_cast<int>(px / 2) < out.width / 2 && py / 2 < out.height / 2) {
                    out.chroma0()[c] = 128;
                    out.chroma1()[c] = 128;
                }
            }
        }
    }
}

// A channel number out of range ends here too, because streaming() returns false for it.
bool CaptureHub::grab(int channel, int width, int height, Picture& out, FrameInfo* info) {
    if (!streaming(channel)) return false;
    return draw(channel, channel & 1, width, height, false, false, out, info);
}

bool CaptureHub::grab_camera(int camera, int width, int height, Picture& out, FrameInfo* info) {
    if (camera < 0 || camera > 1) return false;
    if (!streaming(camera) && !streaming(camera + 2)) return false;
    // The sub-stream is preferred when it runs, so the main channel's picture counter is left
    // alone. The stamps still come from the main channel, as draw looks them up by camera.
    return draw(streaming(camera + 2) ? camera + 2 : camera, camera, width, height, true, false, out, info);
}

bool CaptureHub::grab_lane(int width, int height, Picture& out, FrameInfo* info) {
    if (!streaming(0) && !streaming(2)) return false;
    return draw(streaming(2) ? 2 : 0, 0, width, height, true, true, out, info);
}

// This and the getters below return copies taken under the lock, and an empty value for an index
// out of range.
CameraStamps CaptureHub::stamps(int channel) const {
    std::lock_guard lock(mutex_);
    return channel >= 0 && channel < CAPTURE_CHANNELS ? ch_[channel].stamps : CameraStamps{};
}

OverlayStrip CaptureHub::overlay(int type) const {
    std::lock_guard lock(mutex_);
    return type >= 0 && type < CAM_OVERLAY_TYPES ? overlay_[type] : OverlayStrip{};
}

cam_window_record CaptureHub::window(int channel) const {
    std::lock_guard lock(mutex_);
    return channel >= 0 && channel < CAPTURE_CHANNELS ? ch_[channel].window : cam_window_record{};
}

uint32_t CaptureHub::debug(int channel) const {
    std::lock_guard lock(mutex_);
    return channel >= 0 && channel < CAPTURE_CHANNELS ? ch_[channel].debug : 0;
}

int CaptureHub::restart_requests() const {
    std::lock_guard lock(mutex_);
    return restart_requests_;
}

// Overrides the parked state and the GPS speed until scene_reset. Setting 0 therefore stops the
// car even while GPS reports motion.
void scene_set_speed_kmh(double kmh) {
    std::lock_guard lock(world().mutex);
    world().speed_set = true;
    world().speed_kmh = kmh;
}

// An empty function gives the lane position back to the script, or to the default weave.
void scene_set_lateral(std::function<double(double)> lateral_m) {
    std::lock_guard lock(world().mutex);
    world().lateral = std::move(lateral_m);
}

void scene_set_camera_connected(int camera, bool connected) {
    if (camera < 0 || camera > 1) return;
    std::lock_guard lock(world().mutex);
    world().connected[camera] = connected;
}

bool scene_camera_connected(int camera) {
    if (camera < 0 || camera > 1) return false;
    {
        std::lock_guard lock(world().mutex);
        if (!world().connected[camera]) return false;
    }
    // World's lock is released before the scenario is asked. A rear camera needs both the switch
    // above and the script; the front one depends on the switch alone.
    return camera == 0 || scene_script()->rear_connected(board_scenario::scenario_s());
}

void scene_set_frame_hook(FrameHook hook) {
    std::lock_guard lock(world().mutex);
    world().hook = std::move(hook);
}

// Resets the scene controls only. Distance, picture counters and stamps belong to the hub and
// stay.
void scene_reset() {
    std::lock_guard lock(world().mutex);
    World& w = world();
    w.speed_set = false;
    w.speed_kmh = kDefaultSpeedKmh;
    w.lateral = nullptr;
    w.connected[0] = w.connected[1] = true;
    w.hook = nullptr;
}

void register_capture_drivers() {
    for (int i = 0; i < CAPTURE_CHANNELS; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, CAPTURE_PATH_FMT, i);
        // The index is captured by value because the function runs at a later open, after the loop
        // has ended. Each open acquires the hub, so the first one creates it.
        dev::register_driver(path, [i](const std::string&, int) -> std::unique_ptr<dev::Driver> {
            return std::make_unique<CaptureDriver>(i, CaptureHub::acquire());
        });
    }
}

namespace {
// Its constructor registers the devices during static initialization, so they normally exist
// before main runs.
const struct CaptureRegistrar {
    CaptureRegistrar() { register_capture_drivers(); }
} g_capture_registrar;
}  // namespace

}  // namespace board_media
