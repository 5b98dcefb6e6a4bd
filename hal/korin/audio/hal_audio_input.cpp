// Sound input: the microphone's PCM capture stream on "plug:tcc" and its
// gain, the mixer element "ADC PCM".
#include "hal/korin/audio/hal_audio.h"

#include "common/board_clock.h"
#include "common/log.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kModule = "hal/korin/audio/hal_audio_input";
// Attempts to prepare the stream again after an overrun before the read is
// given up (1 ms apart).
constexpr int kPrepareAttempts = 100;

// The mutex guards handle, and the functions that touch the stream hold it for their whole run,
// waits included. The two atomics are read and written without it.
struct audio_input_module {
    std::mutex mutex;
    snd_pcm_t* handle = nullptr;
    std::atomic<int> enabled{0};
    std::atomic<int> volume{0};
};

audio_input_module& I() {
    static audio_input_module m;
    return m;
}

// Returns 0 so that hal_audio_input_open can log, close the half-configured stream and report
// failure in one statement. h is null when snd_pcm_open itself failed and there is nothing to
// close.
int fail(snd_pcm_t* h, const char* line) {
    VPRINT("%s\n", line);
    if (h) snd_pcm_close(h);
    return 0;
}

}  // namespace

// Works on a local handle and publishes it in in.handle only after the last parameter is
// installed, so the other functions see either no stream or a fully configured one. A call while
// the stream is open returns 1 and changes nothing.
int hal_audio_input_open() {
    auto& in = I();
    std::lock_guard lock(in.mutex);
    if (in.handle) return 1;
    snd_pcm_t* h = nullptr;
    if (snd_pcm_open(&h, HAL_AUDIO_PCM, SND_PCM_STREAM_CAPTURE, 0) < 0) return fail(nullptr, "input audio open error");
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_hw_params_any(h, hw) < 0) return fail(h, "input no configurations available");
    // Memory-mapped access is needed because hal_audio_input_read fetches with snd_pcm_mmap_readi.
    if (snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
        return fail(h, "Access type not available for input");
    if (snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE) < 0)
        return fail(h, "Sample format not available for input");
    if (snd_pcm_hw_params_set_channels(h, hw, HAL_AUDIO_CHANNELS) < 0)
        return fail(h, "Channels count not available for input");
    unsigned rate = HAL_AUDIO_RATE;
    if (snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr) < 0) return fail(h, "Rate not available for input");
    // Both times are in microseconds and are only requests, since the _near calls settle on what
    // the device offers. At 22050 Hz they come to about 1411 frames per period and 5645 frames,
    // four periods, for the buffer.
    unsigned period_time = 64000, buffer_time = 256000;
    int dir = 0;
    if (snd_pcm_hw_params_set_period_time_near(h, hw, &period_time, &dir) < 0)
        return fail(h, "Period size not available for input");
    if (snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_time, &dir) < 0)
        return fail(h, "Buffer size not available for input");
    if (snd_pcm_hw_params(h, hw) < 0) return fail(h, "Unable to install input hw params for input");
    snd_pcm_uframes_t buffer_size = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
    if (snd_pcm_sw_params_current(h, sw) < 0 || snd_pcm_sw_params_set_avail_min(h, sw, HAL_AUDIO_PERIOD_FRAMES) < 0)
        return fail(h, "unable to install input sw params");
    // With a threshold of one frame, a read starts a prepared stream by itself. The overrun
    // recovery in hal_audio_input_read relies on this: it only prepares the stream and reads
    // again.
    if (snd_pcm_sw_params_set_start_threshold(h, sw, 1) < 0) return fail(h, "Start input threshold not available");
    // The stream stops (and the overrun is reported) when the buffer is
    // full, not after a quarter of a million frames.
    if (snd_pcm_sw_params_set_stop_threshold(h, sw, buffer_size) < 0)
        return fail(h, "Stop input threshold not available");
    if (snd_pcm_sw_params(h, sw) < 0) return fail(h, "unable to install input sw params");
    in.handle = h;
    return 1;
}

