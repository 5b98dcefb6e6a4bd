/*
 * Checks the spoken and chimed prompts from request to speaker. The first two tests look at the
 * request-to-clip mapping and at the clip samples by themselves. The player tests then run the
 * audio manager against a simulated sound board: requests go in through the prompt queue, and what
 * was played is read back from the board's playback files and compared with the clip. The sound
 * configuration has to be in the environment before the output is opened, and the output drained
 * and closed before the files are read.
 */
#include "recorder/lanefind/audio.h"

#include "board/sound/board_sound.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "hal/korin/audio/hal_audio.h"
#include "tests/hal/audio/sound_measure.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using sound_test::tone_share;

// Root mean square of n samples, summed in double because the squares of a long run would overflow
// an int. An empty run gives 0.
double rms(const int16_t* s, size_t n) {
    double t = 0;
    for (size_t i = 0; i < n; ++i) t += double(s[i]) * s[i];
    return n ? std::sqrt(t / n) : 0;
}

TEST(PromptClips, RequestsPickTheirClips) {
    using C = prompt_clip;
    // The order of the clips counts: value 1 is A and then B. Values outside 0 to 2 give no clip
    // for the first request, while the second gives C whatever its value.
    struct Case {
        int32_t id, value;
        std::vector<C> clips;
    } cases[] = {
        {MSG_PROMPT_PLAY, 0, {C::A}},  {MSG_PROMPT_PLAY, 1, {C::A, C::B}}, {MSG_PROMPT_PLAY, 2, {C::B}},
        {MSG_PROMPT_PLAY, 5, {}},      {MSG_PROMPT_PLAY, -1, {}},          {MSG_PROMPT_PLAY2, 0, {C::C}},
        {MSG_PROMPT_PLAY2, 7, {C::C}}, {MSG_PROMPT_QUIT, 0, {}},           {1903, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(prompt_clips_for(c.id, c.value), c.clips) << c.id << " " << c.value;
}

TEST(PromptClips, LengthsAndCharacter) {
    auto a = prompt_clip_samples(prompt_clip::A);
    auto b = prompt_clip_samples(prompt_clip::B);
    auto c = prompt_clip_samples(prompt_clip::C);
    EXPECT_EQ(a.size_bytes(), PROMPT_CLIP_A_BYTES);
    EXPECT_EQ(b.size_bytes(), PROMPT_CLIP_B_BYTES);
    EXPECT_EQ(c.size_bytes(), PROMPT_CLIP_C_BYTES);

    // A: full scale, a chime of about 1.1 kHz, a second strike about 0.6 s in.
    int peak = 0;
    for (int16_t s : a) peak = std::max(peak, std::abs(int(s)));
    EXPECT_GE(peak, 32000);
    EXPECT_GT(tone_share(a.data(), 4096, 1100), 0.3);
    EXPECT_LT(tone_share(a.data(), 4096, 2350), 0.05);
    // The quiet window covers samples 12230 to 13029 and the loud one 13430 to 14229, so both stay
    // 200 samples clear of the strike at 13230.
    const size_t before = 13230 - 1000, strike = 13230 + 200;  // around 0.6 s
    EXPECT_GT(rms(a.data() + strike, 800), 2 * rms(a.data() + before, 800));

    // C: one chime of about 2.35 kHz.
    EXPECT_GT(tone_share(c.data(), 4096, 2350), 0.3);
    EXPECT_LT(tone_share(c.data(), 4096, 1100), 0.05);

    // B: a quarter of a second of silence, then speech.
    EXPECT_LT(rms(b.data(), 5000), 50);
    // At 22050 samples a second the silence ends near sample 5512. The windows leave out 5000 to
    // 5599 around that point, and this one then covers a full second of speech.
    EXPECT_GT(rms(b.data() + 5600, 22050), 1000);
}

class PromptPlayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
    void SetUp() override {
        // The queue is opened once for the suite, so requests left by an earlier test would
        // otherwise reach this test's player first.
        msgq_flush(MSGQ_PROMPT);
        board_sound::Options o;
        o.captureSource = "silence";
        std::string conf = board_sound::install(root_.path(), o);
        ASSERT_FALSE(conf.empty());
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    }
    void TearDown() override {
        // Also runs after a test that has already closed the output, so a second close must do no
        // harm.
        hal_audio_output_close();
        unsetenv("ALSA_CONFIG_PATH");
    }
    std::vector<int16_t> played() {
        std::vector<int16_t> out;
        for (const auto& f : board_sound::playback_files(root_.path())) {
            std::ifstream in(f, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
            // The old size is taken before the resize, so each file's samples land behind those of
            // the files before it. An odd last byte is dropped.
            size_t n = bytes.size() / 2, at = out.size();
            out.resize(at + n);
            std::memcpy(out.data() + at, bytes.data(), n * 2);
        }
        return out;
    }
    static void post(int32_t id, int32_t value) {
        msgq_message m{};
        m.mtype = MSGQ_PROMPT;
        m.id = id;
        m.value = value;
        ASSERT_EQ(msgq_send(&m), 0);
    }

    testing_board::BoardRoot root_;
};

TEST_F(PromptPlayer, PlaysTheWarningClipWholeThroughTheSpeaker) {
    ASSERT_EQ(hal_audio_output_open(), 1);
    ASSERT_EQ(play_audio_manager_start(), 1);
    post(MSG_PROMPT_PLAY, 5);  // plays nothing
    post(MSG_PROMPT_PLAY, 0);
    // Quit is asked for while the clip may still be waiting or playing; the checks below still
    // expect all of it.
    ASSERT_EQ(play_audio_manager_quit(), 1);
    ASSERT_TRUE(play_audio_manager_join(10000));
    hal_audio_output_drain();
    hal_audio_output_close();

    std::vector<int16_t> out = played();
    // The whole clip, its tail padded to a whole period.
    const size_t clip = PROMPT_CLIP_A_BYTES / 2;
    // Rounds up to whole periods: with a period of 1024, a clip of 1025 samples would give 2048.
    // The bound below allows eight periods more.
    const size_t padded = (clip + HAL_AUDIO_PERIOD_FRAMES - 1) / HAL_AUDIO_PERIOD_FRAMES * HAL_AUDIO_PERIOD_FRAMES;
    ASSERT_GE(out.size(), clip);
    EXPECT_LE(out.size(), padded + 8 * HAL_AUDIO_PERIOD_FRAMES);
    auto a = prompt_clip_samples(prompt_clip::A);
    size_t start = 0;
    while (start < out.size() && out[start] == 0) ++start;
    // Leading zeros are skipped on both sides, so silence before the clip does not shift the
    // comparison. If the clip begins with 3 zeros, clip - 3 samples are compared.
    size_t first = 0;
    while (a[first] == 0) ++first;
    // Keeps the memcmp below inside the played samples.
    ASSERT_LE(start + clip - first, out.size());
    // The played samples are the clip, to its last sample.
    EXPECT_EQ(std::memcmp(out.data() + start, a.data() + first, (clip - first) * 2), 0);
    EXPECT_GT(tone_share(out.data() + start, 4096, 1100), 0.3);
}

TEST_F(PromptPlayer, EndsWhenTheQueueIsGone) {
    // A queue of its own, removed under the player.
    ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
    ASSERT_EQ(play_audio_manager_start(), 1);
    msgq_remove();
    // No quit was posted, so only the loss of the queue can end the player here.
    EXPECT_TRUE(play_audio_manager_join(3000));
    // Opens fresh queues again for whatever test runs next, as the suite's set-up does not run a
    // second time.
    ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
}

}  // namespace
