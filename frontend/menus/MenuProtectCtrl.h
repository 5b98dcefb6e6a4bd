// The parking protection page: rear-camera recording while parked, the
// low-voltage cut-off and the parking time limit. Only the rear-camera
// choice goes to the recorder; the power logic reads the other two.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuProtectCtrl : public MenuPage {
public:
    MenuProtectCtrl();
    std::string imageBase(const PageButton& b) const override;

protected:
    void onStored(const PageButton& b, int32_t value) override;
};
