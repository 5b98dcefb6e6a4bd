/*
 * Drives the message link between the recorder and the user interface over real System V queues,
 * without a recorder process. The id table is checked by itself first; then messages posted to
 * queue A are turned into VORNINPUTEVENT events by the link's thread and collected by a handler.
 * The other direction is checked by sending records and reading them back with receive. The last
 * part turns a settings record into the ordered list of configuration messages and sends that list
 * over the same link.
 */
#include "frontend/core/RecorderConfig.h"
#include "frontend/core/SystemMsgQ.h"
#include "framework/mms_event.h"

#include <array>
#include <climits>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <vector>

namespace {

// A copy of one event, taken inside the handler so that the test can look at it after the link's
// thread has ended. hasValue tells a missing "value" item from an empty one, which the text alone
// cannot do.
struct Seen {
    std::string name, status, value;
    bool hasValue;
    std::thread::id thread;
};

// Gives each test its own pair of queues and a handler that records the events. The thread is not
// started here, so a test can fill the queue first or use the link only for sending and receiving.
class PrivateLink : public ::testing::Test {
protected:
    void SetUp() override {
        // IPC_PRIVATE creates a new queue on every use, so the two are distinct and cannot meet
        // the queues of a running system or another test run.
        ASSERT_EQ(q.open(IPC_PRIVATE, IPC_PRIVATE), 1);
        // The name without a second part covers the whole group: PLAYER, RECORDER and SHUTDOWN
        // events all arrive at this handler.
        signup.add("VORNINPUTEVENT");
        signup.getSignal().connect([this](MMSEvent* e) {
            // The handler runs on the link's thread while the test body runs on another, so both
            // take this lock before touching seen.
            std::lock_guard l(m);
            seen.push_back({e->getHeading(), e->getData("status"), e->getData("value"), e->hasData("value"),
                            std::this_thread::get_id()});
        });
        signup.executeSignup();
    }
    void TearDown() override {
        // The handler holds a pointer to the fixture, and seen is destroyed before signup, so the
        // connection has to end first.
        signup.cancelSignup();
        q.removeQueue();
        // System V queues outlive the process, so queue B is removed explicitly as well. The
        // result is not checked.
        msgctl(q.queueB(), IPC_RMID, nullptr);
    }
    // Puts a record straight into queue A with msgsnd, as the other process would, instead of
    // using sendQ. The size passed leaves out mtype, as msgsnd requires, and IPC_NOWAIT makes a
    // full queue fail instead of blocking the test.
    void post(int32_t id, int32_t value) {
        msgq_message msg{};
        msg.mtype = MSGQ_UI;
        msg.id = id;
        msg.value = value;
        ASSERT_EQ(msgsnd(q.queueA(), &msg, MSGQ_BODY_SIZE, IPC_NOWAIT), 0);
    }
    // Polls for about 3 seconds at most (300 x 10 ms), so a thread that never ends fails the test
    // instead of hanging it.
    bool waitStopped() {
        for (int i = 0; i < 300 && q.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !q.isRunning();
    }
    SystemMsgQ q;
    MMSEventSignup signup{"test"};
    std::mutex m;
    std::vector<Seen> seen;
};

}  // namespace

TEST(SystemMsgQTable, EveryRecorderIdBecomesItsEvent) {
    struct Row {
        int32_t id;
        const char* log;
        const char* domain;
        const char* status;
        // The number carried by the message. Some rows pass one that must not come through: 2045
        // with 9 has no value item, and 2057 with 77 yields the fixed text "nor".
        int32_t value;
        const char* valueText;  // nullptr: no "value" item
    } rows[] = {
        {2001, "MSG_UI_RECORDER_INITIALIZE", "RECORDER", "initialize", 5, nullptr},
        {2004, "MSG_UI_ACC_NOTEQUAL", "RECORDER", "accnotequal", 0, nullptr},
        {2006, "MSG_UI_REC_STOP_CFM", "RECORDER", "stopcfm", 0, nullptr},
        {2011, "MSG_UI_REC_RESTART_CFM", "RECORDER", "startcfm", 0, nullptr},
        {2032, "MSG_UI_SET_TVOUT_CFM", "RECORDER", "tvoutcfm", 0, nullptr},
        {2035, "MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM", "RECORDER", "rrestartcfm", 0, nullptr},
        {2039, "MSG_UI_SWITCH_PARK_CFM", "RECORDER", "parking", 0, nullptr},
        {2040, "MSG_UI_SWITCH_NOR_CFM", "RECORDER", "drive", 0, nullptr},
        {2044, "", "PLAYER", "switch", 3, "3"},
        {2045, "", "PLAYER", "stop", 9, nullptr},
        {2046, "", "PLAYER", "quit", 0, nullptr},
        {2048, "", "PLAYER", "pos", 57, "57"},
        {2048, "", "PLAYER", "pos", -12, "-12"},
        {2050, "", "PLAYER", "fps", 30, "30"},
        {2051, "", "PLAYER", "frames", 1800, "1800"},
        {2053, "", "PLAYER", "capture", 0, nullptr},
        {2055, "MSG_UI_DISK_READONLY", "RECORDER", "readonly", 0, nullptr},
        {2056, "MSG_UI_REC_READY", "RECORDER", "ready", 0, nullptr},
        {2057, "", "RECORDER", "rec", 77, "nor"},
        {2058, "", "RECORDER", "rec", 0, "norend"},
        {2059, "", "RECORDER", "rec", 0, "mot"},
        {2060, "", "RECORDER", "rec", 0, "motend"},
        {2061, "", "RECORDER", "rec", 0, "evt"},
        {2062, "", "RECORDER", "rec", 0, "evtend"},
        {2064, "", "RECORDER", "rec", 0, "capend"},
        {7012, "", "LDWS", "ldenable", 1, "1"},
        {7013, "", "LDWS", "ldwarning", 2, "2"},
        {7014, "", "LDWS", "fcwarning", 0, "0"},
        {7015, "", "RECORDER", "crash", 0, nullptr},
    };
    for (const auto& r : rows) {
        auto e = systemMsgQLookup(r.id);
        // Stops the test on a missing id, because the lines below dereference the result.
        ASSERT_TRUE(e) << r.id;
        EXPECT_EQ(e->logName, r.log) << r.id;
        EXPECT_EQ(systemMsgQEventName(*e), std::string("VORNINPUTEVENT.") + r.domain) << r.id;
        EXPECT_EQ(e->status, r.status) << r.id;
        auto v = systemMsgQValue(*e, r.value);
        EXPECT_EQ(v.has_value(), r.valueText != nullptr) << r.id;
        if (v && r.valueText) {
            EXPECT_EQ(*v, r.valueText) << r.id;
        }
    }
    // Gaps and direct neighbours of the known ids. 2012 has no table entry although the thread
    // acts on it, as the next test shows.
    for (int32_t id : {2000, 2012, 2002, 2063, 2065, 7011, 7016, 0, -1}) EXPECT_FALSE(systemMsgQLookup(id)) << id;
}

TEST_F(PrivateLink, ThreadTurnsMessagesIntoEventsAndEndsWithShutdown) {
    // Everything is posted before the thread starts, so the order is fixed and no timing is
    // involved. Six messages go in and three events come out: the position, the recording start
    // and the shutdown.
    post(2048, 57);
    post(2000, 0);   // the recorder's own wait message: dropped
    post(9999, 1);   // unknown: dropped
    post(2057, 123);
    post(2012, 0);
    post(2056, 0);   // after the close: never read
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(waitStopped());
    EXPECT_TRUE(q.stopped());
    std::lock_guard l(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "VORNINPUTEVENT.PLAYER");
    EXPECT_EQ(seen[0].status, "pos");
    EXPECT_EQ(seen[0].value, "57");
    EXPECT_EQ(seen[1].name, "VORNINPUTEVENT.RECORDER");
    EXPECT_EQ(seen[1].value, "nor");
    EXPECT_EQ(seen[2].name, "VORNINPUTEVENT.SHUTDOWN");
    EXPECT_FALSE(seen[2].hasValue);
    EXPECT_EQ(seen[2].status, "");
    // Delivered on the link's own thread.
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].thread, seen[2].thread);
}

