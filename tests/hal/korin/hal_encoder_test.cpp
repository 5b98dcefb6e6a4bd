#include "tests/hal/korin/media_board.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/fsh.h"
#include "recorder/encoder/encoder_data_queue_layout.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <sys/mman.h>
#include <thread>
#include <vector>

using namespace media_test;
using board_media::EncoderHub;

namespace {

class HalEncoder : public MediaBoard {};

TEST_F(HalEncoder, OpenSetsTheClockAndASecondOpenReusesTheDevices) {
    ASSERT_EQ(hal_encoder_open(), 1);
    const int fd = hal_encoder_fd();
    ASSERT_GE(fd, 0);
    auto hub = EncoderHub::current();
    ASSERT_TRUE(hub);
    const auto clock = hub->clock();
    EXPECT_EQ(clock.word0, 2u);
    EXPECT_EQ(clock.width, 1920u);
    EXPECT_EQ(clock.height, 1080u);
    EXPECT_EQ(clock.word3, 0x18000u);
    EXPECT_EQ(clock.word4, 30u);
    EXPECT_EQ(hal_encoder_open(), 1);
    EXPECT_EQ(hal_encoder_fd(), fd);

    EXPECT_EQ(hal_encoder_set_clock(1), 0);
    EXPECT_EQ(hub->clock().width, 1280u);
    EXPECT_EQ(hub->clock().height, 1024u);
    // An index without a picture size still overwrites the record: the width goes from 1280 to 0
    // instead of staying as it was.
    hal_encoder_set_clock(7);
    EXPECT_EQ(hub->clock().width, 0u);
}

TEST_F(HalEncoder, TwoCamerasFillMainAndSubStreamRecords) {
    auto table = small_table();
    table[1].substream = 0;  // the rear camera's sub-stream switch is what the record follows
    // No other entry has this bit rate (the rest are 512 or 256), so a record filled from the
    // wrong entry shows.
    table[0].bitrate = 4096;
    const int fd = hal_encoder_set_config(2, table.data());
    // Success is the encoder's descriptor rather than 1, and the call opens the device itself: no
    // hal_encoder_open came before it.
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fd, hal_encoder_fd());
    const auto ctx = EncoderHub::current()->context();
    EXPECT_EQ(ctx.count, 5u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& r = ctx.stream[i];
        EXPECT_EQ(r.encoder_no, static_cast<uint32_t>(i));
        EXPECT_EQ(r.width, table[i].width);
        EXPECT_EQ(r.height, table[i].height);
        EXPECT_EQ(r.width2, table[i].width);
        EXPECT_EQ(r.height2, table[i].height);
        EXPECT_EQ(r.frame_rate, table[i].fps);
        // The group length is expected to equal the frame rate, 30 for record 0 and 15 for record
        // 1, which makes it one second of pictures.
        EXPECT_EQ(r.gop, table[i].fps);
        EXPECT_EQ(r.bit_rate, table[i].bitrate);
        EXPECT_EQ(r.init_quant, 20u);
        EXPECT_EQ(r.min_quant, 20u);
        EXPECT_EQ(r.max_quant, 50u);
    }
    EXPECT_EQ(ctx.stream[0].enable, 1u);
    EXPECT_EQ(ctx.stream[1].enable, 1u);
    EXPECT_EQ(ctx.stream[2].enable, 1u);  // front camera's switch is 1
    // Entry 3's own switch is still 1 from small_table, so this 0 can only come from main entry 1.
    EXPECT_EQ(ctx.stream[3].enable, 0u);  // rear camera's switch is 0
    const uint8_t* last = reinterpret_cast<const uint8_t*>(&ctx.stream[4]);
    EXPECT_TRUE(std::all_of(last, last + sizeof ctx.stream[4], [](uint8_t b) { return b == 0; }));
}

