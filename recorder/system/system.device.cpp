/*
 * Parses the board's hardware description into one process-wide record and answers questions about
 * it, such as sensor sizes and network use. DeviceConfigOpen fills g_device through
 * device_config_load; the getters then read that record without locking, so the load has to come
 * first, and before it they return zeros. Getters that take a camera number go through
 * camera_block. The remaining functions act on the board itself: they load kernel modules through
 * the command runner and read, write or probe small files by path.
 */
#include "recorder/system/system.device.h"

#include "common/board_fs.h"
#include "common/log.h"
#include "recorder/system/fcfg.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// DeviceConfigOpen and device_get_info both hand out the address of this object, so a change made
// through that pointer shows up in the getters.
device_config g_device;

// A number other than 0 or 1 gives nullptr, which the callers turn into 0 or -1. A new getter has
// to keep that check.
const device_camera_config* camera_block(int camera) {
    if (camera == 0) return &g_device.frontCamera;
    if (camera == 1) return &g_device.rearCamera;
    return nullptr;
}

constexpr const char* kModule = "system/system.device";

// Reads one number key into a field of the given width. A value that is not a
// number or does not fit the field is refused: the field stays 0.
template <class T>
void read_number(const fcfg* r, const char* section, const char* key, T* field) {
    long long v = 0;
    int rc = fcfg_get_int(section, key, &v, r);
    if (rc == FCFG_FOUND) {
        // For narrow types ~T(0) is computed as int, and the cast back to T yields the field's
        // maximum: with uint8_t that is 255, so 255 is stored and 256 refused. The sign is tested
        // first because it is lost in the unsigned comparison.
        if (v < 0 || static_cast<unsigned long long>(v) > static_cast<unsigned long long>(static_cast<T>(~T(0)))) {
            VPRINT_ERR("<\"%s:%s\" value %lld out of range, using 0>\n", section, key, v);
            *field = 0;
            return;
        }
        *field = static_cast<T>(v);
        return;
    }
    // A malformed value is logged as an error and a missing key as plain information. Both end as
    // 0, so the caller cannot tell them from a configured 0.
    if (rc == FCFG_BAD_VALUE)
        VPRINT_ERR("<\"%s:%s\" is not a number, using 0>\n", section, key);
    else
        VPRINT("<\"%s:%s:%d\" is not exist!>\n", section, key, rc);
    *field = 0;
}

// The enable key is left to the caller, which may use it to decide whether to read the block at
// all. In the front block loadSenDependBoard keeps its 0.
void read_camera(const fcfg* r, const char* section, device_camera_config* c, bool rear) {
    read_number(r, section, "sensorType", &c->sensorType);
    read_number(r, section, "width", &c->width);
    read_number(r, section, "height", &c->height);
    read_number(r, section, "maxFrameRate", &c->maxFrameRate);
    read_number(r, section, "supportResolution0", &c->supportResolution0);
    read_number(r, section, "supportResolution1", &c->supportResolution1);
    read_number(r, section, "supportResolution2", &c->supportResolution2);
    read_number(r, section, "supportSubstream", &c->supportSubstream);
    read_number(r, section, "subWidth", &c->subWidth);
    read_number(r, section, "subHeight", &c->subHeight);
    read_number(r, section, "sedes", &c->sedes);
    if (rear) read_number(r, section, "loadSenDependBoard", &c->loadSenDependBoard);
}

// A missing key merely falls back to 0, but a missing section makes the whole load fail.
bool need_section(const fcfg* r, const char* section) {
    if (fcfg_has_section(section, r)) return true;
    VPRINT_ERR("ERROR:: no section found! :%s\n", section);
    return false;
}

}  // namespace

