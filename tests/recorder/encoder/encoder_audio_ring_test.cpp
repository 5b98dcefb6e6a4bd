// The microphone's pairs through the encoder device stand-in into the frame
// ring.
#include "recorder/encoder/encoder.audio.h"

#include "board/sound/board_sound.h"
#include "common/device.h"
#include "common/fsh.h"
#include "common/msgq.h"
#include "hal/korin/audio/hal_audio.h"
#include "recorder/encoder/encoder_data_queue_layout.h"
#include "recorder/system/system.config.h"
#include "tests/hal/audio/sound_measure.h"
#include "tests/hal/korin/media_board.h"

#include <sys/ipc.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class AudioIntoTheRing : public media_test::MediaBoard {
protected:
    // IPC_PRIVATE gives new System V queues on every call, so this suite shares none with a
    // process that looks its queues up by key.
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
    void TearDown() override {
        // The recorder stops first, while its input and sink are still in place; closing the input
        // earlier would pull it from under a running capture.
        audio_record_stop();
        hal_audio_input_close();
        audio_record_set_sink({});
        unsetenv("ALSA_CONFIG_PATH");
        media_test::MediaBoard::TearDown();
    }
};

TEST_F(AudioIntoTheRing, PairsBecomeAudioUnitsHoldingTheTone) {
    board_sound::Options o;
    // The default options yield about 1000 Hz in encoder_audio_test.cpp, so 1200 shows that the
    // tone chosen here is the one that arrives.
    o.toneHz = 1200;
    std::string conf = board_sound::install(root().path(), o);
    ASSERT_FALSE(conf.empty());
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    config_set_audio(0, 1);

    auto table = media_test::small_table();
    for (auto& e : table) e.substream = 0;
    ASSERT_GT(hal_encoder_set_config(2, table.data()), 0);
    ASSERT_EQ(hal_encoder_set_audio_packet_size(AUDIO_REC_PAIR_BYTES), 1);
    ASSERT_EQ(hal_encoder_start(), 1);
    // The encoder device takes the pairs; no camera streams in this test,
    // so capture channel 0 is taken as streaming.
    audio_record_set_sink({{}, [] { return true; }});
    ASSERT_EQ(init_audio_record(), 0);

    void* ring = dev::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ, MAP_SHARED, hal_encoder_fd(), 0);
    ASSERT_NE(ring, MAP_FAILED);
    const EncQueueControl* ctl = enc_queue_control(ring);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (ctl->push_index < 8 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // Stopping before push_index is read keeps the count from growing while the units below are
    // checked.
    audio_record_stop();
    const uint32_t units = ctl->push_index;
    ASSERT_GE(units, 8u);

    std::vector<int16_t> pcm;
    for (uint32_t i = 0; i < units; ++i) {
        // Entry i is the i-th unit only while counting starts at 0 and the index has not wrapped;
        // five seconds at 2048 samples a pair make about 54 units.
        const QUnit& q = enc_queue_qunits(ring)[i];
        // Asserted, not just expected, because the copy below reads exactly this many bytes from
        // the header on.
        ASSERT_EQ(q.data_size, FSH_SIZE + AUDIO_REC_PAIR_BYTES) << i;
        const auto* h = reinterpret_cast<const FSH*>(static_cast<const uint8_t*>(ring) + q.data_offset);
        EXPECT_EQ(h->vl(), 0u);
        EXPECT_EQ(h->al(), static_cast<uint32_t>(AUDIO_REC_PAIR_BYTES));
        size_t at = pcm.size();
        pcm.resize(at + AUDIO_REC_PAIR_BYTES / 2);
        std::memcpy(pcm.data() + at, reinterpret_cast<const uint8_t*>(h) + FSH_SIZE, AUDIO_REC_PAIR_BYTES);
    }
    dev::munmap(ring, ENC_QUEUE_MMAP_SIZE);
    std::string raw = root().path() + "/ring.raw";
    sound_test::write_raw(raw, pcm);
    auto st = sound_test::sox_stat(raw);
    EXPECT_NEAR(st["Rough frequency"], 1200, 30);
    // A pair must hold 2048 samples, that is 4096 bytes, for this to match: 8 units give 8 * 2048
    // / 22050 = 0.743 s.
    EXPECT_NEAR(st["Length (seconds)"], units * 2048 / 22050.0, 0.01);
    EXPECT_GT(sound_test::tone_share(pcm.data(), pcm.size(), 1200), 0.9);
}

}  // namespace
