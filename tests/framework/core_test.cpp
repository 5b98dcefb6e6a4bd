/*
 * Drives prefix-matched events, timers, a restartable thread and the child process starter through
 * their public calls, and checks what their handlers and return values show. Timer and thread
 * tests share a pattern: the handler counts in an atomic and may hold itself on a flag, so the
 * test can look at a state that would otherwise pass too fast. Waits for something to happen poll
 * through one helper with a limit, while fixed sleeps serve to show that nothing more happens. The
 * process tests work on a scratch board root.
 */
#include "framework/mms_event.h"
#include "framework/mms_thread.h"
#include "framework/mms_timer.h"
#include "framework/process.h"
#include "tests/support/board_root.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Sleeps 5 ms between looks, so the default 3000 allows 600 rounds. The limit counts rounds, not
// clock time: a loaded machine waits longer.
template <class F>
bool wait_for(F done, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look, for a condition that came true during the last sleep; with ms below 5 the
    // loop has no rounds and this is the only look.
    return done();
}

}  // namespace

TEST(MMSEvent, DeliveredByPrefixOnTheSendersThread) {
    MMSEventSignup all("all"), recorder("recorder"), other("other");
    all.add("VORNINPUTEVENT");
    recorder.add("VORNINPUTEVENT.RECORDER");
    other.add("SOMETHING");
    std::vector<std::string> got;
    std::vector<std::thread::id> threads;
    auto record = [&](const char* who) {
        // who is copied because record's parameter is gone once it returns; the vectors are the
        // test's own locals. They need no lock: handlers push on the sending thread, and the test
        // reads them after the join.
        return [&, who](MMSEvent* e) {
            got.push_back(std::string(who) + ":" + e->getHeading() + ":" + e->getData("status"));
            threads.push_back(std::this_thread::get_id());
        };
    };
    all.getSignal().connect(record("all"));
    recorder.getSignal().connect(record("recorder"));
    other.getSignal().connect(record("other"));
    all.executeSignup();
    recorder.executeSignup();
    other.executeSignup();

    std::thread::id sender;
    std::thread t([&] {
        sender = std::this_thread::get_id();
        MMSEvent ev("VORNINPUTEVENT.RECORDER");
        ev.setData("status", "ready");
        // send returns how many signups took the event: "all" and "recorder" hold prefixes of this
        // heading, "other" does not.
        EXPECT_EQ(ev.send(), 2);
        // Delivery is synchronous: both handlers ran before send returned.
        EXPECT_EQ(got.size(), 2u);
        MMSEvent t2("VORNINPUTEVENT.TIMEOUT");
        EXPECT_EQ(t2.send(), 1);
    });
    t.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "all:VORNINPUTEVENT.RECORDER:ready");
    EXPECT_EQ(got[1], "recorder:VORNINPUTEVENT.RECORDER:ready");
    // This event carried no status, so getData gave an empty text.
    EXPECT_EQ(got[2], "all:VORNINPUTEVENT.TIMEOUT:");
    for (auto id : threads) EXPECT_EQ(id, sender);
}

TEST(MMSEvent, InactiveOrCancelledSignupsReceiveNothing) {
    MMSEventSignup s;
    s.add("VORN");
    int n = 0;
    s.getSignal().connect([&](MMSEvent*) { ++n; });
    // A connected handler is not enough: until executeSignup the signup gets nothing.
    MMSEvent("VORNINPUTEVENT.MODE").send();
    EXPECT_EQ(n, 0);
    s.executeSignup();
    MMSEvent("VORNINPUTEVENT.MODE").send();
    EXPECT_EQ(n, 1);
    MMSEvent("VOR").send();  // shorter than the subscribed name
    EXPECT_EQ(n, 1);
    s.cancelSignup();
    MMSEvent("VORNINPUTEVENT.MODE").send();
    EXPECT_EQ(n, 1);
}

