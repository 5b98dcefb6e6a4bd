/*
 * Gives the writers validated units, new recordings and frame rates that clock changes do not
 * distort. A channel gathers the first and last stamps of its units plus the clock steps between
 * them; the span is the difference without the steps, and the closing rates divide the frame
 * periods by it. record_channel_settings has to fill the channels before record_create_recording,
 * which defines the tracks from them. For a further file record_channel_reset clears the timing,
 * and the units then feed rate and time in until record_close_rates writes the results into the
 * handle.
 */
#include "recorder/record/record.write_util.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/event/event.manager.h"
#include "recorder/system/system.config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int record_pop_checked(int id, const char* module, const FSH** unit) {
    *unit = nullptr;
    // The pop goes into a local pointer, so the caller's pointer stays null until the start code
    // has been checked.
    const FSH* u = nullptr;
    if (pop_queue_pop(id, &u) == 0) return 1;
    if (!u) {
        VPRINT("%s:%d >>pdata is NULL!\n", module, __LINE__);
        return 0;
    }
    if (u->start_code != FSH_START_CODE) {
        VPRINT("[%s:%d] error:start code = 0x%08lX\n", "pop_queue_pop", __LINE__, static_cast<unsigned long>(u->start_code));
        return 0;
    }
    *unit = u;
    return 1;
}

uint64_t record_unit_time(const FSH* f) { return static_cast<uint64_t>(f->sec) * 1000 + f->msec; }

double record_measured_rate(int32_t frames, uint64_t d) {
    // Two frames are the least that enclose a period. For example, 31 frames over 1000 ms are 30
    // periods and give 30.0 frames per second.
    if (frames < 2 || d == 0) return 0.0;
    return static_cast<double>(frames - 1) / static_cast<double>(d) * 1000.0;
}

