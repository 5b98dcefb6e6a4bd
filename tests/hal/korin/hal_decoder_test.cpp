// The decoder layer of the platform through the device seam, against the
// board's libavcodec decoder stand-in: the requests in order, pictures that
// match ffmpeg's decode of the same unit, and every failure of a request.
#include "board/decoder/decoder_driver.h"
#include "board/media/encoder_driver.h"
#include "hal/korin/hal_decoder.h"
#include "hal/korin/korin_vpu_dec.h"
#include "h264_fixture.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <fstream>
#include <iterator>

namespace {

using board_decoder::DecoderHub;

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override { hub_ = DecoderHub::acquire(); }
    void TearDown() override {
        hal_decoder_close();
        hub_.reset();
    }
    // Log lines of this hub from index `from` on.
    std::vector<std::string> log_from(size_t from) {
        auto l = hub_->log();
        return std::vector<std::string>(l.begin() + static_cast<long>(std::min(from, l.size())), l.end());
    }
    testing_board::BoardRoot root_;
    std::shared_ptr<DecoderHub> hub_;
};

const std::vector<fixture::Unit>& clip() { return fixture::h264_clip(320, 240, 30, 40); }

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(DecoderTest, StartSendsTheRequestsInOrderAndEveryPushedUnitBecomesAPicture) {
    const size_t at = hub_->log().size();
    ASSERT_EQ(hal_decoder_start(), 0);
    EXPECT_EQ(log_from(at), (std::vector<std::string>{"open", "11 channel 0", "mmap 5242880",
                                                      "42 640x360 out 0,0 720x480 fps 30"}));
    // The clock record reached the codec manager.
    auto mgr = board_media::EncoderHub::current();
    ASSERT_NE(mgr, nullptr);
    const auto c = mgr->clock();
    EXPECT_EQ(std::vector<uint32_t>({c.word0, c.width, c.height, c.word3, c.word4, c.word5}),
              (std::vector<uint32_t>{0, 1920, 1080, 0, 30, 0}));
    EXPECT_EQ(hal_decoder_set_debug(0), 1);
    EXPECT_EQ(hub_->log().back(), "45 debug 0");

    const uint64_t before = hub_->pictures();
    for (const auto& u : clip()) ASSERT_EQ(hal_decoder_push(u.data.data(), u.data.size()), 1);
    EXPECT_EQ(hub_->pictures() - before, clip().size()) << "one picture for every unit, none held back";
    EXPECT_EQ(hub_->decode_errors(), 0u);
    const auto pic = hub_->last_picture();
    EXPECT_EQ(pic.width, 720);
    EXPECT_EQ(pic.height, 480);

    // ffmpeg's decode of the same last unit, scaled the same way.
    const std::string es = root_.host("/clip.h264");
    {
        std::ofstream out(es, std::ios::binary);
        for (const auto& u : clip()) out.write(reinterpret_cast<const char*>(u.data.data()), u.data.size());
    }
    const std::string ref = root_.host("/ref.yuv");
    int st = 0;
    fixture::run_capture("ffmpeg -nostdin -v error -y -f h264 -i '" + es + "' -vf 'select=eq(n\\," +
                             std::to_string(clip().size() - 1) +
                             "),scale=720:480:flags=bilinear' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + ref + "'",
                         &st);
    ASSERT_EQ(st, 0);
    std::ifstream in(ref, std::ios::binary);
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(want.size(), pic.data.size());
    EXPECT_GT(psnr(pic.data, want), 35.0);

    ASSERT_EQ(hal_decoder_stop(), 0);
    hal_decoder_request44();
    auto tail = log_from(hub_->log().size() - 2);
    EXPECT_EQ(tail[0].rfind("43 stop", 0), 0u) << tail[0];
    EXPECT_EQ(tail[1].rfind("44 flush", 0), 0u) << tail[1];
    // A stopped decoder takes no unit; the next start takes them again.
    EXPECT_EQ(hal_decoder_push(clip()[0].data.data(), clip()[0].data.size()), -1);
    ASSERT_EQ(hal_decoder_start(), 0);
    EXPECT_EQ(hal_decoder_push(clip()[0].data.data(), clip()[0].data.size()), 1);
}

TEST_F(DecoderTest, FailedOpensLeaveNothingOpenAndPushesAreRefused) {
    struct Case {
        const char* name;
        unsigned long request;
    } cases[] = {
        {"open", board_decoder::kFailOpen},
        {"channel parameters", korin::DEC_SET_CHANNEL_PARAM},
        {"mapping", board_decoder::kFailMmap},
    };
    // The codec manager is opened once for the program: open it first.
    ASSERT_EQ(hal_decoder_start(), 0);
    hal_decoder_close();
    for (const auto& c : cases) {
        const int fds = open_descriptors();
        hub_->fail_call(c.request, 1);
        EXPECT_EQ(hal_decoder_start(), -1) << c.name;
        EXPECT_EQ(hal_decoder_fd(), -1) << c.name;
        EXPECT_EQ(open_descriptors(), fds) << c.name << ": a descriptor was left open";
        const auto& u = clip()[0].data;
        EXPECT_EQ(hal_decoder_push(u.data(), u.size()), -1) << c.name;
        // The next start tries again.
        EXPECT_EQ(hal_decoder_start(), 0) << c.name;
        hal_decoder_close();
    }
}

TEST_F(DecoderTest, FailedRequestsAreReportedAsFailures) {
    ASSERT_EQ(hal_decoder_start(), 0);
    const auto& u = clip()[0].data;

    // A failed buffer query: the unit is not copied and not pushed.
    hub_->fail_call(korin::V_DECODER_BUFFER_QUARY, 1);
    size_t at = hub_->log().size();
    EXPECT_EQ(hal_decoder_push(u.data(), u.size()), -1);
    EXPECT_EQ(log_from(at), (std::vector<std::string>{"40 failed (injected)"}));

    hub_->fail_call(korin::V_DECODER_STREAM_PUSH, 1);
    EXPECT_EQ(hal_decoder_push(u.data(), u.size()), -1);
    EXPECT_EQ(hal_decoder_push(u.data(), u.size()), 1) << "only that unit is lost";

    // A unit that cannot fit the 5 MiB mapping is refused before any copy.
    std::vector<uint8_t> huge(korin::VDEC_BITSTREAM_SIZE + 1, 0);
    at = hub_->log().size();
    EXPECT_EQ(hal_decoder_push(huge.data(), huge.size()), -1);
    for (const auto& line : log_from(at)) EXPECT_EQ(line.rfind("41", 0), std::string::npos) << line;
    EXPECT_EQ(hal_decoder_push(nullptr, 10), -1);

    hub_->fail_call(korin::VDEC_STOP, 1);
    EXPECT_EQ(hal_decoder_stop(), -1);

    // A refused start says so, never "VDEC_START OK".
    hub_->fail_call(korin::VDEC_START, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hal_decoder_start(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("VDEC_START OK"), std::string::npos) << err;
    EXPECT_NE(err.find("start decoder error!"), std::string::npos) << err;
}

}  // namespace
