/*
 * Reads the UI frame buffer, its state and the video layer from files under the board root, merges
 * them pixel by pixel and can save the result as a PNG. read_layers fills a Layers, in which only
 * the frame buffer is mandatory: the state and the video get substitutes plus a note, so compose
 * finds full-sized planes after a successful read. compose calls compose_pixel for each pixel and
 * yields an opaque screen, which write_png copies into a Cairo surface. No state is kept between
 * calls, so each read opens the files afresh.
 */
#include "board/viewer/screen_compose.h"

#include "common/board_fs.h"

#include <cairo.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board_viewer {

using board_media::FbStateFile;
using board_media::VideoLayerHeader;

namespace {

constexpr size_t kRowBytes = static_cast<size_t>(kScreenWidth) * 4;
constexpr int kTornRetries = 5;

// Closes its descriptor at the end of the scope, so the early returns in the readers below need no
// close of their own. Do not copy one: both copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly len bytes at offset; false on a short file or an error.
bool read_at(int fd, void* buf, size_t len, off_t offset) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        // pread takes its own offset and leaves the file position alone, which lets read_video go
        // back to the header on each attempt.
        const ssize_t n = ::pread(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the end of the file came before len bytes were read, which counts as a
        // failure just like an error.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool read_state(FbStateFile* out, std::string* why) {
    Fd f;
    f.fd = bfs::open(board_media::kFbStateFile, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        *why = "no frame-buffer state";
        return false;
    }
    // Filled locally first, so *out changes only once the whole record has passed the check.
    FbStateFile s{};
    if (!read_at(f.fd, &s, sizeof s, 0)) {
        *why = "short frame-buffer state";
        return false;
    }
    if (s.magic != board_media::kFbStateMagic || s.version != 1 ||
        s.width != static_cast<uint32_t>(kScreenWidth) || s.height != static_cast<uint32_t>(kScreenHeight)) {
        *why = "frame-buffer state of another kind";
        return false;
    }
    *out = s;
    return true;
}

// The stride must hold a full row of 1920 bytes and may be at most four times that. The file must
// hold the header and all 272 rows: with a stride of 1920 that is 522240 bytes after the header.
// The product is taken in 64 bits so that it cannot wrap, and a negative size is ruled out before
// the cast to unsigned.
bool header_valid(const VideoLayerHeader& h, off_t file_size) {
    return h.magic == board_media::kVideoLayerMagic && h.version == 1 &&
           h.width == static_cast<uint32_t>(kScreenWidth) && h.height == static_cast<uint32_t>(kScreenHeight) &&
           h.stride >= kRowBytes && h.stride <= 4 * kRowBytes && file_size >= 0 &&
           static_cast<uint64_t>(file_size) >= sizeof h + static_cast<uint64_t>(h.stride) * h.height;
}

// The video layer is rewritten in place with its frame counter last: a copy
// is whole when the counter is the same before and after it.
bool read_video(std::vector<uint32_t>* pixels, VideoLayerHeader* header, std::string* why) {
    Fd f;
    f.fd = bfs::open(board_media::kVideoLayerFile, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        *why = "no video layer";
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) < 0) {
        *why = "video layer unreadable";
        return false;
    }
    std::vector<uint8_t> row(4 * kRowBytes);
    pixels->assign(kScreenPixels, 0);
    // Each attempt reads the header again, so the counter it compares with is older than the rows
    // it copies.
    for (int attempt = 0; attempt < kTornRetries; ++attempt) {
        VideoLayerHeader h{};
        if (!read_at(f.fd, &h, sizeof h, 0) || !header_valid(h, st.st_size)) {
            *why = "video layer of another kind";
            return false;
        }
        bool ok = true;
        for (int y = 0; y < kScreenHeight && ok; ++y) {
            // Rows lie h.stride bytes apart in the file, but only the visible 1920 bytes are
            // copied. With a stride of 2048, row 3 starts 6144 bytes after the header.
            ok = read_at(f.fd, row.data(), kRowBytes, static_cast<off_t>(sizeof h + static_cast<size_t>(y) * h.stride));
            std::memcpy(pixels->data() + static_cast<size_t>(y) * kScreenWidth, row.data(), kRowBytes);
        }
        if (!ok) {
            *why = "short video layer";
            return false;
        }
        uint32_t frame_after = 0;
        if (!read_at(f.fd, &frame_after, sizeof frame_after, offsetof(VideoLayerHeader, frame))) {
            *why = "short video layer";
            return false;
        }
        // The fifth copy is taken even if the counter moved again, so a writer that never pauses
        // cannot hold the caller here; such a copy may mix rows of two frames.
        if (frame_after == h.frame || attempt + 1 == kTornRetries) {
            *header = h;
            return true;
        }
    }
    return true;
}

