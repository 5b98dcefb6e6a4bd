/*
 * Tests two parts of the launcher that pass on, from a thread of their own, what they read:
 * records from the UI's mailbox of a message queue, and lines written to the device log. The
 * callbacks store into Collected, where the test waits for a count before comparing. Both tests
 * end by stopping the reader and checking what is left behind, in the queue or in the log file.
 */
#include "board/launcher/device_output.h"
#include "board/launcher/ui_peer.h"
#include "common/msg_ids.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <unistd.h>
#include <vector>

namespace {

msgq_message record(long mailbox, int32_t id, int32_t value) {
    msgq_message m;
    std::memset(&m, 0, sizeof m);
    m.mtype = mailbox;
    m.id = id;
    m.value = value;
    return m;
}

// Collects what a thread hands over and lets the test wait for it (bounded).
template <typename T>
class Collected {
public:
    void add(T v) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(v));
        grew_.notify_all();
    }
    // Returns a copy of all items so far, which may be more than n. After 30 seconds it returns
    // what there is, so a lost item shows as a failed comparison and not as a hang.
    std::vector<T> wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        grew_.wait_for(lock, std::chrono::seconds(30), [&] { return items_.size() >= n; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<T> items_;
};

}  // namespace

TEST(LauncherUiReceiver, HandsOverEachRecordOfTheUiMailboxAsItComesAndStops) {
    // Private keys make new queues, so no other process's records get in.
    ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
    Collected<int32_t> ids;
    {
        board_ui_peer::Receiver rx([&](const msgq_message& m) { ids.add(m.id); });
        for (int32_t id : {2001, 2002, 2005}) {
            msgq_message m = record(MSGQ_UI, id, id - 2000);
            ASSERT_EQ(msgq_send(&m), 0);
        }
        msgq_message other = record(MSGQ_SYSTEM, 2005, 9);  // not the UI's mailbox
        ASSERT_EQ(msgq_send(&other), 0);
        msgq_message got{};
        ASSERT_TRUE(rx.wait_for(2005, 30000, &got));
        EXPECT_EQ(got.value, 5);
        EXPECT_FALSE(rx.wait_for(2003, 20)) << "never sent";
        EXPECT_EQ(ids.wait_for(3), (std::vector<int32_t>{2001, 2002, 2005}));
        rx.stop();
        msgq_message late = record(MSGQ_UI, 2010, 0);
        ASSERT_EQ(msgq_send(&late), 0);
    }
    EXPECT_EQ(ids.wait_for(3).size(), 3u) << "nothing handed over after the stop";
    msgq_message m{};
    ASSERT_GT(msgq_recv(&m, MSGQ_UI, 1), 0) << "the record after the stop waits in the queue";
    EXPECT_EQ(m.id, 2010);
    EXPECT_LT(msgq_recv(&m, MSGQ_UI, 1), 0) << "the receiver's own stop record was taken";
    ASSERT_GT(msgq_recv(&m, MSGQ_SYSTEM, 1), 0);
    EXPECT_EQ(m.value, 9);
    msgq_remove();
}

TEST(LauncherDeviceOutput, HandsOverEveryLineTheProgramsWriteAndKeepsThemInTheLog) {
    testing_board::BoardRoot board;
    Collected<std::string> lines;
    board_launch::DeviceOutput out;
    ASSERT_TRUE(out.open([&](std::string_view l) { lines.add(std::string(l)); }));
    auto put = [&](const std::string& s) { ASSERT_EQ(::write(out.out(), s.data(), s.size()), ssize_t(s.size())); };
    // "second " has no line end yet, so one line is handed over now; the rest waits for "half\n"
    // and comes out as "second half".
    put("first line\nsecond ");
    EXPECT_EQ(lines.wait_for(1), (std::vector<std::string>{"first line"}));
    // Written while the thread sleeps: the file's change wakes it.
    put("half\nthird\n");
    EXPECT_EQ(lines.wait_for(3), (std::vector<std::string>{"first line", "second half", "third"}));
    // finish() has to hand over this unfinished last line, without adding a line end to the log.
    put("no line end");
    out.finish();
    EXPECT_EQ(lines.wait_for(4).back(), "no line end");
    EXPECT_EQ(board.read("/log/device.log"), "first line\nsecond half\nthird\nno line end");
}