bool hal_audio_input_is_open() {
    auto& in = I();
    std::lock_guard lock(in.mutex);
    return in.handle != nullptr;
}

int hal_audio_input_start() {
    auto& in = I();
    std::lock_guard lock(in.mutex);
    if (!in.handle) return -1;
    if (snd_pcm_prepare(in.handle) < 0) return -1;
    return snd_pcm_start(in.handle) < 0 ? -1 : 0;
}

int hal_audio_input_read(void* buffer) {
    auto& in = I();
    std::lock_guard lock(in.mutex);
    if (!buffer) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    const size_t frame_bytes = HAL_AUDIO_CHANNELS * HAL_AUDIO_BYTES_PER_SAMPLE;
    size_t got = 0;
    // Without a stream got stays 0, so the caller receives a full period of silence and -1.
    if (in.handle) {
        int waits = 0;
        while (got < HAL_AUDIO_PERIOD_FRAMES) {
            size_t want = HAL_AUDIO_PERIOD_FRAMES - got;
            snd_pcm_sframes_t r = snd_pcm_mmap_readi(in.handle, p + got * frame_bytes, want);
            // A short read is kept and gets one more chance after a wait of up to a second. With
            // 600 frames first and 424 next, the second read fills its request and the result is
            // 0. With 600 and then 300, waits reaches 2, the loop ends, the last 124 frames are
            // zeroed and the result is -1.
            if (r == -EAGAIN || (r >= 0 && static_cast<size_t>(r) < want)) {
                if (r > 0) got += static_cast<size_t>(r);
                if (++waits > 1) break;
                snd_pcm_wait(in.handle, 1000);
                continue;
            }
            // After an overrun, or in a state that does not allow reading, the stream is prepared
            // and the next read starts it again. Frames already counted in got stay in the buffer,
            // so one period may join sound from before and after the gap.
            if (r == -EPIPE || r == -EBADFD) {
                int attempts = 0;
                while (snd_pcm_prepare(in.handle) < 0) {
                    if (++attempts >= kPrepareAttempts) {
                        VPRINT("[%s:%d] capture prepare failed\n", kModule, __LINE__);
                        break;
                    }
                    bclock::sleep_ms(1);
                }
                if (attempts >= kPrepareAttempts) break;
                continue;
            }
            if (r < 0) break;
            got += static_cast<size_t>(r);
        }
    }
    // Frames that did not arrive are silence, never the previous period.
    if (got < HAL_AUDIO_PERIOD_FRAMES)
        std::memset(p + got * frame_bytes, 0, (HAL_AUDIO_PERIOD_FRAMES - got) * frame_bytes);
    return got == HAL_AUDIO_PERIOD_FRAMES ? 0 : -1;
}

// Waits on the mutex for a running read to finish, so the handle is not closed under it. Clearing
// handle lets hal_audio_input_open build a new stream.
void hal_audio_input_close() {
    auto& in = I();
    std::lock_guard lock(in.mutex);
    if (!in.handle) return;
    snd_pcm_close(in.handle);
    in.handle = nullptr;
}

