#include "frontend/menus/MenuCalCtrl.h"

#include "common/log.h"
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/mms_error.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysUtils.h"
#include "frontend/screens/PopupCtrl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#define CLOG(fmt, ...) ULOG("MenuCalCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace touchcal {

Targets targetsFor(int w, int h) {
    Targets t;
    t.cal[0] = {w / 8, h / 2};
    t.cal[1] = {7 * w / 8, h / 8};
    t.cal[2] = {7 * w / 8, 7 * h / 8};
    t.verify[0] = {w / 8, h / 8};
    t.verify[1] = {7 * w / 8, h / 2};
    t.verify[2] = {w / 8, 7 * h / 8};
    return t;
}

Result calculate(const Point (&raw)[3], const Point (&target)[3], Coef& coef) {
    // S has the raw x in its first row, the raw y in its second and ones in
    // its third; the mapping is the target rows times the inverse of S.
    float s[3][3];
    for (int k = 0; k < 3; ++k) {
        s[0][k] = static_cast<float>(raw[k].x);
        s[1][k] = static_cast<float>(raw[k].y);
        s[2][k] = 1.0f;
    }
    const float det = (s[1][1] * s[2][2] - s[2][1] * s[1][2]) * s[0][0] -
                      (s[0][1] * s[2][2] - s[2][1] * s[0][2]) * s[1][0] +
                      (s[0][1] * s[1][2] - s[1][1] * s[0][2]) * s[2][0];
    if (std::fabs(static_cast<double>(det)) < 0.001) {
        std::printf("Error D==0\n");
        std::fflush(stdout);
        return Result::Collinear;
    }
    // Gauss-Jordan on the rows of the transpose, the identity beside.
    float m[3][6];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            m[r][c] = s[c][r];
            m[r][c + 3] = r == c ? 1.0f : 0.0f;
        }
    auto divide = [&](int r, int c) {
        const float p = m[r][c];
        for (float& v : m[r]) v /= p;
    };
    auto subtract = [&](int r, int from, int c) {
        const float f = m[r][c];
        for (int k = 0; k < 6; ++k) m[r][k] -= m[from][k] * f;
    };
    divide(0, 0);
    subtract(1, 0, 0);
    subtract(2, 0, 0);
    divide(1, 1);
    subtract(2, 1, 1);
    divide(2, 2);
    subtract(1, 2, 2);
    subtract(0, 2, 2);
    subtract(0, 1, 1);
    // The identity side holds the inverse of the transpose; T[j][i] is its
    // element (i, j).
    Coef out{};
    for (int i = 0; i < 3; ++i) {
        float a = 0.0f, d = 0.0f;
        for (int j = 0; j < 3; ++j) {
            const float t = m[i][j + 3];
            a += t * static_cast<float>(target[j].x);
            d += t * static_cast<float>(target[j].y);
        }
        out[i] = a;
        out[i + 3] = d;
    }
    for (double v : out)
        if (!std::isfinite(v)) {
            std::printf("Error: touch calibration not finite\n");
            std::fflush(stdout);
            return Result::NotFinite;
        }
    coef = out;
    return Result::Ok;
}

Point transform(const Coef& c, Point raw) {
    const double x = static_cast<double>(static_cast<float>(raw.x));
    const double y = static_cast<double>(static_cast<float>(raw.y));
    // To the nearest pixel, as the input path maps every touch: truncating
    // would take 80.99997 from a mapping a float's noise off the identity
    // for 80, and the check would then pass a touch 21 pixels off.
    return {static_cast<int>(std::lround(c[0] * x + c[1] * y + c[2])),
            static_cast<int>(std::lround(c[3] * x + c[4] * y + c[5]))};
}

bool isNear(Point a, Point b) {
    return static_cast<unsigned>(a.x - b.x + 20) <= 40 && static_cast<unsigned>(a.y - b.y + 20) <= 40;
}

bool verify(const Coef& coef, const Point (&raw)[3], const Point (&target)[3]) {
    for (double v : coef)
        if (!std::isfinite(v) || std::fabs(v) > 1e6) return false;
    for (int k = 0; k < 3; ++k)
        if (!isNear(transform(coef, raw[k]), target[k])) return false;
    return true;
}

}  // namespace touchcal

using namespace touchcal;

namespace {
constexpr const char* kPointNames[3][2] = {{"point00", "point01"}, {"point10", "point11"}, {"point20", "point21"}};
}

MenuCalCtrl::MenuCalCtrl()
    : MenuPage({"MenuCalCtrl",
                "menu_cal_bottom.xml",
                nullptr,
                "menu_touch",
                {{"save"}},
                {"complete.png", "point.png", "retry.png", "start.png", "verify.png"}}) {}

