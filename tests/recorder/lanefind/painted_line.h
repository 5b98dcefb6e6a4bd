// Whether a line in the lane result lies on a line the board's road scene
// paints. The finder votes for its lines in steps of 5 degrees and reports
// the segment it picked extended to the region's top and bottom rows, so a
// line it found on the paint can end well off the paint's centre at either
// row while it runs over the paint in between; a line on some other
// marking misses the paint or runs at another angle.
#pragma once

#include "board/media/road_scene.h"
#include "recorder/lanefind/lanefind.h"

#include <cmath>

namespace lane_test {

inline constexpr double kPaintHalfWidthM = 0.075;
// Two of the finder's angle steps: the step of its votes and as much again
// for the end points of its walk along a stair of edge pixels.
inline constexpr double kAngleToleranceDeg = 10.0;

struct PaintFit {
    double top_off = 0;     // pixels from the paint's centre on the top row
    double bottom_off = 0;  // and on the bottom row
    double angle_deg = 0;   // between the line and the paint
    bool crosses = false;   // meets the paint between the two rows
    bool on_paint() const { return crosses && std::fabs(angle_deg) <= kAngleToleranceDeg; }
};

// The fit of a line (end points on rows yTop and yBottom) to the painted
// line at x_m metres from the lane centre, with the car lateral_m off the
// centre.
inline PaintFit fit_to_paint(const lane_line& l, double x_m, double lateral_m) {
    PaintFit f;
    double top = 0, bottom = 0, top_edge = 0, bottom_edge = 0;
    if (l.yBottom <= l.yTop ||
        !board_media::front_column(LANE_WIDTH, LANE_HEIGHT, l.yTop, x_m, lateral_m, &top) ||
        !board_media::front_column(LANE_WIDTH, LANE_HEIGHT, l.yBottom, x_m, lateral_m, &bottom) ||
        !board_media::front_column(LANE_WIDTH, LANE_HEIGHT, l.yTop, x_m + kPaintHalfWidthM, lateral_m, &top_edge) ||
        !board_media::front_column(LANE_WIDTH, LANE_HEIGHT, l.yBottom, x_m + kPaintHalfWidthM, lateral_m,
                                   &bottom_edge))
        return f;
    f.top_off = l.xTop - top;
    f.bottom_off = l.xBottom - bottom;
    const double top_half = std::fabs(top_edge - top), bottom_half = std::fabs(bottom_edge - bottom);
    f.crosses = f.top_off * f.bottom_off <= 0 || std::fabs(f.top_off) <= top_half ||
                std::fabs(f.bottom_off) <= bottom_half;
    const double rows = l.yBottom - l.yTop;
    f.angle_deg = (std::atan2(l.xTop - l.xBottom, rows) - std::atan2(top - bottom, rows)) * 180 / M_PI;
    return f;
}

}  // namespace lane_test