// Opens, uses and closes its own mixer on every call, so it needs no open capture stream. The
// value goes to the element in raw units without clamping; min and max are fetched just for the
// log line.
int SetAlsaADCPCMVolume(long value) {
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) {
        VPRINT(" snd_mixer_open Fail\n");
        return -1;
    }
    int rc = -1;
    // Elements can be looked up only after attach, register and load have run in this order; the
    // chain stops at the first failure.
    if (snd_mixer_attach(mixer, HAL_AUDIO_CTL) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer) < 0) {
        VPRINT(" snd_mixer_attach Fail : %s\n", HAL_AUDIO_CTL);
    } else {
        snd_mixer_selem_id_t* sid;
        snd_mixer_selem_id_alloca(&sid);
        snd_mixer_selem_id_set_index(sid, 0);
        snd_mixer_selem_id_set_name(sid, HAL_AUDIO_ADC_ELEMENT);
        snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, sid);
        if (!elem) {
            VPRINT(" snd_mixer_find_selem Fail : %s\n", HAL_AUDIO_ADC_ELEMENT);
        } else {
            long min = 0, max = 0;
            snd_mixer_selem_get_capture_volume_range(elem, &min, &max);
            if (snd_mixer_selem_set_capture_volume(elem, SND_MIXER_SCHN_MONO, value) >= 0) rc = 0;
            VPRINT(">>>>> [%s:%d] devname:%s, SetAlsaADCPCMVolume(%ld), min:%ld, max:%ld\n", kModule, __LINE__,
                   HAL_AUDIO_ADC_ELEMENT, value, min, max);
        }
    }
    snd_mixer_close(mixer);
    return rc;
}

void hal_audio_input_unmute() {
    SetAlsaADCPCMVolume(HAL_AUDIO_ADC_FULL);
    I().enabled = 1;
}

void hal_audio_input_mute() {
    SetAlsaADCPCMVolume(0);
    I().enabled = 0;
}

void hal_audio_input_set_enable(int flag) {
    SetAlsaADCPCMVolume(flag ? HAL_AUDIO_ADC_FULL : 0);
    I().volume = flag;
}

int hal_audio_input_get_enable() { return I().enabled; }
int hal_audio_input_get_volume() { return I().volume; }
// Changes only the stored number, not the mixer gain.
void hal_audio_input_set_volume_value(int value) { I().volume = value; }
int hal_audio_get_packet_size() { return HAL_AUDIO_PACKET_BYTES; }

// Clamps first, so 130 becomes 100 and -5 becomes 0. rc turns 0 only after a successful write,
// which lets every path past the open end at the single close.
int hal_audio_set_tccvol(int gain) {
    if (gain < 0) gain = 0;
    if (gain > 100) gain = 100;
    snd_hctl_t* hctl = nullptr;
    int err = snd_hctl_open(&hctl, HAL_AUDIO_CTL, 0);
    if (err < 0) {
        VPRINT("Control %s open error: %s\n", HAL_AUDIO_CTL, snd_strerror(err));
        return -1;
    }
    int rc = -1;
    if ((err = snd_hctl_load(hctl)) < 0) {
        VPRINT("Control %s local error: %s\n", HAL_AUDIO_CTL, snd_strerror(err));
    } else {
        snd_ctl_elem_id_t* id;
        snd_ctl_elem_id_alloca(&id);
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(id, "tccvol");
        snd_hctl_elem_t* elem = snd_hctl_find_elem(hctl, id);
        if (!elem) {
            VPRINT("tccvol control parameter numid search error!!\n");
        } else {
            snd_ctl_elem_info_t* info;
            snd_ctl_elem_info_alloca(&info);
            if ((err = snd_hctl_elem_info(elem, info)) < 0) {
                VPRINT("Control %s snd_hctl_elem_info error: %s\n", HAL_AUDIO_CTL, snd_strerror(err));
            } else {
                VPRINT("tccvol control numid = %d\n", static_cast<int>(snd_ctl_elem_info_get_numid(info)));
                // A control may hold several values, for instance one per channel; all of them get
                // the same gain.
                unsigned count = snd_ctl_elem_info_get_count(info);
                snd_ctl_elem_value_t* v;
                snd_ctl_elem_value_alloca(&v);
                snd_ctl_elem_value_set_id(v, id);
                for (unsigned i = 0; i < count; ++i) snd_ctl_elem_value_set_integer(v, i, gain);
                VPRINT("volume gain : %d\n", gain);
                if (snd_hctl_elem_write(elem, v) >= 0) rc = 0;
            }
        }
    }
    snd_hctl_close(hctl);
    return rc;
}
