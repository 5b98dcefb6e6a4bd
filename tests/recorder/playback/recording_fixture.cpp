/*
 * Builds playable recordings out of generated H.264 clips and sine sound, and stands in for the
 * devices that playback drives. A test writes a file, gets back the exact sound bytes put in it,
 * and can compare those and the clip units with what the fake collected. The callbacks and the
 * reading methods share one mutex, because playback may still push while the test reads. Decoder
 * units and sound bytes go to their own lists and not into the call list, so their order against
 * calls such as "stop" is not recorded.
 */
#include "recording_fixture.h"

#include "common/board_fs.h"
#include "common/fsh.h"
#include "h264_fixture.h"
#include "recorder/record/record.avi.h"

namespace pbfx {

// Each track has one cached clip, keyed by size, rate and count; the default Spec gives
// "320x240@30/60". The returned reference points into that cache, and the lock ends with the call,
// so a later call for the same track with another key replaces the units under anyone still
// holding it.
const std::vector<std::vector<uint8_t>>& units(const Spec& spec, int track) {
    static std::mutex m;
    static std::vector<std::vector<uint8_t>> cache[2];
    static std::string key[2];
    const int w = track ? spec.width2 : spec.width, h = track ? spec.height2 : spec.height;
    const std::string k = std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(spec.fps) + "/" +
                          std::to_string(spec.frames);
    std::lock_guard lock(m);
    if (key[track] != k) {
        cache[track].clear();
        for (const auto& u : fixture::h264_clip(w, h, spec.fps, spec.frames)) cache[track].push_back(u.data);
        key[track] = k;
    }
    return cache[track];
}

std::vector<uint8_t> write_recording(const std::string& path, const Spec& spec) {
    const auto& v0 = units(spec, 0);
    // Both references stay valid together because the tracks use separate cache slots. A null v1
    // also marks a single-camera recording below.
    const std::vector<std::vector<uint8_t>>* v1 = spec.cameras > 1 ? &units(spec, 1) : nullptr;
    const std::string folder = path.substr(0, path.rfind('/'));
    bfs::mkdirs(folder.c_str());
    avi_handle* h = AVI_create_file(path.c_str());
    if (!h) return {};
    AVI_define_video(h, spec.width, spec.height, spec.fps, "H264");
    if (v1) AVI_define_video2(h, spec.width2, spec.height2, spec.fps, "H264");
    if (spec.sound_per_frame) AVI_define_audio(h, 1, 22050, 16, 1);
    AVI_define_text(h, 0);
    AVI_refresh_header(h);
    std::vector<uint8_t> sound;
    size_t tone = 0;
    for (int i = 0; i < spec.frames; ++i) {
        for (int t = 0; t < (v1 ? 2 : 1); ++t) {
            const auto& u = t ? (*v1)[static_cast<size_t>(i)] : v0[static_cast<size_t>(i)];
            // After a four-byte start code, byte 4 is the NAL header; 0x67 is a sequence parameter
            // set, taken here as the sign of a key frame.
            const bool key = u.size() > 4 && u[4] == 0x67;
            FSH f = FSH::make();
            f.set_channel(static_cast<uint32_t>(t));
            f.set_vl(static_cast<uint32_t>(u.size()));
            f.set_vop_fps(key ? 1 : 0, static_cast<uint32_t>(spec.fps));
            // Whole seconds by integer division: at 30 fps frames 0 to 29 share the first second
            // and frame 30 starts the next, so fps must not be 0.
            f.sec = 1767225600 + static_cast<uint32_t>(i / spec.fps);
            if (t == 0) {
                AVI_put_video(h, u.data(), static_cast<long>(u.size()), key);
                AVI_put_text(h, &f, sizeof f);
            } else {
                AVI_put_video2(h, u.data(), static_cast<long>(u.size()), key);
                AVI_put_text2(h, &f, sizeof f);
            }
        }
        if (spec.sound_per_frame) {
            // Samples are 16-bit mono, so 1470 bytes are 735 samples, one frame's worth at 22050
            // Hz and 30 fps. The running offset lets the tone continue across chunks.
            auto pcm = fixture::pcm_tone(spec.sound_per_frame / 2, 22050, 440, tone);
            tone += spec.sound_per_frame / 2;
            AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()));
            sound.insert(sound.end(), pcm.begin(), pcm.end());
        }
    }
    AVI_finish_file(h);
    return sound;
}

playback_platform FakePlatform::make() {
    playback_platform p;
    // The callbacks keep a pointer to this object, so it must outlive the platform made from it
    // and stay at its address.
    auto note = [this](std::string s) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(s));
        return 0;
    };
    p.decoder_start = [note] { return note("start"); };
    p.decoder_push = [this](const void* d, size_t n) {
        std::lock_guard lock(mutex);
        pushed.emplace_back(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        return 1;
    };
    p.decoder_stop = [note] { return note("stop"); };
    p.decoder_request44 = [note] { return note("flush"); };
    p.decoder_set_debug = [note](int on) { return note("debug " + std::to_string(on)); };
    p.mux_select_source = [note](int s) { return note("source " + std::to_string(s)); };
    p.mux_set_output = [note](int on) { return note("output " + std::to_string(on)); };
    p.mux_set_fps = [note](int f) { return note("fps " + std::to_string(f)); };
    p.audio_play = [this](const void* d, size_t n) {
        std::lock_guard lock(mutex);
        sound.insert(sound.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        return 0;
    };
    p.audio_drain = [note] { note("drain"); };
    return p;
}

size_t FakePlatform::pushes() {
    std::lock_guard lock(mutex);
    return pushed.size();
}

std::vector<uint8_t> FakePlatform::pushed_at(size_t i) {
    std::lock_guard lock(mutex);
    return i < pushed.size() ? pushed[i] : std::vector<uint8_t>{};
}

std::vector<uint8_t> FakePlatform::sound_played() {
    std::lock_guard lock(mutex);
    return sound;
}

std::vector<std::string> FakePlatform::call_list() {
    std::lock_guard lock(mutex);
    return calls;
}

}  // namespace pbfx
