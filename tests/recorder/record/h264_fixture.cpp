/*
 * Produces input for the recorder tests: it has ffmpeg encode a test pattern into a temporary
 * directory, cuts the resulting byte stream into units that end with a slice, and packs a unit
 * behind a frame header with generated sound after it. Finished clips stay in a static map, so
 * callers with the same parameters share one copy by reference. Packing keeps no state and copies
 * the video bytes.
 */
#include "h264_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace fixture {
namespace {

// NALs that are not slices, such as parameter sets, gather in cur and leave with the next slice
// (type 1 or 5), so types 7, 8, 5 become one key unit. Whatever follows the last slice is dropped.
std::vector<Unit> split_units(const std::vector<uint8_t>& es) {
    // NAL start positions (of the start code).
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // A zero ahead of 00 00 01 belongs to a four-byte start code; counting it here keeps
            // it out of the previous NAL.
            size_t s = (i > 0 && es[i - 1] == 0) ? i - 1 : i;
            starts.push_back(s);
            i += 2;
        }
    }
    std::vector<Unit> units;
    Unit cur;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t s = starts[k];
        size_t e = k + 1 < starts.size() ? starts[k + 1] : es.size();
        size_t hdr = s;
        while (es[hdr] == 0) ++hdr;
        // hdr stops on the 01 byte, so the NAL header is the next one: 0x65 & 0x1F gives 5. The
        // scan's i + 3 bound guarantees that byte exists.
        uint8_t type = es[hdr + 1] & 0x1F;
        // Every NAL gets a four-byte start code.
        std::vector<uint8_t> nal{0, 0, 0, 1};
        nal.insert(nal.end(), es.begin() + static_cast<long>(hdr + 1), es.begin() + static_cast<long>(e));
        while (nal.size() > 4 && nal.back() == 0 && k + 1 < starts.size()) nal.pop_back();
        cur.data.insert(cur.data.end(), nal.begin(), nal.end());
        if (type == 5) cur.key = true;
        if (type == 1 || type == 5) {
            units.push_back(std::move(cur));
            cur = Unit{};
        }
    }
    return units;
}

}  // namespace

const std::vector<Unit>& h264_clip(int width, int height, int fps, int frames) {
    static std::mutex m;
    static std::map<std::tuple<int, int, int, int>, std::vector<Unit>> clips;
    // Held during encoding too, so a second caller waits for the clip instead of making it again.
    // Map nodes do not move, which keeps returned references valid as clips are added.
    std::lock_guard lock(m);
    auto key = std::make_tuple(width, height, fps, frames);
    auto it = clips.find(key);
    if (it != clips.end()) return it->second;
    char tmpl[] = "/tmp/h264fx.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    std::string dir = tmpl;
    std::string file = dir + "/x.h264";
    char cmd[512];
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=%dx%d:rate=%d -frames:v %d -c:v libx264 "
                  "-preset ultrafast -bf 0 -g %d -pix_fmt yuv420p -f h264 '%s' 2>&1",
                  width, height, fps, frames, fps, file.c_str());
    int st = 0;
    std::string msg = run_capture(cmd, &st);
    if (st != 0) throw std::runtime_error("ffmpeg failed: " + msg);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    auto units = split_units(es);
    if (units.empty() || !units[0].key) throw std::runtime_error("no key unit in the clip");
    return clips.emplace(key, std::move(units)).first->second;
}

std::vector<uint8_t> pcm_tone(size_t samples, int rate, double freq, size_t offset) {
    std::vector<uint8_t> out(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        // offset continues the phase: a block of 1024 samples is followed seamlessly by one with
        // offset 1024.
        auto v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * freq * static_cast<double>(i + offset) / rate));
        out[2 * i] = static_cast<uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return out;
}

RingUnit ring_unit(uint32_t ch, uint64_t t_ms, const Unit* video, uint32_t fc, int fps, size_t sound_bytes) {
    FSH f = FSH::make();
    f.set_channel(ch);
    f.set_res(6);
    f.sec = static_cast<uint32_t>(t_ms / 1000);
    f.msec = static_cast<uint16_t>(t_ms % 1000);
    f.set_codectype(1);
    const uint32_t vl = video ? static_cast<uint32_t>(video->data.size()) : 0;
    f.set_vl(vl);
    f.set_al(static_cast<uint32_t>(sound_bytes));
    f.set_vop_fps(video && video->key ? 1 : 0, static_cast<uint32_t>(fps));
    f.set_blank_fc(false, fc);
    // The length counts the header as well as both payloads.
    f.set_len(static_cast<uint32_t>(FSH_SIZE + vl + sound_bytes));
    RingUnit u;
    u.bytes.resize(FSH_SIZE + vl + sound_bytes);
    std::memcpy(u.bytes.data(), &f, FSH_SIZE);
    if (vl) std::memcpy(u.bytes.data() + FSH_SIZE, video->data.data(), vl);
    if (sound_bytes) {
        // Two bytes per sample, so sound_bytes must be even: 2048 gives 1024 samples.
        auto pcm = pcm_tone(sound_bytes / 2, 22050, 330.0);
        std::memcpy(u.bytes.data() + FSH_SIZE + vl, pcm.data(), sound_bytes);
    }
    return u;
}

}  // namespace fixture
