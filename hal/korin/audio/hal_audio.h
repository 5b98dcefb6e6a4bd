// Platform layer: sound ("hal/korin/audio/hal_audio_input" and the output
// next to it).
//
// One PCM capture stream from the microphone, one PCM playback stream to the
// speaker, both on the ALSA device "plug:tcc", and the microphone gain on the
// mixer element "ADC PCM" of the control device "default". Both streams use
// the one audio format below. Shared by the recorder and the streaming test
// program.
#pragma once

#include <cstddef>
#include <cstdint>

// ALSA's SND_PCM_FORMAT_S16_LE.
inline constexpr int HAL_AUDIO_FORMAT_S16_LE = 2;
inline constexpr int HAL_AUDIO_CHANNELS = 1;
inline constexpr int HAL_AUDIO_RATE = 22050;
inline constexpr int HAL_AUDIO_BYTES_PER_SAMPLE = 2;
inline constexpr int HAL_AUDIO_PERIOD_FRAMES = 1024;
inline constexpr int HAL_AUDIO_PACKET_BYTES = HAL_AUDIO_CHANNELS * HAL_AUDIO_BYTES_PER_SAMPLE * HAL_AUDIO_PERIOD_FRAMES;
inline constexpr const char* HAL_AUDIO_PCM = "plug:tcc";
inline constexpr const char* HAL_AUDIO_CTL = "default";
inline constexpr const char* HAL_AUDIO_ADC_ELEMENT = "ADC PCM";
inline constexpr long HAL_AUDIO_ADC_FULL = 127;

struct hal_audio_format {
    int format;    // ALSA format code
    int channels;
    int rate;
    int bytesPerSample;
    const char* ctlName;
};
const hal_audio_format& hal_audio_get_format();

// --- Playback ---------------------------------------------------------------
// Opens "plug:tcc" for playback. 1 ready, 0 failure.
int hal_audio_output_open();
// Plays a buffer period by period. A last partial period is padded with
// silence, so the whole buffer is heard. Returns 0.
int hal_audio_output_play(const void* data, size_t bytes);
// One period of at most HAL_AUDIO_PERIOD_FRAMES frames, under the playback
// mutex. Returns 0.
int hal_audio_output_write(const void* data, size_t frames);
void hal_audio_output_drain();
void hal_audio_output_drop();
void hal_audio_output_close();
void hal_audio_output_mute(int flag);
void hal_audio_output_unmute(int flag);
void hal_audio_output_set_enable(int flag);
void hal_audio_output_set_volume(int value);

// --- Capture ----------------------------------------------------------------
// Opens "plug:tcc" for capture. 1 ready, 0 failure.
int hal_audio_input_open();
// Prepares and starts the capture stream. 0, or -1 without a stream or when
// the driver refuses.
int hal_audio_input_start();
// Reads one period (HAL_AUDIO_PERIOD_FRAMES frames) into buffer. 0 when all
// frames arrived, -1 otherwise (the buffer then holds silence after the
// frames that did arrive).
int hal_audio_input_read(void* buffer);
void hal_audio_input_close();
bool hal_audio_input_is_open();
void hal_audio_input_unmute();
void hal_audio_input_mute();
void hal_audio_input_set_enable(int flag);
int hal_audio_input_get_enable();
int hal_audio_input_get_volume();
void hal_audio_input_set_volume_value(int value);
int hal_audio_get_packet_size();

// Capture volume of "ADC PCM" on the "default" control device. 0, or -1 when
// the mixer or the element is missing.
int SetAlsaADCPCMVolume(long value);
// The "tccvol" control of the "default" card: every value set to the gain
// clamped to 0..100. 0 or -1.
int hal_audio_set_tccvol(int gain);
