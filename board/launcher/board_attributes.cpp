// The drivers behind the board's attributes that answer a write with a value
// of their own, as the kernel's drivers do.
#include "common/board_fs.h"
#include "common/command.h"

#include <string>
#include <string_view>

namespace {

// The front image sensor's start-up attribute: a written 2 starts the sensor,
// which the attribute then shows as 1 (set); any other value reads back as
// written.
std::string front_sensor_start(std::string_view written) {
    return written == "2" ? std::string("1") : std::string(written);
}

constexpr const char* kRearPresent = "/var/rear_camera";  // written when the board is prepared
constexpr const char* kRearPower = "/sys/devices/platform/vorn-gpio/rcamenable";
constexpr const char* kRearCheck = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";

bool first_is(const char* path, char c) {
    std::string v;
    return bfs::read_file(path, v) == 0 && !v.empty() && v[0] == c;
}

// The rear camera's link check: a write switches the check on or off, and
// the attribute shows whether the link answers, that is whether the board
// has a rear camera and it is powered, whatever was written. A board
// prepared without var/rear_camera keeps what was written.
std::string rear_link_check(std::string_view written) {
    if (!bfs::exists(kRearPresent)) return std::string(written);
    return !first_is(kRearPresent, '0') && first_is(kRearPower, '1') ? "1" : "0";
}

// The rear camera's power: its link answers while it is on.
std::string rear_power(std::string_view written) {
    if (bfs::exists(kRearPresent)) {
        const bool answers = !first_is(kRearPresent, '0') && written == "1";
        bfs::write_file_atomic(kRearCheck, answers ? "1\n" : "0\n");
    }
    return std::string(written);
}

struct Drivers {
    Drivers() {
        cmd::register_attribute_driver("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write", front_sensor_start);
        cmd::register_attribute_driver(kRearCheck, rear_link_check);
        cmd::register_attribute_driver(kRearPower, rear_power);
    }
} g_drivers;

}  // namespace
