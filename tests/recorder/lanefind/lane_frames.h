// Small rendered road frames for the lane finder: 400 x 240 planar 4:2:0,
// grey road, painted lines between known end points.
#pragma once

#include "recorder/lanefind/lanefind.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace lane_test {

struct Line {
    double xBottom;     // x on the bottom row (y = 239)
    double xTop;        // x on the top row (y = topY)
    double topY = 90;
    double bend = 0;    // x offset added at the top, growing with the square of the height
    double width = 7;   // painted width at the bottom, narrowing towards the top
};

struct Scene {
    uint8_t road = 90;
    uint8_t paint = 200;
    int noise = 0;  // uniform +-noise on the luma
    uint32_t seed = 1;
    std::vector<Line> lines;
};

// x of a line's centre on row y.
inline double line_x(const Line& l, double y) {
    double f = (239.0 - y) / (239.0 - l.topY);  // 0 at the bottom, 1 at the top
    return l.xBottom + (l.xTop - l.xBottom) * f + l.bend * f * f;
}

inline std::vector<uint8_t> render(const Scene& s) {
    std::vector<uint8_t> f(LANE_FRAME_SIZE, 128);
    std::mt19937 rng(s.seed);
    std::uniform_int_distribution<int> d(-s.noise, s.noise);
    for (int y = 0; y < LANE_HEIGHT; ++y) {
        for (int x = 0; x < LANE_WIDTH; ++x) {
            int v = s.road;
            for (const Line& l : s.lines) {
                if (y < l.topY) continue;
                double f01 = (239.0 - y) / (239.0 - l.topY);
                double half = l.width * (1.0 - 0.6 * f01) / 2;
                if (std::fabs(x - line_x(l, y)) <= half) v = s.paint;
            }
            if (s.noise) v += d(rng);
            f[static_cast<size_t>(y) * LANE_WIDTH + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return f;
}

}  // namespace lane_test