MenuCalCtrl::~MenuCalCtrl() { releaseCalibrationWindow(); }

std::string MenuCalCtrl::guide() const {
    gui::Window* w = calWindow;
    auto* i = w ? w->find<gui::Image>("touch") : nullptr;
    return i ? i->getImage() : "";
}

// ---- loading -------------------------------------------------------------------------

bool MenuCalCtrl::loadDialog() {
    if (!g_dialogManager) return false;
    const std::string path = scriptFolder() + "menu_cal.xml";
    gui::Window* w = nullptr;
    try {
        w = g_dialogManager->loadDialog(path, g_rootWindow);
    } catch (const MMSError&) {
        CLOG("(%s) loading XML Error", path.c_str());
    }
    if (!w) return false;
    calWindow = w;
    if (!MenuPage::loadDialog()) {
        // No calibration window without its bar.
        releaseCalibrationWindow();
        return false;
    }
    return true;
}

bool MenuCalCtrl::init() {
    gui::Window* w = calWindow;
    if (!w || !menuWindow.load()) return false;
    const gui::Rect g = w->getGeometry();
    targets_ = targetsFor(g.w, g.h);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            if (!(points[r][c] = w->findWidget(kPointNames[r][c]))) return false;
    if (!(guideImage = w->find<gui::Image>("touch"))) return false;
    gui::invoke([&] {
        calConnection = w->onBeforeHandleInput.connect(sigc::mem_fun(*this, &MenuCalCtrl::onTouchInput));
    });
    for (auto& row : points)
        for (gui::Widget* p : row) p->setVisible(false, false);
    if (!MenuPage::init()) return false;
    coef = Coef{};
    stepNo = 0;
    calculated = false;
    storePending = false;
    return true;
}

bool MenuCalCtrl::loadingCurrentWindows() {
    if (calWindow.load()) {
        CLOG("**************");
        return false;
    }
    if (!MenuPage::loadingCurrentWindows()) return false;
    // Raw positions from here until a check passes; what was in force comes
    // back when the screen is left without one.
    gui::InputManager& in = gui::InputManager::instance();
    const gui::TouchCalibration before = in.getTouchCalibration();
    previousCoef = before.coef;
    previousEnabled = in.isTouchCalibrationEnabled();
    passedThisVisit = false;
    inputTaken = true;
    setTouchPower(false);
    in.setTouchCalibrationEnable(false);
    setTouchPower(true);
    return true;
}

void MenuCalCtrl::show(bool on) {
    if (!on) {
        if (!isLoaded()) return;
        restoreInputCalibration();
        // The page reads as closed (no menu window) only once the calibration
        // window over it is gone too: both hide at once, the top one goes first.
        std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
        if (!menuWindow) {
            releaseCalibrationWindow();
            return;
        }
        hideAndRelease([this] {
            releaseCalibrationWindow();
            releaseHere();
        });
        return;
    }
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (isLoaded() || calWindow.load()) {
        CLOG("Already Allocated");
        return;
    }
    if (!loadingCurrentWindows()) {
        restoreInputCalibration();
        releaseCalibrationWindow();
        releaseHere();
        return;
    }
    showWindows(calWindow, menuWindow, nullptr, nullptr, nullptr, true, true, true, true, true);
}

bool MenuCalCtrl::release() {
    restoreInputCalibration();
    releaseCalibrationWindow();
    MenuPage::release();
    return true;
}

void MenuCalCtrl::releaseCalibrationWindow() {
    gui::Window* w = calWindow.exchange(nullptr);
    if (!w) return;
    gui::invoke([&] { calConnection.disconnect(); });
    if (w->isShown()) {
        w->hide();
        w->waitUntilHidden();
    }
    guideImage = nullptr;
    for (auto& row : points)
        for (gui::Widget*& p : row) p = nullptr;
    gui::Window::destroy(w);
}

void MenuCalCtrl::restoreInputCalibration() {
    if (!inputTaken.exchange(false) || passedThisVisit) return;
    gui::InputManager& in = gui::InputManager::instance();
    setTouchPower(false);
    in.setTouchCalibration(previousCoef);
    in.setTouchCalibrationEnable(previousEnabled);
    setTouchPower(true);
}

// ---- the run --------------------------------------------------------------------------

void MenuCalCtrl::setGuide(const char* file) {
    if (guideImage) guideImage->setImage(imagesFolder() + "menu_touch/" + file, true);
}

void MenuCalCtrl::showBottom(bool on) {
    gui::Window* b = menuWindow;
    if (!b) return;
    if (on)
        b->show();
    else
        b->hide();
}

void MenuCalCtrl::showOnly(gui::Widget* target) {
    for (auto& row : points)
        for (gui::Widget* p : row)
            if (p) p->setVisible(p == target, true);
    lcdRefresh();
}