TEST_F(PrivateLink, ARemovedQueueEndsTheThread) {
    ASSERT_TRUE(q.start());
    // Gives the thread time to block in its read, so that the removal has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.removeQueue();
    ASSERT_TRUE(waitStopped());
    std::lock_guard l(m);
    // Losing the queue ends in the same SHUTDOWN event as a regular close, so listeners need only
    // one way to learn of the end.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "VORNINPUTEVENT.SHUTDOWN");
}

TEST_F(PrivateLink, SendsAreWholeAndFailuresReported) {
    // Nothing reads until the four senders have joined, so all the records must fit in the queue
    // at once. A larger number could fill it.
    constexpr int kPerThread = 50;  // 200 records fit the default queue size
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            // The id names the sender and the value is its running number, which lets the reader
            // check each sender by itself.
            for (int i = 0; i < kPerThread; ++i) q.sendQ(MSGQ_SYSTEM, 3000 + t, i);
        });
    for (auto& t : ts) t.join();
    std::array<int, 4> next{};
    msgq_message r{};
    int n = 0;
    while (q.receive(&r, MSGQ_SYSTEM, 1) == int(MSGQ_BODY_SIZE)) {
        int t = r.id - 3000;
        ASSERT_TRUE(t >= 0 && t < 4);
        // Records of different senders may mix in any order; only the order within one sender is
        // fixed.
        EXPECT_EQ(r.value, next[t]++);  // each sender's records whole and in order
        ++n;
    }
    EXPECT_EQ(n, 4 * kPerThread);

    ASSERT_EQ(q.sendQ(MSGQ_SYSTEM, MSG_UI_PLAYER_START, "/mnt/SD0/NORMAL/F_20260101_000000.avi"), 0);
    ASSERT_EQ(q.receive(&r, MSGQ_SYSTEM, 1), int(MSGQ_BODY_SIZE));
    EXPECT_STREQ(r.text, "/mnt/SD0/NORMAL/F_20260101_000000.avi");
    // A path that does not fit is refused, not cut.
    std::string longPath = "/mnt/SD0/" + std::string(60, 'x');
    // This path has 9 + 60 = 69 characters, while the one above has 37 and fits. The empty receive
    // that follows shows that no shortened record was queued.
    EXPECT_EQ(q.sendQ(MSGQ_SYSTEM, MSG_UI_PLAYER_START, longPath.c_str()), -1);
    EXPECT_EQ(q.receive(&r, MSGQ_SYSTEM, 1), -1);

    q.removeQueue();
    EXPECT_EQ(q.sendQ(MSGQ_SYSTEM, MSG_UI_SET_TVOUT, 1), -1);
}

