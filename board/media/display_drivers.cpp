/*
 * Simulates a framebuffer, an overlay plane and a composite output as three drivers that share one
 * Display state under one mutex. Pixels travel through a shared mapping of a regular file,
 * settings through ioctls. Requests that change the framebuffer record end by writing it whole to
 * a state file, so picture and settings can both be read from outside the process. The plane and
 * the composite configuration stay in memory and are read with display_state. The composite output
 * has to be configured before it can be started.
 */
#include "board/media/display_drivers.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <mutex>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace board_media {

using namespace korin;

namespace {

// Exactly one screen; mmap refuses anything longer, so there is no second page to flip to.
constexpr size_t kFbBytes = static_cast<size_t>(LCD_WIDTH) * LCD_HEIGHT * (LCD_BPP / 8);

int fail(int e) {
    errno = e;
    return -1;
}

FbStateFile initial_fb() { return fb_power_on_state(); }

struct Display {
    std::mutex mutex;
    DisplayState st{initial_fb(), {}, {}, false};
};

// Kept until the process ends, like the other stand-ins' board-wide state.
Display& display() {
    static Display* d = new Display;
    return *d;
}

// Called with the display mutex held.
void publish(const DisplayState& st) {
    // The file holds the raw bytes of the record, so a change to the layout of FbStateFile changes
    // the file format for whoever reads it.
    bfs::mkdirs("/dev");
    bfs::write_file_atomic(kFbStateFile,
                           std::string_view(reinterpret_cast<const char*>(&st.fb), sizeof st.fb));
}

// Copies bytes instead of dereferencing a typed pointer, so arg needs no particular alignment. A
// null arg returns false and leaves out unchanged.
bool read_u32(void* arg, uint32_t* out) {
    if (!arg) return false;
    std::memcpy(out, arg, sizeof *out);
    return true;
}

// Owns the descriptor of the pixel file. Closing it doesn't end existing mappings, which last
// until they are unmapped.
class FbDriver : public dev::Driver {
public:
    explicit FbDriver(int fd) : fd_(fd) {}
    ~FbDriver() override { ::close(fd_); }

    // Cases that change the record leave the switch with break and reach publish; queries and
    // refusals return directly and write no file. A new setting must follow the same pattern to
    // become visible in the file.
    int ioctl(unsigned long request, void* arg) override {
        auto& d = display();
        std::lock_guard lock(d.mutex);
        FbStateFile& s = d.st.fb;
        uint32_t v = 0;
        switch (request) {
            case FB_GET_VSCREENINFO: {
                if (!arg) return fail(EFAULT);
                fb_var_screeninfo var{};
                // The virtual size equals the visible one, which leaves no room to pan.
                var.xres = var.xres_virtual = LCD_WIDTH;
                var.yres = var.yres_virtual = LCD_HEIGHT;
                var.bits_per_pixel = LCD_BPP;
                // Each entry is bit offset, length and bit order. Blue is in the lowest byte and
                // alpha in the highest, so opaque red is 0xFFFF0000.
                var.red = {16, 8, 0};
                var.green = {8, 8, 0};
                var.blue = {0, 8, 0};
                var.transp = {24, 8, 0};
                std::memcpy(arg, &var, sizeof var);
                return 0;
            }
            case FB_GET_FSCREENINFO: {
                if (!arg) return fail(EFAULT);
                fb_fix_screeninfo fix{};
                // The struct starts zeroed and the last byte is left out of the copy, so the name
                // is always terminated.
                std::strncpy(fix.id, "nc_fb", sizeof fix.id - 1);
                fix.smem_len = static_cast<uint32_t>(kFbBytes);
                fix.type = FB_TYPE_PACKED_PIXELS;
                fix.visual = FB_VISUAL_TRUECOLOR;
                fix.line_length = LCD_WIDTH * (LCD_BPP / 8);
                std::memcpy(arg, &fix, sizeof fix);
                return 0;
            }
            case FBIOPUT_VSCREENINFO:
            case FBIOPAN_DISPLAY:
                // Accepted without effect: a later FB_GET_VSCREENINFO still reports the fixed
                // panel mode.
                return arg ? 0 : fail(EFAULT);
            case FBIO_WAITFORVSYNC:
                // Roughly one refresh at 60 Hz, so a drawing loop that waits for vsync runs at a
                // realistic pace.
                bclock::sleep_ms(16);
                return 0;
            case FB_SET_COLORKEY:
                if (!arg) return fail(EFAULT);
                std::memcpy(s.colorkey, arg, sizeof s.colorkey);
                s.colorkey_set = 1;
                break;
            case FB_ALPHA_ONOFF:
                if (!read_u32(arg, &v)) return fail(EFAULT);
                // Any nonzero value is stored as 1, so the published record holds just 0 or 1.
                s.alpha_on = v ? 1 : 0;
                break;
            case FB_ALPHA_LEVEL:
                if (!read_u32(arg, &v)) return fail(EFAULT);
                if (v > 255) return fail(EINVAL);
                s.alpha_level = v;
                break;
            case FB_VSYNC_ON_A:
            case FB_VSYNC_ON_B:
                s.vsync_on = 1;
                break;
            case FB_VSYNC_OFF_A:
            case FB_VSYNC_OFF_B:
                s.vsync_on = 0;
                break;
            case FB_SET_OUTPUT: {
                if (!arg) return fail(EFAULT);
                fb_output_record r;
                std::memcpy(&r, arg, sizeof r);
                // Checked before anything is stored, so a refused record changes neither the
                // output type nor pal.
                if (r.type != FB_OUTPUT_END && r.type != FB_OUTPUT_COMPOSITE) return fail(EINVAL);
                s.output_type = r.type;
                s.pal = r.pal;
                break;
            }
            default:
                return fail(ENOTTY);
        }
        publish(d.st);
        return 0;
    }

