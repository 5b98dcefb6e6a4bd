// Audio recording thread.
#include "recorder/encoder/encoder.audio.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "hal/korin/audio/hal_audio.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_encoder.h"
#include "recorder/system/system.config.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kModule = "encoder/encoder.audio";
constexpr int kMicVolumes[10] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};
// One period of the stream's clock, used to pace silence when the sound
// input could not be opened.
constexpr int kPeriodMs = 1024 * 1000 / 22050;

// object exists from init_audio_record until the thread ends, and the mutex covers it because the
// getters run on other threads. pair and half need no lock: init sets half before the thread
// starts, and from then on only the thread uses them.
struct audio_module {
    std::mutex mutex;  // guards the recording flag against the switch
    std::unique_ptr<audio_record> object;
    std::atomic<bool> run{true};
    std::thread thread;
    audio_record_sink sink;
    std::array<uint8_t, AUDIO_REC_PAIR_BYTES> pair{};
    bool half = false;
};

audio_module& A() {
    // Never destroyed: the thread runs until the program ends.
    static audio_module* m = new audio_module();
    return *m;
}

int push(const void* packet) {
    auto& a = A();
    if (a.sink.push) return a.sink.push(packet);
    return hal_encoder_push_audio(packet);
}

bool streaming() {
    auto& a = A();
    if (a.sink.streaming) return a.sink.streaming();
    return hal_capture_is_streaming(0) != 0;
}

// Acts only on a change of state, so a repeated start or stop does not set the gain again. Without
// the object a message is dropped.
void handle_message(const msgq_message& msg) {
    auto& a = A();
    std::lock_guard lock(a.mutex);
    audio_record* o = a.object.get();
    if (!o) return;
    switch (msg.id) {
    case MSG_AUDIO_REC_START:
        if (o->recording == 0) {
            o->recording = 1;
            SetAlsaADCPCMVolume(HAL_AUDIO_ADC_FULL);
            VPRINT("%s::%d >>MSG_AUDIO_REC_START :%d\n", kModule, __LINE__, o->recording);
        }
        break;
    case MSG_AUDIO_REC_STOP:
        if (o->recording == 1) {
            o->recording = 0;
            SetAlsaADCPCMVolume(0);
            VPRINT("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kModule, __LINE__, o->recording);
        }
        break;
    // Unlike MSG_AUDIO_REC_STOP, this clears the flag and leaves the microphone gain as it is.
    case MSG_AUDIO_REC_STOP2:
        if (o->recording == 1) {
            o->recording = 0;
            VPRINT("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kModule, __LINE__, o->recording);
        }
        break;
    default:
        break;
    }
}

// Retries for at least 100 * 2 = 200 ms and then gives the pair up. The microphone is not read
// meanwhile, so the bound also limits how long reading can stall.
void push_pair() {
    auto& a = A();
    for (int attempt = 0; attempt < AUDIO_REC_PUSH_ATTEMPTS; ++attempt) {
        if (push(a.pair.data()) >= 0) return;
        bclock::sleep_ms(AUDIO_REC_PUSH_RETRY_MS);
    }
    VPRINT("[%s:%d] audio push timeout!\n", kModule, __LINE__);
}

void t_audio_rec_loop() {
    auto& a = A();
    dlog::thread_start(kModule, "t_audio_rec_loop");
    if (!a.object) return;
    const bool input = hal_audio_input_is_open();
    if (input) hal_audio_input_start();
    std::array<uint8_t, AUDIO_REC_PERIOD_BYTES> period{};
    while (a.run.load()) {
        msgq_message msg{};
        // At most one message is taken per pass, so queued switches take effect one period apart.
        if (msgq_recv(&msg, MSGQ_AUDIO_REC, 1) > 0) handle_message(msg);

        if (input) {
            hal_audio_input_read(period.data());
        } else {
            // No microphone: the track is kept, with silence at the
            // stream's pace.
            period.fill(0);
            // 1024 * 1000 / 22050 is 46 in whole milliseconds, the length of one period. Without
            // this pause the loop would produce silence far faster than real time.
            bclock::sleep_ms(kPeriodMs);
        }

        // The period is read before this test and dropped when nothing streams, so that old sound
        // is not pushed once streaming begins.
        if (!streaming()) {
            bclock::sleep_ms(AUDIO_REC_IDLE_MS);
            continue;
        }
        if (!a.half) {
            std::memcpy(a.pair.data(), period.data(), AUDIO_REC_PERIOD_BYTES);
            a.half = true;
        } else {
            // The second period goes behind the first; only a full pair of 4096 bytes is pushed.
            std::memcpy(a.pair.data() + AUDIO_REC_PERIOD_BYTES, period.data(), AUDIO_REC_PERIOD_BYTES);
            a.half = false;
            push_pair();
        }
    }
    VPRINT("%s:%d:: t_audio_rec_loop: CLOSE\n", kModule, __LINE__);
    // From here on the getters return 0.
    std::lock_guard lock(a.mutex);
    a.object.reset();
}

}  // namespace

int audio_record_mic_volume(int index) {
    if (index < 0 || index > 9) return 0;
    return kMicVolumes[index];
}

void audio_record_set_sink(audio_record_sink sink) { A().sink = std::move(sink); }

// A second call does nothing until audio_record_stop has joined the thread. The object is created
// before the thread, because the loop returns at once without it.
int init_audio_record() {
    auto& a = A();
    if (a.thread.joinable()) return 0;
    hal_audio_input_open();

    int mic = config_get_mic_volume();
    int audio = config_get_audio(0);
    hal_audio_input_set_volume_value(audio_record_mic_volume(mic));
    const char* state;
    if (audio == 1) {
        hal_audio_input_unmute();
        // The text names the state of the mute, not of the sound: "OFF" means that the microphone
        // is heard.
        state = "OFF";
    } else {
        hal_audio_input_mute();
        state = "ON";
    }
    VPRINT(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", kModule, __LINE__, state, mic);

    {
        std::lock_guard lock(a.mutex);
        // Recording starts at 0 whatever the configuration says; MSG_AUDIO_REC_START sets it.
        a.object = std::make_unique<audio_record>();
        *a.object = {0, 16, 22050, 0, HAL_AUDIO_PACKET_BYTES};
    }
    VPRINT(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", kModule, __LINE__);
    // Set again here so that a start after audio_record_stop does not end at once.
    a.run = true;
    a.half = false;
    try {
        a.thread = std::thread(t_audio_rec_loop);
    } catch (const std::system_error& e) {
        VPRINT("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", kModule, __LINE__);
        std::lock_guard lock(a.mutex);
        // Drops the object again, so that the getters do not report a format for a thread that
        // never ran.
        a.object.reset();
        return e.code().value();
    }
    return 0;
}

// The flag is looked at once per pass, so the join can last as long as a read or a full round of
// push retries.
void audio_record_stop() {
    auto& a = A();
    a.run = false;
    if (a.thread.joinable()) a.thread.join();
}

int audio_record_get_bits() {
    std::lock_guard lock(A().mutex);
    return A().object ? A().object->bitsPerSample : 0;
}

int audio_record_get_sample_rate() {
    std::lock_guard lock(A().mutex);
    return A().object ? A().object->sampleRate : 0;
}

int audio_record_get_packet_size() {
    std::lock_guard lock(A().mutex);
    return A().object ? A().object->packetSize : 0;
}

int audio_record_is_recording() {
    std::lock_guard lock(A().mutex);
    return A().object ? A().object->recording : 0;
}
