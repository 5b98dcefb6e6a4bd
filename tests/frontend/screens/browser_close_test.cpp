// The recording browser on the framework's screen with the player open over
// it, closed by the events that close the browser: a mode change and a
// display time-out, routed as the system controller routes them.
#include "framework/mms_event.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/EventDispatcher.h"
#include "frontend/screens/BrowserCtrl.h"
#include "frontend/screens/PlayerCtrl.h"
#include "tests/frontend/menus/page_screen.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class BrowserClose : public ::testing::Test, protected page_screen::Screen {
protected:
    void SetUp() override { attach(board); }
    void TearDown() override { detach(); }
    testing_board::BoardRoot board;
};

TEST_F(BrowserClose, TheBrowserClosingUnderThePlayerClosesThePlayerFirst) {
    // Kept for the program, as on the device; made on this screen, where
    // the player loads its bottom window once.
    static BrowserCtrl* browser = new BrowserCtrl();
    PlayerCtrl* player = browser->getPlayer();
    EventDispatcher::Targets t;
    t.list = &g_ctrlList;
    t.browser = [] { return g_browserCtrl; };
    t.live = [] { return static_cast<BaseCtrl*>(nullptr); };
    t.screenTransition = [](bool closing) {
        if (closing)
            BaseCtrl::enterScreenTransition();
        else
            BaseCtrl::leaveScreenTransition();
    };
    EventDispatcher dispatcher(std::move(t));
    for (const char* event : {"VORNINPUTEVENT.MODE", "VORNINPUTEVENT.TIMEOUT"}) {
        SCOPED_TRACE(event);
        browser->show(true);
        ASSERT_NE(browser->getWindow(), nullptr);
        player->show(true);
        ASSERT_EQ(g_windowStack.size(), 2u) << "the player over the browser";
        EXPECT_FALSE(browser->getWindow()->isShown());
        MMSEvent e(event);
        e.setData("MODE", "CHANGE");
        dispatcher.dispatch(&e);
        // Both screens are gone, the player's layer with the player and the
        // browser's with the browser; no layer is left with a freed window.
        EXPECT_EQ(browser->getWindow(), nullptr);
        EXPECT_TRUE(g_windowStack.empty());
        EXPECT_EQ(g_screenTransition, 0);
        // The player's own closing afterwards finds nothing to hide.
        player->show(false);
        EXPECT_TRUE(g_windowStack.empty());
        // Both open again as before.
        browser->show(true);
        player->show(true);
        EXPECT_EQ(g_windowStack.size(), 2u);
        player->show(false);
        ASSERT_EQ(g_windowStack.size(), 1u);
        EXPECT_TRUE(browser->getWindow()->isShown());
        browser->show(false);
        EXPECT_TRUE(g_windowStack.empty());
        g_screenStack.clear();
    }
}

}  // namespace
