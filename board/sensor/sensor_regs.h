// Stand-ins for the image-sensor register devices /dev/fio (front) and
// /dev/rio (rear). Each write must be one 8-byte record: the register
// address and the value, both 32-bit little-endian. The sensors' registers
// are 16-bit addresses holding 8-bit values; a record outside that, or a
// write of another size, fails with EINVAL as the drivers do.
//
// Every accepted write is appended to BOARD_ROOT/log/fio.log or rio.log as
// "0x%04X 0x%02X" (address, value) and kept in this process for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board_sensor {

struct Write {
    uint32_t address;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

// The writes this process made to the device ("/dev/fio" or "/dev/rio").
std::vector<Write> writes(const std::string& device);
void clear(const std::string& device);
// A sensor that is not fitted: opening its device fails with ENODEV.
void set_present(const std::string& device, bool present);

}  // namespace board_sensor
