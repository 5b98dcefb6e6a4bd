// Sound output: the speaker's PCM playback stream on "plug:tcc".
#include "hal/korin/audio/hal_audio.h"

#include "common/board_clock.h"
#include "common/log.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

struct audio_output_module {
    snd_pcm_t* handle = nullptr;
    std::mutex mutex;
    snd_pcm_uframes_t bufferSize = 0;
    snd_pcm_uframes_t periodSize = 0;
    std::atomic<int> enabled{0};
    std::atomic<int> volume{0};
};

audio_output_module& O() {
    static audio_output_module m;
    return m;
}

const hal_audio_format kFormat = {HAL_AUDIO_FORMAT_S16_LE, HAL_AUDIO_CHANNELS, HAL_AUDIO_RATE,
                                  HAL_AUDIO_BYTES_PER_SAMPLE, HAL_AUDIO_CTL};

void print_write_error(int err) {
    VPRINT("write error: drop...  why:%s ........................................\n", snd_strerror(err));
}

// Recovers a stream after an underrun or suspend. Returns true when the
// stream is usable again.
bool recover(snd_pcm_t* h, int err) {
    if (err == -EPIPE) {
        int e = snd_pcm_prepare(h);
        if (e < 0) print_write_error(e);
        return e >= 0;
    }
    // A suspended device may need time to wake, so resume is retried every 100 ms while it answers
    // -EAGAIN. If it then fails, a prepare restarts the stream from an empty buffer.
    if (err == -ESTRPIPE) {
        int e;
        while ((e = snd_pcm_resume(h)) == -EAGAIN) bclock::sleep_ms(100);
        if (e < 0) {
            e = snd_pcm_prepare(h);
            if (e < 0) print_write_error(e);
            return e >= 0;
        }
        return true;
    }
    print_write_error(err);
    return false;
}

}  // namespace

const hal_audio_format& hal_audio_get_format() { return kFormat; }

// Each step of the && chain runs only if the ones before it succeeded, so one failure branch can
// close the stream for all of them. The handle and sizes are published at the end, and a call on
// an open stream returns 1 at once.
int hal_audio_output_open() {
    auto& o = O();
    std::lock_guard lock(o.mutex);
    if (o.handle) return 1;
    snd_pcm_t* h = nullptr;
    if (snd_pcm_open(&h, HAL_AUDIO_PCM, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        VPRINT("output audio open error\n");
        return 0;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    unsigned rate = HAL_AUDIO_RATE;
    unsigned buffer_time = 256000, period_time = 64000;
    int dir = 0;
    snd_pcm_uframes_t bsize = 0, psize = 0;
    bool ok = snd_pcm_hw_params_any(h, hw) >= 0 &&
              snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
              snd_pcm_hw_params_set_channels(h, hw, HAL_AUDIO_CHANNELS) >= 0 &&
              snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr) >= 0 &&
              snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_time, &dir) >= 0 &&
              snd_pcm_hw_params_set_period_time_near(h, hw, &period_time, &dir) >= 0 &&
              snd_pcm_hw_params(h, hw) >= 0;
    if (ok) {
        snd_pcm_hw_params_get_buffer_size(hw, &bsize);
        snd_pcm_hw_params_get_period_size(hw, &psize, &dir);
        if (bsize == 0) bsize = 8192;
        if (psize == 0) psize = 2048;
        // The start threshold is the whole buffer, so playback begins by itself only when the
        // buffer is full. With the requested 256 ms, about 5645 frames at 22050 Hz, five
        // 1024-frame writes (5120) wait silently and the sixth starts the sound; anything shorter
        // needs hal_audio_output_drain. The stop threshold reports an underrun once the buffer has
        // run empty.
        ok = snd_pcm_sw_params_current(h, sw) >= 0 && snd_pcm_sw_params_set_avail_min(h, sw, psize) >= 0 &&
             snd_pcm_sw_params_set_start_threshold(h, sw, bsize) >= 0 &&
             snd_pcm_sw_params_set_stop_threshold(h, sw, bsize) >= 0 && snd_pcm_sw_params(h, sw) >= 0;
    }
    if (!ok) {
        VPRINT("output audio set-up error\n");
        snd_pcm_close(h);
        return 0;
    }
    // Leaves the stream in the SETUP state, which makes the first hal_audio_output_write prepare
    // it.
    snd_pcm_drop(h);
    o.handle = h;
    o.bufferSize = bsize;
    o.periodSize = psize;
    return 1;
}