TEST_F(HalEncoder, OneCameraFillsRecordsZeroAndOneOnly) {
    auto table = small_table();
    ASSERT_GT(hal_encoder_set_config(1, table.data()), 0);
    const auto ctx = EncoderHub::current()->context();
    EXPECT_EQ(ctx.stream[0].width, table[0].width);
    EXPECT_EQ(ctx.stream[0].enable, 1u);
    // Record 1 is camera 0's sub-stream, filled from table entry 1.
    EXPECT_EQ(ctx.stream[1].width, table[1].width);
    // Entries 0 and 1 are both 320 wide; the rate tells them apart, 15 here against 30 for entry
    // 0.
    EXPECT_EQ(ctx.stream[1].frame_rate, table[1].fps);
    EXPECT_EQ(ctx.stream[1].enable, 1u);
    for (int i = 2; i < 5; ++i) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&ctx.stream[i]);
        EXPECT_TRUE(std::all_of(p, p + sizeof ctx.stream[i], [](uint8_t b) { return b == 0; })) << i;
    }
    EXPECT_EQ(EncoderHub::channel_of_record(ctx, 0), 0);
    // With one camera the sub-stream sits in record 1 but keeps channel 2, the place it has among
    // the records of two cameras.
    EXPECT_EQ(EncoderHub::channel_of_record(ctx, 1), 2);
}

TEST_F(HalEncoder, VideoModeAboveOneIsSentAsNtsc) {
    struct Case {
        int mode;
        uint32_t sent;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {7, 0}};
    ASSERT_EQ(hal_encoder_open(), 1);
    for (const auto& c : cases) {
        // The result is 1 for modes 2 and 7 as well: an out-of-range mode is replaced by 0, not
        // refused.
        EXPECT_EQ(hal_encoder_set_video_mode(c.mode), 1);
        EXPECT_EQ(EncoderHub::current()->video_mode(), c.sent) << c.mode;
    }
    // set_config takes the mode from main entry 0's PAL flag.
    auto table = small_table();
    // The loop ended with mode 7, sent as 0, so the 1 expected below must come from this flag.
    table[0].pal = 1;
    hal_encoder_set_config(2, table.data());
    EXPECT_EQ(EncoderHub::current()->video_mode(), 1u);
}

TEST_F(HalEncoder, RequestsWithoutTheDeviceFail) {
    korin::vpu_rate_record rate{};
    EXPECT_EQ(hal_encoder_set_rate(rate), 0);
    EXPECT_EQ(hal_encoder_set_audio_packet_size(4096), 0);
    EXPECT_EQ(hal_encoder_set_video_mode(1), 0);
    EXPECT_EQ(hal_encoder_set_debug(1), 0);
    uint8_t packet[16] = {};
    // This call and the frame wait return 0 on success, so their failure is -1; the size, mode and
    // debug calls return 1 on success and 0 on failure.
    EXPECT_EQ(hal_encoder_push_audio(packet), -1);
    EXPECT_EQ(hal_encoder_wait_frame(), -1);
    EXPECT_EQ(hal_encoder_set_clock(0), 0);
    EXPECT_EQ(EncoderHub::current(), nullptr);  // nothing was opened
}

TEST_F(HalEncoder, AFailedOpenIsNotReportedAsSuccessLater) {
    int opens = 0;
    dev::register_driver(korin::VPU_ENC_PATH, [&](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        ++opens;
        errno = ENODEV;
        return nullptr;
    });
    EXPECT_EQ(hal_encoder_open(), 0);
    EXPECT_EQ(hal_encoder_fd(), -1);
    EXPECT_EQ(hal_encoder_open(), 0);  // tries again, still no device
    // One attempt for each of the two opens: the first failure was not remembered as a final
    // answer.
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(hal_encoder_set_config(2, small_table().data()), 0);
    EXPECT_EQ(hal_encoder_start(), 0);
    EXPECT_EQ(hal_encoder_context(), nullptr);
    // The management device opened on the way was closed again.
    EXPECT_EQ(EncoderHub::current(), nullptr);
}