uint64_t record_channel_span(const record_channel& c) {
    if (c.first == 0 || c.last == c.first) return 0;
    // Signed: after a step back the last stamp may lie before the first.
    const int64_t d = static_cast<int64_t>(c.last - c.first) - c.stepped_ms;
    // With first 1000, last 64000 and a step of 60000 the span is 3000 ms. A span that comes out
    // negative counts as 0, which the rate functions read as not measurable.
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

void record_channel_settings(record_channel& c, int camera, int fps) {
    c.res = config_get_resolution(camera);
    c.fps = fps;
    // A failed lookup clears both sizes, so no size from earlier settings stays behind.
    if (encoder_resolution_size(c.res, config_get_pal(), &c.width, &c.height) != 1) c.width = c.height = 0;
    std::memcpy(c.compressor, "H264", 5);
}

avi_handle* record_create_recording(const char* path, const record_channel ch[2], int count, int text_value) {
    avi_handle* h = AVI_create_file(path);
    if (!h) {
        VPRINT_ERR("[%s:%d] %s: %s\n", __func__, __LINE__, path, AVI_error_text().c_str());
        return nullptr;
    }
    AVI_define_video(h, ch[0].width, ch[0].height, ch[0].fps, ch[0].compressor);
    if (count > 1) AVI_define_video2(h, ch[1].width, ch[1].height, ch[1].fps, ch[1].compressor);
    AVI_define_audio(h, 1, RECORD_SOUND_RATE, RECORD_SOUND_BITS, 1);
    AVI_define_text(h, text_value);
    // The header is written after all tracks are defined, so it has to stay behind the define
    // calls.
    AVI_refresh_header(h);
    return h;
}

// The track settings and the clock offset survive, so the first unit of the next file is still
// compared with the offset taken at the previous unit.
void record_channel_reset(record_channel& c) {
    c.started = false;
    c.first = c.last = 0;
    c.split_sec = c.split_usec = 0;
    c.unit_fps = 0;
    c.stepped_ms = 0;
    c.pending_step_ms = 0;
    c.pending_at = 0;
}

void record_channel_take_step(record_channel& c, uint64_t t) {
    // The last resort of 30 keeps the divisor from being zero when neither the units nor the
    // settings gave a rate.
    const int fps = c.unit_fps > 0 ? c.unit_fps : (c.fps > 0 ? c.fps : 30);
    // One frame period of the jump is kept as real time: at 30 fps the period is 33 ms, so a jump
    // of 60033 adds 60000 to the steps and the span grows by 33.
    c.stepped_ms += static_cast<int64_t>(t - c.last) - 1000 / fps;
    // The jump just counted includes a step noticed earlier; left pending, that step could be
    // counted twice. The offset is read anew for the same reason, so that record_channel_note_time
    // does not notice this step again.
    c.pending_step_ms = 0;
    const struct timespec wall = bclock::realtime();
    c.clock_offset_ms = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000 - bclock::mono_ms();
    c.have_offset = true;
    c.last = t;
}

void record_channel_note_time(record_channel& c, uint64_t t) {
    // Changes of a few milliseconds are the two clocks read one after the other.
    constexpr int64_t kNoticeMs = 20;
    // A step noticed but never seen in the stamps (the channel's units were
    // stamped before it, or a gap hid it) is given up after this long.
    constexpr int64_t kGiveUpMs = 10000;
    const struct timespec wall = bclock::realtime();
    // Wall time minus monotonic time stays nearly constant until the wall clock is set, so the
    // change in this difference is the size of the step.
    const int64_t offset = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000 - bclock::mono_ms();
    if (c.have_offset && std::llabs(offset - c.clock_offset_ms) > kNoticeMs) {
        // Steps add up here, since a second one may come before the stamps have shown the first.
        c.pending_step_ms += offset - c.clock_offset_ms;
        c.pending_at = c.last ? c.last : t;
    }
    c.clock_offset_ms = offset;
    c.have_offset = true;
    if (c.last != 0 && c.pending_step_ms != 0) {
        const int fps = c.unit_fps > 0 ? c.unit_fps : (c.fps > 0 ? c.fps : 30);
        const int64_t period = 1000 / fps;
        const int64_t d = static_cast<int64_t>(t - c.last);
        // The gap must equal one period plus the pending step within a tolerance. At 30 fps that
        // is 132 ms: with 60000 pending, a gap of 60050 misses by 17 and matches. The floor of 100
        // ms applies once the period is below 25 ms.
        if (std::llabs(d - period - c.pending_step_ms) <= std::max<int64_t>(4 * period, 100)) {
            c.stepped_ms += c.pending_step_ms;
            c.pending_step_ms = 0;
        } else if (static_cast<int64_t>(t - c.pending_at) > kGiveUpMs) {
            // The age is signed and taken from the stamps, so stamps that ran backwards do not use
            // up the limit.
            c.pending_step_ms = 0;
        }
    }
    c.last = t;
    // Zero marks a channel without frames, so the first stamp is stored once and then kept until
    // the reset.
    if (c.first == 0) c.first = t;
}

double record_track_rate(int32_t frames, const record_channel& c) {
    double f = record_measured_rate(frames, record_channel_span(c));
    const int nominal = c.unit_fps > 0 ? c.unit_fps : c.fps;
    // With 31 frames over 900 ms the measured 33.3 is cut to a nominal 30. Without a known nominal
    // rate the measured one stands.
    if (nominal > 0 && f > nominal) f = nominal;
    return f;
}

void record_channel_note_unit(record_channel& c, const FSH* unit) {
    if (unit && unit->fps() > 0) c.unit_fps = static_cast<int>(unit->fps());
}

void record_log_event_bits(const char* module, int* seen) {
    const int bits = event_get_flags();
    struct {
        int bit;
        const char* name;
    } kinds[] = {{4, "NC_EVENT_TYPE_MANUAL"}, {1, "NC_EVENT_TYPE_GSENSOR"}, {2, "NC_EVENT_TYPE_MOTION"}};
    // Only changes are logged: with 4 seen before and 5 active now, just the G-sensor line
    // appears. The caller has to keep the seen value between calls.
    for (const auto& k : kinds) {
        if ((bits & k.bit) && !(*seen & k.bit)) VPRINT("%s:%d::NEW %s : \n", module, __LINE__, k.name);
        if (!(bits & k.bit) && (*seen & k.bit)) VPRINT("%s:%d::END %s : \n", module, __LINE__, k.name);
    }
    *seen = bits;
}

void record_close_rates(avi_handle* h, const record_channel ch[2], int cameras, const char* prefix) {
    const uint64_t s0 = record_channel_span(ch[0]), s1 = record_channel_span(ch[1]);
    const uint64_t file_span = cameras == 2 ? std::max(s0, s1) : s0;
    if (h->s.v1.frames > 0) {
        const uint64_t d = cameras == 2 ? s0 : file_span;  // s0 either way
        // A rate of 0 means it could not be measured, and the handle then keeps the rate it
        // already had.
        if (double f = record_track_rate(h->s.v1.frames, ch[0]); f > 0) h->s.v1.fps = f;
        VPRINT("%s CH1 Duration:%d, vframe:%ld, fps:%f\n", prefix, static_cast<int>(d), static_cast<long>(h->s.v1.frames),
               h->s.v1.fps);
    }
    if (h->s.v2.frames > 0) {
        if (double f = record_track_rate(h->s.v2.frames, ch[1]); f > 0) h->s.v2.fps = f;
        VPRINT("%s CH2 Duration:%d, vframe:%ld, fps:%f\n", prefix, static_cast<int>(s1), static_cast<long>(h->s.v2.frames),
               h->s.v2.fps);
    }
    if (system_get_camera_count() == 2 && h->s.v2.frames == 0)
        VPRINT("[%s:%d] Even though avi file set 2channel, 1channel is only saved, so It'll be removed!\n", "close_file",
               __LINE__);
    if (EncoderVideoFrontCameraPresent() == 0) VPRINT("[%s:%d] Front camera have problem!\n", "close_file", __LINE__);
}
