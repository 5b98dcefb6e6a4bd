#include "recorder/encoder/encoder.data_queue.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "common/device.h"
#include "tests/recorder/encoder/ring_producer.h"
#include "tests/support/board_root.h"

using testing_board::BoardRoot;
using testing_ring::RingProducer;
using testing_ring::Unit;

namespace {

class DataQueue : public ::testing::Test {
protected:
    void SetUp() override {
        data_queue_env env;
        env.camera_count = [this] { return cams; };
        env.record_mode = [this](uint32_t* m) {
            *m = mode.load();
            return have_record_manager.load();
        };
        env.fps = [this](int ch) { return fps[ch & 3]; };
        env.park_fps = [this](int ch) { return park_fps[ch & 3]; };
        env.audio_format = [this](int* bits, int* rate, int* packet) {
            *bits = 16;
            *rate = 22050;
            *packet = 2048;
            return audio;
        };
        env.pre_event_rec = [] { return 1; };
        env.wait_frame = [this](int t) { return ring.wait_frame(t); };
        env.elapse_period_ms = 0;  // the tests step the elapsed time themselves
        data_queue_set_env(env);
        fd = ring.open_device();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    }
    void TearDown() override {
        data_queue_destroy();
        data_queue_set_copy_hook(nullptr);
        dev::close(fd);
    }

    // Pops until no unit; returns the units' serial numbers.
    std::vector<uint32_t> drain(int id, std::vector<const FSH*>* kept = nullptr) {
        std::vector<uint32_t> serials;
        const FSH* h = nullptr;
        while (uint32_t n = pop_queue_pop(id, &h)) {
            EXPECT_TRUE(RingProducer::intact(h, n)) << "unit " << RingProducer::serial_of(h);
            serials.push_back(RingProducer::serial_of(h));
            if (kept) kept->push_back(h);
        }
        return serials;
    }

    BoardRoot board;
    RingProducer ring;
    int fd = -1;
    int cams = 2;
    std::atomic<uint32_t> mode{DATA_QUEUE_NORMAL_RECORD};
    std::atomic<bool> have_record_manager{true};
    int fps[4] = {30, 30, 30, 30};
    int park_fps[4] = {15, 15, 15, 15};
    bool audio = true;  // 16-bit, 22,050 Hz, 2,048-byte packets: 10 a second
};

constexpr uint32_t kAll = 0xF;

// ------------------------------------------------------------ open / close

TEST_F(DataQueue, RecordManagerOrderGivesNormalEventNetworkIdsAndTenSlots) {
    EXPECT_EQ(pop_queue_open(kAll), POP_QUEUE_NORMAL);
    EXPECT_EQ(pop_queue_open(kAll), POP_QUEUE_EVENT);
    EXPECT_EQ(pop_queue_open(kAll), POP_QUEUE_NETWORK);
    for (int i = 3; i < DATA_QUEUE_MAX_POP; ++i) EXPECT_EQ(pop_queue_open(1), i);
    EXPECT_EQ(pop_queue_open(1), -1);
    EXPECT_EQ(pop_queue_close(1), 1);
    EXPECT_EQ(pop_queue_open(1), 1);  // the lowest free slot
    EXPECT_EQ(data_queue_pop_reset(1), 1);
    EXPECT_EQ(pop_queue_close(1), 1);
    EXPECT_EQ(data_queue_pop_reset(1), 0);
    EXPECT_EQ(data_queue_pop_reset(10), 0);
    EXPECT_EQ(data_queue_pop_reset(-1), 0);
    const FSH* h = reinterpret_cast<const FSH*>(1);
    EXPECT_EQ(pop_queue_pop(1, &h), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pop_queue_pop(42, &h), 0u);
}

// --------------------------------------------------------------- pre-buffer

TEST_F(DataQueue, NormalPopQueueStartsOneSecondOfUnitsBehindTheDriver) {
    ring.push_many(500);
    int id = pop_queue_open(kAll);
    ASSERT_EQ(id, 0);
    // 2 cameras x 30 + 10 audio packets = 70 units a second.
    const FSH* h = nullptr;
    ASSERT_GT(pop_queue_pop(id, &h), 0u);
    // Position push - 70 = 430 is the last taken; the channels then wait for
    // their I frames (every 60 units here: GOP 30 per channel, 2 channels).
    EXPECT_EQ(RingProducer::serial_of(h), 481u);  // entry 480: first I frame at or after 431
    EXPECT_EQ(h->vop(), 1u);
}

TEST_F(DataQueue, PushBelowPreBufferWrapsWith9999) {
    // Push index 5 after a long run, 10 units a second (1 camera at 10).
    cams = 1;
    fps[0] = 10;
    audio = false;
    ring.set_push_index(9990, ENC_QUEUE_LOOP_FIRST);
    for (int i = 0; i < 15; ++i) ring.push(Unit{.ch = 0, .vop = 1, .fps = 10});  // 9990..9999, 0..4
    ASSERT_EQ(ring.ctrl().push_index, 5u);
    int id = pop_queue_open(kAll);
    const FSH* h = nullptr;
    ASSERT_GT(pop_queue_pop(id, &h), 0u);
    // 5 - 10 + 9999 = 9994: the first unit read is entry 9995 (serial 6).
    EXPECT_EQ(data_queue_get_pop_index(id), 9995);
    EXPECT_EQ(RingProducer::serial_of(h), 6u);
    EXPECT_EQ(drain(id).size(), 9u);  // 9996..9999 and 0..4
}

TEST_F(DataQueue, FewerValidUnitsThanPreBufferStartAtTheValidEnd) {
    ring.set_push_index(200, ENC_QUEUE_LOOP_FIRST);
    for (int i = 0; i < 20; ++i) ring.push(Unit{.ch = static_cast<uint32_t>(i % 2), .vop = 1});
    int id = pop_queue_open(kAll);
    std::vector<uint32_t> got = drain(id);
    // 20 valid < 70: the pre-buffer shrinks to 20, position 200 (the valid end).
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 2u);
    EXPECT_EQ(got.size(), 19u);
}

