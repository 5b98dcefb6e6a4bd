// Lane finder: region, edge map, segment search, line picker, tracking,
// calibration and the departure warning.
#include "recorder/lanefind/lanefind.h"

#include "common/log.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "recorder/system/system.config.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Finds the left and right lane lines in a camera frame and warns when the vehicle drifts across
// one. lanefind_process_frame drives one shared module object through chroma emphasis, smoothing,
// edge map, segment search and line picking, then calibration or the departure check, and clears
// the working planes last. The image steps follow the region rows that lanefind_build_rows derives
// from the bounds, so a changed bound needs a rebuild. Picked lines feed the lock, which moves the
// bounds for later frames. lanefind_init and VORN_ResetAxis must come before the first frame:
// without the angle tables or a region, no segment is found.
constexpr const char* kModule = "lanefind/lanefind.c";
constexpr int W = LANE_WIDTH;
constexpr int H = LANE_HEIGHT;
constexpr int kPlane = W * H;
constexpr int kAngleRows = 18;
constexpr int kMaxBins = 641;
constexpr int kMaxPoints = kPlane;
// Limits the points that start a search, not those a line may run through: later points are tried
// first and the surplus stays in the mask.
constexpr int kMaxSearchPoints = 1000;
constexpr int kVoteMin = 10;
constexpr int kMinHeight = 5;
// A walk along a line crosses one missing pixel; a second one in a row ends it.
constexpr int kMaxGap = 1;
constexpr int kLowThreshold = 30;
constexpr int kHighThreshold = 50;
constexpr int kEdge = 250;
// Bounds stay within this range so no sum of two of them can overflow.
constexpr int kBoundLimit = 4 * W;

struct point {
    int32_t x;
    int32_t y;
};

// A candidate reduced to its sort key. index leads back to its place in the candidate list, which
// sorting by xBottom would otherwise lose.
struct pick_entry {
    int32_t index;
    int32_t xTop;
    int32_t xBottom;
};

// State kept between frames together with the working planes. res is the private working copy, and
// lanefind_publish copies it whole to segment, which belongs to the caller. Histories, lock and
// departure state live on from frame to frame, while mask, gradients, votes and candidates are
// cleared after a processed frame.
struct lanefind_module {
    ldws_result res{};
    ldws_result* segment = nullptr;

    // Calibration.
    int calibState = 0;
    // Stays 1 after calibState reaches complete, until the request is withdrawn. While it is set
    // no lock is taken, and check_segment refuses lines that meet the image's bottom edge outside
    // the frame.
    int calibrating = 0;
    int calibCount = 0;
    long calibSumLeft = 0;
    long calibSumRight = 0;

    // Departure.
    lanefind_departure_state dep{1, 0, 90, 3, 0, false, 0};

    // Working planes.
    std::array<uint8_t, LANE_FRAME_SIZE> frame{};
    std::array<uint8_t, kPlane> smooth{};
    std::array<uint8_t, kPlane> edge{};
    std::array<uint8_t, kPlane> mask{};
    std::array<int32_t, kPlane> gx{};
    std::array<int32_t, kPlane> gy{};
    std::array<int32_t, kPlane> mag{};
    // One row of votes per tested angle. The row stride is kMaxBins even when bins is smaller.
    std::array<int32_t, kAngleRows * kMaxBins> accum{};
    std::array<point, kMaxPoints> points{};
    // Points into mask: the pixels passed by the current walk, so that a finished segment can be
    // wiped from it.
    std::vector<uint8_t*> visited;
    std::array<lane_candidate, LANE_MAX_CANDIDATES> cand{};
    int candCount = 0;
    std::array<pick_entry, LANE_MAX_CANDIDATES> pick{};
    std::array<lane_row_bounds, H + 1> rows{};

    // Angle tables.
    int angleCount = 0;
    int bins = kMaxBins;
    int binOffset = 320;
    // dtab holds cosine and sine divided by the distance step; itab holds the same values in 16.16
    // fixed point for the vote loop.
    std::vector<std::array<double, 2>> dtab;
    std::vector<std::array<int32_t, 2>> itab;
};

// The object is created on first use and not deleted, so references to it stay valid until the
// process ends.
lanefind_module& M() {
    static lanefind_module* m = new lanefind_module();
    return *m;
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Rounds halves away from zero: 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0) = -3. A plain
// cast would truncate both to 2 and -2.
int round_half_away(double v) { return static_cast<int>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

// The region rows that the 3 x 3 steps may touch: they read one row above a
// row and up to two rows below, and two columns to the right.
int region_top(const ldws_result& r) { return clampi(r.roiTop, 0, H); }
// May return H, one past the last image row. The row table has an entry for it but the planes do
// not, so loops over the planes must stop before it or cap it.
int region_bottom(const ldws_result& r) { return clampi(r.roiBottom, 0, H); }

// Intersection of the horizontal row y with the line through (x1,y1)-(x2,y2)
// by the determinant formula; false when the lines are (nearly) parallel.
bool intersect_row(double y, double x1, double y1, double x2, double y2, int& out) {
    // The row is written as the line from (0, y) to (W, y), which makes d equal to W * (y1 - y2);
    // a refusal therefore means that the other line is horizontal. For (0,240)-(200,100) and row
    // 170, d is 56000, a is -48000 and b is -68000, which gives x = 100.
    const double x3 = 0, y3 = y, x4 = W, y4 = y;
    double d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4);
    if (std::fabs(d) < 0.01) return false;
    double a = x1 * y2 - y1 * x2;
    double b = x3 * y4 - y3 * x4;
    double x = (a * (x3 - x4) - (x1 - x2) * b) / d;
    out = static_cast<int>(x);  // truncation toward zero
    return true;
}

// The steps the tables can be built for. The vote adds x and y times the
// integer table's 16.16 values in 32 bits, which a distance step below
// (width + height) * 65536 / 2^31 (about 0.02 pixels) would overflow; an
// angle step below a tenth of a degree would ask for tables of millions of
// rows. Neither finds lanes any better than the steps the thread uses.
constexpr double kMinDistanceStep = 0.05;
constexpr double kMinAngleStep = 3.14159 / 1800;

bool steps_valid(double distance_step, double angle_step) {
    // Infinity would pass both lower limits, so finiteness has to be tested separately.
    return std::isfinite(distance_step) && std::isfinite(angle_step) && distance_step >= kMinDistanceStep &&
           angle_step >= kMinAngleStep;
}
static_assert((W + H) * 65536.0 / kMinDistanceStep < 2147483647.0);