// One 8-bit channel of a pixel word: 0x00123456 with shift 8 gives 0x34.
inline uint32_t channel(uint32_t px, int shift) { return (px >> shift) & 0xFFu; }

}  // namespace

FbStateFile power_on_state() { return board_media::fb_power_on_state(); }

int read_layers(Layers* out, std::string* error) {
    // Built locally and moved out at the end, so *out stays as it was when -1 is returned.
    Layers l;
    {
        Fd f;
        f.fd = bfs::open(board_media::kFbFile, O_RDONLY | O_CLOEXEC);
        if (f.fd < 0) {
            if (error) *error = std::string("cannot open the frame buffer: ") + std::strerror(errno);
            return -1;
        }
        l.ui.assign(kScreenPixels, 0);
        if (!read_at(f.fd, l.ui.data(), kScreenPixels * 4, 0)) {
            if (error) *error = "the frame buffer is shorter than 480 x 272 x 4 bytes";
            return -1;
        }
    }
    std::string why;
    l.have_state = read_state(&l.state, &why);
    if (!l.have_state) {
        l.state = power_on_state();
        l.notes.push_back(why + ": power-on state (no colour key, no blending)");
    }
    l.have_video = read_video(&l.video, &l.video_header, &why);
    if (!l.have_video) {
        // Assigned afresh because read_video may have failed after copying some rows, which must
        // not show through.
        l.video.assign(kScreenPixels, 0xFF000000u);
        l.notes.push_back(why + ": black video");
    }
    *out = std::move(l);
    return 0;
}

// The colour key is tested first and wins over the alpha level: a UI pixel of the key colour shows
// pure video. Its alpha byte takes no part in the comparison. Without blending, any other UI pixel
// covers the video completely.
uint32_t compose_pixel(uint32_t ui, uint32_t video, const FbStateFile& state) {
    const uint32_t r = channel(ui, 16), g = channel(ui, 8), b = channel(ui, 0);
    if (state.colorkey_set && r == state.colorkey[0] && g == state.colorkey[1] && b == state.colorkey[2])
        return 0xFF000000u | (video & 0x00FFFFFFu);
    if (!state.alpha_on) return 0xFF000000u | (ui & 0x00FFFFFFu);
    // The level comes from a file; above 255 the unsigned 255 - a would wrap to a huge weight.
    const uint32_t a = state.alpha_level > 255 ? 255 : state.alpha_level;
    // A weighted mean, with 127 added to round to nearest. With a = 128, u = 200 and v = 100 it is
    // (25600 + 12700 + 127) / 255 = 150. The largest sum is 65152, which still gives 255, so a
    // channel never spills into its neighbour when shifted.
    auto mix = [a](uint32_t u, uint32_t v) { return (u * a + v * (255 - a) + 127) / 255; };
    return 0xFF000000u | (mix(r, channel(video, 16)) << 16) | (mix(g, channel(video, 8)) << 8) |
           mix(b, channel(video, 0));
}

std::vector<uint32_t> compose(const Layers& layers) {
    std::vector<uint32_t> screen(kScreenPixels, 0xFF000000u);
    // A Layers that was not filled by a successful read gives a black screen instead of a read
    // past the end of a plane.
    if (layers.ui.size() < kScreenPixels || layers.video.size() < kScreenPixels) return screen;
    for (size_t i = 0; i < kScreenPixels; ++i) screen[i] = compose_pixel(layers.ui[i], layers.video[i], layers.state);
    return screen;
}

int write_png(const std::vector<uint32_t>& screen, const std::string& path, std::string* error) {
    if (screen.size() < kScreenPixels) {
        if (error) *error = "not a whole screen";
        return -1;
    }
    // Cairo's RGB24 is the same native 0x00RRGGBB word, with its own stride.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kScreenWidth, kScreenHeight);
    // Cairo returns an error surface rather than a null pointer, so the status has to be asked,
    // and even a failed surface is destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        if (error) *error = cairo_status_to_string(cairo_surface_status(s));
        cairo_surface_destroy(s);
        return -1;
    }
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, so
    // that it does not work from stale contents.
    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kScreenHeight; ++y)
        std::memcpy(data + static_cast<size_t>(y) * stride, screen.data() + static_cast<size_t>(y) * kScreenWidth,
                    kRowBytes);
    cairo_surface_mark_dirty(s);
    const cairo_status_t rc = cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    if (rc != CAIRO_STATUS_SUCCESS) {
        if (error) *error = std::string("cannot write ") + path + ": " + cairo_status_to_string(rc);
        return -1;
    }
    return 0;
}

}  // namespace board_viewer
