// A camera image page: level buttons whose saved values go straight into the
// camera. "save" stores the changed levels, hands them to the camera and
// writes the settings file only when the camera took them; otherwise the
// stored levels are put back and the page shows that nothing was set.
#pragma once

#include "frontend/menus/MenuPage.h"

// The popup of an image page whose levels the camera did not take.
inline constexpr const char* kCameraErrorImage = "popup/camera_error.png";

class MenuImagePage : public MenuPage {
public:
    using MenuPage::MenuPage;
    void setSysInfo() override;

protected:
    // Writes the stored levels to the camera; false when it did not take them.
    virtual bool applyToCamera() = 0;
};