TEST_F(HalEncoder, StartStopResetAndRateReachTheDriver) {
    auto table = small_table();
    ASSERT_GT(hal_encoder_set_config(2, table.data()), 0);
    ASSERT_EQ(hal_encoder_start(), 1);
    auto hub = EncoderHub::current();
    EXPECT_TRUE(hub->running());
    EXPECT_EQ(hub->streams(), 4);

    korin::vpu_rate_record rate{};
    // Only entry 0 is enabled. The zeros left in the other entries must not be taken as rates,
    // which the checks of records 1 and 2 show.
    rate.enable[0] = 1;
    rate.frame_rate[0] = 15;
    rate.gop[0] = 15;
    rate.bit_rate[0] = 256;
    rate.max_quant[0] = 45;
    rate.min_quant[0] = 22;
    EXPECT_EQ(hal_encoder_set_rate(rate), 0);
    const auto ctx = hub->context();
    EXPECT_EQ(ctx.stream[0].frame_rate, 15u);
    EXPECT_EQ(ctx.stream[0].bit_rate, 256u);
    EXPECT_EQ(ctx.stream[0].min_quant, 22u);
    EXPECT_EQ(ctx.stream[1].frame_rate, 15u);  // untouched: entry 1 was already 15
    EXPECT_EQ(ctx.stream[2].frame_rate, 30u);
    rate.frame_rate[0] = 99;  // beyond the header's fps field
    EXPECT_EQ(hal_encoder_set_rate(rate), -1);

    EXPECT_EQ(hal_encoder_stop(), 1);
    EXPECT_FALSE(hub->running());
    EXPECT_EQ(hub->streams(), 0);
    EXPECT_EQ(hal_encoder_reset(), 1);
    EXPECT_EQ(hal_encoder_start(), 1);
    EXPECT_TRUE(hub->running());
    // The restart keeps the rate last set, not the start-up one; a refused
    // rate changed nothing.
    const auto restarted = hub->context();
    // All five values differ from the start-up ones of entry 0, which were 30 fps, group 30, 512,
    // and quantizers 50 and 20.
    EXPECT_EQ(restarted.stream[0].frame_rate, 15u);
    EXPECT_EQ(restarted.stream[0].gop, 15u);
    EXPECT_EQ(restarted.stream[0].bit_rate, 256u);
    EXPECT_EQ(restarted.stream[0].max_quant, 45u);
    EXPECT_EQ(restarted.stream[0].min_quant, 22u);
    EXPECT_EQ(restarted.stream[2].frame_rate, 30u);
    EXPECT_EQ(hal_encoder_set_debug(1), 1);
    EXPECT_EQ(hub->debug(), 1u);
}

TEST_F(HalEncoder, AudioPacketsBecomeAudioUnitsOfTheRing) {
    auto table = small_table();
    for (auto& e : table) e.substream = 0;
    ASSERT_GT(hal_encoder_set_config(2, table.data()), 0);
    // hal_encoder_push_audio is given no length, so this size decides how much is read from its
    // pointer and must be set before the push.
    EXPECT_EQ(hal_encoder_set_audio_packet_size(4096), 1);
    EXPECT_EQ(board_media::EncoderHub::current()->audio_size(), 4096u);
    EXPECT_EQ(hal_encoder_set_audio_packet_size(9000), 0);  // more than an audio unit holds
    std::vector<uint8_t> packet(4096);
    // The step 7 is odd, so the bytes run through all 256 values before repeating (i = 37 gives
    // 259, stored as 3), and a shifted copy does not match.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(hal_encoder_push_audio(packet.data()), -1);  // not encoding yet
    ASSERT_EQ(hal_encoder_start(), 1);
    ASSERT_EQ(hal_encoder_push_audio(packet.data()), 0);

    void* ring = dev::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ, MAP_SHARED, hal_encoder_fd(), 0);
    ASSERT_NE(ring, MAP_FAILED);
    // No capture streams, so the only unit is the audio unit.
    const EncQueueControl* ctl = enc_queue_control(ring);
    // An index of 1 also shows that the push refused before the start left nothing in the ring.
    // Unit 0 may be read only once this holds.
    ASSERT_EQ(ctl->push_index, 1u);
    const QUnit& q = enc_queue_qunits(ring)[0];
    EXPECT_EQ(q.data_size, FSH_SIZE + 4096);
    EXPECT_EQ(q.loop, 1u);
    // The unit's offset counts from the start of the mapping.
    const auto* h = reinterpret_cast<const FSH*>(static_cast<uint8_t*>(ring) + q.data_offset);
    EXPECT_EQ(h->start_code, FSH_START_CODE);
    EXPECT_EQ(h->vl(), 0u);
    EXPECT_EQ(h->al(), 4096u);
    EXPECT_EQ(h->len(), FSH_SIZE + 4096);
    // Two seconds of slack, since the board clock can tick between the push and this check.
    EXPECT_NEAR(static_cast<double>(h->sec), static_cast<double>(bclock::now()), 2.0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(h) + FSH_SIZE, packet.data(), packet.size()), 0);
    dev::munmap(ring, ENC_QUEUE_MMAP_SIZE);
}

