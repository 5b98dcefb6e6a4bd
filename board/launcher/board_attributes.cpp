// The drivers behind the board's attributes that answer a write with a value
// of their own, as the kernel's drivers do.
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

struct Drivers {
    Drivers() {
        cmd::register_attribute_driver("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write", front_sensor_start);
    }
} g_drivers;

}  // namespace
