// The stream queue: segment layout at creation, the rebuilt headers, the
// wraps of the write offset and of the push index, the valid end, and a
// reader process beside the writer over a whole index wrap.
#include "board/streaming/stream_reader.h"
#include "recorder/encoder/encoder_stream_queue.h"
#include "recorder/encoder/encoder_stream_queue_layout.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Video of n bytes: an H.264 start code, the serial, then bytes derived from it.
std::vector<uint8_t> video(uint32_t n, uint32_t serial) {
    std::vector<uint8_t> v(n);
    const uint8_t head[] = {0, 0, 0, 1};
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(serial * 31 + i * 7);
    std::memcpy(v.data(), head, std::min<uint32_t>(4, n));
    if (n >= 8) std::memcpy(v.data() + 4, &serial, 4);
    return v;
}

// True when the video holds the pattern of its own serial throughout.
bool intact(const uint8_t* v, uint32_t n) {
    if (n < 8) return false;
    uint32_t serial;
    std::memcpy(&serial, v + 4, 4);
    for (uint32_t i = 8; i < n; ++i)
        if (v[i] != static_cast<uint8_t>(serial * 31 + i * 7)) return false;
    return true;
}

class StreamQueue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rtsp_data_queue_init(IPC_PRIVATE), 1);
        base_ = static_cast<uint8_t*>(rtsp_data_queue_base());
        ASSERT_NE(base_, nullptr);
    }
    void TearDown() override { rtsp_data_queue_release(true); }

    EncQueueControl& ctl() const { return *stream_queue_control(base_); }
    QUnit& entry(uint32_t i) const { return stream_queue_qunits(base_)[i]; }
    FSH header(uint32_t i) const {
        FSH h;
        std::memcpy(&h, base_ + entry(i).data_offset, sizeof h);
        return h;
    }
    int push(uint32_t vl, uint32_t serial, int ch = 0, int vop = 2) {
        auto v = video(vl, serial);
        return rtsp_data_queue_push(v.data(), vl, ch, 1, vop, 1, 30, 1000 + serial, 123456);
    }
    // Every entry of the valid range holds its whole unit; returns their count.
    uint32_t check_valid_range() const {
        const uint32_t ve = ctl().valid_end, p = ctl().push_index;
        uint32_t n = 0;
        for (uint32_t i = ve; i != p; i = (i + 1) % STREAM_QUEUE_QUNIT_COUNT, ++n) {
            const QUnit& e = entry(i);
            EXPECT_EQ(board_stream::check_unit(base_ + e.data_offset, e.data_size), nullptr) << "entry " << i;
            EXPECT_TRUE(intact(base_ + e.data_offset + FSH_SIZE, e.data_size - FSH_SIZE)) << "entry " << i;
        }
        return n;
    }

    uint8_t* base_ = nullptr;
};

