/*
 * Sets up the microphone path by running amixer on sound card 0, and installs the ALSA
 * configuration file. Setting the volume, muting and unmuting each run the same three mixer steps
 * (capture volume, boost, ADC level) and then record the outcome in the values under g_mutex.
 * Muting leaves the stored volume alone, which is what lets unmuting restore it. The mixer
 * commands run outside the lock, so a slow command does not hold up the getters.
 */
#include "hal/korin/hal_mic_controls.h"

#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
// Changed by muting and unmuting; setting a volume leaves it as it is.
int g_state = -1;
int g_volume = 0;
hal_audio_format g_format;

// An empty b is left out rather than passed as an empty argument. Control names with spaces, such
// as "MIC1 Boost,0", stay one element of the vector.
int amixer(const std::string& control, const std::string& a, const std::string& b = "") {
    std::vector<std::string> argv{"amixer", "-c", "0", "sset", control, a};
    if (!b.empty()) argv.push_back(b);
    return cmd::run(argv) == 0 ? 0 : -1;
}

bool valid_volume(int v) { return v >= 0 && v <= 31; }

}  // namespace

int SetAlsaCaptureVolume(int volume) {
    if (!valid_volume(volume)) return -1;
    const std::string v = std::to_string(volume);
    int rc = amixer("MIC1,0", v, "on");
    // MIC2 is set even when MIC1 failed; either failure makes the result -1.
    if (amixer("MIC2,0", v, "on") < 0) rc = -1;
    VPRINT(">>>>> [%s:%d] SetAlsaCaptureVolume(%d), min:0, max:31\n", __func__, __LINE__, volume);
    return rc;
}

// A lookup without interpolation: a volume that is not listed, such as 12, gets 90, the same level
// as 11.
int hal_mic_adc_level(int volume) {
    switch (volume) {
        case 0: return 0;
        case 2: return 70;
        case 5: return 75;
        case 7: return 80;
        case 9: return 85;
        case 11: return 90;
        case 13: return 95;
        case 15: return 100;
        case 25: return 115;
        case 31: return 127;
        default: return 90;
    }
}

int hal_mic_set_adc_level(int volume) {
    const std::string l = std::to_string(hal_mic_adc_level(volume));
    // amixer takes one value per channel separated by a comma, so volume 5 is sent as "75,75".
    return amixer("ADC PCM,0", l + "," + l);
}

int __SetAlsaMicBoostControl(int gain_db) {
    int rc = 0;
    if (gain_db == 0) {
        rc |= amixer("MIC1 Boost,0", "Bypass", "Bypass");
        rc |= amixer("MIC2 Boost,0", "Bypass", "Bypass");
    } else {
        // A gain of 20 is sent as "+20db"; 0 has its own mixer word, handled above.
        const std::string g = "+" + std::to_string(gain_db) + "db";
        rc |= amixer("MIC1 Boost,0", g, g);
        rc |= amixer("MIC2 Boost,0", g, g);
    }
    VPRINT(">>>>> [%s:%d] __SetAlsaMicBoostControl : %s\n", __func__, __LINE__,
           gain_db == 0 ? "Bypass" : std::to_string(gain_db).c_str());
    return rc ? -1 : 0;
}

int hal_mic_front_end() {
    int rc = amixer("ALC Function,0", "Off");
    rc |= amixer("Noise Gate,0", "on");
    rc |= amixer("Noise Gate Threshold,0", "15", "on");
    return rc ? -1 : 0;
}

// Only a volume outside 0..31 gives -1. The results of the three mixer steps are not passed on, so
// 0 means that the volume was accepted and stored.
int hal_mic_set_volume(int volume) {
    if (!valid_volume(volume)) return -1;
    SetAlsaCaptureVolume(volume);
    __SetAlsaMicBoostControl(20);
    hal_mic_set_adc_level(volume);
    std::lock_guard lock(g_mutex);
    g_volume = volume;
    return 0;
}

int hal_mic_mute() {
    SetAlsaCaptureVolume(0);
    __SetAlsaMicBoostControl(0);
    hal_mic_set_adc_level(0);
    std::lock_guard lock(g_mutex);
    g_state = 0;
    return 0;
}

int hal_mic_unmute() {
    int v;
    {
        // The lock ends with this block because the function locks g_mutex again below, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lock(g_mutex);
        v = g_volume;
    }
    SetAlsaCaptureVolume(v);
    __SetAlsaMicBoostControl(20);
    hal_mic_set_adc_level(v);
    std::lock_guard lock(g_mutex);
    g_state = 1;
    return 0;
}

int hal_mic_state() {
    std::lock_guard lock(g_mutex);
    return g_state;
}

int hal_mic_volume() {
    std::lock_guard lock(g_mutex);
    return g_volume;
}

int hal_audio_set_configuration(int code) {
    struct format {
        const char* file;
        int rate, bytes;
    };
    static const format kFormats[] = {
        {"alsa_8000HZ_1CH_8BITS_PCM.conf", 8000, 1},   {"alsa_8000HZ_1CH_16BITS_PCM.conf", 8000, 2},
        {"alsa_16000HZ_1CH_8BITS_PCM.conf", 16000, 1}, {"alsa_16000HZ_1CH_16BITS_PCM.conf", 16000, 2},
        {"alsa_22050HZ_1CH_16BITS_PCM.conf", 22050, 2}, {"alsa_44100HZ_1CH_16BITS_PCM.conf", 44100, 2},
    };
    // A code outside the table, such as -1 or 6, falls back to entry 1.
    const bool known = code >= 0 && code < static_cast<int>(sizeof kFormats / sizeof kFormats[0]);
    const format& f = known ? kFormats[code] : kFormats[1];
    if (!known) VPRINT("[%s:%s] Default:alsa_8000HZ_1CH_16BITS_PCM\n", "hal/korin/hal_audio", __func__);
    const std::string from = std::string(HAL_ALSA_CONF_DIR) + "/" + f.file;
    cmd::log_command("/bin/cp " + from + " " + HAL_ALSA_CONF);
    // The running configuration is replaced whole, never written in place.
    std::string text;
    // The steps stop at the first failure, so an unreadable source file leaves the installed
    // configuration untouched. The folder has to exist before the write.
    if (bfs::read_file(from.c_str(), text) != 0 || bfs::mkdirs("/usr/share/alsa") != 0 ||
        bfs::write_file_atomic(HAL_ALSA_CONF, text) != 0) {
        VPRINT_ERR("[%s:%d] cannot install %s as %s\n", __func__, __LINE__, from.c_str(), HAL_ALSA_CONF);
        return -1;
    }
    if (known) {
        // Recorded only after the file is installed, so the getter keeps the previous format when
        // the installation fails.
        std::lock_guard lock(g_mutex);
        g_format = hal_audio_format{f.rate, 1, f.bytes};
    }
    VPRINT("[%s:%d] audio format : %s\n", __func__, __LINE__, f.file);
    cmd::run({std::string(HAL_ALSA_CONF_DIR) + "/audio_ctrl", "100"});
    return 0;
}

hal_audio_format hal_audio_configured_format() {
    std::lock_guard lock(g_mutex);
    return g_format;
}
