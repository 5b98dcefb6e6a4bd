// The accelerometer of the simulated board: what its "value" attribute reads
// at a given time of the board's scenario.
//
// Scenario lines (subject "gsensor"):
//   <t> gsensor rest              the car stands still (1 g on z, a little noise)
//   <t> gsensor bump [g]          a short road bump (default 0.3 g, 0.5 s)
//   <t> gsensor impact <g> [x|y|z] an impact of the given strength (100 ms)
//   <t> gsensor vibrate <g>        a steady vibration until the next line
#pragma once

#include "board/scenario/board_scenario.h"

#include <array>
#include <cstdint>
#include <vector>

namespace board_accel {

// Raw counts: 1024 is 0 g, 512 counts per g.
inline constexpr int kZeroG = 1024;
inline constexpr int kCountsPerG = 512;

struct Sample {
    int16_t x, y, z;
};

class Model {
public:
    explicit Model(std::vector<board_scenario::Event> events, uint32_t seed = 1);
    // The sample at t seconds since the board started.
    Sample at(double t);
    // The 8 bytes of the "value" attribute: x, y, z little-endian and 2 unused.
    static std::array<uint8_t, 8> encode(const Sample& s);

private:
    std::vector<board_scenario::Event> events_;
    uint32_t rng_;
    int noise();
};

}  // namespace board_accel
