// The system menu: opens the parking protection, display, sensitivity and
// lane-departure pages; "home" and "save" close it.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuSensCtrl;

class MenuSystemCtrl : public MenuPage {
public:
    MenuSystemCtrl();
    void show(bool on) override;

    enum Index { Home, Save, Parking, Display, Sensitivity, Ldws, None };
    BaseCtrl* displayCtrl = nullptr;
    MenuSensCtrl* sensCtrl = nullptr;
    BaseCtrl* protectCtrl = nullptr;
    BaseCtrl* timeZoneCtrl = nullptr;
    BaseCtrl* ldwsCtrl = nullptr;

protected:
    void runHandleInput() override;
};