void build_angle_tables(double distance_step, double angle_step) {
    auto& m = M();
    // Refused steps are replaced by 2 pixels and one degree, so the tables are usable whatever was
    // passed in.
    if (!steps_valid(distance_step, angle_step)) {
        distance_step = 2.0;
        angle_step = 3.14159 / 180;
    }
    m.angleCount = round_half_away(3.14159 / angle_step);
    if (m.angleCount < 180) m.angleCount = 180;  // the vote ranges reach 175 degrees
    double inverse = 1.0 / distance_step;
    m.dtab.assign(m.angleCount, {0, 0});
    m.itab.assign(m.angleCount, {0, 0});
    double theta = 0;
    for (int i = 0; i < m.angleCount; ++i) {
        double c = std::cos(theta) * inverse;
        double s = std::sin(theta) * inverse;
        m.dtab[i] = {c, s};
        m.itab[i] = {static_cast<int32_t>(c * 65536.0), static_cast<int32_t>(s * 65536.0)};
        theta += angle_step;
    }
    // Distances can be negative, so bin numbers are shifted by half the table. A step of 2.0 gives
    // 640.5, rounded to 641 bins with offset 320. Smaller steps hit the cap, and the vote loop
    // skips distances that fall outside the table.
    m.bins = std::clamp(round_half_away(1281.0 / distance_step), 1, kMaxBins);
    m.binOffset = (m.bins - 1) / 2;
}

// Prepares the planes for the next frame. Gradients are written just between the row bounds, yet
// the suppression compares with neighbours that may lie beyond them, so leftovers would act as
// false rivals. The bottom row is included because the search collects points from it. smooth and
// edge are missing here since their own steps clear them first.
void clear_region_planes() {
    auto& m = M();
    int top = region_top(m.res);
    int bottom = std::min(region_bottom(m.res), H - 1);
    for (int y = top; y <= bottom; ++y) {
        size_t o = static_cast<size_t>(y) * W;
        std::memset(&m.mask[o], 0, W);
        std::memset(&m.gx[o], 0, W * sizeof(int32_t));
        std::memset(&m.gy[o], 0, W * sizeof(int32_t));
        std::memset(&m.mag[o], 0, W * sizeof(int32_t));
    }
    m.accum.fill(0);
    std::memset(m.points.data(), 0, sizeof(m.points));
    m.cand = {};
    m.candCount = 0;
}

// --- Frame steps ---------------------------------------------------------------

void emphasise_chroma() {
    auto& m = M();
    const ldws_result& r = m.res;
    int top = region_top(r), bottom = region_bottom(r);
    uint8_t* luma = m.frame.data();
    const uint8_t* c1 = m.frame.data() + LANE_CHROMA1_OFFSET;
    const uint8_t* c2 = m.frame.data() + LANE_CHROMA2_OFFSET;
    for (int y = top; y < bottom; ++y) {
        int x0 = std::max(m.rows[y].left, 0);
        int x1 = std::min(m.rows[y].right, W);
        for (int x = x0; x < x1; ++x) {
            // One chroma sample covers a 2 x 2 block of luma: x = 101, y = 51 reads sample 25 *
            // 200 + 50 = 5050.
            size_t ci = static_cast<size_t>(y / 2) * (W / 2) + x / 2;
            uint8_t& l = luma[static_cast<size_t>(y) * W + x];
            l = lanefind_emphasis(l, c1[ci], c2[ci]);
        }
    }
}

void smooth_luma() {
    auto& m = M();
    const ldws_result& r = m.res;
    int top = region_top(r), bottom = region_bottom(r);
    for (int y = top; y < bottom; ++y) std::memset(&m.smooth[static_cast<size_t>(y) * W], 0, W);
    const uint8_t* in = m.frame.data();
    int ylast = std::min(bottom, H - 2);  // the 3 x 3 block must lie inside the image
    for (int y = top; y < ylast; ++y) {
        // Four extra columns on both sides give the gradient step smoothed pixels beyond the row
        // bounds; the zeros left there would otherwise show up as an edge along the region's
        // border.
        int x0 = std::max(m.rows[y].left - 4, 0);
        int x1 = std::min(m.rows[y].right + 4, W - 2);
        for (int x = x0; x < x1; ++x) {
            const uint8_t* a = in + static_cast<size_t>(y) * W + x;
            const uint8_t* b = a + W;
            const uint8_t* c = b + W;
            // The weights add up to 16 but the divisor is 24, so the result has two thirds of the
            // brightness: a flat 240 becomes 160. The gradient thresholds apply to this reduced
            // scale, so a new divisor would need new thresholds.
            int s = a[0] + 2 * a[1] + a[2] + 2 * b[0] + 4 * b[1] + 2 * b[2] + c[0] + 2 * c[1] + c[2];
            m.smooth[static_cast<size_t>(y + 1) * W + x + 1] = static_cast<uint8_t>(s / 24);
        }
    }
}

