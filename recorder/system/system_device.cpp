/*
 * Keeps the process's single device record and answers questions about it, and reads and writes
 * small control files through the board file layer. Getters that take a camera index share one
 * lookup, 0 for the front block and 1 for the rear; another index gives 0, or -1 from the sensor
 * size. device_get_info hands out the record itself, so what a caller changes there is what the
 * getters return from then on.
 */
#include "recorder/system/system_device.h"

#include "common/board_fs.h"
#include "common/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

device_config g_device;

const device_camera_config* camera_block(int camera) {
    if (camera == 0) return &g_device.frontCamera;
    if (camera == 1) return &g_device.rearCamera;
    return nullptr;
}

}  // namespace

device_config* device_get_info() { return &g_device; }

uint32_t device_get_default_resolution(int camera) {
    const device_camera_config* c = camera_block(camera);
    return c ? c->supportResolution0 : 0;
}

uint16_t device_get_capture_path(int camera) {
    const device_camera_config* c = camera_block(camera);
    return c ? c->capturePath : 0;
}

uint8_t device_get_network_enable() { return g_device.networkEnable; }
uint8_t device_get_detect_rear_cam() { return g_device.useDetectRearCam; }
uint8_t device_get_front_sensor_type() { return g_device.frontCamera.sensorType; }
uint8_t device_get_rear_sensor_type() { return g_device.rearCamera.sensorType; }

int device_get_sensor_size(int camera, int* width, int* height) {
    const device_camera_config* c = camera_block(camera);
    if (!c) return -1;
    if (width) *width = c->width;
    if (height) *height = c->height;
    if (camera == 0)
        VPRINT(">>>>> Get :: frontCamera %dx%d\n", c->width, c->height);
    else
        VPRINT(">>>>> Get :: rearCamera %dx%d\n", c->width, c->height);
    return 0;
}

// Takes a single read of at most size - 1 bytes, so that the terminator always fits; longer
// content is cut. The buffer stays untouched when the open fails.
int sysfs_read(const char* path, char* buffer, size_t size) {
    if (!path || !buffer || size == 0) return -1;
    int fd = bfs::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VPRINT_ERR("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(fd, buffer, size - 1);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        VPRINT_ERR("Error writing to %s: %s\n", path, strerror(err));
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return 0;
}

// Returns 1 for success and 0 for failure, unlike sysfs_read with its 0 and -1. The text goes out
// without its terminator, and a partial write counts as a failure.
int sysfs_write(const char* path, const char* text) {
    if (!path || !text) return 0;
    int fd = bfs::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        VPRINT_ERR("FAILED: Cannot open %s for writing: %s\n", path, strerror(errno));
        return 0;
    }
    size_t len = std::strlen(text);
    ssize_t n;
    do {
        n = ::write(fd, text, len);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(len)) {
        VPRINT_ERR("FAILED: Error writing %s to %s: %s\n", text, path, n < 0 ? strerror(err) : "short write");
        return 0;
    }
    return 1;
}

int file_exists(const char* path) {
    struct stat st;
    return path && bfs::stat(path, &st) == 0 ? 1 : 0;
}