TEST_F(DataQueue, EventPreBufferFollowsTimeSinceModeChange) {
    struct Case {
        int elapsed_ms;
        uint16_t pre;
    };
    // 70 units a second; 3 s after a change: 70 x 2; after 10 s with the
    // 5-second setting and channel 0 at 30: 70 x 6 + 15.
    for (Case c : {Case{3000, 140}, Case{10400, 435}, Case{0, 0}, Case{1000, 0}}) {
        ring.push_many(1000);
        mode = DATA_QUEUE_START_PARKING;
        data_queue_check_elapse_step(800);  // the change resets the count
        mode = DATA_QUEUE_NORMAL_RECORD;
        data_queue_check_elapse_step(800);
        for (int ms = 0; ms < c.elapsed_ms; ms += 200) data_queue_check_elapse_step(200);
        ASSERT_EQ(__after_changemode_get_elapse_time(), c.elapsed_ms / 1000);
        ASSERT_EQ(pop_queue_open(kAll), 0);
        ASSERT_EQ(pop_queue_open(kAll), 1);
        uint32_t push = ring.ctrl().push_index;
        EXPECT_EQ(data_queue_peek_i_time(1) != 0 || c.pre == 0, true);
        uint32_t expect = c.pre == 0 ? (push + 9999) % 10000 : push - c.pre;
        EXPECT_EQ(data_queue_get_pop_index(1), expect) << c.elapsed_ms;
        pop_queue_close(1);
        pop_queue_close(0);
    }
}

TEST_F(DataQueue, EmptyPreBufferWaitsForTheNextUnitInsteadOfTheOldest) {
    // A full ring: the entry after the push index is the oldest unit.
    ring.push_many(12000);
    data_queue_check_elapse_step(800);  // t stays 0 s
    ASSERT_EQ(pop_queue_open(kAll), 0);
    ASSERT_EQ(pop_queue_open(kAll), 1);
    data_queue_peek_i_time(1);  // re-initialises
    const FSH* h = nullptr;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ring.push(Unit{.ch = 0, .vop = 1});
    });
    uint32_t n = pop_queue_pop(1, &h);
    later.join();
    ASSERT_GT(n, 0u);
    EXPECT_EQ(RingProducer::serial_of(h), 12001u);
}

// ------------------------------------------------------------ wait for I