bool MenuCalCtrl::calculateCalibration() {
    calculated = calculate(raw, targets_.cal, coef) == Result::Ok;
    return calculated;
}

bool MenuCalCtrl::verifyCalibration() { return verify(coef, raw, targets_.verify); }

namespace {
// What each step does: the raw point it takes from the last press (-1:
// none) and the target it shows (row -1: none).
struct StepAction {
    int record, row, col;
};
constexpr StepAction kSteps[9] = {{-1, -1, -1}, {-1, 1, 0}, {0, 0, 1}, {1, 2, 1}, {2, -1, -1},
                                  {-1, 0, 0},   {0, 1, 1},  {1, 2, 0}, {2, -1, -1}};
}  // namespace

void MenuCalCtrl::nextStep() {
    const int s = ++stepNo;
    if (s < 1 || s > 8) {
        stepNo = 0;
        return;
    }
    const StepAction& a = kSteps[s];
    if (a.record >= 0) raw[a.record] = lastPress;
    if (s == 4) calculateCalibration();
    showOnly(a.row >= 0 ? points[a.row][a.col] : nullptr);
    if (s == 4) setGuide("verify.png");
    if (s != 8) return;
    // A run whose mapping could not be computed checks nothing: the
    // coefficients of an earlier run would be checked in its place.
    const bool ok = calculated && verifyCalibration();
    stepNo = 0;
    if (ok) {
        passed();
    } else {
        setGuide("retry.png");
        CLOG("touch calibration check failed");
    }
    showBottom(true);
    lcdRefresh();
}

void MenuCalCtrl::passed() {
    gui::InputManager& in = gui::InputManager::instance();
    setTouchPower(false);
    const bool taken = in.setTouchCalibration(coef);
    if (taken) in.setTouchCalibrationEnable(true);
    setTouchPower(true);
    if (!taken) {
        CLOG("touch calibration refused by the input path");
        setGuide("retry.png");
        return;
    }
    setGuide("complete.png");
    passedThisVisit = true;
    CLOG("touch calibration passed: %f %f %f %f %f %f", coef[0], coef[1], coef[2], coef[3], coef[4], coef[5]);
    // Storing waits for the saved popup: that is the page's timer's work,
    // never the input thread's.
    {
        std::lock_guard lock(storeMutex);
        toStore = coef;
    }
    input.hold();
    storePending = true;
    if (!inputTimer || !inputTimer->start(1)) {
        storePending = false;
        input.release();
        CLOG("touch calibration not stored: no timer");
    }
}

bool MenuCalCtrl::onTouchInput(gui::Window* /*window*/, MMSINPUTEVENT* event) {
    if (!event) return true;
    if (event->type == MMSINPUT_BUTTONPRESS) {
        if (input.busy()) return true;
        gui::Window* bar = menuWindow;
        if (bar && bar->isShown()) {
            if (passedThisVisit) {
                // A new run starts from raw positions again; leaving without
                // its pass keeps the mapping that passed before.
                gui::InputManager& in = gui::InputManager::instance();
                previousCoef = in.getTouchCalibration().coef;
                previousEnabled = in.isTouchCalibrationEnabled();
                passedThisVisit = false;
                inputTaken = true;
                setTouchPower(false);
                in.setTouchCalibrationEnable(false);
                setTouchPower(true);
            }
            showBottom(false);
            setGuide("start.png");
            lcdRefresh();
            return true;
        }
        lastPress = {event->posx, event->posy};
        nextStep();
        if (stepNo == 4) nextStep();
    } else if (event->type == MMSINPUT_BUTTONRELEASE) {
        restartDisplayTimer();
    }
    return true;
}

bool MenuCalCtrl::menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    // The bar lies over the calibration window: a touch beside it is a
    // touch on the calibration window.
    if (event && window && (event->type == MMSINPUT_BUTTONPRESS || event->type == MMSINPUT_BUTTONRELEASE) &&
        !window->getGeometry().contains(event->posx, event->posy))
        return onTouchInput(calWindow, event);
    return MenuPage::menuWindow_onBeforeHandleInput(window, event);
}

void MenuCalCtrl::runHandleInput() {
    if (storePending.exchange(false)) {
        setSysInfo();
        input.release([this] { pendingWidget = nullptr; });
        return;
    }
    const Touch t = takeTouch();
    if (!t.open) return;
    if (t.widget == "save") show(false);
    endAction();
}

void MenuCalCtrl::setSysInfo() {
    Coef c;
    {
        std::lock_guard lock(storeMutex);
        c = toStore;
    }
    g_sysInfo.touchCalibrated = 1;
    std::copy(c.begin(), c.end(), g_sysInfo.touchCoef);
    sysInfoToTinyStorage();
    saveAndTell();
}
