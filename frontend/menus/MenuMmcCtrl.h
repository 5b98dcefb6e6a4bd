// The memory-card page: the card's partition-ratio preset and the format
// button. A confirmed change or format reformats the card and reboots; the
// page never goes back to normal work after it.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuMmcCtrl : public MenuPage {
public:
    MenuMmcCtrl();
    void show(bool on) override;
    // "save": the chosen preset, after the question, formats the card.
    void setSysInfo() override;
    // The card format with a preset (the page's sequence); returns only when
    // it could not end in the reboot path.
    void setMemRatio(int preset);
    // The checker, read-only, on the mounted card.
    int checkCardFileSystem();

protected:
    void onButton(const std::string& widget) override;
};
