/*
 * Keeps the lane region in panel pixels while it is edited and converts it to and from the lane
 * units of the settings, which are half as large. Loading doubles the stored values, the step
 * methods move lines, marks and offsets within their limits, and storing halves them again. The
 * message list is built from the settings, not from the model, so an edit reaches it only once it
 * has been stored there. Nothing here locks; callers sharing a model must do so.
 */
#include "frontend/menus/CalibLdwsModel.h"

#include "common/msg_ids.h"

#include <algorithm>

namespace {

int clampTo(int v, int lo, int hi) { return std::clamp(v, lo, hi); }

}  // namespace

void CalibLdwsModel::load(const SysInfo& s) {
    topY = s.TopHLineYPoint * 2;
    bottomY = clampTo(s.BottomHLineYPoint * 2, kBottomMin, kBottomMax);
    leftX = s.lTireXPoint * 2;
    rightX = s.rTireXPoint * 2 - kRightMarkShift;
    leftOffset = s.lOffset;
    rightOffset = s.rOffset;
    calibrated = s.ldwsCalibrated;
}

// Compares in panel pixels, undoing the right mark's shift. A stored bottom line that load had to
// clamp therefore counts as a change before any edit: 100 loads as 240, not 200.
bool CalibLdwsModel::differs(const SysInfo& s) const {
    const bool moved = s.TopHLineYPoint * 2 != topY || s.BottomHLineYPoint * 2 != bottomY ||
                       s.lTireXPoint * 2 != leftX || s.rTireXPoint * 2 != rightX + kRightMarkShift ||
                       s.lOffset != leftOffset || s.rOffset != rightOffset;
    return moved || calibrated != s.ldwsCalibrated;
}

// Without step only the limits are applied again. The top line goes first, so the bottom line is
// checked against the top's new place.
void CalibLdwsModel::moveLines(bool top, bool bottom, bool up, bool step) {
    if (top) {
        if (step) topY += up ? -kStep : kStep;
        if (topY < kTopMin)
            topY = kTopMin;
        else if (topY >= bottomY)
            topY = bottomY - kStep;
    }
    if (bottom) {
        if (step) bottomY += up ? -kStep : kStep;
        if (bottomY < kBottomMin)
            bottomY = kBottomMin;
        else if (bottomY > kBottomMax)
            bottomY = kBottomMax;
        else if (bottomY <= topY)
            bottomY = topY + kStep;
    }
}

void CalibLdwsModel::moveBothMarks(bool toLeft, bool step) {
    if (!step) return;
    // Width mode moves the marks in opposite directions, so the gap changes by 20 per step: from
    // 200 and 540 it narrows from 340 down to 80 and stops.
    if (arrowMode == 1) {
        if (toLeft) {
            if (leftX > kMarkLeftMin && rightX < kMarkRightMax) {
                leftX -= kStep;
                rightX += kStep;
            }
        } else if (leftX < rightX - kNarrowest) {
            leftX += kStep;
            rightX -= kStep;
        }
    } else if (toLeft) {
        // Only the leading mark is tested; the other follows by the same step, which keeps the
        // gap.
        if (leftX > kMarkLeftMin) {
            leftX -= kStep;
            rightX -= kStep;
        }
    } else if (rightX < kMarkRightMax) {
        leftX += kStep;
        rightX += kStep;
    }
}

bool CalibLdwsModel::stepLeftOffset(bool toLeft) {
    if (toLeft) {
        // Tests where the mark would stand after the step: at leftX 20 and offset 5 that is 10, so
        // it is refused. At offset 10 the clamp holds the value, yet the result is still true.
        if (leftX + (4 - leftOffset) * 10 < kMarkLeftMin) return false;
        ++leftOffset;
    } else {
        --leftOffset;
    }
    leftOffset = clampTo(leftOffset, 0, kOffsetMax);
    return true;
}

bool CalibLdwsModel::stepRightOffset(bool toLeft) {
    if (toLeft) {
        --rightOffset;
    } else {
        if (rightX + (rightOffset - 4) * 10 > kMarkRightMax) return false;
        ++rightOffset;
    }
    rightOffset = clampTo(rightOffset, 0, kOffsetMax);
    return true;
}

void CalibLdwsModel::marksFromLane(int32_t left, int32_t right) {
    leftX = clampTo(left, 0, kLaneXMax) * 2;
    rightX = clampTo(right, 0, kLaneXMax) * 2 - kRightMarkShift;
}

CalibLdwsModel::Stored CalibLdwsModel::toStored() const {
    Stored out{};
    // A negative top is replaced before the comparison, so the default 272 must also lie above the
    // bottom line; otherwise both lines take their defaults.
    int top = topY < 0 ? 272 : topY;
    if (top < bottomY) {
        if (top < 0 || top > 480) top = 272;
        const int bottom = bottomY >= 0 && bottomY <= 480 ? bottomY : 412;
        out.top = top >> 1;
        out.bottom = bottom >> 1;
    } else {
        out.top = 136;
        out.bottom = 206;
    }
    if (leftX < rightX) {
        const int left = leftX >= 0 && leftX <= 740 ? leftX : 200;
        // The shift is added back before halving: 540 becomes 600 and is stored as 300.
        const int right = rightX >= 0 && rightX <= 740 ? rightX + kRightMarkShift : 600;
        out.left = left >> 1;
        // A mark at the right edge would ask for x 400, one past the frame.
        out.right = std::min(right >> 1, kLaneXMax);
    } else {
        out.left = 100;
        out.right = 300;
    }
    return out;
}

std::array<std::pair<int32_t, int32_t>, 7> ldwsRegionMessages(const SysInfo& s) {
    // Settings may hold an x that never went through toStored, so the frame limit is applied here
    // too: 400 is sent as 399.
    auto x = [](int32_t v) { return std::clamp<int32_t>(v, 0, CalibLdwsModel::kLaneXMax); };
    return {{{MSG_LDWS_SET_LEFT_OFFSET, s.lOffset},
             {MSG_LDWS_SET_RIGHT_OFFSET, s.rOffset},
             {MSG_LDWS_SET_ROI_TOP, s.TopHLineYPoint},
             {MSG_LDWS_SET_ROI_BOTTOM, s.BottomHLineYPoint},
             {MSG_LDWS_SET_ROI_LEFT, x(s.lTireXPoint)},
             {MSG_LDWS_SET_ROI_RIGHT, x(s.rTireXPoint)},
             {MSG_LDWS_RESET_AXIS, 0}}};
}
