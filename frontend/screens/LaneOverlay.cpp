/*
 * Turns one lane finder result into a list of coloured shapes and paints that list with cairo.
 * laneOverlayShapes() is a pure function: it doubles lane coordinates to screen scale, clamps them
 * to a region and emits the shapes in paint order. The widget keeps the last list given to
 * setShapes() under a mutex, which shapes() and draw() take as well, so a list can be replaced
 * while another thread paints.
 */
#include "LaneOverlay.h"

#include <algorithm>
#include <cairo.h>

namespace {

constexpr gui::Color kKey{50, 50, 60, 255};
constexpr gui::Color kRed{255, 0, 0, 255};
constexpr gui::Color kGreen{0, 255, 0, 255};
constexpr gui::Color kWhite{255, 255, 255, 255};

// Screen value of a lane value; wide enough that no value overflows.
int64_t screen(int32_t v) { return static_cast<int64_t>(v) * 2; }

int clampTo(int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<int64_t>(v, lo, hi)); }

}  // namespace

std::vector<LaneShape> laneOverlayShapes(std::span<const int32_t> w, int screenW, int screenH) {
    std::vector<LaneShape> out;
    // The highest word read below is w[28], but a result shorter than the full block is refused as
    // a whole.
    if (w.size() < LDWS_RESULT_WORDS || screenW <= 0 || screenH <= 0) return out;
    const int left = std::min(100, screenW), right = std::min(700, screenW);
    const int top = clampTo(screen(w[21]), 0, screenH);
    // The 40 extra rows make room for the two white boxes that hang below the lower green line.
    const int bottom = clampTo(screen(w[22]) + 40, 0, screenH);
    // This also guarantees lo <= hi for the X and Y clamps, without which std::clamp is undefined.
    if (bottom <= top || right <= left) return out;

    auto X = [&](int64_t v) { return clampTo(v, left, right); };
    auto Y = [&](int64_t v) { return clampTo(v, top, bottom); };
    auto fill = [&](int64_t x, int64_t y, int64_t wd, int64_t ht, gui::Color c) {
        // Both edges are clamped before the size is taken, so a box crossing the border shrinks
        // instead of moving. With w[27] = 30 the box spans 60 to 120 and becomes x 100, width 20.
        int x1 = X(x), y1 = Y(y), x2 = X(x + wd), y2 = Y(y + ht);
        if (x2 > x1 && y2 > y1) out.push_back({LaneShape::Fill, x1, y1, x2 - x1, y2 - y1, c});
    };

    // Comes first because it overwrites the whole region, including anything painted there before.
    out.push_back({LaneShape::Clear, left, top, right - left, bottom - top, kKey});
    const int32_t type = w[1];
    if (type == 1 || type == 2 || type == 4) {
        // The offset is added before doubling, so the four lines lie 0, 2, 4 and 6 pixels to the
        // right. The 64-bit k keeps the sum from overflowing.
        for (int k = 0; k < 4; ++k) {
            out.push_back({LaneShape::Line, X(screen(w[11] + int64_t{k})), Y(screen(w[12])), X(screen(w[13] + int64_t{k})),
                           Y(screen(w[14])), kRed});
            out.push_back({LaneShape::Line, X(screen(w[15] + int64_t{k})), Y(screen(w[16])), X(screen(w[17] + int64_t{k})),
                           Y(screen(w[18])), kRed});
        }
    }
    fill(100, screen(w[21]), 600, 2, kGreen);
    fill(100, screen(w[22]), 600, 2, kGreen);
    fill(screen(w[27]), screen(w[22]), 60, 40, kWhite);
    fill(screen(w[28]) - 60, screen(w[22]), 60, 40, kWhite);
    return out;
}

LaneOverlayWidget::LaneOverlayWidget(gui::Window* window, std::string name, gui::Rect rel)
    : gui::Widget(gui::WidgetKind::Image, window, std::move(name), rel) {}

void LaneOverlayWidget::setShapes(std::vector<LaneShape> shapes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shapes_ = std::move(shapes);
    }
    // Called after the lock is released, since draw() takes the same mutex.
    refresh();
}

std::vector<LaneShape> LaneOverlayWidget::shapes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shapes_;
}

void LaneOverlayWidget::draw(cairo_t* cr) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LaneShape& s : shapes_) {
        cairo_set_source_rgba(cr, s.color.r / 255.0, s.color.g / 255.0, s.color.b / 255.0, s.color.a / 255.0);
        switch (s.kind) {
        case LaneShape::Clear:
            cairo_save(cr);
            // SOURCE replaces the pixels, alpha included, instead of blending; save and restore
            // keep the operator from leaking into the next shape.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_rectangle(cr, s.x1, s.y1, s.x2, s.y2);
            cairo_fill(cr);
            cairo_restore(cr);
            break;
        case LaneShape::Fill:
            cairo_rectangle(cr, s.x1, s.y1, s.x2, s.y2);
            cairo_fill(cr);
            break;
        case LaneShape::Line:
            cairo_set_line_width(cr, 1);
            // The half pixel puts a line of width 1 on pixel centres, so horizontal and vertical
            // lines stay sharp.
            cairo_move_to(cr, s.x1 + 0.5, s.y1 + 0.5);
            cairo_line_to(cr, s.x2 + 0.5, s.y2 + 0.5);
            cairo_stroke(cr);
            break;
        }
    }
}
