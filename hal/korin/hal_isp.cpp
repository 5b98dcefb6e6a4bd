/*
 * Passes requests to the companion chip through a table of functions, and sends the camera
 * firmware-update request to a capture device. The table's functions share the descriptor in g_fd,
 * which hal_isp_open sets and hal_isp_close takes away; while it is -1 they answer -1 without a
 * request. The firmware-update call does not use g_fd and works on the channel's own device.
 */
#include "hal/korin/hal_isp.h"

#include "common/device.h"
#include "common/log.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_exit.h"
#include "hal/korin/korin_ioctl.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>

namespace {

constexpr const char* kIspPath = "/dev/nc_nvp2422";
constexpr unsigned long kCamFwup = 0xC00856DA;
std::atomic<int> g_fd{-1};

// A failure is reported as -1, so a chip value of -1 cannot be told apart from an error.
int isp_get(unsigned long request) {
    const int fd = g_fd.load();
    if (fd < 0) return -1;
    int value = -1;
    if (dev::ioctl(fd, request, &value) < 0) {
        VPRINT(">>>>> app[%s:%d] read failed.\n", __func__, __LINE__);
        return -1;
    }
    return value;
}

int isp_set(unsigned long request, int value) {
    const int fd = g_fd.load();
    if (fd < 0) return -1;
    if (dev::ioctl(fd, request, &value) < 0) {
        VPRINT(">>>>> app[%s:%d] write failed.\n", __func__, __LINE__);
        return -1;
    }
    return 1;
}

int isp_pointer(unsigned long request, void* argument, const char* what) {
    const int fd = g_fd.load();
    if (fd < 0 || !argument) return -1;
    if (dev::ioctl(fd, request, argument) < 0) {
        VPRINT(">>>>> app[%s:%d] %s failed.\n", __func__, __LINE__, what);
        return -1;
    }
    return 1;
}

int isp_read(unsigned long r, void* a) { return isp_pointer(r, a, "read"); }
int isp_write(unsigned long r, void* a) { return isp_pointer(r, a, "write"); }

// The initialisers are positional and must follow the member order of hal_isp_ops. write and
// write2 share one function.
const hal_isp_ops kOps{isp_get, isp_set, isp_read, isp_write, isp_write};

// The driver receives b first: a call with a = 1 and b = 2 sends {2, 1}.
struct fwup_record {
    int32_t b, a;
};
static_assert(sizeof(fwup_record) == 8);

}  // namespace

int hal_isp_open() {
    if (g_fd.load() >= 0) return -1;
    const int fd = dev::open(kIspPath, O_RDONLY);
    if (fd < 0) {
        VPRINT("Can't open %s.\n", kIspPath);
        return -1;
    }
    g_fd = fd;
    return 1;
}

int hal_isp_close() {
    // The exchange hands the descriptor to one caller; a second close gets -1 and cannot close the
    // same number again.
    const int fd = g_fd.exchange(-1);
    if (fd < 0) {
        VPRINT("[%s:%d] Can't deinit %s.\n", __func__, __LINE__, kIspPath);
        return -1;
    }
    dev::close(fd);
    return 1;
}

const hal_isp_ops& hal_isp() { return kOps; }

int hal_capture_camera_fwup(int channel, int a, int b) {
    if (channel < 0 || channel >= korin::CAPTURE_CHANNELS) return -1;
    fwup_record r{b, a};
    // An already open capture device is borrowed and left open; otherwise the device is opened for
    // this one request and closed again below.
    const int open_fd = hal_capture_fd(channel);
    if (open_fd >= 0) {
        if (dev::ioctl(open_fd, kCamFwup, &r) < 0) {
            VPRINT_ERR("222>>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_SET_CAMERA_FWUP failed!\n", __func__,
                       __LINE__);
            return -1;
        }
        return 0;
    }
    char path[32];
    std::snprintf(path, sizeof path, korin::CAPTURE_PATH_FMT, channel);
    const int fd = dev::open(path, O_RDWR);
    if (fd < 0) {
        VPRINT_ERR("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", __func__, __LINE__, channel, fd);
        hal_fatal_exit(1);
    }
    const int rc = dev::ioctl(fd, kCamFwup, &r);
    dev::close(fd);
    if (rc < 0) {
        VPRINT_ERR("111>>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_SET_CAMERA_FWUP failed!\n", __func__,
                   __LINE__);
        return -1;
    }
    return 0;
}
