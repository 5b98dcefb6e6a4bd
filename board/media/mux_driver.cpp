/*
 * Answers the ioctl and mmap requests of the multiplexer device and paints what its LCD would show
 * into a shared layer file. Opens that overlap share one MuxHub, each through its own thin
 * MuxDriver. Setting requests change st_ under mutex_; the hub's writer thread copies that state
 * about ten times a second, composes a picture without the lock and publishes it with a frame
 * counter. Hold requests take another path: they wait, fetch a camera picture, copy it into the
 * memory that clients map, and set a held flag that the matching release clears.
 */
#include "board/media/mux_driver.h"

#include "board/media/capture_driver.h"
#include "board/media/display_files.h"
#include "board/media/scene_script.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace board_media {

using namespace korin;

namespace {

// The slot holds only a weak reference, so it never keeps a hub alive by itself; the mutex covers
// both looking the hub up and replacing it.
struct HubSlot {
    std::mutex mutex;
    std::weak_ptr<MuxHub> hub;
};

// Kept until the process ends (see the capture stand-in).
HubSlot& hub_slot() {
    static HubSlot* s = new HubSlot;
    return *s;
}

// Integer division makes this 33333 us.
constexpr int64_t kDisplayFrameUs = 1000000 / 30;
constexpr int kLayerIntervalMs = 100;
constexpr size_t kLayerPixels = static_cast<size_t>(LCD_WIDTH) * LCD_HEIGHT;
// The file is the header followed directly by the pixels, four bytes each; writer() sizes and maps
// it as one piece.
constexpr size_t kLayerFileSize = sizeof(VideoLayerHeader) + kLayerPixels * 4;

int fail(int e) {
    errno = e;
    return -1;
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fixed-point conversion from video-range YUV: the factors are scaled by 256, and the added 128
// rounds before the shift. Y 16 with neutral chroma gives black; Y 235 gives (298 * 219 + 128) >>
// 8 = 255, white. Brighter input overshoots (Y 255 gives 278), hence the clamp before packing.
inline uint32_t yuv_to_bgra(int y, int u, int v) {
    const int c = y - 16, d = u - 128, e = v - 128;
    const int r = (298 * c + 409 * e + 128) >> 8;
    const int g = (298 * c - 100 * d - 208 * e + 128) >> 8;
    const int b = (298 * c + 516 * d + 128) >> 8;
    return 0xFF000000u | (static_cast<uint32_t>(clamp8(r)) << 16) | (static_cast<uint32_t>(clamp8(g)) << 8) |
           clamp8(b);
}

// Draws a picture scaled (nearest) into a rectangle of the layer.
void blit(const Picture& pic, uint32_t* layer, int x0, int y0, int w, int h) {
    // An empty picture draws nothing, which is the case for the decoder source until its first
    // picture arrives. The test on w and h also protects the divisions below.
    if (pic.width <= 0 || pic.height <= 0 || w <= 0 || h <= 0) return;
    const uint8_t* Y = pic.luma();
    const uint8_t* U = pic.data.data() + static_cast<size_t>(pic.width) * pic.height;
    const uint8_t* V = U + pic.chroma_size();
    const int cw = pic.width / 2;
    for (int y = 0; y < h; ++y) {
        const int ly = y0 + y;
        // Clipping is done per row and per pixel, so a rectangle that hangs over the edge of the
        // layer is cut off instead of written outside it.
        if (ly < 0 || ly >= LCD_HEIGHT) continue;
        // The result stays below pic.height because y is below h: with 240 rows drawn onto 272,
        // the last row 271 takes source row 239.
        const int sy = y * pic.height / h;
        for (int x = 0; x < w; ++x) {
            const int lx = x0 + x;
            if (lx < 0 || lx >= LCD_WIDTH) continue;
            const int sx = x * pic.width / w;
            const size_t ci = static_cast<size_t>(sy / 2) * cw + sx / 2;
            layer[static_cast<size_t>(ly) * LCD_WIDTH + lx] =
                yuv_to_bgra(Y[static_cast<size_t>(sy) * pic.width + sx], U[ci], V[ci]);
        }
    }
}

// Owns a share of the hub and forwards to it. When the last share goes, the hub is destroyed with
// its settings and held flags, and the next open starts from the defaults.
class MuxDriver : public dev::Driver {
public:
    explicit MuxDriver(std::shared_ptr<MuxHub> hub) : hub_(std::move(hub)) {}
    int ioctl(unsigned long request, void* arg) override { return hub_->ioctl(request, arg); }
    void* mmap(size_t length, int prot, int flags, off_t offset) override {
        return hub_->map(length, prot, flags, offset);
    }

private:
    std::shared_ptr<MuxHub> hub_;
};

}  // namespace

// Gives null when nobody holds a hub and never creates one. The returned pointer keeps the hub
// alive while the caller uses it.
std::shared_ptr<MuxHub> MuxHub::current() {
    std::lock_guard lock(hub_slot().mutex);
    return hub_slot().hub.lock();
}

std::shared_ptr<MuxHub> MuxHub::acquire() {
    // The lock stays held while the hub is built, so two opens at the same moment cannot create
    // two hubs.
    std::lock_guard lock(hub_slot().mutex);
    auto hub = hub_slot().hub.lock();
    if (!hub) {
        hub = std::make_shared<MuxHub>();
        // A hub that fails here is not stored in the slot; its destructor frees whatever was
        // obtained, and the next open tries again.
        if (!hub->open_memory()) return nullptr;
        hub_slot().hub = hub;
    }
    return hub;
}

MuxHub::MuxHub() = default;

MuxHub::~MuxHub() {
    // The writer uses this object's members, so it has to be stopped and joined before anything is
    // torn down. The checks below let a hub whose open_memory() failed halfway be destroyed too.
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (mem_) ::munmap(mem_, MUX_FRAME_MEMORY_SIZE);
    if (mem_fd_ >= 0) ::close(mem_fd_);
    if (lane_log_) std::fclose(lane_log_);
}

bool MuxHub::open_memory() {
    // The frames live in a memfd, not in plain heap memory, so that map() can give clients the
    // same pages that hold() writes.
    mem_fd_ = memfd_create("nc_mux_frames", MFD_CLOEXEC);
    if (mem_fd_ < 0) return false;
    if (::ftruncate(mem_fd_, MUX_FRAME_MEMORY_SIZE) < 0) return false;
    void* p = ::mmap(nullptr, MUX_FRAME_MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_, 0);
    if (p == MAP_FAILED) return false;
    mem_ = static_cast<uint8_t*>(p);
    // The thread starts last: on each failure above there is no thread to join.
    writer_ = std::thread([this] { writer(); });
    return true;
}

void* MuxHub::map(size_t length, int prot, int flags, long offset) {
    if (offset != 0 || length == 0 || length > MUX_FRAME_MEMORY_SIZE) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // A private mapping is turned into a shared one, so that pictures copied in by later holds
    // reach the client.
    return ::mmap(nullptr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, mem_fd_, 0);
}

MuxState MuxHub::state() const {
    std::lock_guard lock(mutex_);
    return st_;
}

void MuxHub::put_decoder_picture(const Picture& picture) {
    std::lock_guard lock(mutex_);
    decoder_ = picture;
}

// Paces holds to one per display frame by reserving the next slot under the lock and sleeping
// outside it, so other requests are not blocked meanwhile. With the last slot at 1000000 us and
// now at 1010000, due is 1033333: that becomes the new last slot and the caller sleeps 23333 us.
// If due has already passed, now is stored and there is no wait.
void MuxHub::wait_display_frame() {
    int64_t now = bclock::mono_us();
    int64_t due;
    {
        std::lock_guard lock(mutex_);
        due = last_hold_us_ + kDisplayFrameUs;
        last_hold_us_ = std::max(now, due);
    }
    if (due > now) bclock::sleep_us(due - now);
}

// A scenario that scripts the lane gets a line per lane frame in
// log/lane_frames.log: the board time the frame shows and the car's offset
// from the lane centre in it, so that a test judges the lane results by
// what the lane finder was given, however late the board ran.
void MuxHub::log_lane_frame(const FrameInfo& info) {
    if (scene_script()->lane.empty()) return;
    if (!lane_log_) {
        bfs::mkdirs("/log");
        // Append mode keeps the lines of an earlier hub in the same run of the board.
        const int fd = bfs::open("/log/lane_frames.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // On success the stream owns the descriptor and the destructor closes both; only a failed
        // fdopen leaves it to be closed here.
        lane_log_ = ::fdopen(fd, "a");
        if (!lane_log_) {
            ::close(fd);
            return;
        }
    }
    std::fprintf(lane_log_, "%.3f %.3f\n", info.scene.t_s, info.scene.lateral_m);
    // Flushed per line so that a reader sees the frame while the board is still running.
    std::fflush(lane_log_);
}

// Reports "no picture" as success with the caller's word left at 0; only a null pointer is an
// error. The mutex is released while the camera picture is grabbed, and the held flag is set only
// after the pixels are in place.
int MuxHub::hold(unsigned long request, int32_t* flag) {
    if (!flag) return fail(EFAULT);
    *flag = 0;
    wait_display_frame();
    const bool lane = request == MUX_LANE_HOLD;
    const int camera = request == MUX_MOTION_REAR_HOLD ? 1 : 0;
    {
        std::lock_guard lock(mutex_);
        // Offset 0 holds one kind of picture at a time.
        if (lane && st_.motion_held[0]) return 0;
        // A rear hold has its own area and is not refused here. Holding the same kind again is not
        // refused either and overwrites the earlier picture.
        if (!lane && camera == 0 && st_.lane_held) return 0;
    }
    auto capture = CaptureHub::current();
    if (!capture) return 0;
    Picture pic;
    if (lane) {
        FrameInfo info;
        if (!capture->grab_lane(MUX_LANE_WIDTH, MUX_LANE_HEIGHT, pic, &info)) return 0;
        log_lane_frame(info);
        std::memcpy(mem_, pic.data.data(), std::min<size_t>(pic.size(), MUX_LANE_FRAME_SIZE));
        std::lock_guard lock(mutex_);
        st_.lane_held = true;
    } else {
        if (!capture->grab_camera(camera, MUX_MOTION_WIDTH, MUX_MOTION_HEIGHT, pic)) return 0;
        // Motion detection gets luma only; the chroma of the grabbed picture is dropped.
        std::memcpy(mem_ + (camera ? MUX_MOTION_REAR_OFFSET : MUX_MOTION_FRONT_OFFSET), pic.luma(),
                    MUX_MOTION_IMAGE_SIZE);
        std::lock_guard lock(mutex_);
        st_.motion_held[camera] = true;
    }
    *flag = 1;
    return 0;
}

int MuxHub::ioctl(unsigned long request, void* arg) {
    auto value = [&](uint32_t* out) {
        if (!arg) return false;
        std::memcpy(out, arg, sizeof *out);
        return true;
    };
    // Holds are dispatched before the lock below: hold() sleeps and takes mutex_ itself, and
    // locking a std::mutex twice on one thread would deadlock.
    switch (request) {
        case MUX_LANE_HOLD:
        case MUX_MOTION_FRONT_HOLD:
        case MUX_MOTION_REAR_HOLD:
            return hold(request, static_cast<int32_t*>(arg));
        default:
            break;
    }
    std::lock_guard lock(mutex_);
    uint32_t v = 0;
    switch (request) {
        case MUX_SOURCE_CAMERA:
            st_.source = 0;
            return 0;
        case MUX_SOURCE_DECODER:
            st_.source = 1;
            return 0;
        case MUX_DECODER_FPS:
            if (!value(&v)) return fail(EFAULT);
            if (v > 60) return fail(EINVAL);
            st_.decoder_fps = v;
            return 0;
        case MUX_VIEW_LAYOUT: {
            if (!arg) return fail(EFAULT);
            mux_layout_record r;
            // Copied to a local first, so a rejected record leaves the current layout unchanged.
            // compose() reads 3 as the rear camera and 2 as the front one.
            std::memcpy(&r, arg, sizeof r);
            if ((r.first != 2 && r.first != 3) || (r.second != 2 && r.second != 3) || r.show_sub > 1)
                return fail(EINVAL);
            st_.layout = r;
            return 0;
        }
        case MUX_SUB_WINDOW:
            if (!arg) return fail(EFAULT);
            std::memcpy(&st_.sub_window, arg, sizeof st_.sub_window);
            return 0;
        case MUX_LIVE_WINDOW: {
            if (!arg) return fail(EFAULT);
            mux_live_window_record r;
            std::memcpy(&r, arg, sizeof r);
            // A zero width skips the range check and turns the live window off in compose().
            // Otherwise the window must fit: width 480 at x 0 passes on a 480-pixel LCD, at x 1 it
            // is refused.
            if (r.width && (r.x + r.width > LCD_WIDTH || r.y + r.height > LCD_HEIGHT)) return fail(EINVAL);
            st_.live = r;
            st_.live_set = true;
            return 0;
        }
        case MUX_OUTPUT_LCD:
            st_.output = 0;
            return 0;
        case MUX_OUTPUT_COMPOSITE:
            st_.output = 1;
            return 0;
        case MUX_OUTPUT_THIRD:
            st_.output = 2;
            return 0;
        case MUX_OUTPUT_ONOFF:
            if (!value(&v)) return fail(EFAULT);
            if (v > 1) return fail(EINVAL);
            st_.output_on = v;
            return 0;
        case MUX_ROTATION:
            if (!value(&v)) return fail(EFAULT);
            // Only recorded and passed on in the layer header; compose() draws unrotated.
            st_.rotation = v;
            return 0;
        case MUX_CVBS_SIZE:
            if (!arg) return fail(EFAULT);
            std::memcpy(&st_.cvbs, arg, sizeof st_.cvbs);
            return 0;
        case MUX_LCD_SIZE:
            if (!arg) return fail(EFAULT);
            std::memcpy(&st_.lcd, arg, sizeof st_.lcd);
            return 0;
        case MUX_LANE_RELEASE:
            // Releasing without a hold is harmless, and the picture bytes stay in memory until the
            // next hold overwrites them.
            st_.lane_held = false;
            return 0;
        case MUX_MOTION_FRONT_RELEASE:
            st_.motion_held[0] = false;
            return 0;
        case MUX_MOTION_REAR_RELEASE:
            st_.motion_held[1] = false;
            return 0;
        default:
            return fail(ENOTTY);
    }
}

MuxState MuxHub::compose(uint32_t* pixels) {
    // Starting from opaque black means each early return below still leaves a complete layer:
    // output off, no live window, or no running capture hub.
    std::fill(pixels, pixels + kLayerPixels, 0xFF000000u);
    MuxState st;
    Picture decoder;
    {
        // State and decoder picture are copied under one lock, then drawn without it, so requests
        // do not wait for rendering.
        std::lock_guard lock(mutex_);
        st = st_;
        if (st.source == 1) decoder = decoder_;
    }
    if (!st.output_on) return st;
    if (st.source == 1) {
        // The decoder's output fills the LCD; the live window is the
        // camera's, and the browser switches it off before anything plays.
        blit(decoder, pixels, 0, 0, LCD_WIDTH, LCD_HEIGHT);
        return st;
    }
    if (st.live.width == 0 || st.live.height == 0) return st;
    const int x = st.live.x, y = st.live.y, w = st.live.width, h = st.live.height;
    auto capture = CaptureHub::current();
    if (!capture) return st;
    Picture pic;
    if (capture->grab_camera(st.layout.first == 3 ? 1 : 0, w, h, pic)) blit(pic, pixels, x, y, w, h);
    if (st.layout.show_sub) {
        // The sub picture is a third of the live window, 4 pixels in from its lower right corner:
        // in a full 480 x 272 window it is 160 x 90 at (316, 178).
        const int sw = w / 3, sh = h / 3;
        if (capture->grab_camera(st.layout.second == 3 ? 1 : 0, sw, sh, pic))
            blit(pic, pixels, x + w - sw - 4, y + h - sh - 4, sw, sh);
    }
    return st;
}

void MuxHub::writer() {
    ::prctl(PR_SET_NAME, "sim-mux", 0, 0, 0);  // the display hardware's work, not the recorder's
    bfs::mkdirs("/dev");
    int fd = bfs::open(kVideoLayerFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    uint8_t* file = nullptr;
    if (::ftruncate(fd, kLayerFileSize) == 0) {
        void* p = ::mmap(nullptr, kLayerFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) file = static_cast<uint8_t*>(p);
    }
    ::close(fd);
    // Without the layer file only this thread ends; the hub goes on serving requests and holds.
    if (!file) return;
    auto* header = reinterpret_cast<VideoLayerHeader*>(file);
    auto* pixels = reinterpret_cast<uint32_t*>(file + sizeof(VideoLayerHeader));
    uint32_t frame = 0;
    // Each layer is composed aside and then copied in at once: composed in
    // place, a viewer reading between the clearing and the pictures would
    // take a black live window for a whole frame, with the counter unchanged.
    std::vector<uint32_t> next(kLayerPixels);
    while (!stop_) {
        const MuxState st = compose(next.data());
        std::memcpy(pixels, next.data(), kLayerPixels * 4);
        VideoLayerHeader h{};
        h.magic = kVideoLayerMagic;
        h.version = 1;
        h.width = LCD_WIDTH;
        h.height = LCD_HEIGHT;
        h.stride = LCD_WIDTH * 4;
        h.output_on = st.output_on;
        h.output = st.output;
        h.source = st.source;
        h.show_sub = st.layout.show_sub;
        h.first = st.layout.first;
        h.second = st.layout.second;
        h.live[0] = st.live.x;
        h.live[1] = st.live.y;
        h.live[2] = st.live.width;
        h.live[3] = st.live.height;
        h.rotation = st.rotation;
        // Keeps the old counter through the header copy, so the number changes only in the store
        // below.
        h.frame = header->frame;
        std::memcpy(header, &h, sizeof h);
        // The release store comes after pixels and header, so a viewer that loads the new number
        // with acquire order also sees the data written before it.
        __atomic_store_n(&header->frame, ++frame, __ATOMIC_RELEASE);
        // Sleeping in five steps of 20 ms lets the destructor's join return soon after stop_ is
        // set.
        for (int i = 0; i < kLayerIntervalMs / 20 && !stop_; ++i) bclock::sleep_ms(20);
    }
    ::munmap(file, kLayerFileSize);
}

void register_mux_driver() {
    dev::register_driver(MUX_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        // The hub is acquired when a driver is made, not at registration, so registering alone
        // allocates no frame memory and starts no thread.
        auto hub = MuxHub::acquire();
        if (!hub) return nullptr;
        return std::make_unique<MuxDriver>(std::move(hub));
    });
}

namespace {
// Its constructor registers the driver during static initialisation, so no explicit call is
// needed.
const struct MuxRegistrar {
    MuxRegistrar() { register_mux_driver(); }
} g_mux_registrar;
}  // namespace

}  // namespace board_media