TEST_F(DataQueue, WaitsForFirstIFrameAndMarksAudioPassedMeanwhile) {
    cams = 1;
    for (int i = 0; i < 20; ++i) ring.push(Unit{.ch = 0, .vop = 2});  // no I frame yet
    uint32_t first = ring.pushed() + 1;
    ring.push(Unit{.ch = 0, .vop = 2});            // skipped
    ring.push(Unit{.ch = 0, .vop = 2, .al = 64});  // taken with the mark
    ring.push(Unit{.ch = 0, .vop = 1});            // I frame: taken, wait over
    ring.push(Unit{.ch = 0, .vop = 2});            // taken
    int id = pop_queue_open(kAll);
    std::vector<const FSH*> kept;
    std::vector<uint32_t> marks;
    const FSH* h = nullptr;
    std::vector<uint32_t> serials;
    while (uint32_t n = pop_queue_pop(id, &h)) {
        ASSERT_TRUE(RingProducer::intact(h, n));
        serials.push_back(RingProducer::serial_of(h));
        marks.push_back(h->waited_audio());
    }
    EXPECT_EQ(serials, (std::vector<uint32_t>{first + 1, first + 2, first + 3}));
    EXPECT_EQ(marks, (std::vector<uint32_t>{1, 0, 0}));
    // The mark is in the pop queue's copy only; the ring is not written.
    uint32_t entry = (ring.ctrl().push_index + 10000 - 3) % 10000;
    const FSH* in_ring = reinterpret_cast<const FSH*>(ring.base() + ring.entry(entry).data_offset);
    EXPECT_EQ(RingProducer::serial_of(in_ring), first + 1);
    EXPECT_FALSE(in_ring->waited_audio());
}

TEST_F(DataQueue, SubStreamsDoNotWaitForIFrames) {
    ring.push_many(300, 4);
    int id = pop_queue_open(0x4);  // front sub-stream only
    const FSH* h = nullptr;
    ASSERT_GT(pop_queue_pop(id, &h), 0u);
    EXPECT_EQ(h->channel(), 2u);
    EXPECT_NE(h->vop(), 1u);  // a predicted frame is taken at once
}

// ------------------------------------------------------------- skips

TEST_F(DataQueue, BlankUnitsReachOnlyTheNormalPopQueueUnlessTheyCarryAudio) {
    cams = 1;
    ring.push_many(10, 1);
    int normal = pop_queue_open(kAll);
    int event = pop_queue_open(kAll);
    drain(normal);
    drain(event);
    uint32_t first = ring.pushed() + 1;
    ring.push(Unit{.ch = 0, .vop = 1, .vl = 0, .blank = true});
    ring.push(Unit{.ch = 0, .vop = 1, .vl = 0, .al = 32, .blank = true});
    ring.push(Unit{.ch = 0, .vop = 1});
    EXPECT_EQ(drain(normal), (std::vector<uint32_t>{first, first + 1, first + 2}));
    EXPECT_EQ(drain(event), (std::vector<uint32_t>{first + 1, first + 2}));
}

TEST_F(DataQueue, ForeignChannelsSkippedSilentlyAudioOfThemTaken) {
    ring.push_many(10, 1);
    int id = pop_queue_open(0x1);
    drain(id);
    uint32_t first = ring.pushed() + 1;
    ring.push(Unit{.ch = 1, .vop = 1});
    ring.push(Unit{.ch = 1, .vop = 1, .vl = 0, .al = 64});
    ring.push(Unit{.ch = 0, .vop = 1});
    EXPECT_EQ(drain(id), (std::vector<uint32_t>{first + 1, first + 2}));
}

