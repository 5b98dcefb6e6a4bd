// The touch calibration screen: three targets to touch, from which an affine
// mapping of the panel's raw positions to screen positions is computed (six
// coefficients), then three targets to check it on. When every check lands
// within 20 pixels of its target the mapping goes into the input path and
// is stored in the settings record and the tiny storage. Until then the
// input path delivers raw positions; leaving without a passed check puts the
// mapping in force before the screen back.
#pragma once

#include "frontend/menus/MenuPage.h"

#include <array>
#include <atomic>
#include <mutex>

namespace touchcal {

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
using Coef = std::array<double, 6>;

// The targets of a window of w x h pixels: calibration 1 to 3, then
// verification 1 to 3.
struct Targets {
    Point cal[3];
    Point verify[3];
};
Targets targetsFor(int w, int h);

enum class Result { Ok, Collinear, NotFinite };
// The mapping that takes the three raw points onto the three targets,
// computed in single precision. Collinear raw points (|det| below 0.001)
// and a zero pivot (coefficients that are not numbers) fail; coef is then
// left as it was.
Result calculate(const Point (&raw)[3], const Point (&target)[3], Coef& coef);
// X = A*x + B*y + C, Y = D*x + E*y + F, to the nearest pixel (as the input
// path applies it).
Point transform(const Coef& coef, Point raw);
// Both differences within -20..20.
bool isNear(Point a, Point b);
bool verify(const Coef& coef, const Point (&raw)[3], const Point (&target)[3]);

}  // namespace touchcal

class MenuCalCtrl : public MenuPage {
public:
    MenuCalCtrl();
    ~MenuCalCtrl();

    bool loadDialog() override;
    bool init() override;
    void show(bool on) override;
    bool release() override;
    bool loadingCurrentWindows() override;
    void setSysInfo() override;
    bool menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) override;

    // The calibration window's filter (UI thread).
    bool onTouchInput(gui::Window* window, MMSINPUTEVENT* event);
    void nextStep();
    bool calculateCalibration();
    bool verifyCalibration();

    int step() const { return stepNo.load(); }
    gui::Window* calibrationWindow() const { return calWindow.load(); }
    const touchcal::Targets& targets() const { return targets_; }
    // The guide image on show ("share/images/menu_touch/start.png", ...).
    std::string guide() const;

protected:
    void runHandleInput() override;

private:
    void showOnly(gui::Widget* target);
    void setGuide(const char* file);
    void showBottom(bool on);
    void passed();
    void releaseCalibrationWindow();
    // Puts back the mapping that was in force before the screen opened,
    // unless a check passed meanwhile.
    void restoreInputCalibration();

    std::atomic<gui::Window*> calWindow{nullptr};
    sigc::connection calConnection;
    gui::Widget* points[3][2] = {};  // "point00" .. "point21"
    gui::Image* guideImage = nullptr;

    // UI thread only: the run's state.
    std::atomic<int> stepNo{0};
    touchcal::Point lastPress;
    touchcal::Point raw[3];
    touchcal::Targets targets_;
    touchcal::Coef coef{};
    bool calculated = false;

    // The mapping to store, handed from the check to the storing action.
    std::mutex storeMutex;
    touchcal::Coef toStore{};
    std::atomic<bool> storePending{false};
    // The input path's mapping when the screen opened.
    touchcal::Coef previousCoef{};
    bool previousEnabled = false;
    std::atomic<bool> passedThisVisit{false};
    // Set while the screen holds the input path at raw positions.
    std::atomic<bool> inputTaken{false};
};
