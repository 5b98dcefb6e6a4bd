// The streaming test program's pop sessions on a frame ring filled by the
// producer protocol: restarts behind the writer, the entry bound, the first
// entry of a fresh ring, a lapped reader, I-frame waits and channel masks.
#include "quillon/dataqueue.h"
#include "tests/recorder/encoder/ring_producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using testing_ring::RingProducer;
using testing_ring::Unit;

class PopSessions : public ::testing::Test {
protected:
    void SetUp() override {
        quillon::data_queue_set_sleep([this](int) { ++sleeps; });
        quillon::data_queue_set_pair_count(1);
        ASSERT_TRUE(quillon::data_queue_init_mapping(ring.base()));
    }
    void TearDown() override {
        quillon::data_queue_destroy();
        quillon::data_queue_set_sleep({});
    }
    uint32_t pop(int id, const FSH** out) { return quillon::pop_queue_pop(id, out, 0); }

    RingProducer ring;
    std::atomic<int> sleeps{0};
};

TEST_F(PopSessions, FreshRingIsReadFromItsFirstEntry) {
    Unit i_frame;
    i_frame.vop = 1;
    ring.push(i_frame);  // entry 0
    ring.push(Unit{});
    const int id = quillon::pop_queue_open(1);
    ASSERT_EQ(id, 0);
    const FSH* u = nullptr;
    ASSERT_GT(pop(id, &u), 0u);
    EXPECT_EQ(RingProducer::serial_of(u), 1u);  // serials count from 1
    ASSERT_GT(pop(id, &u), 0u);
    EXPECT_EQ(RingProducer::serial_of(u), 2u);
    EXPECT_EQ(pop(id, &u), 0u);  // caught up: 101 empty checks
    EXPECT_GE(sleeps.load(), 101);
}

TEST_F(PopSessions, RestartKeepsTheFixedDistanceBehindTheWriter) {
    struct Case {
        uint32_t push, loop;
        bool wrapped;
        int pairs, session;
        uint16_t pop, pre;
    };
    const Case cases[] = {
        {100, 1, false, 1, 0, 70, 30},    // 100 - 30
        {10, 2, true, 1, 0, 9979, 30},    // wrapped ring: 10 - 30 + 9999
        {500, 1, false, 1, 1, 170, 330},  // session 1: 11 times the distance
        {500, 1, false, 2, 0, 440, 60},   // two pairs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        quillon::data_queue_destroy();
        RingProducer r;
        r.set_push_index(c.push, c.loop);
        r.push_many(c.wrapped ? 9000 : 0, 1, 30, 64);
        if (!c.wrapped) r.push_many(0);
        quillon::data_queue_set_pair_count(c.pairs);
        ASSERT_TRUE(quillon::data_queue_init_mapping(r.base()));
        int id = -1;
        for (int s = 0; s <= c.session; ++s) id = quillon::pop_queue_open(1);
        ASSERT_EQ(id, c.session);
        // Without a valid range deep enough the restart point is cut to it;
        // these rings hold enough.
        const FSH* u = nullptr;
        quillon::pop_queue_pop(id, &u, 0);
        EXPECT_EQ(quillon::pop_queue_pre_buff(id), c.pre);
        quillon::data_queue_destroy();
    }
}

TEST_F(PopSessions, ChannelsMasksAudioAndBlankUnits) {
    Unit i0;
    i0.vop = 1;
    ring.push(i0);                 // 0: front I frame
    Unit rear;
    rear.ch = 1;
    ring.push(rear);               // 1: rear, outside the mask
    Unit audio;
    audio.ch = 1;
    audio.vl = 0;
    audio.al = 64;
    ring.push(audio);              // 2: rear sound: taken
    Unit blank;
    blank.blank = true;
    ring.push(blank);              // 3: blank front unit
    ring.push(Unit{});             // 4
    const int a = quillon::pop_queue_open(1);  // session 0 takes blank units
    const int b = quillon::pop_queue_open(1);  // session 1 skips them
    for (int id : {a, b}) {
        std::vector<uint32_t> got;
        const FSH* u = nullptr;
        while (pop(id, &u) > 0) got.push_back(RingProducer::serial_of(u));
        if (id == a) EXPECT_EQ(got, (std::vector<uint32_t>{1, 3, 4, 5}));
        else EXPECT_EQ(got, (std::vector<uint32_t>{1, 3, 5}));
    }
}