TEST_F(PrivateLink, AlphaBlendIsSentOnChangeOnly) {
    // Holds the value last sent and belongs to the caller. From 0, the calls with 1, 1 and 0 send,
    // skip and send, which gives two messages.
    std::atomic<uint8_t> cache{0};
    q.sendAlphaBlend(1, &cache);
    q.sendAlphaBlend(1, &cache);
    q.sendAlphaBlend(0, &cache);
    std::vector<int32_t> values;
    msgq_message r{};
    while (q.receive(&r, MSGQ_SYSTEM, 1) > 0) {
        EXPECT_EQ(r.id, MSG_UI_SET_ALPHABLEND);
        values.push_back(r.value);
    }
    EXPECT_EQ(values, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(cache.load(), 0);
}

namespace {

// A settings record with only the words set that matter here. Most of the numbers differ, so a
// swapped pair of words shows up in the expected list.
std::array<int32_t, 58> settings() {
    std::array<int32_t, 58> w{};
    w[7] = 1;    // front 30 fps
    w[11] = 0;   // rear 15 fps
    w[19] = 1;   // cut-off on
    w[28] = 2;
    w[29] = 3;
    w[30] = 4;
    w[31] = 1;   // lane warning on
    w[32] = 2;   // speed choice
    w[33] = 1;
    w[38] = 100;
    w[39] = 200;
    w[40] = 30;
    w[41] = 450;
    w[42] = -5;
    w[43] = 7;
    return w;
}

}  // namespace

TEST_F(PrivateLink, ConfigurationBurstInItsFixedOrder) {
    auto w = settings();
    RecorderCfgInput in;
    // sysInfo is a view of the array and not a copy, so w must live as long as the input is used.
    in.sysInfo = w;
    in.utcOffset = 96;
    in.cameraCount = 2;
    in.acc = 0;
    RecorderCfgBurst b = buildRecorderConfigBurst(in);
    // The order is part of the contract, not just the contents: 2015 goes before 2014, for
    // instance. Choices are translated on the way, so word 7 = 1 becomes 30 fps and word 11 = 0
    // becomes 15 fps.
    const std::vector<RecorderCfgMessage> expected = {
        {2003, 96}, {2016, 1},  {2017, 30},  {2018, 15}, {2028, 2},  {2002, 0},  {2013, 2},  {2015, 3},  {2014, 4},
        {7003, 100}, {7004, 200}, {7005, 30}, {7006, 450}, {7010, -5}, {7011, 7}, {7007, 0}, {7002, 3},
    };
    EXPECT_EQ(b.messages, expected);
    EXPECT_EQ(b.ldwsOnSwitch, 3);
    EXPECT_EQ(b.acc, 0);

    // Through the link, to the recorder's mailbox, in the same order.
    EXPECT_EQ(sendRecorderConfigBurst(q, b), 0);
    msgq_message r{};
    std::vector<RecorderCfgMessage> got;
    while (q.receive(&r, MSGQ_SYSTEM, 1) > 0) got.push_back({r.id, r.value});
    EXPECT_EQ(got, expected);
}

TEST(RecorderConfigBurst, EdgeCases) {
    auto w = settings();
    struct Case {
        int32_t utc, sent;
    } tz[] = {{96, 96}, {97, 83}, {-1, 83}, {0, 0}, {1000, 83}};
    // Offsets from 0 to 96 are sent as they are; a value outside that range, such as 97 or -1, is
    // replaced by 83.
    for (const auto& c : tz) {
        RecorderCfgInput in;
        in.sysInfo = w;
        in.utcOffset = c.utc;
        EXPECT_EQ(buildRecorderConfigBurst(in).messages.front(), (RecorderCfgMessage{2003, c.sent})) << c.utc;
    }

    auto find = [](const RecorderCfgBurst& b, int32_t id) {
        for (const auto& m : b.messages)
            if (m.id == id) return m.value;
        // Marks an id that is not in the burst. The lookups below expect small values, so it
        // cannot pass for one of them.
        return INT32_MIN;
    };
    // Cut-off off: ACC 1 is sent even with the ignition off.
    w[19] = 4;
    RecorderCfgInput in;
    in.sysInfo = w;
    in.acc = 0;
    RecorderCfgBurst b = buildRecorderConfigBurst(in);
    EXPECT_EQ(find(b, 2002), 1);
    // The burst reports the ACC value that was sent, not the one passed in, which was 0.
    EXPECT_EQ(b.acc, 1);
    // Lane warning off: 0.
    w[31] = 0;
    // Only the array was changed, and the new burst sees it through the view.
    b = buildRecorderConfigBurst(in);
    EXPECT_EQ(find(b, 7002), 0);
    EXPECT_EQ(b.ldwsOnSwitch, 0);
    // One camera.
    in.cameraCount = 1;
    EXPECT_EQ(find(buildRecorderConfigBurst(in), 2028), 1);
    // Debug messages: 17 without, 19 with, 607 second and 2019 third.
    EXPECT_EQ(b.messages.size(), 17u);
    in.debugGensor = true;
    in.debugGps = true;
    b = buildRecorderConfigBurst(in);
    ASSERT_EQ(b.messages.size(), 19u);
    // The debug messages are inserted after the time zone and move the rest back, so they cannot
    // simply be appended.
    EXPECT_EQ(b.messages[1], (RecorderCfgMessage{607, 0}));
    EXPECT_EQ(b.messages[2], (RecorderCfgMessage{2019, 1}));
    // A settings record too short to hold the words: no burst at all.
    in.sysInfo = std::span<const int32_t>(w).first(40);
    EXPECT_TRUE(buildRecorderConfigBurst(in).messages.empty());
}
