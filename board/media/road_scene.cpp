/*
 * Renders the front and rear camera pictures from a SceneState with a simple pinhole projection of
 * a flat road. Geometry turns a picture row into a distance and a lateral position into a column;
 * ground_row() uses it to place the lines of one row, and the fill functions shade the pixels.
 * Luma is painted back to front, sky and ground first and walkers last, and chroma then follows
 * from the same row layouts. The caller sizes the Picture beforehand; an empty one is left alone.
 * Equal states give equal pixels, noise included.
 */
#include "board/media/road_scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace board_media {

namespace {

constexpr double kCameraHeightM = 1.3;
constexpr double kMarkHalfWidthM = 0.075;
constexpr double kDashPeriodM = 12.0;
constexpr double kDashLengthM = 4.0;

// Road layout across, relative to the lane centre (metres).
constexpr double kLeftEdge = -1.75 - kLaneWidthM;  // outer edge of the next lane
// The two lane lines lie half of kLaneWidthM to either side of the centre.
constexpr double kLeftLine = -1.75;                // solid
constexpr double kRightLine = 1.75;                // dashed
constexpr double kShoulderLine = 3.0;              // solid, then grass

// A power of two, so the 32-bit wrap of frame * 7919 does not disturb the offset taken modulo this
// size.
constexpr size_t kNoiseSize = 8192;

// Built once from a fixed seed, so each run gets the same noise. Values run from -5 to 5: the
// remainder by 11 is 0 to 10, less 5.
const std::array<int8_t, kNoiseSize>& noise_table() {
    static const std::array<int8_t, kNoiseSize> table = [] {
        std::array<int8_t, kNoiseSize> t{};
        uint32_t s = 0x2545F491u;
        for (auto& v : t) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<int8_t>(static_cast<int>((s >> 24) % 11) - 5);
        }
        return t;
    }();
    return table;
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Valid for rows from the horizon down; the half-pixel term in depth() keeps its divisor above
// zero on the horizon row itself. For a front picture 240 high, horizon is 108 and fy 288, so the
// bottom row 239 lies 374.4 / 131.5 = 2.85 m away and row 108 about 749 m.
struct Geometry {
    int width, height, horizon;
    double fx, fy;
    Geometry(int w, int h, double horizon_share) : width(w), height(h) {
        horizon = static_cast<int>(h * horizon_share);
        fy = 1.2 * h;
        fx = 0.675 * w;
    }
    // Depth of a ground row below the horizon.
    double depth(int row) const { return fy * kCameraHeightM / (row - horizon + 0.5); }
    double column(double x_m, double z) const { return width / 2.0 + fx * x_m / z; }
};

enum class Ground : uint8_t { Asphalt, Mark, Grass };

// One ground row: where its lines and edges fall.
struct RowLayout {
    double left_edge, shoulder;
    // Left line, right dash if one falls on this row, and shoulder line: count is 2 or 3.
    double marks[3];
    double half;  // marking half width in pixels
    int count;