TEST(MMSEvent, HandlerMaySendFurtherEvents) {
    MMSEventSignup a, b;
    a.add("A");
    b.add("B");
    std::vector<std::string> order;
    a.getSignal().connect([&](MMSEvent*) {
        order.push_back("A");
        // Sent while A is still being delivered; a non-recursive lock held by send across its
        // handlers would hang here.
        MMSEvent("B").send();
    });
    b.getSignal().connect([&](MMSEvent*) { order.push_back("B"); });
    a.executeSignup();
    b.executeSignup();
    MMSEvent("A").send();
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

TEST(MMSTimer, SingleShotFiresOnceOnItsOwnThread) {
    MMSTimer t(true);
    std::atomic<int> n{0};
    std::atomic<bool> release{false};
    std::thread::id fired;
    t.timeOut.connect([&] {
        fired = std::this_thread::get_id();
        ++n;
        // Held until the test has looked: running from start to the end of its handler.
        for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(t.start(10));
    EXPECT_TRUE(t.isRunning());
    // Set only after isRunning was read; otherwise the 10 ms shot could be over before the look.
    release = true;
    ASSERT_TRUE(wait_for([&] { return n == 1; }));
    EXPECT_TRUE(wait_for([&] { return !t.isRunning(); }));
    // Six times the interval, enough for a wrongly repeating timer to push n past 1.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(n, 1);
    EXPECT_NE(fired, std::this_thread::get_id());
    // Started again, it fires again.
    t.start(5);
    EXPECT_TRUE(wait_for([&] { return n == 2; }));
}

TEST(MMSTimer, RepeatingFiresUntilStopped) {
    MMSTimer t(false);
    std::atomic<int> n{0};
    t.timeOut.connect([&] { ++n; });
    t.start(5);
    // At least 3, since the timer may fire again between two looks.
    ASSERT_TRUE(wait_for([&] { return n >= 3; }));
    EXPECT_TRUE(t.isRunning());
    t.stop();
    EXPECT_FALSE(t.isRunning());
    std::this_thread::sleep_for(20ms);  // a handler under way may finish
    int after = n;
    // Sixteen intervals of 5 ms in which n must stand still.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(n, after);
}

TEST(MMSTimer, StopWhileFiringEndsTheRepeats) {
    MMSTimer t(false);
    std::atomic<int> n{0};
    std::atomic<bool> inHandler{false}, release{false};
    t.timeOut.connect([&] {
        ++n;
        inHandler = true;
        while (!release) std::this_thread::sleep_for(1ms);
        inHandler = false;
    });
    t.start(5);
    ASSERT_TRUE(wait_for([&] { return inHandler.load(); }));
    // The handler is held until release, which this thread sets next, so a stop that waited for it
    // would never return.
    EXPECT_TRUE(t.stop());  // does not wait for the handler
    release = true;
    ASSERT_TRUE(wait_for([&] { return !inHandler; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(n, 1);
}

TEST(MMSTimer, HandlerMayRestartStopOrDeleteItsTimer) {
    std::atomic<int> n{0};
    // On the heap because the handler deletes it.
    auto* t = new MMSTimer(true);
    std::atomic<bool> deleted{false};
    t->timeOut.connect([&] {
        // n becomes 1 and 2 on the rounds that restart the timer; the third goes on to the delete.
        if (++n < 3) {
            t->start(2);  // restart from inside
            return;
        }
        delete t;  // the thread ends after this handler
        deleted = true;
    });
    t->start(2);
    ASSERT_TRUE(wait_for([&] { return deleted.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(n, 3);
}

TEST(MMSTimer, SingleShotRunningWhileItsHandlerRuns) {
    MMSTimer t(true);
    std::atomic<bool> inHandler{false}, release{false};
    t.timeOut.connect([&] {
        inHandler = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    t.start(1);
    ASSERT_TRUE(wait_for([&] { return inHandler.load(); }));
    // The 1 ms is over and the only shot is used, yet the timer counts as running until its
    // handler returns.
    EXPECT_TRUE(t.isRunning());
    release = true;
    EXPECT_TRUE(wait_for([&] { return !t.isRunning(); }));
}

// A new timer is connected under a lock its handler takes; a handler is cut
// from another thread while it runs and is not called again, while the other
// handler of the same timer goes on.
TEST(MMSTimer, HandlersAreConnectedAndCutFromOtherThreadsWhileTheTimerRuns) {
    MMSTimer t(false);
    std::mutex screen;
    std::atomic<int> a{0}, b{0};
    std::atomic<bool> hold{false}, inA{false}, release{false};
    sigc::connection ca;
    {
        std::lock_guard lock(screen);
        ca = t.timeOut.connect([&] {
            std::lock_guard inner(screen);
            ++a;
            // Until hold is set the handler returns at once and the timer keeps turning; after
            // that, the next round stays here with screen locked until release.
            if (!hold) return;
            inA = true;
            while (!release) std::this_thread::sleep_for(1ms);
            inA = false;
        });
    }
    ASSERT_TRUE(t.start(2));
    sigc::connection cb;
    // Connected after the start, from a thread that is joined so that cb is set before it is used
    // below.
    std::thread([&] { cb = t.timeOut.connect([&] { ++b; }); }).join();
    ASSERT_TRUE(wait_for([&] { return b >= 1; }));
    hold = true;
    ASSERT_TRUE(wait_for([&] { return inA.load(); }));
    // The join comes back while the first handler is still held, so disconnect must not wait for a
    // running handler.
    std::thread([&] { ca.disconnect(); }).join();
    EXPECT_FALSE(ca.connected());
    const int aAtCut = a, bAtCut = b;
    release = true;
    // Three more calls of b span at least two rounds begun after the cut, in which a would have
    // grown had its handler still been connected.
    ASSERT_TRUE(wait_for([&] { return b >= bAtCut + 3; }));
    EXPECT_EQ(a, aAtCut);
    EXPECT_TRUE(cb.connected());
    t.stop();
}

namespace {
// Each run counts itself once and then stays in threadMain until go is set, so the test decides
// when it ends.
class Worker : public MMSThread {
public:
    Worker() : MMSThread("Worker") {}
    std::atomic<bool> go{false};
    std::atomic<int> runs{0};

protected:
    void threadMain() override {
        ++runs;
        while (!go) std::this_thread::sleep_for(1ms);
    }
};
}  // namespace

TEST(MMSThread, StartAndRunningTest) {
    Worker w;
    EXPECT_FALSE(w.isRunning());
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(w.isRunning());
    EXPECT_FALSE(w.start());  // already running
    // Must come before join, which would otherwise wait forever.
    w.go = true;
    w.join();
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.runs, 1);
    w.go = false;
    ASSERT_TRUE(w.start());  // may run again after it ended
    w.go = true;
    w.join();
    EXPECT_EQ(w.runs, 2);
}

TEST(ProcessStarter, ChildEnvironmentHasNoPreload) {
    testing_board::BoardRoot board;
    std::string script = board.path() + "/bin/envdump";
    std::ofstream(script) << "#!/bin/sh\nenv > \"$BOARD_ROOT/log/env.txt\"\nexit 7\n";
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("LD_PRELOAD");
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    std::string saved = old ? old : "";
    setenv("DASHCAM_MARK", "kept", 1);
    setenv("LD_PRELOAD", "/nonexistent/preload.so", 1);
    auto env = gui::childEnvironment();
    int rc = gui::runProcess({"/bin/envdump"});
    // The environment belongs to the whole test process, so the old value, or its absence, is put
    // back for later tests.
    if (old)
        setenv("LD_PRELOAD", saved.c_str(), 1);
    else
        unsetenv("LD_PRELOAD");
    // The script's own exit code, which shows that it ran and that runProcess passes the code on.
    EXPECT_EQ(rc, 7);
    std::string text = board.read("/log/env.txt");
    // Shows that other variables do reach the child; an empty environment would pass the next
    // check too.
    EXPECT_NE(text.find("DASHCAM_MARK=kept"), std::string::npos);
    EXPECT_EQ(text.find("LD_PRELOAD"), std::string::npos);
    // rfind from position 0 matches only at the start of an entry, so the name inside another
    // variable's value does not count.
    for (const auto& e : env) EXPECT_NE(e.rfind("LD_PRELOAD=", 0), 0u);
}

TEST(ProcessStarter, ProgramWithoutStandInIsRefused) {
    testing_board::BoardRoot board;
    // The test puts no program at this path in the board root, so the start gives -1 and the path
    // is noted as refused, once.
    EXPECT_EQ(gui::startProcess({"/sbin/reboot"}), -1);
    ASSERT_EQ(board.refused().size(), 1u);
    EXPECT_EQ(board.refused()[0], "/sbin/reboot");
}
