/*
 * Runs the microphone recorder against a sound configuration installed under a temporary root and
 * keeps what it pushes in memory. The fixture prepares the configuration, volume, sound switch and
 * sink but leaves init_audio_record() to each test, so a test can change any of them first. From
 * then on pairs reach the sink while the test thread polls with wait_for(). Queue messages switch
 * recording on and off, and the "ADC PCM" control shows the gain that results.
 */
#include "recorder/encoder/encoder.audio.h"

#include "board/sound/board_sound.h"
#include "board/sound/board_sound_controls.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "hal/korin/audio/hal_audio.h"
#include "recorder/system/system.config.h"
#include "tests/hal/audio/sound_measure.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Collects the pushed pairs.
struct Sink {
    // Guards packets only; the other fields are atomics, because tests change or read them while
    // pushes are running.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    std::atomic<bool> streaming{true};
    std::atomic<int> refuse{0};  // pushes still to refuse
    std::atomic<int> attempts{0};

    // The callbacks capture this, so the Sink must outlive their use; TearDown() stops the
    // recorder and replaces the sink before the fixture's members are destroyed.
    audio_record_sink make() {
        return {[this](const void* p) {
                    // Refused pushes count too: three refusals and one stored pair make four
                    // attempts.
                    ++attempts;
                    if (refuse.load() > 0) {
                        // If a test stores 0 between the check and this decrement, the value
                        // becomes -1, which still means that nothing is refused.
                        --refuse;
                        return -1;
                    }
                    std::lock_guard lock(mutex);
                    auto* b = static_cast<const uint8_t*>(p);
                    packets.emplace_back(b, b + AUDIO_REC_PAIR_BYTES);
                    return 0;
                },
                [this] { return streaming.load(); }};
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    // Joins the pairs in push order, two bytes to a sample. The lock is held throughout, so a push
    // arriving meanwhile waits and the result ends on a whole pair.
    std::vector<int16_t> samples() {
        std::lock_guard lock(mutex);
        std::vector<int16_t> s;
        for (const auto& p : packets) {
            size_t at = s.size();
            s.resize(at + p.size() / 2);
            std::memcpy(s.data() + at, p.data(), p.size());
        }
        return s;
    }
};

// The condition is tested before the deadline, so one that already holds succeeds without
// sleeping. A false result means it was not seen to hold within the limit.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AudioRecording : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
    void SetUp() override {
        // The queue lives as long as the suite, so a start or stop left by an earlier test would
        // otherwise act on this one.
        msgq_flush(MSGQ_AUDIO_REC);
        std::string conf = board_sound::install(root_.path(), {});
        ASSERT_FALSE(conf.empty());
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        config_get_record()->micVolume = 3;
        config_set_audio(0, 1);
        audio_record_set_sink(sink_.make());
    }
    void TearDown() override {
        audio_record_stop();
        hal_audio_input_close();
        audio_record_set_sink({});
        unsetenv("ALSA_CONFIG_PATH");
    }
    long adc() { return board_sound::read_control(board_sound::controls_file(root_.path()), "ADC PCM", -1); }
    // A failed assertion here only leaves this helper; the calling test is marked as failed but
    // runs on.
    static void post(int32_t id) {
        msgq_message m{};
        m.mtype = MSGQ_AUDIO_REC;
        m.id = id;
        ASSERT_EQ(msgq_send(&m), 0);
    }

    testing_board::BoardRoot root_;
    Sink sink_;
};

TEST_F(AudioRecording, MicrophoneVolumeTable) {
    // Levels 1 to 9 follow 13 + 2 * level, so 3 gives 19, the input volume expected in the next
    // test; 0 and levels outside the table give 0.
    int expected[10] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(audio_record_mic_volume(i), expected[i]);
    EXPECT_EQ(audio_record_mic_volume(-1), 0);
    EXPECT_EQ(audio_record_mic_volume(10), 0);
    EXPECT_EQ(audio_record_mic_volume(255), 0);
}

TEST_F(AudioRecording, PushesPairsOfPeriodsHoldingTheMicrophone) {
    EXPECT_EQ(audio_record_get_packet_size(), 0);  // no object yet
    ASSERT_EQ(init_audio_record(), 0);
    EXPECT_EQ(audio_record_get_bits(), 16);
    EXPECT_EQ(audio_record_get_sample_rate(), 22050);
    EXPECT_EQ(audio_record_get_packet_size(), 2048);
    EXPECT_EQ(audio_record_is_recording(), 0);  // even with the microphone on
    EXPECT_EQ(hal_audio_input_get_volume(), 19);
    EXPECT_EQ(adc(), 127);
    // Eleven pairs of 2048 samples are 22528 samples, or 1.02 s at 22050 Hz.
    ASSERT_TRUE(wait_for([&] { return sink_.count() >= 11; }));  // about a second
    auto s = sink_.samples();
    std::string raw = root_.path() + "/pushed.raw";
    sound_test::write_raw(raw, s);
    auto st = sound_test::sox_stat(raw);
    EXPECT_NEAR(st["Rough frequency"], 1000, 30);
    EXPECT_GT(st["RMS amplitude"], 0.2);
}

