/*
 * Sends events through an EventDispatcher whose targets are fake controllers and lambdas, and
 * checks who is called, in which order and on which thread. Each fake slot goes through record(),
 * which appends to one shared list under a mutex; the tests compare that list with the expected
 * calls. The fixture builds a new dispatcher for each test, and marks set on the fakes decide
 * which of them an event reaches. The last two tests hold one dispatch open to see what a second
 * poster does.
 */
#include "framework/mms_event.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/EventDispatcher.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One observed call. The comparison leaves out the thread, so expected lists can give {} for it;
// tests that care about the thread check it separately.
struct Call {
    std::string who, slot, status, value;
    std::thread::id thread;
    bool operator==(const Call& o) const { return who == o.who && slot == o.slot && status == o.status && value == o.value; }
};

// Guards g_calls, which is written from several threads in the poster tests.
std::mutex g_m;
std::vector<Call> g_calls;
std::atomic<bool> g_touch{true};
std::atomic<bool> g_transition{false};

void record(const std::string& who, const std::string& slot, const std::string& s = "", const std::string& v = "") {
    std::lock_guard l(g_m);
    // Slots 13 of a MODE event run with touch off and the transition set.
    if (slot == "13" && g_transition) {
        // Checked at the moment of the call, since touch is on again by the time send() returns.
        // Outside a transition, as with TIMEOUT, touch isn't looked at.
        EXPECT_FALSE(g_touch.load()) << who;
    }
    g_calls.push_back({who, slot, s, v, std::this_thread::get_id()});
}

// Records slots 5, 8 and 13 under its own name; the other overrides only make the class concrete.
class Fake : public BaseCtrl {
public:
    explicit Fake(std::string n) { name = std::move(n); }
    void createTimer() override {}
    void runHandleInput() override {}
    void restartInputTimer() override {}
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string status, std::string value) override { record(name, "5", status, value); }
    void runShutDownEvent() override { record(name, "8"); }
    void runTimeOutEvent() override { record(name, "13"); }
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    void show(bool) override {}
    bool release() override { return true; }
    bool loadingCurrentWindows() override { return true; }
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        list = {&a, &b, &c};
        EventDispatcher::Targets t;
        // The dispatcher gets a pointer to the list, so a test can still swap its contents after
        // the dispatcher is built, as the poster tests do.
        t.list = &list;
        t.browser = [this] { return &browser; };
        t.live = [this] { return &live; };
        // Switching touch is recorded like a controller call, which lets the MODE case check its
        // place among the slots.
        t.touchPower = [](bool on) {
            g_touch = on;
            record("touch", on ? "on" : "off");
        };
        t.screenTransition = [](bool closing) { g_transition = closing; };
        t.parkShutdown = [] { record("sys", "parkshutdown"); };
        t.dispatching = [this](bool on) { dispatching = on; };
        d = std::make_unique<EventDispatcher>(std::move(t));
    }
    // Runs the dispatch on the calling thread and returns when it is over or given up, so the
    // recorded calls can be checked right after it.
    void send(const std::string& domain, std::vector<std::pair<std::string, std::string>> data = {}) {
        MMSEvent e("VORNINPUTEVENT." + domain);
        for (auto& [k, v] : data) e.setData(k, v);
        d->dispatch(&e);
    }
    Fake a{"a"}, b{"b"}, c{"c"}, browser{"browser"}, live{"live"};
    std::vector<BaseCtrl*> list;
    std::unique_ptr<EventDispatcher> d;
    std::atomic<bool> dispatching{false};
};

}  // namespace

// The calls follow the list's order, a before c, and the live view comes last although it isn't in
// the list.
TEST_F(Dispatch, RecorderEventsReachMarkedControllersInOrderThenTheLiveView) {
    a.enableRecordEvent();
    c.enableRecordEvent();
    live.enableRecordEvent();
    b.enablePlayerEvent();  // another mark: nothing
    send("RECORDER", {{"status", "rec"}, {"value", "evt"}});
    std::vector<Call> want = {{"a", "5", "rec", "evt", {}}, {"c", "5", "rec", "evt", {}}, {"live", "5", "rec", "evt", {}}};
    EXPECT_EQ(g_calls, want);
    // Nothing is handed to another thread: the slots run inside the sender's own call.
    EXPECT_EQ(g_calls[0].thread, std::this_thread::get_id());  // on the sender's thread
    EXPECT_FALSE(dispatching);

    g_calls.clear();
    live.disableRecordEvent();
    send("RECORDER", {{"status", "ready"}});
    want = {{"a", "5", "ready", "", {}}, {"c", "5", "ready", "", {}}};
    EXPECT_EQ(g_calls, want);
}