// Frames beyond 1024 are cut off, so longer sound has to come through hal_audio_output_play. The
// result is 0 even when there is no stream or the period is dropped.
int hal_audio_output_write(const void* data, size_t frames) {
    auto& o = O();
    std::lock_guard lock(o.mutex);
    snd_pcm_t* h = o.handle;
    if (!h || !data) return 0;
    frames = std::min<size_t>(frames, HAL_AUDIO_PERIOD_FRAMES);
    // SETUP is the state after open, drop and drain; the stream takes frames only once it is
    // prepared again.
    if (snd_pcm_state(h) == SND_PCM_STATE_SETUP) {
        int e = snd_pcm_prepare(h);
        if (e < 0) {
            print_write_error(e);
            return 0;
        }
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = frames;
    int waits = 0;
    int recoveries = 0;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_writei(h, p, left);
        // The part already written is skipped and the remainder gets one more try after a wait of
        // up to a second. A second short write ends the loop, and what is left of the period is
        // not played.
        if (r == -EAGAIN || (r >= 0 && static_cast<size_t>(r) < left)) {
            if (r > 0) {
                p += r * HAL_AUDIO_BYTES_PER_SAMPLE * HAL_AUDIO_CHANNELS;
                left -= static_cast<size_t>(r);
            }
            if (++waits > 1) break;
            snd_pcm_wait(h, 1000);
            continue;
        }
        if (r < 0) {
            // After an underrun or a suspend the period is written once more
            // instead of being dropped; any other error drops it.
            if ((r == -EPIPE || r == -ESTRPIPE) && recoveries++ == 0 && recover(h, static_cast<int>(r))) continue;
            // recover logs its own failures, so only the errors it was not called for are printed
            // here.
            if (r != -EPIPE && r != -ESTRPIPE) print_write_error(static_cast<int>(r));
            break;
        }
        p += r * HAL_AUDIO_BYTES_PER_SAMPLE * HAL_AUDIO_CHANNELS;
        left -= static_cast<size_t>(r);
    }
    return 0;
}

// For 5000 bytes, two whole periods take 4096 and the remaining 904 go out in a third, followed by
// 1144 zero bytes. The mutex is taken per period, so hal_audio_output_drop can get in between two
// of them, and the periods after it are still played.
int hal_audio_output_play(const void* data, size_t bytes) {
    if (!data) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t whole = bytes / HAL_AUDIO_PACKET_BYTES;
    for (size_t i = 0; i < whole; ++i) hal_audio_output_write(p + i * HAL_AUDIO_PACKET_BYTES, HAL_AUDIO_PERIOD_FRAMES);
    size_t rest = bytes % HAL_AUDIO_PACKET_BYTES;
    if (rest) {
        // The tail is played as one period padded with silence.
        uint8_t period[HAL_AUDIO_PACKET_BYTES] = {};
        std::memcpy(period, p + whole * HAL_AUDIO_PACKET_BYTES, rest);
        hal_audio_output_write(period, HAL_AUDIO_PERIOD_FRAMES);
    }
    return 0;
}

// Blocks until the queued frames are played and holds the mutex meanwhile, so writes, drop and
// close wait. Free space smaller than bufferSize means that something is queued; an empty prepared
// stream is not started.
void hal_audio_output_drain() {
    auto& o = O();
    std::lock_guard lock(o.mutex);
    if (!o.handle) return;
    // Frames below the start threshold have not started the stream yet.
    if (snd_pcm_state(o.handle) == SND_PCM_STATE_PREPARED && snd_pcm_avail(o.handle) < static_cast<snd_pcm_sframes_t>(o.bufferSize))
        snd_pcm_start(o.handle);
    snd_pcm_drain(o.handle);
}

// Discards what is queued and leaves the SETUP state, from which the next write prepares the
// stream.
void hal_audio_output_drop() {
    auto& o = O();
    std::lock_guard lock(o.mutex);
    if (o.handle) snd_pcm_drop(o.handle);
}

void hal_audio_output_close() {
    auto& o = O();
    std::lock_guard lock(o.mutex);
    if (!o.handle) return;
    snd_pcm_close(o.handle);
    o.handle = nullptr;
}

void hal_audio_output_mute(int flag) { O().enabled = flag; }
void hal_audio_output_unmute(int flag) { O().enabled = flag; }
void hal_audio_output_set_enable(int flag) { O().enabled = flag; }
void hal_audio_output_set_volume(int value) { O().volume = value; }
