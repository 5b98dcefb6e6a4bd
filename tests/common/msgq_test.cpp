/*
 * Checks the message table's lookups in both directions, the queue functions on real System V
 * queues, and the text field of a message. The queue tests open private queues first, post to a
 * mailbox and receive by mailbox number, which travels as the message type.
 */
#include "common/msg_table.h"
#include "common/msgq.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

class PrivateQueue : public ::testing::Test {
protected:
    // IPC_PRIVATE makes new queues, so messages left by another test or process cannot turn up
    // here.
    void SetUp() override { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
    // System V queues outlive the process that made them, so without this step they would stay in
    // the kernel.
    void TearDown() override {
        msgq_remove();
        msgctl(msgq_id_b(), IPC_RMID, nullptr);
    }
};

}  // namespace

TEST(MsgTable, EveryEntryRoundTripsAndNamesAreUniquePerMailbox) {
    // Ids and names are unique within a mailbox, not across mailboxes: 2000 is one message for
    // MSGQ_SYSTEM and another for MSGQ_UI, while MSG_UI_SET_MEMORYRATIO is 2020 in two of them.
    std::set<std::pair<long, int32_t>> pairs;
    std::set<std::pair<long, std::string_view>> names;
    for (const auto& e : msgtab::entries()) {
        EXPECT_TRUE(pairs.insert({e.mailbox, e.id}).second) << e.name;
        EXPECT_TRUE(names.insert({e.mailbox, e.name}).second) << e.name;
        EXPECT_EQ(msgtab::name_of(e.mailbox, e.id), e.name);
        EXPECT_EQ(msgtab::id_of(e.mailbox, e.name), e.id);
    }
    struct Case {
        long mailbox;
        int32_t id;
        std::string_view name;
    } cases[] = {
        {MSGQ_SYSTEM, 2000, "MSG_UI_CFG_COMPLETE"},
        {MSGQ_UI, 2000, "MSG_UI_CFG_WAIT"},
        {MSGQ_SYSTEM, 2014, "MSG_UI_GSENSOR_SENSORTIVITY_DRIVE"},
        {MSGQ_SYSTEM, 2015, "MSG_UI_GSENSOR_SENSORTIVITY_PARK"},
        {MSGQ_AUDIO_REC, 501, "MSG_AUDIO_REC_STOP"},
        {MSGQ_AUDIO_REC, 502, "MSG_AUDIO_REC_STOP2"},
        {MSGQ_DISK, 2020, "MSG_UI_SET_MEMORYRATIO"},
        {MSGQ_SYSTEM, 2020, "MSG_UI_SET_MEMORYRATIO"},
        {MSGQ_UI, 2039, "MSG_UI_SWITCH_PARK_CFM"},
        {MSGQ_RECORD, 603, "MSG_RECORD_CHANGE_MODE"},
        {MSGQ_UI, 7015, "MSG_UI_CRASH"},
        {MSGQ_PROMPT, 1904, "MSG_PROMPT_QUIT"},
    };
    for (const auto& c : cases) EXPECT_EQ(msgtab::name_of(c.mailbox, c.id), c.name) << c.id;
    EXPECT_FALSE(msgtab::known(MSGQ_SYSTEM, 2001));
    EXPECT_FALSE(msgtab::known(MSGQ_UI, 2005));
    // Adding or removing a table entry means changing this count.
    EXPECT_EQ(msgtab::entries().size(), 121u);
}

TEST_F(PrivateQueue, RecordsArriveWholeAndInOrderPerMailbox) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(MSGQ_POST(MSGQ_SYSTEM, 2017 + i, i, -i), 0);
    ASSERT_EQ(MSGQ_POST(MSGQ_UI, MSG_UI_CFG_WAIT, 0, 0), 0);
    msgq_message m{};
    // Posted last yet received first, because the mailbox selects the record, not its place in the
    // queue.
    ASSERT_EQ(msgq_recv(&m, MSGQ_UI, 1), 76);
    EXPECT_EQ(m.id, MSG_UI_CFG_WAIT);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(msgq_recv(&m, MSGQ_SYSTEM, 1), 76);
        EXPECT_EQ(m.mtype, MSGQ_SYSTEM);
        EXPECT_EQ(m.id, 2017 + i);
        EXPECT_EQ(m.value, i);
        EXPECT_EQ(m.value2, -i);
    }
    EXPECT_EQ(msgq_recv(&m, MSGQ_SYSTEM, 1), -1);
}

TEST_F(PrivateQueue, FlushEmptiesOnlyItsMailbox) {
    MSGQ_POST(MSGQ_EVENT, MSG_EVENT_MANUAL, 0, 0);
    MSGQ_POST(MSGQ_EVENT, MSG_EVENT_GSENSOR_ON, 0, 0);
    MSGQ_POST(MSGQ_RECORD, MSG_RECORD_READY, 0, 0);
    // The result is 1 although two messages are dropped, so it is not a count.
    EXPECT_EQ(msgq_flush(MSGQ_EVENT), 1);
    msgq_message m{};
    EXPECT_EQ(msgq_recv(&m, MSGQ_EVENT, 1), -1);
    EXPECT_EQ(msgq_recv(&m, MSGQ_RECORD, 1), 76);
}

TEST_F(PrivateQueue, OversizedForeignRecordIsCutNotStuck) {
    struct {
        long mtype;
        char body[200];
    } big{};
    big.mtype = MSGQ_SYSTEM;
    int32_t id = 2003;
    std::memcpy(big.body, &id, 4);
    // msgsnd takes the size without mtype; 200 bytes are more than the 76 a receiver takes.
    ASSERT_EQ(msgsnd(msgq_id_a(), &big, sizeof big.body, IPC_NOWAIT), 0);
    MSGQ_POST(MSGQ_SYSTEM, MSG_UI_CFG_COMPLETE, 0, 0);
    msgq_message m{};
    // Without truncation msgrcv would fail and leave the long record queued, in the way of what
    // follows; here its first 76 bytes arrive and the rest is lost.
    ASSERT_EQ(msgq_recv(&m, MSGQ_SYSTEM, 1), 76);
    EXPECT_EQ(m.id, 2003);
    ASSERT_EQ(msgq_recv(&m, MSGQ_SYSTEM, 1), 76);
    EXPECT_EQ(m.id, MSG_UI_CFG_COMPLETE);
}

TEST(MsgqText, PathsOfAtMost63CharactersFitLongerOnesAreRefused) {
    msgq_message m{};
    std::string p63(63, 'a');
    EXPECT_EQ(msgq_set_text(&m, p63), 0);
    EXPECT_EQ(msgq_text(&m), p63);
    EXPECT_EQ(m.text[63], '\0');
    EXPECT_EQ(msgq_set_text(&m, std::string(64, 'b')), -1);
    // A refused text also wipes the one set before.
    EXPECT_EQ(msgq_text(&m), "");
    // A text without NUL ends at its 64th byte.
    std::memset(m.text, 'c', sizeof m.text);
    EXPECT_EQ(msgq_text(&m).size(), 64u);
}

TEST(Msgq, SendWithoutQueueFails) {
    // Not opened in this process image's fresh state is covered by the id;
    // a removed queue makes the send fail and the post report it.
    ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
    msgq_remove();
    msgctl(msgq_id_b(), IPC_RMID, nullptr);
    EXPECT_EQ(MSGQ_POST(MSGQ_SYSTEM, MSG_POWER_ON, 0, 0), -1);
    // app_send_msg signals the same failure with 1 rather than -1.
    EXPECT_EQ(app_send_msg(MSGQ_SYSTEM, MSG_POWER_ON), 1);
}