void edge_map() {
    auto& m = M();
    const ldws_result& r = m.res;
    int top = region_top(r), bottom = region_bottom(r);
    for (int y = top; y < bottom; ++y) std::memset(&m.edge[static_cast<size_t>(y) * W], 0, W);

    // Gradient, centred one pixel right and below of (x, y).
    int ylast = std::min(bottom, H - 2);
    for (int y = top; y < ylast; ++y) {
        int x0 = std::max(m.rows[y].left, 0);
        int x1 = std::min(m.rows[y].right, W - 2);
        for (int x = x0; x < x1; ++x) {
            const uint8_t* a = &m.smooth[static_cast<size_t>(y) * W + x];
            const uint8_t* b = a + W;
            const uint8_t* c = b + W;
            // The weights of both kernels add up to zero, which keeps flat areas at zero: with 50
            // in all nine pixels, gx is 200 - 250 + 50 = 0, and gy comes out the same way.
            // Changing one weight needs a matching change in another.
            int gx = (a[2] + 2 * b[2] + c[2]) - (2 * a[0] + 2 * b[0] + c[0]) + b[1];
            int gy = (c[0] + 2 * c[1] + c[2]) - (a[0] + 3 * a[1] + a[2]) + b[0];
            size_t o = static_cast<size_t>(y + 1) * W + x + 1;
            m.gx[o] = gx;
            m.gy[o] = gy;
            m.mag[o] = std::abs(gx) + std::abs(gy);
        }
    }

    // Non-maximum suppression; the tests look one pixel around (x, y).
    const int middle = r.roiMiddle;
    int ys = std::max(top, 1);
    int ye = std::min(bottom, H - 1);
    for (int y = ys; y < ye; ++y) {
        // Keeps four columns away from the region's slanted borders. Rows of eight columns or
        // fewer yield no pixels: left 200 and right 206 give start 202 and end 202.
        int start = std::min(m.rows[y].left + 4, m.rows[y].right - 4);
        int end = std::max(m.rows[y].right - 4, start);
        start = std::max(start, 1);
        end = std::min(end, W - 1);
        for (int x = start; x < end; ++x) {
            size_t o = static_cast<size_t>(y) * W + x;
            int mv = m.mag[o];
            // An early exit for weak pixels. Marking an edge further down still takes a magnitude
            // above kHighThreshold.
            if (mv <= kLowThreshold) continue;
            int gx = m.gx[o], gy = m.gy[o];
            bool keep;
            auto magat = [&](int dx, int dy) { return m.mag[o + dy * W + dx]; };
            auto vertical = [&] { return mv > magat(0, -1) && mv > magat(0, 1); };
            if (gx == 0) {
                keep = vertical();
            } else {
                // t is the gradient's slope gy / gx times 1024, so the limits near 424 and 2472
                // are slopes of about 0.41 and 2.41, or 22.5 and 67.5 degrees. Equal gradients of
                // 100 give 1024, a diagonal. Diagonal edges count just on the side where a lane
                // line leans that way: positive slopes up to the middle column, negative ones from
                // it onwards.
                long t = (static_cast<long>(gy) * 1024) / gx;
                if (std::labs(t) <= 423)
                    keep = mv > magat(-1, 0) && mv > magat(1, 0);
                else if (t >= 424 && t <= 2472)
                    keep = x <= middle && mv >= magat(-1, -1) && mv >= magat(1, 1);
                else if (t >= -2472 && t <= -424)
                    keep = x >= middle && mv >= magat(1, -1) && mv >= magat(-1, 1);
                else
                    keep = vertical();
            }
            if (keep && mv > kHighThreshold) m.edge[o] = kEdge;
        }
    }

    // Isolated points.
    for (int y = top; y < ylast; ++y) {
        int x0 = std::max(m.rows[y].left, 0);
        int x1 = std::min(m.rows[y].right, W - 2);
        for (int x = x0; x < x1; ++x) {
            size_t o = static_cast<size_t>(y + 1) * W + x + 1;
            if (!m.edge[o]) continue;
            // Removing points during the scan does not affect later tests, because a removed point
            // had no marked neighbour that could have relied on it.
            bool alone = !m.edge[o - W - 1] && !m.edge[o - W] && !m.edge[o - W + 1] && !m.edge[o - 1] &&
                         !m.edge[o + 1] && !m.edge[o + W - 1] && !m.edge[o + W] && !m.edge[o + W + 1];
            if (alone) m.edge[o] = 0;
        }
    }
}

// --- Segment check -----------------------------------------------------------------

bool check_segment(int x0, int y0, int x1, int y1, int index) {
    // Extends the segment to the region's top and bottom rows and stores it at cand[index] if it
    // is plausible; index must be below LANE_MAX_CANDIDATES. A negative slope means a left line,
    // since y grows downwards. With region rows 100 to 220, the segment (100,200)-(150,150) has v
    // = -1 and gives xt = 200, xb = 80 and, at row 240, xbase = 60.
    auto& m = M();
    ldws_result& r = m.res;
    // A vertical segment has no finite slope and would divide by zero below.
    if (x1 == x0) return false;
    const int top = r.roiTop, bottom = r.roiBottom;
    const double s = static_cast<double>(y1 - y0) / static_cast<double>(x1 - x0);
    if (s == 0) return false;  // a horizontal segment meets no region row
    const double v = 1.0 / s;
    const bool disarmed = m.dep.disarmed != 0;
    const bool locked = r.lockFlag == 1;
    if (s < 0) {
        int xt = x0 - static_cast<int>(v * (y0 - top));
        if (xt < r.leftBound || xt > r.rightBound) return false;
        int xb = x1 - static_cast<int>(v * (y1 - bottom));
        if (xt < xb) return false;
        int xbase = x1 - static_cast<int>(v * (y1 - H));
        // While disarmed, a line must lie in its own half and reach the image's bottom edge inside
        // the frame; while armed it may land up to 100 columns outside. The refusals counted here
        // hold back re-arming in lanefind_check_departure.
        if (disarmed) {
            if (x1 > r.roiMiddle) return false;
            if (xbase < 0) {
                ++r.leftRefused;
                return false;
            }
        } else if (xbase < -100) {
            ++r.leftRefused;
            return false;
        }
        // With a lock, a candidate must fit what is already known. laneType and the lines still
        // describe the previous pick, because the search runs before pick_lines.
        if (locked) {
            switch (r.laneType) {
            case LANE_TYPE_BOTH:
                if (std::abs(xt - r.left.xTop) > 15 || std::abs(xb - r.left.xBottom) > 30) return false;
                break;
            case LANE_TYPE_LEFT:
                if (std::abs(xt - r.left.xTop) > 15) return false;
                break;
            case LANE_TYPE_RIGHT:
                // With just the right line known, the left one must have moved from its locked
                // place about as far as the right one did: if the right line is 40 columns off its
                // lock position, a left candidate 10 to 70 columns off is accepted.
                if (std::abs(std::abs(r.right.xBottom - r.lockRightBottom) - std::abs(xb - r.lockLeftBottom)) > 30)
                    return false;
                break;
            case LANE_TYPE_NONE:
                if (std::abs(xb - r.lockLeftBottom) > 30 && std::abs(xb - r.leftBound) > 30) return false;
                break;
            default:
                break;
            }
        }
        if (m.calibrating && xbase < 0) return false;
        m.cand[index] = {LANE_TYPE_LEFT, xt, top, xb, bottom};
        ++r.leftAccepted;
        return true;
    }
    // The right line is tested in the same manner, with the limits taken from the frame's right
    // edge: xbase may not exceed W while disarmed, or W + 100 while armed.
    int xt = x1 - static_cast<int>(v * (y1 - top));
    if (xt < r.leftBound || xt > r.rightBound) return false;
    int xb = x0 - static_cast<int>(v * (y0 - bottom));
    if (xb < xt) return false;
    int xbase = x1 - static_cast<int>(v * (y1 - H));
    if (disarmed) {
        if (x1 < r.roiMiddle) return false;
        if (xbase > W) {
            ++r.rightRefused;
            return false;
        }
    } else if (xbase > W + 100) {
        ++r.rightRefused;
        return false;
    }
    if (locked) {
        switch (r.laneType) {
        case LANE_TYPE_BOTH:
            if (std::abs(xt - r.right.xTop) > 30 || std::abs(r.right.xBottom - xb) > 30) return false;
            break;
        case LANE_TYPE_RIGHT:
            if (std::abs(xt - r.right.xTop) > 15) return false;
            break;
        case LANE_TYPE_LEFT:
            if (std::abs(std::abs(r.left.xBottom - r.lockLeftBottom) - std::abs(xb - r.lockRightBottom)) > 30)
                return false;
            break;
        case LANE_TYPE_NONE:
            if (std::abs(xb - r.lockRightBottom) > 30 && std::abs(xb - r.rightBound) > 30) return false;
            break;
        default:
            break;
        }
    }
    if (m.calibrating && xbase > W) return false;
    m.cand[index] = {LANE_TYPE_RIGHT, xt, top, xb, bottom};
    ++r.rightAccepted;
    return true;
}