// Entries the driver could get wrong: every one is refused and the next good
// unit is still returned.
TEST_F(DataQueue, EntriesAndHeadersOutOfBoundsAreSkipped) {
    struct Case {
        const char* what;
        void (*spoil)(RingProducer&, uint32_t entry);
    };
    const Case cases[] = {
        {"zero size", [](RingProducer& r, uint32_t e) { r.entry(e).data_size = 0; }},
        {"size below the header", [](RingProducer& r, uint32_t e) { r.entry(e).data_size = 40; }},
        {"size above 20 bits", [](RingProducer& r, uint32_t e) { r.entry(e).data_size = ENC_QUEUE_UNIT_MAX + 1; }},
        {"offset outside the unit area",
         [](RingProducer& r, uint32_t e) { r.entry(e).data_offset = ENC_QUEUE_BUFF_SIZE + 8; }},
        {"unit past the end of the area",
         [](RingProducer& r, uint32_t e) { r.entry(e).data_offset = ENC_QUEUE_BUFF_SIZE - 100; }},
        {"offset overflowing 32 bits", [](RingProducer& r, uint32_t e) { r.entry(e).data_offset = 0xFFFFFFF0u; }},
        {"bad start code",
         [](RingProducer& r, uint32_t e) { reinterpret_cast<FSH*>(r.base() + r.entry(e).data_offset)->start_code = 7; }},
        {"payload longer than the unit",
         [](RingProducer& r, uint32_t e) { reinterpret_cast<FSH*>(r.base() + r.entry(e).data_offset)->set_vl(5000); }},
        {"channel beyond the four streams",
         [](RingProducer& r, uint32_t e) { reinterpret_cast<FSH*>(r.base() + r.entry(e).data_offset)->set_channel(9); }},
    };
    ring.push_many(10, 1);
    int id = pop_queue_open(kAll);
    drain(id);
    for (const Case& c : cases) {
        uint32_t bad = ring.push(Unit{.ch = 0, .vop = 1});
        c.spoil(ring, bad);
        ring.push(Unit{.ch = 0, .vop = 1});
        std::vector<uint32_t> got = drain(id);
        EXPECT_EQ(got, (std::vector<uint32_t>{ring.pushed()})) << c.what;
    }
}

TEST_F(DataQueue, ControlWordsOutOfRangeGiveNoUnit) {
    ring.push_many(100, 1);
    int id = pop_queue_open(kAll);
    drain(id);
    ring.push(Unit{.ch = 0, .vop = 1});
    uint32_t push = ring.ctrl().push_index;
    for (uint32_t bad : {10000u, 10001u, 0xFFFFu}) {
        ring.ctrl().push_index = bad;
        const FSH* h = nullptr;
        const uint64_t waits = ring.frame_waits();
        EXPECT_EQ(pop_queue_pop(id, &h), 0u) << bad;
        // A frame wait or two, as with nothing new in the ring; not one per
        // attempt of the pop.
        EXPECT_LT(ring.frame_waits() - waits, 5u) << bad;
        EXPECT_EQ(data_queue_peek_i_time(id), 0u);
    }
    ring.ctrl().push_index = push;
    ring.ctrl().valid_end = 10000;
    const FSH* h = nullptr;
    EXPECT_EQ(pop_queue_pop(id, &h), 0u);
    ring.ctrl().valid_end = 0;
    EXPECT_GT(pop_queue_pop(id, &h), 0u);
}

TEST_F(DataQueue, HundredAndOneSkipsEndThePop) {
    cams = 1;
    ring.push_many(2000, 1);  // enough units that 150 more stay clear of the lag rule
    int id = pop_queue_open(0x1);
    drain(id);
    for (int i = 0; i < 150; ++i) ring.push(Unit{.ch = 1, .vop = 1});  // outside the mask
    ring.push(Unit{.ch = 0, .vop = 1});
    const FSH* h = nullptr;
    EXPECT_EQ(pop_queue_pop(id, &h), 0u);  // 101 skips
    EXPECT_EQ(h, nullptr);
    ASSERT_GT(pop_queue_pop(id, &h), 0u);  // goes on where it stopped
    EXPECT_EQ(RingProducer::serial_of(h), ring.pushed());
}

// --------------------------------------------------------------- lag rule

