// The production-test screen's request hand-off under the threads that use
// it: the input thread's button releases and the link's status refreshes
// race for the screen, the input timer's handler runs what they stored.
#include "frontend/product/RequestHandOff.h"

#include "framework/mms_timer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Request = RequestHandOff::Request;

// A request as a comparable pair.
using Key = std::pair<int, gui::Widget*>;
Key key(const Request& r) { return {r.code, r.widget}; }

// Stand-ins for released buttons: only their addresses are handed on.
struct Tokens {
    std::vector<char> bytes;
    explicit Tokens(size_t n) : bytes(n) {}
    gui::Widget* at(size_t i) { return reinterpret_cast<gui::Widget*>(&bytes[i]); }
};

// The input timer and its handler: records each request it runs, and can
// be held inside the handler.
class Screen {
public:
    Screen() : timer_(true) {
        timer_.timeOut.connect([this] { run(); });
        handOff.setTimer(&timer_);
        handOff.open();
    }
    ~Screen() { release(); }

    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(m_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits (bounded) until the handler entered n times.
    bool waitEntered(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    // Waits (bounded) until no request is pending or running.
    bool waitIdle() {
        for (int i = 0; i < 10000; ++i) {
            if (!handOff.busy()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::vector<Request> ran() {
        std::lock_guard lock(m_);
        return ran_;
    }
    int overlaps() const { return overlaps_.load(); }

    RequestHandOff handOff;

private:
    void run() {
        if (running_.fetch_add(1) != 0) overlaps_.fetch_add(1);
        const Request r = handOff.pending();
        {
            std::unique_lock lock(m_);
            ran_.push_back(r);
            ++entered_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
        }
        running_.fetch_sub(1);
        handOff.finish();
    }

    MMSTimer timer_;
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    size_t entered_ = 0;
    std::vector<Request> ran_;
    std::atomic<int> running_{0}, overlaps_{0};
};

TEST(RequestHandOff, RacingRequestsRunOnceEachWithTheirOwnWidget) {
    Screen screen;
    // Each thread goes on until this many of its requests were taken (at
    // most for the bound).
    constexpr size_t kEach = 300;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto inTime = [&] { return std::chrono::steady_clock::now() < bound; };
    Tokens buttons(kEach);
    std::vector<Key> acceptedButtons, acceptedRefreshes;
    std::atomic<bool> go{false};
    // The input thread: button releases, each its own widget.
    std::thread input([&] {
        while (!go.load()) std::this_thread::yield();
        while (inTime() && acceptedButtons.size() < kEach) {
            gui::Widget* w = buttons.at(acceptedButtons.size());
            if (screen.handOff.submit(0, w)) acceptedButtons.push_back({0, w});
            else std::this_thread::yield();
        }
    });
    // The link's thread: status refreshes, waiting a little for the screen.
    std::thread link([&] {
        while (!go.load()) std::this_thread::yield();
        while (inTime() && acceptedRefreshes.size() < kEach)
            if (screen.handOff.submitWaiting(1, 2, 0)) acceptedRefreshes.push_back({1, nullptr});
    });
    go.store(true);
    input.join();
    link.join();
    ASSERT_TRUE(screen.waitIdle());

    std::vector<Key> accepted = acceptedButtons;
    accepted.insert(accepted.end(), acceptedRefreshes.begin(), acceptedRefreshes.end());
    std::vector<Key> ran;
    for (const Request& r : screen.ran()) ran.push_back(key(r));
    EXPECT_EQ(acceptedButtons.size(), kEach);
    EXPECT_EQ(acceptedRefreshes.size(), kEach);
    // Every accepted request ran once, as it was stored: none lost, none
    // overwritten by the other thread's, no button without its widget.
    for (const Key& r : ran) EXPECT_TRUE(r.first == 1 || r.second != nullptr);
    for (const Key& r : ran) EXPECT_TRUE(r.first != 1 || r.second == nullptr);
    std::sort(accepted.begin(), accepted.end());
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran.size(), accepted.size());
    EXPECT_EQ(ran, accepted);
    EXPECT_EQ(screen.overlaps(), 0) << "two requests ran at once";
    // Done, the screen is free and holds no request.
    EXPECT_EQ(screen.handOff.pending().code, 1);
    EXPECT_EQ(screen.handOff.pending().widget, nullptr);
}

TEST(RequestHandOff, ARequestMeetingARunningOneIsDroppedAndLeavesItAlone) {
    Screen screen;
    Tokens buttons(2);
    screen.hold();
    ASSERT_TRUE(screen.handOff.submit(0, buttons.at(0)));
    ASSERT_TRUE(screen.waitEntered(1));
    // While the first runs, a second button and a refresh are dropped...
    EXPECT_FALSE(screen.handOff.submit(0, buttons.at(1)));
    EXPECT_FALSE(screen.handOff.submitWaiting(1, 3, 1));
    // ... and the running request is still the first one.
    EXPECT_EQ(key(screen.handOff.pending()), Key(0, buttons.at(0)));
    screen.release();
    ASSERT_TRUE(screen.waitIdle());
    EXPECT_EQ(screen.ran().size(), 1u);
    // Free again, the next request runs.
    EXPECT_TRUE(screen.handOff.submit(0, buttons.at(1)));
    ASSERT_TRUE(screen.waitEntered(2));
    ASSERT_TRUE(screen.waitIdle());
    EXPECT_EQ(key(screen.ran().back()), Key(0, buttons.at(1)));
}

TEST(RequestHandOff, ARefreshWaitsForTheScreenToBeFree) {
    Screen screen;
    Tokens buttons(1);
    screen.hold();
    ASSERT_TRUE(screen.handOff.submit(0, buttons.at(0)));
    ASSERT_TRUE(screen.waitEntered(1));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        screen.release();
    });
    // Waits in short steps (bounded) and gets the screen once it is free.
    EXPECT_TRUE(screen.handOff.submitWaiting(1, 5000, 1));
    releaser.join();
    ASSERT_TRUE(screen.waitEntered(2));
    ASSERT_TRUE(screen.waitIdle());
    EXPECT_EQ(key(screen.ran().back()), Key(1, nullptr));
}

TEST(RequestHandOff, NothingIsTakenBeforeTheScreenOpensOrWithoutATimer) {
    Tokens buttons(1);
    {
        RequestHandOff early;
        MMSTimer timer(true);
        early.setTimer(&timer);
        EXPECT_FALSE(early.submit(0, buttons.at(0)));  // still under construction
        EXPECT_TRUE(early.busy());
    }
    RequestHandOff noTimer;
    noTimer.open();
    EXPECT_FALSE(noTimer.submit(0, buttons.at(0)));
    EXPECT_FALSE(noTimer.submitWaiting(1, 51, 5));
    // A dropped request frees the screen again.
    EXPECT_FALSE(noTimer.busy());
    EXPECT_EQ(noTimer.pending().widget, nullptr);
}

}  // namespace