TEST_F(StreamQueue, FreshSegmentLayoutAndMode) {
    EXPECT_EQ(ctl().write_offset, 0x500000u);
    EXPECT_EQ(ctl().push_index, 0u);
    EXPECT_EQ(ctl().valid_end, 0u);
    EXPECT_EQ(ctl().loop_tag, 1u);
    EXPECT_EQ(ctl().wrap_threshold, 0x1300000u);
    for (uint32_t i = 0; i < STREAM_QUEUE_QUNIT_COUNT; ++i) {
        const QUnit& e = entry(i);
        ASSERT_EQ(e.vop | e.gop | e.loop | e.data_offset | e.data_size, 0u) << i;
    }
    for (uint32_t off = 0; off < STREAM_QUEUE_AREA_START; off += 4096) ASSERT_EQ(base_[off], 0) << off;
    EXPECT_EQ(rtsp_data_queue_area_wraps(), 0);
    // Read and written by the recorder's user only.
    struct shmid_ds ds;
    ASSERT_EQ(::shmctl(rtsp_data_queue_shmid(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, 21171544u);
}

TEST_F(StreamQueue, PushRebuildsTheHeader) {
    // Audio length, GOP counter and sequence of the source are not taken over.
    struct Step {
        int ch, vop;
        uint32_t seq, fc;
    };
    const Step steps[] = {{0, 1, 0, 0}, {0, 2, 1, 1}, {1, 1, 0, 0}, {0, 0, 2, 2}, {0, 3, 3, 3},
                          {0, 1, 4, 0}, {1, 2, 1, 1}, {0, 2, 5, 1}};
    uint32_t serial = 0;
    for (const Step& s : steps) {
        const uint32_t vl = 500 + serial;
        ASSERT_EQ(push(vl, serial, s.ch, s.vop), 1);
        const uint32_t i = serial++;
        const FSH h = header(i);
        EXPECT_EQ(h.start_code, FSH_START_CODE);
        EXPECT_EQ(h.fixed[0], 0x0A);
        EXPECT_EQ(h.fixed[1], 0x26);
        EXPECT_EQ(h.fixed[2], 0x03);
        EXPECT_EQ(h.seqnum, s.seq) << i;
        EXPECT_EQ(h.channel(), static_cast<uint32_t>(s.ch));
        EXPECT_EQ(h.res(), 1u);
        EXPECT_EQ(h.len(), vl + 72);
        EXPECT_EQ(h.vl(), vl);
        EXPECT_EQ(h.al(), 0u);
        EXPECT_EQ(h.codectype(), 1u);
        EXPECT_EQ(h.vop(), static_cast<uint32_t>(s.vop));
        EXPECT_EQ(h.fps(), 30u);
        EXPECT_EQ(h.fc(), s.fc) << "unit " << i;
        EXPECT_EQ(h.sec, 1000 + i);
        EXPECT_EQ(h.msec, 123);
        EXPECT_EQ(h.marks30, 0x02);
        EXPECT_EQ(entry(i).vop, 0u);
        EXPECT_EQ(entry(i).gop, 0u);
        EXPECT_EQ(entry(i).loop, 1u);
        EXPECT_EQ(entry(i).data_size, vl + 72);
    }
    EXPECT_EQ(entry(1).data_offset, entry(0).data_offset + entry(0).data_size);
    EXPECT_EQ(check_valid_range(), serial);
}

TEST_F(StreamQueue, PushRefusesWhatItCannotCopy) {
    auto v = video(STREAM_QUEUE_VIDEO_MAX + 1, 0);
    EXPECT_EQ(rtsp_data_queue_push(nullptr, 100, 0, 1, 1, 1, 30, 0, 0), 0);
    EXPECT_EQ(rtsp_data_queue_push(v.data(), 0, 0, 1, 1, 1, 30, 0, 0), 0);
    EXPECT_EQ(rtsp_data_queue_push(v.data(), STREAM_QUEUE_VIDEO_MAX + 1, 0, 1, 1, 1, 30, 0, 0), 0);
    EXPECT_EQ(ctl().push_index, 0u);
    EXPECT_EQ(rtsp_data_queue_push(v.data(), STREAM_QUEUE_VIDEO_MAX, 0, 1, 1, 1, 30, 0, 0), 1);
    rtsp_data_queue_release(true);
    EXPECT_EQ(rtsp_data_queue_push(v.data(), 100, 0, 1, 1, 1, 30, 0, 0), 0);
    ASSERT_EQ(rtsp_data_queue_init(IPC_PRIVATE), 1);
    base_ = static_cast<uint8_t*>(rtsp_data_queue_base());
    EXPECT_EQ(net_data_queue_push(v.data(), 100, 0, 1, 1, 1, 30, 0, 0), 0);
}

TEST_F(StreamQueue, WriteOffsetWrapsAtTheThreshold) {
    // Units of 0x40000 bytes: the one that reaches the threshold is written
    // whole at its offset, the next goes to the start of the area.
    const uint32_t vl = 0x40000 - 72;
    uint32_t serial = 0;
    while (ctl().write_offset + 0x40000 < STREAM_QUEUE_WRAP_THRESHOLD) ASSERT_EQ(push(vl, serial++), 1);
    const uint32_t last_off = ctl().write_offset;
    ASSERT_EQ(push(vl, serial++), 1);
    EXPECT_EQ(entry(serial - 1).data_offset, last_off);
    EXPECT_GE(last_off + 0x40000, STREAM_QUEUE_WRAP_THRESHOLD);
    EXPECT_EQ(ctl().write_offset, STREAM_QUEUE_AREA_START);
    EXPECT_EQ(rtsp_data_queue_area_wraps(), 1);
    EXPECT_EQ(check_valid_range(), serial);

    // The next unit overwrites the oldest: the valid end has left it first.
    ASSERT_EQ(push(vl, serial++), 1);
    EXPECT_EQ(entry(serial - 1).data_offset, STREAM_QUEUE_AREA_START);
    EXPECT_EQ(ctl().valid_end, 1u);
    EXPECT_EQ(check_valid_range(), serial - 1);

    // Second wrap: the count alternates.
    while (ctl().write_offset != STREAM_QUEUE_AREA_START || rtsp_data_queue_area_wraps() != 2) {
        ASSERT_EQ(push(vl, serial++), 1);
        check_valid_range();
        ASSERT_LT(serial, 200u);
    }
    EXPECT_EQ(rtsp_data_queue_area_wraps(), 2);
}

TEST_F(StreamQueue, MixedSizesKeepEveryValidUnitIntact) {
    // Small and large units, with an uneven tail left behind each wrap.
    uint32_t serial = 0;
    uint32_t rng = 12345;
    for (int i = 0; i < 3000; ++i) {
        rng = rng * 1103515245 + 12345;
        const uint32_t vl = 64 + (rng >> 8) % ((rng & 1) ? 0x30000 : 2000);
        ASSERT_EQ(push(vl, serial++), 1);
        if (i % 97 == 0 || ctl().write_offset == STREAM_QUEUE_AREA_START) check_valid_range();
    }
    EXPECT_GE(rtsp_data_queue_area_wraps(), 1);
    EXPECT_GT(check_valid_range(), 0u);
}

TEST_F(StreamQueue, TenThousandthPushWrapsTheIndexAndTheLoopTag) {
    uint32_t serial = 0;
    for (; serial < 9999; ++serial) ASSERT_EQ(push(64, serial), 1);
    EXPECT_EQ(ctl().push_index, 9999u);
    EXPECT_EQ(ctl().loop_tag, 1u);
    EXPECT_EQ(ctl().valid_end, 0u);
    ASSERT_EQ(push(64, serial++), 1);  // the 10,000th
    EXPECT_EQ(ctl().push_index, 0u);
    EXPECT_EQ(ctl().loop_tag, 2u);
    EXPECT_EQ(entry(9999).loop, 1u);
    // At most 9999 entries are valid, so a full index never reads as empty.
    EXPECT_EQ(ctl().valid_end, 1u);
    ASSERT_EQ(push(64, serial++), 1);
    EXPECT_EQ(entry(0).loop, 2u);
    EXPECT_EQ(ctl().push_index, 1u);
    EXPECT_EQ(ctl().valid_end, 2u);
    EXPECT_EQ(check_valid_range(), 9999u);
    // Another whole loop returns the tag to 1.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(push(64, serial++), 1);
    EXPECT_EQ(ctl().loop_tag, 1u);
    EXPECT_EQ(rtsp_data_queue_area_wraps(), 0);  // 20,001 units of 136 bytes fill 2.7 MB
}

TEST_F(StreamQueue, ReaderRejectsAUnitThatIsNotWhole) {
    ASSERT_EQ(push(300, 0, 0, 1), 1);
    ASSERT_EQ(push(300, 1), 1);
    ASSERT_EQ(push(300, 2), 1);
    // Break the middle one as a writer that overwrote it in place would.
    base_[entry(1).data_offset] = 0x55;
    board_stream::StreamReader reader(base_);
    board_stream::Unit u;
    EXPECT_EQ(reader.next(u), 1);
    EXPECT_EQ(u.index, 0u);
    EXPECT_EQ(reader.next(u), -1);
    EXPECT_STREQ(reader.last_error(), "start code");
    EXPECT_EQ(reader.next(u), 1);
    EXPECT_EQ(u.index, 2u);
    EXPECT_EQ(reader.next(u), 0);
    EXPECT_EQ(reader.stats().bad, 1u);
}

// A reader process follows the writer over more than a whole index wrap
// (and several wraps of the area). Whatever it keeps must be whole: a unit
// it copied while the writer overwrote it has to be recognised and dropped.
TEST_F(StreamQueue, ReaderBesideTheWriterNeverKeepsATornUnit) {
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::fcntl(to_child[0], F_SETFL, O_NONBLOCK);
        board_stream::StreamReader reader(base_);
        board_stream::Unit u;
        uint64_t kept = 0, torn = 0, order = 0;
        uint32_t last_serial = 0;
        bool have_last = false, writer_done = false;
        int idle = 0;
        while (idle < 2000) {
            const int r = reader.next(u);
            if (r == 0) {
                char c;
                if (!writer_done && ::read(to_child[0], &c, 1) == 0) writer_done = true;
                if (writer_done) ++idle;
                continue;
            }
            idle = 0;
            if (r < 0 || !intact(u.video.data(), static_cast<uint32_t>(u.video.size()))) {
                ++torn;
                continue;
            }
            uint32_t serial;
            std::memcpy(&serial, u.video.data() + 4, 4);
            if (have_last && serial <= last_serial) ++order;
            last_serial = serial;
            have_last = true;
            ++kept;
            // A slow reader now and then, so the writer laps it.
            if (kept % 1000 == 0) ::usleep(20000);
        }
        uint64_t out[5] = {kept, torn, order, reader.stats().lapped, reader.stats().dropped};
        ssize_t n = ::write(from_child[1], out, sizeof out);
        ::_exit(n == sizeof out ? 0 : 1);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    uint32_t serial = 0;
    uint32_t rng = 777;
    // 20,000 units from 64 bytes to 24 KiB: two index wraps, and the area
    // wraps some sixteen times.
    for (; serial < 20000; ++serial) {
        rng = rng * 1103515245 + 12345;
        const uint32_t vl = 64 + (rng >> 8) % 24000;
        ASSERT_EQ(push(vl, serial), 1);
    }
    ::close(to_child[1]);
    uint64_t got[5] = {};
    ASSERT_EQ(::read(from_child[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(from_child[0]);
    EXPECT_EQ(ctl().loop_tag, 1u);  // wrapped twice
    EXPECT_GE(rtsp_data_queue_area_wraps(), 1);
    EXPECT_EQ(got[1], 0u) << "torn units kept";
    EXPECT_EQ(got[2], 0u) << "units out of order";
    EXPECT_GT(got[0], 500u);
    std::printf("reader kept %llu units, lapped %llu times, dropped %llu copies\n",
                static_cast<unsigned long long>(got[0]), static_cast<unsigned long long>(got[3]),
                static_cast<unsigned long long>(got[4]));
}

}  // namespace
