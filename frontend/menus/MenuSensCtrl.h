// The sensitivity page: motion detection while parked and the G-sensor
// while parked and while driving. A saved change goes to the recorder at once.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuSensCtrl : public MenuPage {
public:
    MenuSensCtrl();

protected:
    void onStored(const PageButton& b, int32_t value) override;
};