TEST_F(DataQueue, LagRuleForcesIFramesAbove80AndResetsAbove90Percent) {
    struct Case {
        uint32_t gap;
        bool waits;
        bool resets;
    };
    // Pre-buffer 70 (2 x 30 + 10), 8,000 valid units.
    for (Case c : {Case{6500, true, false}, Case{7300, false, true}, Case{70, false, false}}) {
        ring.push_many(9000);
        int id = pop_queue_open(kAll);
        ASSERT_EQ(id, 0);
        drain(id);
        uint32_t examined = (data_queue_get_pop_index(id) + 1) % 10000;
        // The next entry read lies `gap` units behind the push index: front
        // predicted frames with an I frame every 20, the valid end 8,000 back.
        for (uint32_t i = 0; i < c.gap; ++i) ring.push(Unit{.ch = 0, .vop = i % 20 == 10 ? 1u : 2u});
        ring.ctrl().valid_end = (ring.ctrl().push_index + 10000 - 8000) % 10000;
        const FSH* at = reinterpret_cast<const FSH*>(ring.base() + ring.entry(examined).data_offset);
        const uint32_t at_serial = RingProducer::serial_of(at);
        ASSERT_EQ(at->vop(), 2u);
        const FSH* h = nullptr;
        ASSERT_GT(pop_queue_pop(id, &h), 0u);
        if (c.waits) {
            // The examined predicted frame is skipped up to the next I frame.
            EXPECT_EQ(RingProducer::serial_of(h), at_serial + 10) << c.gap;
            EXPECT_EQ(h->vop(), 1u);
        } else {
            EXPECT_EQ(RingProducer::serial_of(h), at_serial) << c.gap;
        }
        if (c.gap > 70) {
            EXPECT_GT(data_queue_get_normal_lag(), 80) << c.gap;
        } else {
            EXPECT_LT(data_queue_get_normal_lag(), 80) << c.gap;
        }
        ASSERT_GT(pop_queue_pop(id, &h), 0u);
        if (c.resets) {  // started again one second behind the push index
            EXPECT_GE(RingProducer::serial_of(h), ring.pushed() - 70) << c.gap;
        } else if (!c.waits) {
            EXPECT_EQ(RingProducer::serial_of(h), at_serial + 1) << c.gap;
        }
        pop_queue_close(id);
    }
}

// ------------------------------------------------------------ mode filter

TEST_F(DataQueue, ModeFilterDropsUnitsOfTheOtherRateAndTheAudioBehindThem) {
    cams = 1;
    ring.push_many(10, 1);
    int id = pop_queue_open(kAll);
    drain(id);
    mode = DATA_QUEUE_START_PARKING;  // parking at 15
    uint32_t first = ring.pushed() + 1;
    ring.push(Unit{.ch = 0, .vop = 1, .fps = 30});           // still the driving rate: dropped
    ring.push(Unit{.ch = 0, .vop = 2, .vl = 0, .al = 64});   // audio behind it: dropped
    ring.push(Unit{.ch = 0, .vop = 1, .fps = 15});           // parking rate: taken
    ring.push(Unit{.ch = 0, .vop = 2, .vl = 0, .al = 64});   // audio again taken
    ring.push(Unit{.ch = 0, .vop = 2, .fps = 30, .vl = 8});  // tiny unit: not filtered
    EXPECT_EQ(drain(id), (std::vector<uint32_t>{first + 2, first + 3, first + 4}));
    // Neither mode bit: nothing dropped.
    mode = 0;
    ring.push(Unit{.ch = 0, .vop = 1, .fps = 7});
    EXPECT_EQ(drain(id), (std::vector<uint32_t>{ring.pushed()}));
}

TEST_F(DataQueue, VideoDroppedFlagBelongsToEachPopQueue) {
    cams = 1;
    ring.push_many(10, 1);
    int a = pop_queue_open(kAll);  // takes the front video
    int b = pop_queue_open(0x2);   // rear only: never sees the front video
    drain(a);
    drain(b);
    uint32_t first = ring.pushed() + 1;
    ring.push(Unit{.ch = 0, .vop = 1, .fps = 15});                // wrong rate while driving
    ring.push(Unit{.ch = 0, .vop = 1, .vl = 0, .al = 64});        // audio behind it
    EXPECT_TRUE(drain(a).empty());                                 // a drops both
    EXPECT_EQ(drain(b), (std::vector<uint32_t>{first + 1}));       // b's own flag is clear
    ring.push(Unit{.ch = 0, .vop = 1, .fps = 30});
    ring.push(Unit{.ch = 0, .vop = 2, .vl = 0, .al = 64});
    EXPECT_EQ(drain(a), (std::vector<uint32_t>{first + 2, first + 3}));
}

// ------------------------------------------------------ wrap and overwrite

TEST_F(DataQueue, FollowsTheDriverAcrossUnitAreaAndIndexWraps) {
    cams = 1;
    ring.set_wrap_threshold(64 * 1024);  // the unit area wraps every ~170 units
    ring.set_push_index(9800, ENC_QUEUE_LOOP_SECOND);
    ring.push_many(50, 1, 10, 300);
    int id = pop_queue_open(kAll);
    std::vector<uint32_t> got = drain(id);
    ASSERT_FALSE(got.empty());
    uint32_t expect = got.back() + 1;
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            ring.push_many(1, 1, 10, 300);
            if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const FSH* h = nullptr;
    int taken = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (expect <= 2050 && std::chrono::steady_clock::now() < deadline) {
        uint32_t n = pop_queue_pop(id, &h);
        if (!n) continue;
        ASSERT_TRUE(RingProducer::intact(h, n));
        ASSERT_EQ(RingProducer::serial_of(h), expect);
        ++expect;
        ++taken;
    }
    producer.join();
    EXPECT_EQ(ring.ctrl().loop_tag, ENC_QUEUE_LOOP_FIRST);  // the index wrapped once
    EXPECT_GT(taken, 1900);
}

