// Audio-input controls of the streaming test program, through the mixer
// command (amixer) and the ALSA configuration of the NAND partition.
#pragma once

#include <string>

// 'MIC1' and 'MIC2' capture volume, 0..31 (others are refused: -1).
int SetAlsaCaptureVolume(int volume);
// The 'ADC PCM' level that belongs to a capture volume.
int hal_mic_adc_level(int volume);
int hal_mic_set_adc_level(int volume);
// Microphone boost in dB (0: bypass).
int __SetAlsaMicBoostControl(int gain_db);
// "ALC Function" off, noise gate on with threshold 15.
int hal_mic_front_end();
// Input volume: capture volume, 20 dB boost and ADC level; stored.
int hal_mic_set_volume(int volume);
int hal_mic_mute();
int hal_mic_unmute();
int hal_mic_state();  // -1 unset, 0 muted, 1 live
int hal_mic_volume();

// Installs the ALSA configuration of a format code (0 8000 Hz 8-bit, 1 8000
// Hz 16-bit, 2 16000 Hz 8-bit, 3 16000 Hz 16-bit, 4 22050 Hz 16-bit, 5 44100
// Hz 16-bit; another code installs the 8000 Hz 16-bit file and stores
// nothing) as alsa.conf, then runs the audio control program. 0, or -1 when
// the file could not be installed.
int hal_audio_set_configuration(int code);
struct hal_audio_format {
    int rate = 0, channels = 0, bytes = 0;
};
hal_audio_format hal_audio_configured_format();
// Where the configuration goes (a board path).
inline constexpr const char* HAL_ALSA_CONF = "/usr/share/alsa/alsa.conf";
inline constexpr const char* HAL_ALSA_CONF_DIR = "/nand1/alsa_conf";