// Each event carries the same status and value, but only slot 5 passes them on, so the expected
// calls of slots 8 and 13 have empty strings.
TEST_F(Dispatch, EachDomainReachesOnlyItsMarks) {
    a.enableRecordEvent();
    b.enablePlayerEvent();
    c.shutDownEventMark = SHUTDOWN_EVENT_MARK;
    browser.enableTimeOutEvent();
    // Tells TIMEOUT from MODE: a has its mark set, yet TIMEOUT reaches just the browser and the
    // live view, while MODE goes on to a after them. The live view's own mark is never set here
    // and it is called all the same.
    a.enableTimeOutEvent();

    struct Case {
        std::string domain;
        std::vector<Call> want;
    } cases[] = {
        {"PLAYER", {{"b", "5", "pos", "57", {}}}},
        {"SHUTDOWN", {{"c", "8", "", "", {}}}},
        {"TIMEOUT", {{"browser", "13", "", "", {}}, {"live", "13", "", "", {}}}},
        {"MODE",
         {{"touch", "off", "", "", {}},
          {"browser", "13", "", "", {}},
          {"live", "13", "", "", {}},
          {"a", "13", "", "", {}},
          {"touch", "on", "", "", {}}}},
        {"PARKSHUTDOWN", {{"sys", "parkshutdown", "", "", {}}}},
        {"LDWS", {}},
        {"MICOM", {}},
        {"SOMETHING", {}},
    };
    for (const auto& cs : cases) {
        g_calls.clear();
        send(cs.domain, {{"status", "pos"}, {"value", "57"}});
        EXPECT_EQ(g_calls, cs.want) << cs.domain;
    }
    // A browser whose mark is off is skipped; the live view still gets TIMEOUT.
    browser.disableTimeOutEvent();
    g_calls.clear();
    send("TIMEOUT");
    EXPECT_EQ(g_calls, (std::vector<Call>{{"live", "13", "", "", {}}}));
}

TEST_F(Dispatch, ASecondPosterWaitsForTheFirst) {
    a.enableRecordEvent();
    std::atomic<bool> inside{false}, release{false};
    // Reports that it has been entered, then holds the dispatch until released, so the test
    // controls how long the first poster is inside.
    class Slow : public Fake {
    public:
        Slow(std::atomic<bool>& in, std::atomic<bool>& rel) : Fake("slow"), in_(in), rel_(rel) {}
        void runRecordEvent(std::string s, std::string v) override {
            in_ = true;
            while (!rel_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Fake::runRecordEvent(s, v);
        }
        std::atomic<bool>& in_;
        std::atomic<bool>& rel_;
    } slow(inside, release);
    slow.enableRecordEvent();
    list = {&slow};
    std::thread first([&] { send("RECORDER", {{"status", "first"}}); });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(d->busy());
    std::thread second([&] { send("RECORDER", {{"status", "second"}}); });
    // Gives the second poster time to get in if nothing held it back. A slow thread start can't
    // fail the test, it only makes this check weaker.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        std::lock_guard l(g_m);
        EXPECT_TRUE(g_calls.empty());
    }
    // The flag stays true, so the second poster's call passes through the same slot without
    // waiting.
    release = true;
    first.join();
    second.join();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].status, "first");
    EXPECT_EQ(g_calls[1].status, "second");
    // The waiting poster runs its own event afterwards; the first thread doesn't do it on its
    // behalf.
    EXPECT_NE(g_calls[0].thread, g_calls[1].thread);
}

TEST_F(Dispatch, APosterBehindADispatchThatNeverEndsGivesUpAfterTheBound) {
    std::atomic<bool> inside{false}, release{false};
    class Stuck : public Fake {
    public:
        Stuck(std::atomic<bool>& in, std::atomic<bool>& rel) : Fake("stuck"), in_(in), rel_(rel) {}
        void runRecordEvent(std::string s, std::string v) override {
            in_ = true;
            // At most 10000 waits of 1 ms or a little more, so about 10 s: far beyond the 200 ms
            // bound, yet finite, so a broken bound fails the test instead of hanging it.
            for (int i = 0; i < 10000 && !rel_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Fake::runRecordEvent(s, v);
        }
        std::atomic<bool>& in_;
        std::atomic<bool>& rel_;
    } stuck(inside, release);
    stuck.enableRecordEvent();
    list = {&stuck};
    // Set before the first thread starts; the second poster below waits this long and no longer.
    d->lockWaitMs = 200;
    std::thread first([&] { send("RECORDER", {{"status", "first"}}); });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::testing::internal::CaptureStderr();
    send("RECORDER", {{"status", "second"}});  // returns: the bound passed
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("dispatch busy for 200 ms: VORNINPUTEVENT.RECORDER dropped"), std::string::npos) << log;
    // Released only now, so the second send() must have returned while the first dispatch was
    // still running.
    release = true;
    first.join();
    std::lock_guard l(g_m);
    // One call and not two: the late event was dropped, not kept for when the dispatcher became
    // free.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].status, "first");
}
