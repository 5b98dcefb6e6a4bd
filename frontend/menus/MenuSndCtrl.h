// The sound page: the speaker volume (heard at once on every step, put back
// when the page is left without saving), sound recording and the event alarm.
#pragma once

#include "frontend/menus/MenuPage.h"

class MenuSndCtrl : public MenuPage {
public:
    MenuSndCtrl();
    void show(bool on) override;
    void runTimeOutEvent() override;

protected:
    void runHandleInput() override;
    void onStored(const PageButton& b, int32_t value) override;
};