    Ground at(int x) const {
        // Tests the pixel's centre. The shoulder limit includes half a marking, otherwise the
        // outer half of that line would turn to grass.
        double c = x + 0.5;
        if (c < left_edge || c > shoulder + half) return Ground::Grass;
        for (int i = 0; i < count; ++i)
            if (std::fabs(c - marks[i]) <= half) return Ground::Mark;
        return Ground::Asphalt;
    }
};

bool dash_visible(double world_m) {
    double p = std::fmod(world_m, kDashPeriodM);
    // fmod keeps the sign, and the rear view passes negative positions. Position -9 becomes 3 and
    // lies on a dash; -1 becomes 11 and lies in the gap.
    if (p < 0) p += kDashPeriodM;
    return p < kDashLengthM;
}

RowLayout ground_row(const Geometry& g, int row, double lateral_m, double dash_world_m) {
    const double z = g.depth(row);
    RowLayout r{};
    // The car's offset is subtracted from each road position: when the car moves right, the road
    // shifts left in the picture.
    r.left_edge = g.column(kLeftEdge - lateral_m, z);
    r.shoulder = g.column(kShoulderLine - lateral_m, z);
    // At least 0.6 pixels to each side, so a distant line still covers one pixel centre and does
    // not break up.
    r.half = std::max(0.6, g.fx * kMarkHalfWidthM / z);
    r.marks[r.count++] = g.column(kLeftLine - lateral_m, z);
    if (dash_visible(dash_world_m)) r.marks[r.count++] = g.column(kRightLine - lateral_m, z);
    r.marks[r.count++] = r.shoulder;
    return r;
}

void fill_sky(Picture& out, int horizon, uint32_t frame, int base_top, int base_low) {
    const auto& noise = noise_table();
    // Each frame starts elsewhere in the table and each row is shifted by 61 more, so the noise
    // changes over time. Sky noise is halved to -2 to 2.
    const size_t offset = (frame * 7919u) % kNoiseSize;
    for (int y = 0; y < horizon && y < out.height; ++y) {
        uint8_t* row = out.luma() + static_cast<size_t>(y) * out.width;
        const int base = base_top + (base_low - base_top) * y / std::max(1, horizon);
        for (int x = 0; x < out.width; ++x)
            row[x] = clamp8(base + noise[(offset + x + static_cast<size_t>(y) * 61) % kNoiseSize] / 2);
    }
}

void fill_ground_row(Picture& out, int y, const RowLayout& r, int asphalt, uint32_t frame) {
    const auto& noise = noise_table();
    const size_t offset = (frame * 7919u) % kNoiseSize;
    uint8_t* row = out.luma() + static_cast<size_t>(y) * out.width;
    for (int x = 0; x < out.width; ++x) {
        int base;
        switch (r.at(x)) {
            case Ground::Mark: base = 215; break;
            case Ground::Grass: base = 95; break;
            default: base = asphalt; break;
        }
        row[x] = clamp8(base + noise[(offset + x + static_cast<size_t>(y) * 61) % kNoiseSize]);
    }
}

// Chroma of sky rows and ground rows: bluish sky, neutral road, greenish grass.
template <typename GroundAt>
void fill_chroma(Picture& out, int horizon, GroundAt ground_at) {
    const int cw = out.width / 2, ch = out.height / 2;
    uint8_t* c0 = out.chroma0();
    uint8_t* c1 = out.chroma1();
    for (int cy = 0; cy < ch; ++cy) {
        const int y = cy * 2;
        for (int cx = 0; cx < cw; ++cx) {
            uint8_t a = 128, b = 128;
            // ground_at may be asked only from the horizon down, since the renderers leave the
            // rows above it without a layout. One sample stands for a 2 x 2 block and is chosen by
            // its upper left pixel.
            if (y < horizon) {
                a = 136;
                b = 122;
            } else if (ground_at(y, cx * 2) == Ground::Grass) {
                a = 112;
                b = 120;
            }
            c0[static_cast<size_t>(cy) * cw + cx] = a;
            c1[static_cast<size_t>(cy) * cw + cx] = b;
        }
    }
}

constexpr double kFrontHorizon = 0.45;
constexpr double kRearHorizon = 0.40;
constexpr double kHeadShare = 0.15;  // of the walker's height

// Projects the walker and clips to the picture; false leaves *box untouched. At 6 m in a 400 x 240
// front picture, feet fall at 108 + 62.4 = 170.4 and the head at 88.8, giving rows 88 to 170. The
// head is above the horizon because the walker is taller than the camera is high.
bool walker_rect(const Geometry& g, const Walker& w, Box* box, int* head_bottom) {
    // Written as a negation so that a NaN distance is rejected too, along with walkers too close
    // to project sensibly.
    if (!(w.z_m > 0.5)) return false;
    const double feet = g.horizon + g.fy * kCameraHeightM / w.z_m;
    const double head = g.horizon + g.fy * (kCameraHeightM - kWalkerHeightM) / w.z_m;
    const double left = g.column(w.x_m - kWalkerWidthM / 2, w.z_m);
    const double right = g.column(w.x_m + kWalkerWidthM / 2, w.z_m);
    Box b;
    b.left = std::max(0, static_cast<int>(std::floor(left)));
    b.right = std::min(g.width - 1, static_cast<int>(std::ceil(right)) - 1);
    b.top = std::max(0, static_cast<int>(std::floor(head)));
    b.bottom = std::min(g.height - 1, static_cast<int>(std::ceil(feet)) - 1);
    if (b.left > b.right || b.top > b.bottom) return false;
    *box = b;
    // Taken from the unclipped height, so the head keeps its proportion when the top of the walker
    // is cut off.
    if (head_bottom) *head_bottom = static_cast<int>(head + (feet - head) * kHeadShare);
    return true;
}

void draw_walkers(const Geometry& g, const std::vector<Walker>& walkers, Picture& out) {
    // Farthest first, so a nearer walker covers a farther one.
    std::vector<Walker> order(walkers);
    std::sort(order.begin(), order.end(), [](const Walker& a, const Walker& b) { return a.z_m > b.z_m; });
    for (const Walker& w : order) {
        Box b;
        int head_bottom = 0;
        if (!walker_rect(g, w, &b, &head_bottom)) continue;
        for (int y = b.top; y <= b.bottom; ++y) {
            uint8_t* row = out.luma() + static_cast<size_t>(y) * out.width;
            // The box is inclusive, hence the + 1 for the end of the fill.
            std::fill(row + b.left, row + b.right + 1, y < head_bottom ? kWalkerHeadLuma : kWalkerBodyLuma);
        }
    }
}

}  // namespace