// --- Segment finder (progressive probabilistic Hough transform) ---------------------

int find_segments(int n, int angle_base, int limit, int count) {
    // Each starting point votes for the lines through it at up to 18 angles, five table entries
    // apart, from angle_base on. Once one of its bins holds kVoteMin votes, the line is walked
    // both ways through the mask. New candidates are appended from count on, and the total is
    // returned.
    auto& m = M();
    // Points were collected from the bottom row upwards, so going backwards starts at the top of
    // the region, and beyond 1000 points the lowest ones do not start a search.
    const int first = n > kMaxSearchPoints ? n - kMaxSearchPoints : 0;
    for (int p = n - 1; p >= first; --p) {
        const int px = m.points[p].x, py = m.points[p].y;
        // The pixel may have been wiped as part of an earlier segment.
        if (!m.mask[static_cast<size_t>(py) * W + px]) continue;

        int best = -1, bestCount = 0;
        for (int k = 0; k < kAngleRows; ++k) {
            int ai = angle_base + 5 * k;
            if (ai >= m.angleCount) break;
            // With a 2-pixel step, angle 0 has a table value of 32768, so x = 100 gives 3276800 >>
            // 16 = 50, which is bin 370 after the offset.
            int32_t dist = px * m.itab[ai][0] + py * m.itab[ai][1];
            int bin = (dist >> 16) + m.binOffset;
            if (bin < 0 || bin >= m.bins) continue;
            int c = ++m.accum[k * kMaxBins + bin];
            if (c > bestCount) {
                bestCount = c;
                best = ai;
            }
        }
        if (best < 0 || bestCount < kVoteMin) continue;

        // The table stores the line's normal (cos, sin); the line itself runs at right angles to
        // it, along (-sin, cos).
        const double a = -m.dtab[best][1];
        const double b = m.dtab[best][0];
        // The walk moves a whole pixel along the longer axis and a 16.16 fraction along the other,
        // so no pixel of a steep or flat line is skipped. At 60 degrees x is the longer axis and
        // dy0 is about 37837, or 0.58 rows per column. The added 32768 is half a pixel, which
        // makes the shift round to the nearest one.
        const bool xstep = std::fabs(a) > std::fabs(b);
        int dx0, dy0;
        int64_t fx, fy;
        if (xstep) {
            if (a == 0) continue;
            dx0 = a > 0 ? 1 : -1;
            dy0 = round_half_away(b * 65536.0 / std::fabs(a));
            fx = px;
            fy = (static_cast<int64_t>(py) << 16) + 32768;
        } else {
            if (b == 0) continue;
            dy0 = b > 0 ? 1 : -1;
            dx0 = round_half_away(a * 65536.0 / std::fabs(b));
            fx = (static_cast<int64_t>(px) << 16) + 32768;
            fy = py;
        }

        point ends[2] = {{0, 0}, {0, 0}};
        m.visited.clear();
        // The first walk goes forwards and the second backwards, both from the starting point.
        // That point is set in the mask, so both ends hold a real pixel before a gap can stop the
        // walk.
        for (int k = 0; k < 2; ++k) {
            int64_t x = fx, y = fy;
            const int64_t dx = k == 0 ? dx0 : -dx0;
            const int64_t dy = k == 0 ? dy0 : -dy0;
            int gap = 0;
            for (;;) {
                int j, i;
                if (xstep) {
                    j = static_cast<int>(x);
                    i = static_cast<int>(y >> 16);
                } else {
                    j = static_cast<int>(x >> 16);
                    i = static_cast<int>(y);
                }
                if (j < 0 || j >= W || i < 0 || i >= H) break;
                uint8_t* mp = &m.mask[static_cast<size_t>(i) * W + j];
                m.visited.push_back(mp);
                if (*mp) {
                    gap = 0;
                    // The end moves on just at set pixels, so a bridged gap at the tip does not
                    // lengthen the segment.
                    ends[k] = {j, i};
                } else if (++gap > kMaxGap) {
                    break;
                }
                x += dx;
                y += dy;
            }
        }

        if (std::abs(ends[1].y - ends[0].y) >= kMinHeight) {
            // The count is tested first because check_segment writes to cand[count].
            if (count < LANE_MAX_CANDIDATES && check_segment(ends[0].x, ends[0].y, ends[1].x, ends[1].y, count)) {
                ++count;
                if (count >= limit) return count;
            }
            // Pixels of a segment that is tall enough are wiped even when check_segment refused
            // it, so they do not start the same line again. Shorter runs stay and can still become
            // part of another line.
            for (uint8_t* mp : m.visited) *mp = 0;
        }
    }
    return count;
}

int search_segments() {
    auto& m = M();
    ldws_result& r = m.res;
    // These counters describe a single frame; lanefind_check_departure compares them after the
    // search.
    r.leftAccepted = r.leftRefused = r.rightAccepted = r.rightRefused = 0;
    const int top = region_top(r), bottom = region_bottom(r);
    if (top >= bottom) {
        r.points1 = r.points2 = 0;
        return 0;
    }
    const int ystart = std::min(bottom, H - 1);

    int n = 0;
    for (int y = ystart; y > top; --y) {
        int xs = std::max(m.rows[y].left, 0);
        int xe = std::min(r.rightBound, W);
        for (int x = xs; x < xe; ++x) {
            size_t o = static_cast<size_t>(y) * W + x;
            if (!m.edge[o] || n >= kMaxPoints) continue;
            m.mask[o] = 1;
            m.points[n++] = {x, y};
        }
    }
    r.points1 = n;
    int count = 0;
    // Table entries 0 to 85 have normals of lines that lean right towards the top, the left lane
    // lines. This search stops at 25 candidates.
    if (n) count = find_segments(n, 0, 25, 0);

    // The second pass scans from the right and uses entries 90 to 175, the right lane lines. It
    // marks its pixels in the mask again, because the first search may have wiped some, and adds
    // its finds behind the left ones.
    n = 0;
    for (int y = ystart; y > top; --y) {
        int xs = std::min(m.rows[y].right, W - 1);
        int xe = std::max(r.leftBound, -1);
        for (int x = xs; x > xe; --x) {
            size_t o = static_cast<size_t>(y) * W + x;
            if (!m.edge[o] || n >= kMaxPoints) continue;
            m.mask[o] = 1;
            m.points[n++] = {x, y};
        }
    }
    r.points2 = n;
    if (n) count = find_segments(n, 90, LANE_MAX_CANDIDATES, count);
    m.candCount = count;
    return count;
}

