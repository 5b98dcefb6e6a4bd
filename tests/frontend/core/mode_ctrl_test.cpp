// The mode controller: one request at a time, each wait bounded and released
// only by its own answer, so a lost answer never blocks the next request.
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <vector>

namespace {

struct Rig {
    testing_board::BoardRoot board;
    SystemMsgQ q;
    Rig() {
        EXPECT_EQ(q.open(IPC_PRIVATE, IPC_PRIVATE), 1);
        g_systemMsgQ = &q;
        g_sysStat.recorderReady = 1;
        g_sysStat.captureRestart = 0;
        g_sysStat.liveViewShown = 1;
        g_sysStat.alphaBlendCache = 0;
    }
    ~Rig() {
        g_systemMsgQ = nullptr;
        q.removeQueue();
        msgctl(q.queueB(), IPC_RMID, nullptr);
    }
    // Ids sent to the recorder's mailbox so far (waits up to 5 s for `count`).
    std::vector<int32_t> sent(size_t count) {
        std::vector<int32_t> ids;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ids.size() < count && std::chrono::steady_clock::now() < until) {
            msgq_message m{};
            if (q.receive(&m, MSGQ_SYSTEM, 1) > 0)
                ids.push_back(m.id);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ids;
    }
};

bool idle(ModeCtrl& c) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (!c.isModeChanging() && c.worker()->pending() == 0 && c.waitConfirm == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!c.isModeChanging() && c.worker()->pending() == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

TEST(ModeCtrl, ALostAnswerEndsTheWaitAndTheNextRequestStillRuns) {
    Rig r;
    testing_board::VirtualClock clock;  // the 20-s bound passes at once
    ModeCtrl ctrl;
    ctrl.requestMode(MODE_STOP);
    EXPECT_EQ(r.sent(2), (std::vector<int32_t>{MSG_UI_SET_COLORKEY, MSG_UI_REC_STOP}));
    ASSERT_TRUE(idle(ctrl));  // nobody answered
    g_sysStat.recorderReady = 0;
    ctrl.requestMode(MODE_START);
    EXPECT_EQ(r.sent(1), std::vector<int32_t>{MSG_UI_REC_RESTART});
    ASSERT_TRUE(idle(ctrl));
    EXPECT_EQ(g_sysStat.modeChangePending.load(), 0);
}

TEST(ModeCtrl, OnlyItsOwnAnswerReleasesAWait) {
    Rig r;
    ModeCtrl ctrl;
    g_sysStat.modeChangePending = 1;
    ctrl.requestMode(MODE_STOP);
    ASSERT_EQ(r.sent(2).size(), 2u);
    ASSERT_EQ(ctrl.waitConfirm.load(), 1);
    for (const char* other : {"drive", "parking", "startcfm", "rrestartcfm", "ready"}) ctrl.runRecordEvent(other, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ctrl.waitConfirm.load(), 1);
    EXPECT_TRUE(ctrl.isModeChanging());
    ctrl.runRecordEvent("stopcfm", "");
    ASSERT_TRUE(idle(ctrl));
    EXPECT_EQ(g_sysStat.modeChangePending.load(), 0);
}

TEST(ModeCtrl, RequestsRunInOrderAndGuardsHold) {
    Rig r;
    ModeCtrl ctrl;
    // Parking already: both ACCLO requests find their guard and send nothing.
    g_sysStat.recordMode = 2;
    g_sysStat.acc = 0;
    ctrl.requestMode(MODE_ACCLO);
    ctrl.requestMode(MODE_ACCLO);
    // Recording and no capture restart: MODE_START sends nothing either.
    ctrl.requestMode(MODE_START);
    ASSERT_TRUE(idle(ctrl));
    EXPECT_TRUE(r.sent(1).empty());
    g_sysStat.recordMode = 1;
    g_sysStat.acc = 1;
}

TEST(ModeCtrl, APlaybackThatNeverEndsHoldsARequestOnlyForItsBound) {
    Rig r;
    testing_board::VirtualClock clock;  // the bound's seconds pass at once
    ModeCtrl ctrl;
    ctrl.setPlayerRunning(true);  // a player that never clears it
    ctrl.requestMode(MODE_STOP);
    EXPECT_EQ(r.sent(2), (std::vector<int32_t>{MSG_UI_SET_COLORKEY, MSG_UI_REC_STOP}))
        << "the request still waits for the player";
    ctrl.runRecordEvent("stopcfm", "");
    EXPECT_TRUE(idle(ctrl));
    ctrl.setPlayerRunning(false);
    g_sysStat.recorderReady = 1;
}