int device_config_load(const char* path, device_config* out, int* camera_count) {
    if (!out) return -1;
    if (!path) path = DEVICE_CONFIG_FILE;
    // Record and count are cleared before the file is touched, so a later return of -1 leaves
    // zeros in them and not values of an earlier load.
    std::memset(out, 0, sizeof *out);
    if (camera_count) *camera_count = 0;
    VPRINT("%s::%d >> DeviceConfigOpen : filePath : %s\n", kModule, __LINE__, path);
    std::unique_ptr<fcfg> r = fcfg_open(path, "r");
    if (!r) {
        VPRINT_ERR("%s::%d >> There is no Device Config file!\n", kModule, __LINE__);
        return -1;
    }
    // Parsing fills this local copy, and *out receives it only at the end. A file that lacks
    // NETWORK, for example, fails after both cameras were read, yet none of their values reach the
    // caller.
    device_config d{};
    if (!need_section(r.get(), "DEVICE_INFO")) return -1;
    long long version = 0;
    // Unlike the other keys, the version must be present and in range: 99 fails and 100 passes.
    // The upper bound keeps the cast to uint32_t from dropping bits.
    if (fcfg_get_int("DEVICE_INFO", "version", &version, r.get()) != FCFG_FOUND || version < 100 ||
        version > 0xFFFFFFFFLL) {
        VPRINT_ERR("%s::%d >> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!\n", kModule, __LINE__);
        return -1;
    }
    d.version = static_cast<uint32_t>(version);
    fcfg_get_string("DEVICE_INFO", "modelName", d.modelName, sizeof d.modelName, r.get());
    read_number(r.get(), "DEVICE_INFO", "mainChip", &d.mainChip);
    read_number(r.get(), "DEVICE_INFO", "gSensor", &d.gSensor);
    read_number(r.get(), "DEVICE_INFO", "GPS", &d.GPS);
    read_number(r.get(), "DEVICE_INFO", "keyPad", &d.keyPad);
    read_number(r.get(), "DEVICE_INFO", "liveDisplay", &d.liveDisplay);
    read_number(r.get(), "DEVICE_INFO", "useDetectRearCam", &d.useDetectRearCam);
    read_number(r.get(), "DEVICE_INFO", "autoBacklightOn", &d.autoBacklightOn);

    if (!need_section(r.get(), "FRONT_CAMERA")) return -1;
    read_number(r.get(), "FRONT_CAMERA", "enable", &d.frontCamera.enable);
    // With enable 0 the rest of the front block is skipped, so its width, height and resolutions
    // stay 0.
    if (d.frontCamera.enable) read_camera(r.get(), "FRONT_CAMERA", &d.frontCamera, false);

    if (!need_section(r.get(), "REAR_CAMERA")) return -1;
    read_number(r.get(), "REAR_CAMERA", "enable", &d.rearCamera.enable);
    // The rear block is read even when enable is 0, so its sensor size can be queried although the
    // camera is not counted below.
    read_camera(r.get(), "REAR_CAMERA", &d.rearCamera, true);

    if (!need_section(r.get(), "NETWORK")) return -1;
    read_number(r.get(), "NETWORK", "enable", &d.networkEnable);
    read_number(r.get(), "NETWORK", "networkType", &d.networkType);

    int count = 0;
    // Any nonzero enable counts as one camera: front 1 with rear 0 gives 1, both on give 2, both
    // off give 0.
    if (d.frontCamera.enable) count = 1;
    if (d.rearCamera.enable) ++count;
    VPRINT("%s:%d ## MAX_CAMERA_CHANNEL : %d ##\n", kModule, __LINE__, count);
    fcfg_close(r);
    *out = d;
    if (camera_count) *camera_count = count;
    return 0;
}

device_config* DeviceConfigOpen(const char* path) {
    int count = 0;
    // The camera count is kept outside the record, so it is handed over separately once the load
    // has succeeded.
    if (device_config_load(path, &g_device, &count) != 0) system_exit(0);
    system_store_camera_count(count);
    return &g_device;
}

void device_print_info(const device_config* c) {
    if (!c) return;
    VPRINT(" Device Config\n");
    VPRINT(" version            :%lu\n", static_cast<unsigned long>(c->version));
    // The precision stops the print after 31 characters, so it stays inside the 32-byte array even
    // if no terminator is there.
    VPRINT(" modelName          :%.31s\n", c->modelName);
    VPRINT(" mainChip           :%d\n", c->mainChip);
    VPRINT(" gSensor            :%d\n", c->gSensor);
    VPRINT(" GPS                :%d\n", c->GPS);
    VPRINT(" keyPad             :%d\n", c->keyPad);
    VPRINT(" liveDisplay        :%d\n", c->liveDisplay);
    VPRINT(" parkingMode        :%d\n", c->parkingMode);
    VPRINT(" playBack           :%d\n", c->playBack);
    VPRINT(" snapShot           :%d\n", c->snapShot);
    VPRINT(" subStream          :%d\n", c->subStream);
    const device_camera_config* cams[2] = {&c->frontCamera, &c->rearCamera};
    const char* names[2] = {"frontCamera", "rearCamera"};
    for (int i = 0; i < 2; ++i) {
        const device_camera_config* k = cams[i];
        VPRINT(" %s :enable %d sensorType %d %dx%d maxFrameRate %d res %u/%u/%u sub %d %dx%d sedes %d\n", names[i],
               k->enable, k->sensorType, k->width, k->height, k->maxFrameRate, k->supportResolution0,
               k->supportResolution1, k->supportResolution2, k->supportSubstream, k->subWidth, k->subHeight, k->sedes);
    }
    VPRINT(" network            :%d type %d\n", c->networkEnable, c->networkType);
    VPRINT(" useDetectRearCam   :%d\n", c->useDetectRearCam);
    VPRINT(" autoBacklightOn    :%d\n", c->autoBacklightOn);
}