// A driver whose audio request blocks until released.
struct BlockingAudio : dev::Driver {
    std::promise<void>* entered;
    std::shared_future<void> release;
    BlockingAudio(std::promise<void>* e, std::shared_future<void> r) : entered(e), release(std::move(r)) {}
    int ioctl(unsigned long request, void*) override {
        if (request == korin::VPU_PUSH_AUDIO) {
            // A promise can be set only once and throws the second time, so at most one audio
            // request may reach this driver.
            entered->set_value();
            release.wait();
        }
        return 0;
    }
};

TEST_F(HalEncoder, AnAudioPushWhileAnotherIsInProgressReturnsAtOnce) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    dev::register_driver(korin::VPU_ENC_PATH, [&](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        return std::make_unique<BlockingAudio>(&entered, released);
    });
    ASSERT_EQ(hal_encoder_open(), 1);
    uint8_t packet[4096] = {};
    auto first = std::async(std::launch::async, [&] { return hal_encoder_push_audio(packet); });
    // Without this wait the second push could get to the driver first and be the one held there.
    entered.get_future().wait();
    // The driver holds the first push until it is released, and it is released
    // only after the second push returned: a second push that waited for the
    // first never returns. 30 s only tells that endless wait from a slow machine.
    auto second = std::async(std::launch::async, [&] { return hal_encoder_push_audio(packet); });
    const bool returned = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // This must not be an ASSERT: leaving here would skip the release, and the destructors of the
    // std::async futures would block on the held push for good.
    EXPECT_TRUE(returned) << "the second push waited for the first one's driver call";
    release.set_value();
    EXPECT_EQ(second.get(), -1);
    EXPECT_EQ(first.get(), 0);
}

TEST_F(HalEncoder, TheFrameWaitIsBoundedWhileTheEncoderIsStopped) {
    ASSERT_EQ(hal_encoder_open(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto wait = std::async(std::launch::async, [] {
        // errno belongs to the thread, so it is cleared and read inside the task and handed back
        // with the result.
        errno = 0;
        const int rc = hal_encoder_wait_frame();
        return std::make_pair(rc, errno);
    });
    // An unbounded wait never returns: 30 s only tells it from a slow machine.
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the frame wait has no bound";
    const auto waited = std::chrono::steady_clock::now() - t0;
    const auto [rc, err] = wait.get();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    // Catches a wait that reports a time-out too early; 50 ms are allowed for timer inaccuracy.
    EXPECT_GE(waited, std::chrono::milliseconds(korin::VPU_WAIT_FRAME_LIMIT_MS - 50));
}

TEST_F(HalEncoder, TheFrameWaitReturnsWhenAUnitArrives) {
    auto table = small_table();
    ASSERT_GT(hal_encoder_set_config(2, table.data()), 0);
    // Video units need a source, so capture is set up from the same table and started before the
    // encoder.
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_encoder_start(), 1);
    auto hub = EncoderHub::current();
    const uint64_t before = hub->units_pushed();
    EXPECT_EQ(hal_encoder_wait_frame(), 0);
    EXPECT_GT(hub->units_pushed(), before);
}

}  // namespace