TEST_F(AudioRecording, SoundSwitchMovesTheGainOnly) {
    // Must precede init_audio_record(), which sets the starting gain from this switch.
    config_set_audio(0, 0);
    ASSERT_EQ(init_audio_record(), 0);
    EXPECT_EQ(adc(), 0);  // muted at start
    EXPECT_EQ(hal_audio_input_get_enable(), 0);

    post(MSG_AUDIO_REC_START);
    ASSERT_TRUE(wait_for([] { return audio_record_is_recording() == 1; }));
    // Read without polling, so the test relies on the gain being set before the recording flag
    // turns; the same goes for the stop below.
    EXPECT_EQ(adc(), 127);

    post(MSG_AUDIO_REC_STOP2);  // flag off, gain stays
    ASSERT_TRUE(wait_for([] { return audio_record_is_recording() == 0; }));
    EXPECT_EQ(adc(), 127);

    // Recording has to be on again, since a stop takes the gain down only from that state.
    post(MSG_AUDIO_REC_START);
    ASSERT_TRUE(wait_for([] { return audio_record_is_recording() == 1; }));
    post(MSG_AUDIO_REC_STOP);
    ASSERT_TRUE(wait_for([] { return audio_record_is_recording() == 0; }));
    EXPECT_EQ(adc(), 0);
    // A stop while stopped changes nothing.
    board_sound::write_control(board_sound::controls_file(root_.path()), "ADC PCM", 55);
    // 55 is neither the muted nor the open gain, so a write of either value would show.
    post(MSG_AUDIO_REC_STOP);
    post(1234);  // ignored
    // No change is expected, so there is nothing to poll for and a fixed pause gives both messages
    // time to be handled.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(adc(), 55);
    // The stream never stopped.
    EXPECT_GT(sink_.count(), 0u);
}

TEST_F(AudioRecording, MutedRecordingsCarrySilence) {
    config_set_audio(0, 0);
    ASSERT_EQ(init_audio_record(), 0);
    // Six pairs leave four, or 8192 samples, after the skip; with two or fewer the loop below
    // would check nothing and still pass.
    ASSERT_TRUE(wait_for([&] { return sink_.count() >= 6; }));
    audio_record_stop();
    auto s = sink_.samples();
    // The first periods may have been captured before the gain was set.
    size_t skip = std::min<size_t>(s.size(), 2 * 2048);
    int peak = 0;
    for (size_t i = skip; i < s.size(); ++i) peak = std::max(peak, std::abs(int(s[i])));
    EXPECT_EQ(peak, 0);
}

TEST_F(AudioRecording, NothingIsPushedWhileCaptureIsStopped) {
    sink_.streaming = false;
    ASSERT_EQ(init_audio_record(), 0);
    // Long enough for about four pairs (0.4 * 22050 / 2048 = 4.3) had they been pushed.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sink_.count(), 0u);
    // The same recorder picks up again without a new init.
    sink_.streaming = true;
    ASSERT_TRUE(wait_for([&] { return sink_.count() >= 2; }));
}

TEST_F(AudioRecording, RefusedPushIsRetriedThenDropped) {
    sink_.refuse = 3;
    ASSERT_EQ(init_audio_record(), 0);
    ASSERT_TRUE(wait_for([&] { return sink_.count() >= 1; }));
    // Three refusals, then the same pair went through.
    EXPECT_EQ(sink_.attempts.load(), 4);

    // More refusals than the 101 attempts awaited below, so the first pair uses up its 100 and the
    // next one is refused as well.
    sink_.refuse = 1000;
    int before = sink_.attempts.load();
    size_t pushed = sink_.count();
    // 100 attempts 2 ms apart, then the pair is dropped and the next one tried.
    ASSERT_TRUE(wait_for([&] { return sink_.attempts.load() - before >= AUDIO_REC_PUSH_ATTEMPTS + 1; }, 10s));
    EXPECT_EQ(sink_.count(), pushed);
    // Shows that the recorder carries on after dropping a pair.
    sink_.refuse = 0;
    ASSERT_TRUE(wait_for([&] { return sink_.count() > pushed; }));
}

TEST_F(AudioRecording, WithoutAMicrophoneTheTrackIsSilence) {
    root_.write("/etc/empty.conf", "# no sound card\n");
    // Replaces the path set in SetUp() before the input is opened; init must still succeed without
    // a card.
    setenv("ALSA_CONFIG_PATH", root_.host("/etc/empty.conf").c_str(), 1);
    ASSERT_EQ(init_audio_record(), 0);
    // Taken after init, so pairs pushed before this point shorten the measured time; hence the
    // bound of 300 ms against the full 5 * 2048 / 22050 = 0.46 s.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return sink_.count() >= 5; }));
    // Paced like the stream: five pairs take close to half a second.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 300ms);
    for (int16_t v : sink_.samples()) ASSERT_EQ(v, 0);
}

}  // namespace
