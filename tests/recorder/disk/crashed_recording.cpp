/*
 * Produces recordings that end as in a power cut: two video streams, text and sound are written
 * chunk by chunk, then the descriptor is closed under the handle. The caller gets the chunk index
 * as memory held it, to compare with what can be found in the file. Two helpers read and replace
 * whole files for changing such a recording.
 */
#include "crashed_recording.h"

#include "common/board_fs.h"
#include "common/fsh.h"
#include "h264_fixture.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fixture {

std::vector<avi_index_entry> crashed_recording(const std::string& p, int frames, int text_value, uint32_t first_sec) {
    const auto& units = h264_clip(1280, 720, 30, 90);
    avi_handle* h = AVI_create_file(p.c_str());
    if (!h) throw std::runtime_error("cannot create " + p);
    AVI_define_video(h, 1280, 720, 30.0, "H264");
    AVI_define_video2(h, 1280, 720, 30.0, "H264");
    AVI_define_audio(h, 1, 22050, 16, 1);
    AVI_define_text(h, text_value);
    AVI_refresh_header(h);
    auto pcm = pcm_tone(2205, 22050, 440.0);
    for (int i = 0; i < frames; ++i) {
        const auto& u = units[static_cast<size_t>(i) % units.size()];
        FSH f = FSH::make();
        // At 30 frames a second, frame 31 gets first_sec + 1 and 33 ms; the largest msec is 29 *
        // 33 = 957.
        f.sec = first_sec + static_cast<uint32_t>(i / 30);
        f.msec = static_cast<uint16_t>(i % 30 * 33);
        AVI_put_video(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
        AVI_put_text(h, &f, sizeof f);
        AVI_put_video2(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
        f.set_channel(1);
        AVI_put_text2(h, &f, sizeof f);
        if (i % 3 == 0) AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()));
        // The header is refreshed at key frames only, so frames after the last key frame are
        // followed by no further refresh.
        if (u.key) AVI_refresh_header(h);
    }
    std::vector<avi_index_entry> chunks = h->index;
    // The power goes: the handle is never finished.
    ::close(h->fd);
    // With no descriptor left in the handle, AVI_finish_file cannot write through it to the file.
    h->fd = -1;
    h->s.mode = AVI_MODE_READ;
    AVI_finish_file(h);
    return chunks;
}

std::vector<uint8_t> file_bytes(const std::string& p) {
    std::ifstream in(bfs::host_path(p), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file_bytes(const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream out(bfs::host_path(p), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace fixture
