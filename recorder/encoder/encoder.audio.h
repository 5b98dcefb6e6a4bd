// Audio recording (module "encoder/encoder.audio").
//
// t_audio_rec_loop reads the microphone period by period (1024 frames,
// 2048 bytes of 16-bit 22,050 Hz mono PCM) and pushes pairs of periods
// (4096 bytes) into the encoder device (request 40), which places them as
// audio units in the frame ring between the video units. Sound recording on
// and off only changes the microphone gain, so recordings always carry a
// sound track. The thread owns mailbox MSGQ_AUDIO_REC (500).
#pragma once

#include <cstdint>
#include <functional>

inline constexpr int AUDIO_REC_PERIOD_BYTES = 2048;
inline constexpr int AUDIO_REC_PAIR_BYTES = 4096;
inline constexpr int AUDIO_REC_PUSH_ATTEMPTS = 100;
inline constexpr int AUDIO_REC_PUSH_RETRY_MS = 2;
inline constexpr int AUDIO_REC_IDLE_MS = 10;

struct audio_record {
    int recording;       // 1 while sound recording is on
    int bitsPerSample;   // 16
    int sampleRate;      // 22,050
    int zero;
    int packetSize;      // bytes of one period (2048)
};

// Opens the sound input, applies the configured microphone setting and
// starts t_audio_rec_loop. Returns 0 when the thread runs, the thread
// creation's error number, or 0 without the object.
int init_audio_record();
// Clears the run flag and waits for the thread to end.
void audio_record_stop();

int audio_record_get_bits();         // 0 without the object
int audio_record_get_sample_rate();  // 0 without the object
int audio_record_get_packet_size();  // 0 without the object
int audio_record_is_recording();

// The microphone volume table (index 0..9; other indexes give 0).
int audio_record_mic_volume(int index);

// Where pairs go and how the thread learns that capture channel 0 streams.
// The recorder uses the encoder device and the capture layer; a test may put
// its own in place before init_audio_record.
struct audio_record_sink {
    std::function<int(const void* packet)> push;  // < 0: refused, retry
    std::function<bool()> streaming;
};
void audio_record_set_sink(audio_record_sink sink);
