// The edit model of the lane calibration screen: the top and bottom lines
// and the two tire marks in panel pixels (twice the lane finder's 400 x 240
// frame), the width offsets, and the rules that keep them in place. It holds
// no window: the screen moves its windows to where the model says.
#pragma once

#include "frontend/core/SysInfo.h"

#include <array>
#include <cstdint>
#include <utility>

struct CalibLdwsModel {
    // Limits in panel pixels.
    static constexpr int kTopMin = 110;
    static constexpr int kBottomMin = 240;
    static constexpr int kBottomMax = 460;
    static constexpr int kStep = 10;
    static constexpr int kMarkYMax = 409;
    static constexpr int kMarkLeftMin = 20;
    static constexpr int kMarkRightMax = 730;
    static constexpr int kNarrowest = 80;
    static constexpr int kOffsetMax = 10;
    static constexpr int kOffsetDefault = 5;
    // The stored right tire lies this far right of the right mark's x.
    static constexpr int kRightMarkShift = 60;
    // The lane finder's frame is 400 pixels wide: x 0 to 399.
    static constexpr int kLaneXMax = 399;

    int topY = 272;
    int bottomY = 412;
    int leftX = 200;
    int rightX = 540;
    int leftOffset = kOffsetDefault;
    int rightOffset = kOffsetDefault;
    int32_t calibrated = 0;
    // Arrow mode of the tire marks: 0 move, 1 width.
    int arrowMode = 0;

    // The stored settings as the model shows them.
    void load(const SysInfo& s);
    // True when a save would store anything.
    bool differs(const SysInfo& s) const;

    // The lines: moved one step up or down (or only placed, without step),
    // each only when its window is shown.
    void moveLines(bool top, bool bottom, bool up, bool step);
    // Both marks: move or widen/narrow (arrow mode), one step.
    void moveBothMarks(bool toLeft, bool step);
    // One mark's width offset, one step; false when the step was refused.
    bool stepLeftOffset(bool toLeft);
    bool stepRightOffset(bool toLeft);
    // Where the marks' windows go: with their width offsets, or without.
    int leftMarkX(bool withOffset) const { return withOffset ? leftX + (5 - leftOffset) * 10 : leftX; }
    int rightMarkX(bool withOffset) const { return withOffset ? rightX + (rightOffset - 5) * 10 : rightX; }
    int markY() const { return bottomY < kMarkYMax ? bottomY : kMarkYMax; }

    // The marks from lane-finder x values (the provisional or the calibrated
    // tire x); values outside the frame are brought into it.
    void marksFromLane(int32_t left, int32_t right);

    // What a save stores, in lane units: top, bottom, left tire, right tire.
    struct Stored {
        int32_t top, bottom, left, right;
        bool operator==(const Stored&) const = default;
    };
    Stored toStored() const;
};

// The messages a saved region sends to the recorder, in their order:
// 7010, 7011, 7003, 7004, 7005, 7006, then 7007 with 0.
std::array<std::pair<int32_t, int32_t>, 7> ldwsRegionMessages(const SysInfo& s);
