// The display page: how long the screen stays lit, whether the live view
// hides its bottom buttons, and the front and rear LED patterns; it also
// leads to the date and time page and the touch calibration. The page only
// stores its values: the display timer, the live view and the LED services
// read them when they next act.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuDisplayCtrl : public MenuPage {
public:
    MenuDisplayCtrl();

    // The pages this one opens: the touch calibration and its own date and
    // time page.
    BaseCtrl* calCtrl = nullptr;
    BaseCtrl* timeCtrl = nullptr;

protected:
    void onButton(const std::string& widget) override;
};