TEST_F(DataQueue, ReaderLappedByTheWriterStartsAgainBehindThePushIndex) {
    cams = 1;
    ring.set_wrap_threshold(256 * 1024);
    ring.push_many(100, 1, 10);
    int id = pop_queue_open(kAll);
    drain(id);
    uint32_t before = data_queue_get_pop_index(id);
    ring.push_many(25000, 1, 10);  // two and a half index loops later
    std::vector<uint32_t> got = drain(id);
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.front(), ring.pushed() - 40);  // one second (30 + 10) behind
    EXPECT_EQ(got.back(), ring.pushed());
    EXPECT_NE(data_queue_get_pop_index(id), before);
}

TEST_F(DataQueue, UnitOverwrittenWhileCopiedIsDropped) {
    cams = 1;
    ring.set_wrap_threshold(4096);  // room for a few 1,000-byte units only
    ring.push_many(3, 1, 1, 1000);
    int id = pop_queue_open(kAll);
    drain(id);
    uint32_t victim = ring.push(Unit{.ch = 0, .vop = 1, .vl = 1000});
    uint32_t victim_serial = ring.pushed();
    bool fired = false;
    data_queue_set_copy_hook([&](int, uint32_t index) {
        if (index == victim && !fired) {
            fired = true;
            // The driver laps the unit while the reader copies it.
            for (int i = 0; i < 5; ++i) ring.push(Unit{.ch = 0, .vop = 1, .vl = 1000});
        }
    });
    std::vector<uint32_t> got = drain(id);
    EXPECT_TRUE(fired);
    EXPECT_EQ(std::find(got.begin(), got.end(), victim_serial), got.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), ring.pushed());
}

TEST_F(DataQueue, ConcurrentOverwritesNeverHandOutATornUnit) {
    cams = 1;
    ring.set_wrap_threshold(5 * 8192);  // a handful of units: constant lapping
    ring.push_many(5, 1, 1, 8000);
    int id = pop_queue_open(kAll);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 20000; ++i) ring.push_many(1, 1, 1, 8000);
        done = true;
    });
    const FSH* h = nullptr;
    int taken = 0, torn = 0;
    uint32_t last = 0;
    while (!done.load()) {
        uint32_t n = pop_queue_pop(id, &h);
        if (!n) continue;
        ++taken;
        if (!RingProducer::intact(h, n)) ++torn;
        EXPECT_GT(RingProducer::serial_of(h), last);  // never an older unit again
        last = RingProducer::serial_of(h);
    }
    producer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(taken, 0);
}

// --------------------------------------------------------------- waiting

TEST_F(DataQueue, PopWithoutUnitsReturnsWithinTheBound) {
    ring.push_many(100);
    int id = pop_queue_open(kAll);
    drain(id);
    const FSH* h = nullptr;
    const uint64_t waits = ring.frame_waits();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pop_queue_pop(id, &h), 0u);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(DATA_QUEUE_FRAME_WAIT_MS / 2));
    // The pop gives up after its frame wait: the driver was asked once, or
    // twice when its wait and the pop's ended close together.
    EXPECT_LT(ring.frame_waits() - waits, 5u);
}

TEST_F(DataQueue, OneThreadWaitsInTheDriverTheOthersOnTheCondition) {
    ring.push_many(100);
    int ids[3] = {pop_queue_open(kAll), pop_queue_open(kAll), pop_queue_open(kAll)};
    for (int id : ids) drain(id);
    std::atomic<int> got{0};
    std::vector<std::thread> readers;
    for (int id : ids)
        readers.emplace_back([&, id] {
            const FSH* h = nullptr;
            for (int k = 0; k < 20; ++k)
                if (pop_queue_pop(id, &h)) ++got;
        });
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ring.push_many(1);
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(ring.max_waiters(), 1);
    EXPECT_GT(ring.frame_waits(), 0u);
    EXPECT_GE(got.load(), 30);
}