// --- Line picker and history ---------------------------------------------------------

void history_push(lane_history& h, const lane_line& l) {
    // The history is a ring of x, y pairs: entry i occupies elements 2i and 2i + 1, and once the
    // ring is full the oldest entry is overwritten.
    int i = clampi(h.index, 0, LANE_HISTORY - 1);
    h.top[2 * i] = l.xTop;
    h.top[2 * i + 1] = l.yTop;
    h.bottom[2 * i] = l.xBottom;
    h.bottom[2 * i + 1] = l.yBottom;
    h.index = (i + 1) % LANE_HISTORY;
}

// Picks one candidate of a side; -1 when the side has fewer than two.
int pick_side(int n, int type) {
    // Filters the candidates of one side, sorts them by their bottom column and picks one by a
    // weighted position. left, right and laneType still hold the previous pick here and serve as
    // the reference.
    auto& m = M();
    ldws_result& r = m.res;
    const bool left = type == LANE_TYPE_LEFT;
    const int current = left ? r.left.xBottom : r.right.xBottom;
    const int own = left ? r.leftBound : r.rightBound;
    const int other = left ? r.rightBound : r.leftBound;
    // While armed, a side that was seen last time may move by no more than 30 columns at the
    // bottom.
    const bool near_rule = !m.dep.disarmed && (r.laneType == type || r.laneType == LANE_TYPE_BOTH);
    int len = 0;
    for (int i = 0; i < std::min(n, LANE_MAX_CANDIDATES); ++i) {
        const lane_candidate& c = m.cand[i];
        if (c.type != type) continue;
        int xb = c.xBottom;
        if (left ? !(xb > 0 && xb < r.roiMiddle) : !(xb > r.roiMiddle && xb < W)) continue;
        // Refuses a line that ends nearer to the opposite bound than to its own.
        if (std::abs(xb - own) > std::abs(xb - other)) continue;
        if (near_rule && std::abs(xb - current) > 30) continue;
        m.pick[len++] = {i, c.xTop, c.xBottom};
    }
    if (left)
        r.pickLeft = len;
    else
        r.pickRight = len;
    if (len == 0) return -1;
    std::sort(m.pick.begin(), m.pick.begin() + len,
              [](const pick_entry& a, const pick_entry& b) { return a.xBottom < b.xBottom; });
    if (len < 2) return -1;
    const long s0 = r.lockFlag == 1 ? current : own;
    // Computes the mean list position weighted by bottom column, with the start value counting as
    // extra weight at position 1. For a start of 100 and bottoms 90, 100 and 110, num is 100 + 0 +
    // 100 + 220 = 420 and den is 400, so position 1 is picked. With two candidates the division
    // gives 0, the leftmost one.
    long num = s0, den = s0;
    for (int j = 0; j < len; ++j) {
        num += static_cast<long>(j) * m.pick[j].xBottom;
        den += m.pick[j].xBottom;
    }
    // A negative start value could make the divisor 0 or push the position
    // off the list; keep it on the list.
    long w = den > 0 ? num / den : 0;
    w = std::clamp<long>(w, 0, len - 1);
    return m.pick[w].index;
}

lane_line line_of(const lane_candidate& c) { return {c.xTop, c.yTop, c.xBottom, c.yBottom}; }

void replace_by_average(int32_t& value, lane_history& h, bool top) {
    // An average of 0 means that the history has too few entries, so the measured value stays.
    int avg = lanefind_history_average(h, top);
    if (avg != 0) value = avg;
}

void pick_lines(int n) {
    auto& m = M();
    ldws_result& r = m.res;
    r.pickLeft = r.pickRight = 0;
    // Both sides are picked before laneType or a line changes, because pick_side compares with the
    // previous values.
    int li = pick_side(n, LANE_TYPE_LEFT);
    int ri = pick_side(n, LANE_TYPE_RIGHT);
    if (li >= 0 && ri >= 0) {
        r.laneType = LANE_TYPE_BOTH;
        r.left = line_of(m.cand[li]);
        r.right = line_of(m.cand[ri]);
        // The lock has to see the measured lines, so it runs before the history averages replace
        // their columns.
        lanefind_update_lock(0);
        history_push(r.leftHistory, r.left);
        history_push(r.rightHistory, r.right);
        replace_by_average(r.left.xTop, r.leftHistory, true);
        replace_by_average(r.left.xBottom, r.leftHistory, false);
        replace_by_average(r.right.xTop, r.rightHistory, true);
        replace_by_average(r.right.xBottom, r.rightHistory, false);
    } else if (li >= 0) {
        // The right line keeps its earlier position; later checks must go by laneType to know
        // which line is fresh.
        r.laneType = LANE_TYPE_LEFT;
        r.left = line_of(m.cand[li]);
        history_push(r.leftHistory, r.left);
        replace_by_average(r.left.xTop, r.leftHistory, true);
        replace_by_average(r.left.xBottom, r.leftHistory, false);
    } else if (ri >= 0) {
        r.laneType = LANE_TYPE_RIGHT;
        r.right = line_of(m.cand[ri]);
        history_push(r.rightHistory, r.right);
        replace_by_average(r.right.xTop, r.rightHistory, true);
        replace_by_average(r.right.xBottom, r.rightHistory, false);
    } else {
        r.laneType = LANE_TYPE_NONE;
    }
}

void copy_current_to_reference() {
    auto& r = M().res;
    r.refLeft = r.left;
    r.refRight = r.right;
}

}  // namespace

// --- Public operations ----------------------------------------------------------------

