// The rear image page: sharpness, shade and night brightness of the rear
// camera, three levels each, and whether its image is mirrored; written to
// the rear camera's link when saved.
#pragma once

#include "frontend/menus/MenuImagePage.h"

class MenuRbrightCtrl : public MenuImagePage {
public:
    MenuRbrightCtrl();

protected:
    void onStored(const PageButton& b, int32_t value) override;
    bool applyToCamera() override;

private:
    bool mirrorTaken = true;
};
