// The camera page: the recording frame rate of each camera (30 or 15
// frames a second) and the way to the front and rear image pages. A saved
// rate goes to the recorder at once and makes the restart that ends the
// menus re-initialise capture, so the next recording runs at it.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuCamCtrl : public MenuPage {
public:
    MenuCamCtrl();
    void show(bool on) override;

    // The front and rear image pages.
    BaseCtrl* fbrightCtrl = nullptr;
    BaseCtrl* rbrightCtrl = nullptr;

protected:
    void onButton(const std::string& widget) override;
    void onStored(const PageButton& b, int32_t value) override;
};