uint8_t lanefind_emphasis(uint8_t luma, uint8_t chroma1, uint8_t chroma2) {
    // A chroma value above the neutral 128 brightens the pixel by twice the excess; chroma2 counts
    // just when chroma1 does not exceed 128. Luma 100 with chroma1 138 becomes 120, and luma 200
    // with chroma1 178 would be 300 and is held at 255.
    int c1 = chroma1 - 128;
    int v = luma;
    if (c1 > 0) {
        v += 2 * c1;
    } else {
        int c2 = chroma2 - 128;
        if (c2 > 0) v += 2 * c2;
    }
    // Saturate: a wrapped sum would turn the brightest markings dark.
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

int lanefind_history_average(lane_history& h, bool top) {
    // Averages the x values without the smallest and the largest, taking 0 as an empty slot: 100,
    // 102, 104 and 200 give (102 + 104) / 2 = 103. Returns 0 when nothing is left to average.
    int32_t* xs = top ? h.top : h.bottom;
    int minv = 400, maxv = 0, mini = -1, maxi = -1;
    for (int i = 0; i < LANE_HISTORY; ++i) {
        int v = xs[2 * i];
        if (v == 0) continue;
        if (v < minv) {
            minv = v;
            mini = i;
        } else if (v > maxv) {
            maxv = v;
            maxi = i;
        }
    }
    long sum = 0;
    int used = 0;
    for (int i = 0; i < LANE_HISTORY; ++i) {
        int v = xs[2 * i];
        if (v == 0 || i == mini || i == maxi) continue;
        sum += v;
        ++used;
    }
    int avg = used ? static_cast<int>(sum / used) : 0;
    // Once four or more values went into the average, an extreme 30 or more columns away is erased
    // from the history. Top and bottom are cleared together, so that both lists keep describing
    // the same lines.
    if (used >= 4) {
        int ext = mini >= 0 ? mini : maxi;
        if (ext >= 0 && std::abs(xs[2 * ext] - avg) >= 30) {
            h.top[2 * ext] = 0;
            h.bottom[2 * ext] = 0;
        }
    }
    return avg;
}

int lanefind_init(double distance_step, double angle_step) {
    // Resets the whole state except the segment pointer, so the segment may be attached before or
    // after this call. A result of -1 reports that the steps were replaced; the tables are built
    // all the same.
    auto& m = M();
    const bool valid = steps_valid(distance_step, angle_step);
    if (!valid)
        VPRINT_ERR("[%s:%d] steps refused (distance %g, angle %g): the tables use 2.0 and 3.14159 / 180\n", __func__,
                   __LINE__, distance_step, angle_step);
    ldws_result* seg = m.segment;
    m.res = {};
    m.segment = seg;
    m.calibState = m.calibrating = m.calibCount = 0;
    m.calibSumLeft = m.calibSumRight = 0;
    m.dep = {1, 0, 90, 3, 0, false, 0};
    std::memset(m.frame.data(), 0, LANE_LUMA_SIZE);
    m.smooth.fill(0);
    m.edge.fill(0);
    m.mask.fill(0);
    m.gx.fill(0);
    m.gy.fill(0);
    m.mag.fill(0);
    m.accum.fill(0);
    m.rows = {};
    // A walk advances one pixel per step along its longer axis, so both directions together fit
    // into this reserve and the frame loop does not allocate.
    m.visited.reserve(2 * (W + H) + 8);
    build_angle_tables(distance_step, angle_step);
    clear_region_planes();
    return valid ? 0 : -1;
}

// The caller keeps ownership; the memory must hold an ldws_result and stay valid while attached.
// With null, lanefind_publish does nothing.
void lanefind_set_segment(void* segment) { M().segment = static_cast<ldws_result*>(segment); }

void lanefind_publish() {
    auto& m = M();
    if (m.segment) std::memcpy(static_cast<void*>(m.segment), &m.res, sizeof(ldws_result));
}

const ldws_result& lanefind_result() { return M().res; }
const lane_row_bounds* lanefind_rows() { return M().rows.data(); }
int lanefind_candidate_count() { return M().candCount; }

void lanefind_build_rows() {
    // Builds the triangular search region with its tip at (middle, top) and its base across the
    // full width at the bottom row. The bounds shift just the tip: with rows 100 to 240 and middle
    // 200, row 170 spans columns 100 to 300. When top equals bottom no intersection exists and the
    // row stays empty.
    auto& m = M();
    ldws_result& r = m.res;
    r.leftBound = clampi(r.leftBound, -kBoundLimit, kBoundLimit);
    r.rightBound = clampi(r.rightBound, -kBoundLimit, kBoundLimit);
    // Bounds 60 and 340 give 60 + 140 = 200.
    const int middle = r.leftBound + ((r.rightBound - r.leftBound) >> 1);
    r.roiMiddle = middle;
    m.rows = {};
    const int top = region_top(r), bottom = region_bottom(r);
    for (int y = top; y <= bottom; ++y) {
        int lx = 0, rx = 0;
        if (!intersect_row(y, 0, bottom, middle, top, lx)) lx = 0;
        if (!intersect_row(y, W, bottom, middle, top, rx)) rx = 0;
        m.rows[y] = {lx, rx};
    }
}

void VORN_ResetAxis(int keep_bounds) {
    auto& m = M();
    ldws_result& r = m.res;
    // Calibration passes 1 because it has just set its own bounds, which the configuration would
    // overwrite.
    if (keep_bounds == 0) {
        config_ldws c = config_get_ldws();
        // The region rows index the 241-row table and the image planes.
        r.roiTop = clampi(c.roiTop, 0, H);
        r.roiBottom = clampi(c.roiBottom, 0, H);
        int lo = clampi(c.leftOffset, 0, CONFIG_LDWS_OFFSET_MAX);
        int ro = clampi(c.rightOffset, 0, CONFIG_LDWS_OFFSET_MAX);
        // Setting 0 shifts the bound by -25 columns, and a step of one adds 5.
        r.leftOffsetTerm = lo * 5 - 25;
        r.rightOffsetTerm = ro * 5 - 25;
        // The tire x come from the user interface: with their offsets they
        // must still name a column of the frame, 0 to 399.
        r.leftBound = clampi(r.leftOffsetTerm + clampi(c.roiLeft, -kBoundLimit, kBoundLimit), 0, W - 1);
        r.rightBound = clampi(r.rightOffsetTerm + clampi(c.roiRight, -kBoundLimit, kBoundLimit), 0, W - 1);
        // The lock moves the working bounds later on; lanefind_reset_tracking goes back to these
        // copies.
        r.savedLeftBound = r.leftBound;
        r.savedRightBound = r.rightBound;
    }
    VPRINT("%s: (T:%3d/B:%3d/LT:%3d/RT:%3d)\n", "VORN_ResetAxis", r.roiTop, r.roiBottom, r.leftBound, r.rightBound);
    lanefind_build_rows();
    config_set_ldws_reset_axis(0);
    lanefind_publish();
}

// Locks onto the lane once both lines have held a steady distance to their bounds. Calibration,
// the disarmed state and an existing lock prevent it, and so does a line on the inner side of its
// bound. The countdown from 3 takes three steady calls and the fourth one locks; an unsteady call
// starts it over. A release of 1 drops the lock but leaves the moved bounds in place.
void lanefind_update_lock(int release) {
    auto& m = M();
    ldws_result& r = m.res;
    if (m.calibrating) return;
    if (release == 1) {
        r.lockCountdown = 3;
        r.lockFlag = 0;
        return;
    }
    if (m.dep.disarmed || r.lockFlag == 1) return;
    const int dl = r.leftBound - r.left.xBottom;
    const int dr = r.right.xBottom - r.rightBound;
    if (dl < 0 || dr < 0) return;
    int e1, e2;
    // 30 and 30 are the values set by lanefind_reset_tracking, when there is no earlier distance
    // to compare with; the distances themselves must then be below 10.
    if (r.lockDistLeft == 30 && r.lockDistRight == 30) {
        e1 = std::abs(dl);
        e2 = std::abs(dr);
    } else {
        e1 = std::abs(r.lockDistLeft - dl);
        e2 = std::abs(r.lockDistRight - dr);
    }
    if (e1 < 10 && e2 < 10) {
        if (r.lockCountdown == 0) {
            // This is the middle between the lines at the bottom minus the middle at the top. A
            // left line from 180 down to 80 and a right line from 220 down to 320 give -100 + 120
            // - 20 = 0, a lane seen straight ahead.
            int centre = (r.left.xBottom - r.left.xTop) + ((r.right.xBottom - r.left.xBottom) >> 1) -
                         ((r.right.xTop - r.left.xTop) >> 1);
            if (std::abs(centre) < 15) {
                const int t = r.roiBottom * 30 / 200;
                r.lockLeftBottom = r.left.xBottom;
                r.lockRightBottom = r.right.xBottom;
                r.lockLeftTop = r.left.xTop;
                r.lockRightTop = r.right.xTop;
                // The new bounds lie inside the lane by a margin: with roiBottom 200 and no
                // offset, t is 30, so lines at 80 and 320 give bounds 110 and 290. A line that
                // reaches its bound later counts as crossed.
                r.leftBound = r.leftOffsetTerm + r.left.xBottom + t;
                r.rightBound = r.rightOffsetTerm + r.right.xBottom - t;
                lanefind_build_rows();
                r.lockFlag = 1;
            } else {
                r.lockCountdown = 3;
            }
        } else {
            --r.lockCountdown;
        }
    } else {
        r.lockCountdown = 3;
    }
    r.lockDistSum = dl + dr;
    r.lockDistLeft = dl;
    r.lockDistRight = dr;
}

// Restores the saved bounds but not the region rows, so the caller must run lanefind_build_rows
// afterwards.
void lanefind_reset_tracking() {
    auto& m = M();
    ldws_result& r = m.res;
    r.leftHistory = {};
    r.rightHistory = {};
    r.leftBound = r.savedLeftBound;
    r.rightBound = r.savedRightBound;
    r.lockDistLeft = 30;
    r.lockDistRight = 30;
    r.lockFlag = 0;
    r.lockCountdown = 3;
    r.unused26 = 0;
    m.dep.side = 3;
}

void lanefind_calibration_update() {
    auto& m = M();
    ldws_result& r = m.res;
    // Completion takes LANE_CALIB_FRAMES frames in a row with both lines, and the call after the
    // last of them reports it.
    if (m.calibCount < LANE_CALIB_FRAMES) {
        if (r.laneType == LANE_TYPE_BOTH) {
            // The lines of this frame are the provisional tyre marks; the
            // calibration points are the mean over the counted frames.
            copy_current_to_reference();
            m.calibSumLeft += r.refLeft.xBottom;
            m.calibSumRight += r.refRight.xBottom;
            ++m.calibCount;
            r.calibLeft = static_cast<int32_t>(m.calibSumLeft / m.calibCount);
            r.calibRight = static_cast<int32_t>(m.calibSumRight / m.calibCount);
        } else {
            // A frame without both lines starts the mean over, so the result comes from an
            // unbroken run.
            m.calibCount = 0;
            m.calibSumLeft = m.calibSumRight = 0;
        }
        lanefind_publish();
        return;
    }
    m.calibState = LANE_CALIB_COMPLETE;
    r.calibState = LANE_CALIB_COMPLETE;
    copy_current_to_reference();
    VPRINT(LOG_RED "Calibration Complete: lpoint = %3d rPoint = %3d\n" LOG_END, r.calibLeft, r.calibRight);
    lanefind_publish();
}

int lanefind_process_frame(std::span<const uint8_t> frame, double distance_step, double angle_step) {
    auto& m = M();
    ldws_result& r = m.res;
    (void)distance_step;
    (void)angle_step;
    const int calibration = config_get_ldws_calibration();

    // Calibration control.
    if (calibration == 1 && m.calibState == LANE_CALIB_IDLE) {
        // Starting uses up this frame: the bounds for calibration are set and the rows rebuilt,
        // and the search begins with the next frame.
        m.calibState = LANE_CALIB_RUNNING;
        r.calibState = LANE_CALIB_RUNNING;
        m.calibrating = 1;
        m.calibCount = 0;
        m.calibSumLeft = m.calibSumRight = 0;
        r.leftBound = r.savedLeftBound = LANE_CALIB_LEFT_BOUND;
        r.rightBound = r.savedRightBound = LANE_CALIB_RIGHT_BOUND;
        copy_current_to_reference();
        VPRINT(LOG_RED "Calibration Start...Mode(%d) count = %d\n" LOG_END, r.calibState, m.calibCount);
        VORN_ResetAxis(1);
        return 1;
    }
    if (calibration != 1 && m.calibrating) {
        VPRINT(LOG_RED "Calibration End...Mode(%d) count = %d\n" LOG_END, r.calibState, m.calibCount);
        // Going back to idle allows a new request to start. The bounds stay as they are until
        // VORN_ResetAxis(0) loads the configured ones.
        m.calibState = LANE_CALIB_IDLE;
        r.calibState = LANE_CALIB_IDLE;
        m.calibrating = 0;
        m.calibCount = 0;
        lanefind_publish();
    }

    // A short frame is dropped after the calibration control, so a request still takes effect.
    if (frame.size() < LANE_FRAME_SIZE) return 1;
    // The chroma emphasis rewrites the luma, so it works on a private copy.
    std::memcpy(m.frame.data(), frame.data(), LANE_FRAME_SIZE);
    emphasise_chroma();
    smooth_luma();
    edge_map();
    int n = search_segments();
    if (n == 0) {
        // The line positions stay from earlier frames; the type alone tells that nothing was seen.
        r.laneType = LANE_TYPE_NONE;
    } else {
        pick_lines(n);
        r.candidates = n;
        lanefind_publish();
    }
    // While calibration runs there is no departure check. It resumes after completion, even if the
    // request is still set.
    if (calibration == 1) {
        if (m.calibState == LANE_CALIB_RUNNING)
            lanefind_calibration_update();
        else if (m.calibState == LANE_CALIB_COMPLETE)
            lanefind_check_departure();
    } else {
        lanefind_check_departure();
    }
    // Must come last, because the search and the line picker still need these planes and the
    // candidates.
    clear_region_planes();
    return 1;
}

// --- Departure warning -----------------------------------------------------------------

double lanefind_speed_threshold(int enable) {
    // Setting 0 and values out of range select 65535, a speed that is not reached, so no warning
    // is given.
    static constexpr double kThresholds[] = {65535, 60, 70, 80};
    if (enable < 0 || enable > 3) return kThresholds[0];
    return kThresholds[enable];
}

int lanefind_check_speed() {
    auto& d = M().dep;
    double threshold = lanefind_speed_threshold(config_get_ldws_enable());
    // The speed must exceed the threshold: exactly 60 with setting 1 gives 0.
    d.speedFlag = config_get_gps_speed() > threshold ? 1 : 0;
    return d.speedFlag;
}

int lanefind_send_msg(long mailbox, int32_t id, int32_t value) {
    msgq_message msg{};
    msg.mtype = mailbox;
    msg.id = id;
    msg.value = value;
    // A failed send is just logged, and callers get 1 either way.
    if (msgq_send(&msg) < 0) VPRINT_ERR("%s:%d::msgsnd error : \n", kModule, __LINE__);
    return 1;
}

// Returns 1 when the left line is crossed, 2 for the right one, 0 for neither and 3 when no line
// is seen while disarmed.
int lanefind_classify_side() {
    auto& m = M();
    ldws_result& r = m.res;
    const bool disarmed = m.dep.disarmed != 0;
    const int lbx = r.left.xBottom, rbx = r.right.xBottom;
    if (!disarmed && r.lockFlag == 1) {
        const int w0 = r.lockRightBottom - r.lockLeftBottom;
        const int w = rbx - lbx;
        // A lane more than half as wide again as the locked one, such as over 360 for a locked
        // 240, means that one line has jumped away. Setting frameCount to 3 makes the caller act
        // on this frame instead of counting up first; the line that moved further decides the
        // side.
        if (r.laneType == LANE_TYPE_BOTH && w0 + (w0 >> 1) < w) {
            m.dep.frameCount = 3;
            return std::abs(r.lockLeftBottom - lbx) <= std::abs(r.lockRightBottom - rbx) ? 2 : 1;
        }
        // Too narrow a lane does not count as a departure: with a locked width of 240 and
        // roiBottom 200, widths below 210 give 0.
        if (w < w0 - r.roiBottom * 30 / 200) return 0;
        if (r.laneType == LANE_TYPE_BOTH) {
            int dl = r.prevLeftBottom - lbx;
            int dr = r.prevRightBottom - rbx;
            // Sudden shifts are ignored. Returning before the update below keeps the last accepted
            // positions as the reference.
            if (dl + dr > 15 || std::abs(dl) - std::abs(dr) > 15) return 0;
        }
    }
    r.prevLeftBottom = lbx;
    r.prevRightBottom = rbx;
    switch (r.laneType) {
    case LANE_TYPE_NONE:
        return disarmed ? 3 : 0;
    case LANE_TYPE_LEFT:
        return r.leftBound - lbx <= 0 ? 1 : 0;
    case LANE_TYPE_RIGHT:
        return r.rightBound - rbx >= 0 ? 2 : 0;
    case LANE_TYPE_BOTH:
        if (r.leftBound - lbx <= 0) return 1;
        if (r.rightBound - rbx >= 0) return 2;
        return 0;
    default:
        return 0;
    }
}

// Runs a two-state machine once per checked frame. Armed, it counts frames with a crossed line,
// and the fourth in a row records a departure and disarms. Disarmed, it waits for steady lines on
// the proper sides before arming again, so one drift does not warn repeatedly. The speed flag is
// refreshed first because both messages to the user interface depend on it.
void lanefind_check_departure() {
    auto& m = M();
    ldws_result& r = m.res;
    auto& d = m.dep;
    lanefind_check_speed();
    const int side = lanefind_classify_side();

    if (d.disarmed) {
        // Comes up on every 91st disarmed call. If either side then has more accepted than refused
        // segments, tracking restarts from the saved bounds.
        if (--d.resetCountdown < 0) {
            d.resetCountdown = 90;
            if (r.leftAccepted > r.leftRefused || r.rightAccepted > r.rightRefused) {
                lanefind_reset_tracking();
                lanefind_build_rows();
            }
        }
    } else {
        d.resetCountdown = 90;
    }

    if (d.disarmed) {
        // The whole history must lie outside the bounds. An empty right slot holds 0, which is
        // below a positive rightBound, so arming also waits for a right history without empty
        // slots.
        bool inside = true;
        for (int i = 0; i < LANE_HISTORY; ++i) {
            if (r.leftHistory.bottom[2 * i] > r.leftBound) inside = false;
            if (r.rightHistory.bottom[2 * i] < r.rightBound) inside = false;
        }
        if (!inside) d.frameCount = 0;
        if (r.leftRefused > r.leftAccepted || r.rightRefused > r.rightAccepted) d.frameCount = 0;
        if (side == 0) {
            if (d.frameCount <= 2) {
                // Three frames with both lines fill the count and the next one with side 0 arms; a
                // frame that shows fewer lines starts over.
                d.frameCount = r.laneType == LANE_TYPE_BOTH ? d.frameCount + 1 : 0;
            } else {
                d.frameCount = 0;
                d.disarmed = 0;
                // The lock may still describe the lane that was left, so it is dropped and has to
                // be earned again.
                lanefind_update_lock(1);
            }
        }
    } else {
        if (side == 0) {
            d.frameCount = 0;
        } else if (d.frameCount <= 2) {
            ++d.frameCount;
        } else {
            d.frameCount = 0;
            // The state changes even without a GPS fix or enough speed; just the warning itself
            // depends on them.
            d.disarmed = 1;
            d.side = side;
            if (config_get_gps_fixed() == 1 && d.speedFlag == 1) {
                config_set_ldws_side(d.side);
                lanefind_send_msg(MSGQ_PROMPT, MSG_PROMPT_PLAY, 0);
                d.warningTime = static_cast<unsigned>(system_get_msec());
                d.warningActive = true;
                lanefind_send_msg(MSGQ_UI, MSG_LDWS_WARNING, d.side);
            }
        }
    }

    // The end of the warning is checked here and not by a timer, so it comes with the first
    // checked frame after more than 3000 ms.
    if (d.warningActive &&
        system_diff_msec(d.warningTime, static_cast<unsigned>(system_get_msec())) > 3000) {
        d.warningActive = false;
        d.warningTime = 0;
        config_set_ldws_side(0);
        lanefind_send_msg(MSGQ_UI, MSG_LDWS_STATE, d.speedFlag);
    }
}

lanefind_departure_state lanefind_get_departure_state() { return M().dep; }