// insmod does not resolve dependencies between modules, so the order written here is the order in
// which they reach the kernel. The results are not examined: the returned 1 says that the sequence
// was run, not that each module was accepted.
int device_load_sensor_drivers(const device_config* cfg) {
    const std::string dir = "/nand1/driver_files/";
    system_run_command({"insmod", dir + "nc_sensor_front_HM1375_drv.ko"});
    VPRINT(">>>>> [%s:%d] Load sensor HM1375[front] <<<<<\n", __func__, __LINE__);
    system_run_command({"insmod", dir + "nc_sensor_rear_NT142_drv.ko"});
    VPRINT(">>>>> [%s:%d] Load sensor NT142[rear] <<<<<\n", __func__, __LINE__);
    for (int i = 0; i < 4; ++i) system_run_command({"insmod", dir + "nc_capture" + std::to_string(i) + "_drv.ko"});
    system_run_command({"insmod", dir + "vpu_manager.ko"});
    system_run_command({"insmod", dir + "vpu_encoder.ko"});
    system_run_command({"insmod", dir + "vpu_decoder.ko"});
    // Display type 4 passes cvbs_gui=1 to the multiplexer module. Other values, and a null cfg,
    // load it without a parameter.
    if (cfg && cfg->liveDisplay == 4) {
        system_run_command({"insmod", dir + "nc_mux_drv.ko", "cvbs_gui=1"});
        VPRINT(">>>>> [%s:%d] Only CVBS on/off and CVBS GUI <<<<<\n", __func__, __LINE__);
    } else {
        system_run_command({"insmod", dir + "nc_mux_drv.ko"});
        VPRINT(">>>>> [%s:%d] LCD on/off and LCD GUI and CVBS on/off and Not CVBS GUI <<<<<\n", __func__, __LINE__);
    }
    VPRINT(">>>>> There are drivers in NAND dir [%s:%d] load drivers.\n", __func__, __LINE__);
    return 1;
}

device_config* device_get_info() { return &g_device; }

uint32_t device_get_default_resolution(int camera) {
    const device_camera_config* c = camera_block(camera);
    return c ? c->supportResolution0 : 0;
}

// The loader leaves capturePath at 0, so this returns 0 after a load unless other code sets the
// field through the shared pointer.
uint16_t device_get_capture_path(int camera) {
    const device_camera_config* c = camera_block(camera);
    return c ? c->capturePath : 0;
}

uint8_t device_get_network_enable() { return g_device.networkEnable; }
uint8_t device_get_detect_rear_cam() { return g_device.useDetectRearCam; }
uint8_t device_get_front_sensor_type() { return g_device.frontCamera.sensorType; }
uint8_t device_get_rear_sensor_type() { return g_device.rearCamera.sensorType; }

// Either pointer may be null when one dimension is enough. For an unknown camera both outputs stay
// untouched.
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

// A single successful read is taken, so longer content is cut, and a trailing newline stays in the
// buffer. A failed open leaves the buffer as it was, while a failed read makes it an empty string.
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
    // close may overwrite errno, so the value is saved for the message.
    int err = errno;
    ::close(fd);
    if (n < 0) {
        VPRINT_ERR("Error writing to %s: %s\n", path, strerror(err));
        buffer[0] = '\0';
        return -1;
    }
    // n is at most size - 1, so the terminator fits; with size 1 the result is an empty string.
    buffer[n] = '\0';
    return 0;
}

// Success is 1 and failure 0, while sysfs_read returns 0 for success, so the two results must be
// tested differently.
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
    // sysfs takes each write call as a complete value, so the rest of a short write is not sent in
    // a second call; it counts as a failure.
    if (n != static_cast<ssize_t>(len)) {
        VPRINT_ERR("FAILED: Error writing %s to %s: %s\n", text, path, n < 0 ? strerror(err) : "short write");
        return 0;
    }
    return 1;
}

// A null path is answered with 0 before stat is called. The file type is not looked at, so a
// directory counts as well.
int file_exists(const char* path) {
    struct stat st;
    return path && bfs::stat(path, &st) == 0 ? 1 : 0;
}