    void* mmap(size_t length, int prot, int flags, off_t offset) override {
        if (offset != 0 || length == 0 || length > kFbBytes) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // MAP_PRIVATE is replaced by MAP_SHARED: in a private mapping the drawn pixels would stay
        // in the caller's own copy and not reach the file.
        return ::mmap(nullptr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, fd_, 0);
    }

private:
    int fd_;
};

class OverlayDriver : public dev::Driver {
public:
    int ioctl(unsigned long request, void* arg) override {
        auto& d = display();
        std::lock_guard lock(d.mutex);
        switch (request) {
            case OVL_SET_PLANE: {
                if (!arg) return fail(EFAULT);
                ovl_plane_record r;
                std::memcpy(&r, arg, sizeof r);
                if (r.x + r.width > LCD_WIDTH || r.y + r.height > LCD_HEIGHT) return fail(EINVAL);
                d.st.plane = r;
                // Returns without publish because the plane is not part of the framebuffer record.
                return 0;
            }
            case OVL_VSYNC:
                return 0;
            default:
                return fail(ENOTTY);
        }
    }
};

class CompositeDriver : public dev::Driver {
public:
    int ioctl(unsigned long request, void* arg) override {
        auto& d = display();
        std::lock_guard lock(d.mutex);
        switch (request) {
            case COMPOSITE_CONFIG: {
                if (!arg) return fail(EFAULT);
                composite_config_record r;
                std::memcpy(&r, arg, sizeof r);
                // The two standard-definition frame sizes: 720 x 480 for NTSC and 720 x 576 for
                // PAL.
                if (r.word[2] != 720 || (r.word[3] != 480 && r.word[3] != 576)) return fail(EINVAL);
                d.st.composite = r;
                d.st.composite_configured = true;
                return 0;
            }
            case COMPOSITE_START:
                // Only the start needs a configuration. COMPOSITE_END keeps it, so the output can
                // be started again without another COMPOSITE_CONFIG.
                if (!d.st.composite_configured) return fail(EINVAL);
                d.st.fb.composite_on = 1;
                break;
            case COMPOSITE_END:
                d.st.fb.composite_on = 0;
                break;
            default:
                return fail(ENOTTY);
        }
        publish(d.st);
        return 0;
    }
};

}  // namespace

// Returns a copy taken under the lock, so the caller sees one consistent state and can keep it.
DisplayState display_state() {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    return d.st;
}

// Resets memory only: the state file keeps the earlier record until a request publishes again, and
// the pixels are not touched.
void display_reset() {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    d.st = DisplayState{initial_fb(), {}, {}, false};
}

void register_display_drivers() {
    dev::register_driver(FB_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        bfs::mkdirs("/dev");
        int fd = bfs::open(kFbFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        struct stat st{};
        // The file is only ever grown, so a picture already in it survives a reopen; added bytes
        // are zero. It must cover the full screen because touching a mapped page beyond the end of
        // the file raises SIGBUS.
        if (::fstat(fd, &st) < 0 || (static_cast<size_t>(st.st_size) < kFbBytes && ::ftruncate(fd, kFbBytes) < 0)) {
            ::close(fd);
            return nullptr;
        }
        // Ownership of fd passes to the driver here; until then the failure path has to close it.
        return std::make_unique<FbDriver>(fd);
    });
    dev::register_driver(OVERLAY_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        // Holds no state of its own; each open works on the shared Display, so settings outlast
        // the close.
        return std::make_unique<OverlayDriver>();
    });
    dev::register_driver(COMPOSITE_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        return std::make_unique<CompositeDriver>();
    });
}

namespace {
// Registers the three devices during static initialization, with no call needed from the program.
const struct DisplayRegistrar {
    DisplayRegistrar() { register_display_drivers(); }
} g_display_registrar;
}  // namespace

}  // namespace board_media
