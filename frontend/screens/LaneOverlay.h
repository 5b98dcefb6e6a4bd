// The lane overlay of the live view: what the lane finder's last result
// (ldws_result, lane coordinates at half the screen's scale) looks like on
// the screen, as plain shapes clamped to the screen, and the widget that
// draws them.
#pragma once

#include "framework/window.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

struct LaneShape {
    enum Kind { Clear, Line, Fill } kind;
    int x1, y1, x2, y2;  // Line: end points; Clear/Fill: x, y, w, h in x1..y2
    gui::Color color;
};

inline constexpr size_t LDWS_RESULT_WORDS = 93;

// The shapes of one result. Empty when the region's bottom lies above its
// top or the region is off the screen.
std::vector<LaneShape> laneOverlayShapes(std::span<const int32_t> words, int screenW, int screenH);

class LaneOverlayWidget : public gui::Widget {
public:
    LaneOverlayWidget(gui::Window* window, std::string name, gui::Rect rel);
    void setShapes(std::vector<LaneShape> shapes);
    std::vector<LaneShape> shapes() const;

protected:
    void draw(cairo_t* cr) const override;

private:
    mutable std::mutex mutex_;
    std::vector<LaneShape> shapes_;
};