// Shares walker_rect() with the drawing code, so the box agrees with the pixels painted.
bool walker_box(bool front, int width, int height, const Walker& w, Box* box) {
    if (width <= 0 || height <= 0 || !box) return false;
    Geometry g(width, height, front ? kFrontHorizon : kRearHorizon);
    return walker_rect(g, w, box, nullptr);
}

void Picture::resize(int w, int h) {
    width = w;
    height = h;
    // Odd sizes round the chroma planes down: 400 x 240 needs 144000 bytes, 5 x 3 needs 15 + 2 * 2
    // = 19.
    data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
}

double default_lateral_m(double t_s) {
    // Starts at 0; the two swings together cannot exceed 0.55 m.
    return 0.45 * std::sin(t_s * 2.0 * M_PI / 40.0) + 0.1 * std::sin(t_s * 2.0 * M_PI / 13.0);
}

// Has to truncate the same way as the Geometry constructor, or callers would disagree with the
// drawn horizon.
int front_horizon(int height) { return static_cast<int>(height * kFrontHorizon); }

bool front_column(int width, int height, int row, double x_m, double lateral_m, double* column) {
    Geometry g(width, height, kFrontHorizon);
    if (row <= g.horizon) return false;
    *column = g.column(x_m - lateral_m, g.depth(row));
    return true;
}

void render_front(const SceneState& s, Picture& out) {
    if (out.width <= 0 || out.height <= 0) return;
    Geometry g(out.width, out.height, kFrontHorizon);
    fill_sky(out, g.horizon, s.frame, 175, 200);
    std::vector<RowLayout> rows(out.height);
    for (int y = std::max(0, g.horizon); y < out.height; ++y) {
        // Depth plus distance driven is a fixed place on the road, so a dash starting at 12 m is
        // seen at 7 m after driving 5 m.
        rows[y] = ground_row(g, y, s.lateral_m, g.depth(y) + s.distance_m);
        const int asphalt = 72 + 18 * (y - g.horizon) / std::max(1, out.height - g.horizon);
        fill_ground_row(out, y, rows[y], asphalt, s.frame);
    }
    draw_walkers(g, s.walkers, out);
    fill_chroma(out, g.horizon, [&](int y, int x) { return rows[y].at(x); });
}

void render_rear(const SceneState& s, Picture& out) {
    if (out.width <= 0 || out.height <= 0) return;
    Geometry g(out.width, out.height, kRearHorizon);
    // The offset of 17 gives the rear camera a different noise pattern from the front one in the
    // same frame.
    fill_sky(out, g.horizon, s.frame + 17, 150, 185);
    std::vector<RowLayout> rows(out.height);
    for (int y = std::max(0, g.horizon); y < out.height; ++y) {
        // Seen from behind, the dashes move away from the camera.
        rows[y] = ground_row(g, y, 0.0, g.depth(y) - s.distance_m);
        const int asphalt = 64 + 16 * (y - g.horizon) / std::max(1, out.height - g.horizon);
        fill_ground_row(out, y, rows[y], asphalt, s.frame + 17);
    }
    // A following car, its distance slowly changing while the cars move.
    const double z = 12.0 + 3.0 * std::sin(s.drive_s * 2.0 * M_PI / 23.0);
    // The car stands on the road at z, between 9 and 15 m. Its 1.45 m height is slightly more than
    // the camera's, so the roof rises just above the horizon.
    const int bottom = std::min(out.height - 1, g.horizon + static_cast<int>(g.fy * kCameraHeightM / z));
    const int top = std::max(0, g.horizon + static_cast<int>(g.fy * (kCameraHeightM - 1.45) / z));
    const int left = std::max(0, static_cast<int>(g.column(-0.9, z)));
    const int right = std::min(out.width - 1, static_cast<int>(g.column(0.9, z)));
    // The upper third is drawn lighter as the window.
    const int glass = top + (bottom - top) / 3;
    for (int y = top; y <= bottom; ++y) {
        uint8_t* row = out.luma() + static_cast<size_t>(y) * out.width;
        for (int x = left; x <= right; ++x) row[x] = y < glass ? 120 : 45;
    }
    draw_walkers(g, s.walkers, out);
    fill_chroma(out, g.horizon, [&](int y, int x) { return rows[y].at(x); });
}

}  // namespace board_media
