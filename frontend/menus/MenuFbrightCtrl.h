// The front image page: sharpness, shade and night brightness of the front
// sensor, three levels each, written into the sensor when saved.
#pragma once

#include "frontend/menus/MenuImagePage.h"

class MenuFbrightCtrl : public MenuImagePage {
public:
    MenuFbrightCtrl();

protected:
    bool applyToCamera() override;
};