TEST_F(PopSessions, WaitsForAnIFrameAndMarksPassedSound) {
    Unit p;
    ring.push(p);                  // predicted front frame first: skipped
    Unit with_audio;
    with_audio.al = 32;
    ring.push(with_audio);         // taken for its sound, video marked
    Unit i;
    i.vop = 1;
    ring.push(i);
    ring.push(p);
    const int id = quillon::pop_queue_open(1);
    const FSH* u = nullptr;
    ASSERT_GT(pop(id, &u), 0u);
    EXPECT_EQ(RingProducer::serial_of(u), 2u);
    EXPECT_TRUE(u->marks30 & 0x80);
    EXPECT_TRUE(quillon::pop_queue_waits_for_i(id, 0));
    ASSERT_GT(pop(id, &u), 0u);
    EXPECT_EQ(RingProducer::serial_of(u), 3u);
    EXPECT_FALSE(u->marks30 & 0x80);
    EXPECT_FALSE(quillon::pop_queue_waits_for_i(id, 0));
    ASSERT_GT(pop(id, &u), 0u);
    EXPECT_EQ(RingProducer::serial_of(u), 4u);
    // The unit stays as the driver wrote it: only the session's copy is marked.
    EXPECT_FALSE(reinterpret_cast<const FSH*>(ring.base() + ring.entry(1).data_offset)->marks30 & 0x80);
}

TEST_F(PopSessions, EntryIndexBoundAndSessionTable) {
    // Entry 9999 is the last one read before 0: the lookup stops at 9999.
    ring.set_push_index(9998, 1);
    Unit i;
    i.vop = 1;
    ring.push(i);      // 9998
    ring.push(Unit{}); // 9999
    ring.push(Unit{}); // 0 (loop 2)
    const int id = quillon::pop_queue_open(1);
    std::vector<uint32_t> got;
    const FSH* u = nullptr;
    while (pop(id, &u) > 0) got.push_back(RingProducer::serial_of(u));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));
    for (int k = 1; k < quillon::POP_SESSIONS; ++k) EXPECT_EQ(quillon::pop_queue_open(1), k);
    EXPECT_EQ(quillon::pop_queue_open(1), -1);
    quillon::pop_queue_close(4);
    EXPECT_EQ(quillon::pop_queue_open(3), 4);
}

TEST_F(PopSessions, LappedReaderRestartsAndNeverGetsAnOverwrittenUnit) {
    // Large units so that the writer passes the whole unit area several
    // times while the reader now and then sleeps: whatever the reader takes
    // must be whole and in order.
    quillon::data_queue_set_sleep([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    const int id = quillon::pop_queue_open(1);
    Unit i;
    i.vop = 1;
    i.vl = 200000;
    ring.push(i);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint32_t n = 0;
        while (!stop.load() && ring.pushed() < 3000) {
            Unit u;
            u.vl = 200000;
            u.vop = (++n % 30) == 0 ? 1 : 2;
            ring.push(u);
        }
    });
    uint32_t taken = 0, last = 0;
    // The run ends when the writer has pushed its units, however long a busy
    // machine takes; the bound only catches a writer that stopped going on.
    auto progressed = std::chrono::steady_clock::now();
    uint32_t seen_pushed = ring.pushed();
    while (ring.pushed() < 3000) {
        const auto now = std::chrono::steady_clock::now();
        if (ring.pushed() != seen_pushed) {
            seen_pushed = ring.pushed();
            progressed = now;
        }
        if (now - progressed > std::chrono::seconds(20)) break;
        const FSH* u = nullptr;
        const uint32_t n = pop(id, &u);
        if (n == 0) continue;
        const uint32_t s = RingProducer::serial_of(u);
        ASSERT_TRUE(RingProducer::intact(u, n)) << "torn unit " << s;
        if (taken > 0) {
            ASSERT_GT(s, last);
        }
        last = s;
        if (++taken % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    stop = true;
    writer.join();
    EXPECT_GT(taken, 100u);
    EXPECT_GE(ring.pushed(), 3000u);  // 600 MB through a 44 MiB unit area
}

}  // namespace
