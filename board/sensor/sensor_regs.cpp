/*
 * Registers drivers for two device paths and keeps what programs write to them. The registrars are
 * static objects, so both paths are set up during static initialisation. An open goes through
 * open_device, which refuses a sensor marked absent, and every write then passes a size and range
 * check before record stores it in memory and appends it to the log. The per-device state sits in
 * one map keyed by the full device path, and g_mutex guards every use of it.
 */
#include "sensor_regs.h"

#include "common/board_fs.h"
#include "common/device.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace board_sensor {

namespace {

constexpr uint32_t kMaxAddress = 0xFFFF;
constexpr uint32_t kMaxValue = 0xFF;

struct Sensor {
    std::vector<Write> writes;
    bool present = true;
};

std::mutex g_mutex;
// The function-local static is built on first use, so a call during another file's static
// initialisation still finds a live map. Callers must hold g_mutex.
std::map<std::string, Sensor>& sensors() {
    static std::map<std::string, Sensor> s;
    return s;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void record(const std::string& device, const Write& w) {
    {
        std::lock_guard lock(g_mutex);
        sensors()[device].writes.push_back(w);
    }
    std::string dir = bfs::root() + "/log";
    ::mkdir(dir.c_str(), 0755);
    // "/dev/fio" gives "fio"; a name without a slash stays whole, because npos + 1 wraps to 0.
    std::string name = device.substr(device.rfind('/') + 1);
    int fd = ::open((dir + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32];
    int n = std::snprintf(line, sizeof line, "0x%04X 0x%02X\n", w.address, w.value);
    ssize_t r = ::write(fd, line, n);
    (void)r;
    ::close(fd);
}

class RegisterDevice : public dev::Driver {
public:
    explicit RegisterDevice(std::string device) : device_(std::move(device)) {}

    ssize_t write(const void* buf, size_t n) override {
        if (n != 8) {
            errno = EINVAL;
            return -1;
        }
        const auto* p = static_cast<const unsigned char*>(buf);
        // Bytes 34 12 00 00 7F 00 00 00 decode to address 0x1234 and value 0x7F, whatever the
        // host's byte order.
        Write w{le32(p), le32(p + 4)};
        if (w.address > kMaxAddress || w.value > kMaxValue) {
            errno = EINVAL;
            return -1;
        }
        record(device_, w);
        return 8;
    }

    ssize_t read(void*, size_t) override {
        errno = EINVAL;
        return -1;
    }

private:
    std::string device_;
};

std::unique_ptr<dev::Driver> open_device(const std::string& path) {
    {
        std::lock_guard lock(g_mutex);
        // A path not seen before gets a new entry here, which counts as present. Only opening
        // looks at the flag, so a device already open keeps accepting writes after
        // set_present(false).
        if (!sensors()[path].present) {
            errno = ENODEV;
            return nullptr;
        }
    }
    return std::make_unique<RegisterDevice>(path);
}

const dev::Registrar s_fio("/dev/fio", [](const std::string& path, int) { return open_device(path); });
const dev::Registrar s_rio("/dev/rio", [](const std::string& path, int) { return open_device(path); });

}  // namespace

std::vector<Write> writes(const std::string& device) {
    std::lock_guard lock(g_mutex);
    return sensors()[device].writes;
}

// Empties only the list in memory; the log file and the present flag stay as they are.
void clear(const std::string& device) {
    std::lock_guard lock(g_mutex);
    sensors()[device].writes.clear();
}

void set_present(const std::string& device, bool present) {
    std::lock_guard lock(g_mutex);
    sensors()[device].present = present;
}

}  // namespace board_sensor