TEST_F(DataQueue, CloseFromAnotherThreadWaitsForTheRunningPop) {
    ring.push_many(100);
    int id = pop_queue_open(kAll);
    drain(id);
    std::atomic<bool> popping{false};
    uint32_t got = 1;
    std::thread writer([&] {
        const FSH* h = nullptr;
        popping = true;
        got = pop_queue_pop(id, &h);  // waits: nothing new in the ring
    });
    while (!popping) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pop_queue_close(id), 1);  // the record manager stops recording
    writer.join();
    EXPECT_EQ(got, 0u);
    const FSH* h = nullptr;
    EXPECT_EQ(pop_queue_pop(id, &h), 0u);
    EXPECT_EQ(data_queue_get_pop_index(id), 0);
}

TEST(DataQueueDriver, DriverThatNeverAnswersDoesNotHoldThePop) {
    BoardRoot board;
    RingProducer ring;
    data_queue_env env;
    env.camera_count = [] { return 1; };
    env.fps = [](int) { return 30; };
    std::atomic<bool> release{false};
    std::atomic<int> answered{0};
    env.wait_frame = [&](int) {
        // A driver whose wait ignores the time-out (encoder stopped): it
        // answers only once released, or after 60 s, far beyond any load.
        for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++answered;
        return -1;
    };
    data_queue_set_env(env);
    int fd = ring.open_device();
    ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    int id = pop_queue_open(0x1);
    const FSH* h = nullptr;
    EXPECT_EQ(pop_queue_pop(id, &h), 0u);
    EXPECT_EQ(pop_queue_pop(id, &h), 0u);
    // Both pops gave up while the driver still held its wait.
    EXPECT_EQ(answered.load(), 0) << "a pop waited for the driver";
    release = true;
    data_queue_destroy();
    dev::close(fd);
}

TEST(DataQueueDriver, MappingFailureIsReported) {
    BoardRoot board;
    data_queue_set_env({});
    EXPECT_EQ(data_queue_init(0, -1, 5), 0);
    EXPECT_EQ(pop_queue_open(1), -1);
    EXPECT_EQ(data_queue_get_normal_lag(), 0);
}

// -------------------------------------------------------------- I-frame time

TEST_F(DataQueue, PeekIFrameTimeDoesNotMoveThePopQueue) {
    cams = 1;
    ring.push_many(10, 1);
    int front = pop_queue_open(0x1);
    int both = pop_queue_open(0x3);
    drain(front);
    drain(both);
    ring.push(Unit{.ch = 0, .vop = 2, .sec = 1000});
    ring.push(Unit{.ch = 0, .vop = 1, .vl = 0, .al = 64, .sec = 1001});  // audio only: passed over
    ring.push(Unit{.ch = 1, .vop = 1, .sec = 1002});                       // rear
    uint16_t before = data_queue_get_pop_index(front);
    EXPECT_EQ(data_queue_peek_i_time(front), 0u);
    EXPECT_EQ(data_queue_peek_i_time(both), 1002u);
    ring.push(Unit{.ch = 0, .vop = 1, .sec = 1003});
    EXPECT_EQ(data_queue_peek_i_time(front), 1003u);
    EXPECT_EQ(data_queue_get_pop_index(front), before);
    EXPECT_EQ(data_queue_peek_i_time(42), 0u);
}

// ------------------------------------------------------------ elapsed time

TEST_F(DataQueue, ElapsedTimeRestartsAtEveryModeChangeAndCaps) {
    // Driving first: counts on from the start.
    for (int i = 0; i < 5; ++i) data_queue_check_elapse_step(800);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 4);
    mode = DATA_QUEUE_START_PARKING;
    data_queue_check_elapse_step(800);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 0);
    for (int i = 0; i < 100; ++i) data_queue_check_elapse_step(800);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 50);
    mode = DATA_QUEUE_NORMAL_RECORD;
    data_queue_check_elapse_step(800);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 0);
    have_record_manager = false;
    mode = DATA_QUEUE_START_PARKING;
    data_queue_check_elapse_step(800);
    data_queue_check_elapse_step(800);
    EXPECT_EQ(__after_changemode_get_elapse_time(), 1);  // no record manager: counts on
}

}  // namespace
