// The information page: a read-only summary of the recording settings and
// the factory reset, which restores the factory settings, formats the card
// with their preset and reboots.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuInfoCtrl : public MenuPage {
public:
    MenuInfoCtrl();
    void show(bool on) override;
    bool init() override;
    bool loadingCurrentWindows() override;
    void setSysInfo() override {}
    void getSysInfo() override {}
    // The factory-reset question (unless labelsOnly), then the summary.
    void setFactoryDefault(bool labelsOnly);
    // The factory reset's card format; returns only when it could not end
    // in the reboot path.
    void setMemRatio(int preset);

    // The summary's widgets, in the order they are filled.
    static const char* const kLabels[10];

protected:
    void onButton(const std::string& widget) override;

private:
    void fillLabels();
};
