// Software JPEG and the ALSA configuration of the streaming test program:
// JPEGs that ffprobe decodes at the frame's size, output that does not fit
// the buffer, broken input, and a configuration installed under the board.
#include "hal/korin/hal_jpeg.h"
#include "hal/korin/hal_mic_controls.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// A frame of exactly its planar size (4:2:0 or 4:2:2) with a luma ramp.
std::unique_ptr<uint8_t[]> frame(int w, int h, bool yuv422, size_t* size) {
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t chroma = yuv422 ? luma / 2 : static_cast<size_t>(w / 2) * ((h + 1) / 2);
    *size = luma + 2 * chroma;
    std::unique_ptr<uint8_t[]> f(new uint8_t[*size]);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + 2 * y) & 0xFF);
    for (size_t i = luma; i < *size; ++i) f[i] = 128;
    return f;
}

TEST(HalJpeg, FilesDecodeAtTheFrameSize) {
    testing_board::BoardRoot root;
    struct Case {
        int w, h;
        int format;
        int jpeg_w;  // the width cut to a multiple of 16
    };
    const Case cases[] = {{1280, 720, 0, 1280}, {1920, 1080, 0, 1920}, {640, 480, 1, 640}, {100, 50, 0, 96},
                          {720, 487, 1, 720}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        size_t size = 0;
        auto f = frame(c.w, c.h, c.format == 1, &size);
        const std::string path = "/mnt/SD0/t" + std::to_string(c.w) + ".jpg";
        ASSERT_EQ(hal_jpeg_write_file(f.get(), c.w, c.h, path.c_str(), c.format), 0);
        EXPECT_GT(hal_jpeg_output_chunks(), 0);
        const std::string probe = capture("ffprobe -v error -show_entries stream=codec_name,width,height -of "
                                          "default=noprint_wrappers=1 '" + root.host(path) + "' 2>&1");
        EXPECT_EQ(probe, "codec_name=mjpeg\nwidth=" + std::to_string(c.jpeg_w) + "\nheight=" + std::to_string(c.h) +
                             "\n");
        EXPECT_EQ(capture("ffmpeg -nostdin -v error -i '" + root.host(path) + "' -f null - 2>&1"), "");
        // Decoded back, the luma ramp is where it was.
        int w = 0, h = 0;
        auto back = hal_jpeg_decode_file(path.c_str(), &w, &h);
        ASSERT_EQ(w, c.jpeg_w);
        ASSERT_EQ(h, c.h);
        ASSERT_EQ(back.size(), static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
        long diff = 0;
        for (int y = 0; y < h; y += 7)
            for (int x = 0; x < w; x += 5) diff += std::abs(back[static_cast<size_t>(y) * w + x] - f[static_cast<size_t>(y) * c.w + x]);
        EXPECT_LT(diff / ((h / 7 + 1) * (w / 5 + 1)), 12);
    }
}

TEST(HalJpeg, FailuresAreReportedAndLeaveNoFile) {
    testing_board::BoardRoot root;
    size_t size = 0;
    auto f = frame(64, 64, false, &size);
    EXPECT_EQ(hal_jpeg_encode_yuv420(nullptr, 64, 64, 50), 0);
    EXPECT_EQ(hal_jpeg_encode_yuv420(f.get(), 0, 64, 50), 0);
    EXPECT_EQ(hal_jpeg_encode_yuv420(f.get(), 8, 64, 50), 0);  // nothing left of the width
    EXPECT_EQ(hal_jpeg_write_file(f.get(), 64, 64, "/mnt/SD0/x.jpg", 2), -1);
    EXPECT_EQ(hal_jpeg_write_file(f.get(), 64, 64, "/mnt/SD0/no/such/dir/x.jpg", 0), 1);

    // Noise that does not compress into the 3-MiB buffer: the encode fails
    // (the program goes on) and no file is written.
    const int w = 4096, h = 2304;
    std::vector<uint8_t> noise(static_cast<size_t>(w) * h * 3 / 2);
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(hal_jpeg_encode_yuv420(noise.data(), w, h, 100), 0);
    EXPECT_LE(hal_jpeg_output_length(), HAL_JPEG_OUTPUT_SIZE);
    EXPECT_EQ(hal_jpeg_write_file(noise.data(), w, h, "/mnt/SD0/big.jpg", 0), -1);
    EXPECT_FALSE(root.exists("/mnt/SD0/big.jpg"));
    // The buffer serves the next picture again.
    EXPECT_EQ(hal_jpeg_encode_yuv420(f.get(), 64, 64, 50), 1);

    // A broken file does not decode, and does not end the program.
    root.write("/mnt/SD0/broken.jpg", std::string("\xFF\xD8\xFF\xE0garbage", 11));
    int dw = -1, dh = -1;
    EXPECT_TRUE(hal_jpeg_decode_file("/mnt/SD0/broken.jpg", &dw, &dh).empty());
    EXPECT_TRUE(hal_jpeg_decode_file("/mnt/SD0/missing.jpg", &dw, &dh).empty());
}

TEST(HalJpeg, SnapshotFileName) {
    testing_board::BoardRoot root;
    size_t size = 0;
    auto f = frame(320, 240, false, &size);
    const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(hal_jpeg_snapshot_name(0, when), "/mnt/SD0/snapshot/ch1_0000_20231114_221320_000_0_S.jpg");
    ASSERT_EQ(hal_jpeg_snapshot_file(f.get(), 1, 320, 240, when), 0);
    EXPECT_TRUE(root.exists("/mnt/SD0/snapshot/ch2_0000_20231114_221320_000_0_S.jpg"));
}

TEST(HalMicControls, AlsaConfigurationIsInstalledUnderTheBoard) {
    std::string host_before;
    {
        std::ifstream in("/usr/share/alsa/alsa.conf");
        std::stringstream ss;
        ss << in.rdbuf();
        host_before = ss.str();
    }
    testing_board::BoardRoot root({"amixer", "audio_ctrl"});
    root.write("/nand1/alsa_conf/alsa_22050HZ_1CH_16BITS_PCM.conf", "pcm.22050\n");
    root.write("/nand1/alsa_conf/alsa_8000HZ_1CH_16BITS_PCM.conf", "pcm.8000\n");
    ASSERT_EQ(hal_audio_set_configuration(4), 0);
    EXPECT_EQ(root.read("/usr/share/alsa/alsa.conf"), "pcm.22050\n");
    EXPECT_EQ(hal_audio_configured_format().rate, 22050);
    EXPECT_EQ(hal_audio_configured_format().bytes, 2);
    ASSERT_EQ(hal_audio_set_configuration(9), 0);  // unknown: the default file, nothing stored
    EXPECT_EQ(root.read("/usr/share/alsa/alsa.conf"), "pcm.8000\n");
    EXPECT_EQ(hal_audio_configured_format().rate, 22050);
    EXPECT_EQ(hal_audio_set_configuration(0), -1);  // its file is missing
    EXPECT_EQ(root.read("/usr/share/alsa/alsa.conf"), "pcm.8000\n");
    std::ifstream in("/usr/share/alsa/alsa.conf");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), host_before);
    const auto cmds = root.log_lines("commands.log");
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        "/bin/cp /nand1/alsa_conf/alsa_22050HZ_1CH_16BITS_PCM.conf /usr/share/alsa/alsa.conf"),
              cmds.end());
    EXPECT_TRUE(root.refused().empty());
}

}  // namespace
