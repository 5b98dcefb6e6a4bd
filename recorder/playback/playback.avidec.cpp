// Input formats of the player and the AVI header reader
// ("playback/playback.util", "playback/playback.avidec").
//
// Every size taken from the file is checked before it moves the reader: a
// record smaller than its fixed part, a list or chunk that reaches outside
// the file, or more stream headers than the record holds never make the
// reader go backwards, loop or write past its buffers.
#include "common/le_bytes.h"
#include "common/log.h"
#include "recorder/playback/playback_internal.h"

#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

constexpr const char* kUtil = "playback/playback.util";
constexpr const char* kAvidec = "playback/playback.avidec";
constexpr size_t kProbeBytes = 32 * 1024;

std::mutex g_registry_mutex;
av_input_format* g_first_format = nullptr;

av_input_format g_avi_format{"avi", "AVI format", avi_probe, avi_read_header, nullptr};

// Little-endian reads on the buffered stream.
bool rd32(FILE* f, uint32_t* v) {
    uint8_t b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    *v = le32(b);
    return true;
}
bool rd16(FILE* f, uint32_t* v) {
    uint8_t b[2];
    if (std::fread(b, 1, 2, f) != 2) return false;
    *v = le16(b);
    return true;
}
bool rd_tag(FILE* f, uint8_t tag[4]) { return std::fread(tag, 1, 4, f) == 4; }
// A forward skip; a negative one is a damaged record.
bool skip(FILE* f, int64_t n) { return n >= 0 && (n == 0 || fseeko(f, n, SEEK_CUR) == 0); }

int64_t file_size(FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

void av_register_input_format(av_input_format* fmt) {
    std::printf("av_register_input_format \r");
    std::lock_guard lock(g_registry_mutex);
    av_input_format** p = &g_first_format;
    while (*p && *p != fmt) p = &(*p)->next;
    if (*p == fmt) return;  // already registered
    fmt->next = nullptr;
    *p = fmt;
}

av_input_format* avi_input_format() { return &g_avi_format; }

int av_probe_input_format(play_file* pf) {
    if (!pf || !pf->fpv) return -1;
    std::vector<uint8_t> buf(kProbeBytes);
    if (fseeko(pf->fpv, 0, SEEK_SET) != 0) {
        VPRINT("[%s:%d] ERROR\n", kUtil, __LINE__);
        return -1;
    }
    size_t n = std::fread(buf.data(), 1, buf.size(), pf->fpv);
    if (n == 0 || fseeko(pf->fpv, 0, SEEK_SET) != 0) {
        VPRINT("[%s:%d] ERROR\n", kUtil, __LINE__);
        return -1;
    }
    std::printf("av_probe_input_format \r");
    std::lock_guard lock(g_registry_mutex);
    if (!g_first_format) std::printf("NULL is RRRRRRRRRRRRRR \r");
    for (av_input_format* f = g_first_format; f; f = f->next) {
        if (f->read_probe && f->read_probe(buf.data(), n) > 0) {
            std::printf("find \r");
            pf->iformat = f;
            std::printf("[%s:%d]%08X \r\n", kUtil, __LINE__, static_cast<unsigned>(reinterpret_cast<uintptr_t>(f)));
            return 0;
        }
    }
    VPRINT("[%s:%d] ERROR\n", kUtil, __LINE__);
    return -1;
}

int avi_probe(const uint8_t* p, size_t len) {
    // The form type sits at bytes 8 to 11: a shorter file is no AVI file.
    if (!p || len < 12) return 0;
    const uint8_t* form = p + 8;
    if (is_fourcc(p, "RIFF") && (is_fourcc(form, "AVI ") || is_fourcc(form, "AVIX") || is_fourcc(form, "AMV "))) return 1;
    if (is_fourcc(p, "RIFF") && std::memcmp(form, "AVI\x19", 4) == 0) return 1;
    if (is_fourcc(p, "ON2 ") && is_fourcc(form, "ON2f")) return 1;
    return 0;
}

int avi_read_header(play_file* pf) {
    auto hdr = std::make_unique<avi_header_record>();
    pf->header_read = 1;
    std::printf("avi_read_header \r");
    if (!pf->fpv) {
        VPRINT("[%s:%d] s->fpv : %p\n", kAvidec, __LINE__, static_cast<void*>(pf->fpv));
        return -1;
    }
    FILE* f = pf->fpv;
    const int64_t fsize = file_size(f);
    uint8_t tag[4];
    uint32_t riff = 0;
    if (fseeko(f, 0, SEEK_SET) != 0 || !rd_tag(f, tag) || !rd32(f, &riff) || !rd_tag(f, tag)) return -1;
    hdr->riff_size = riff;
    if (riff == 0) {
        std::printf("invaild AVI File Size \r");
        VPRINT("[%s:%d] AVI File Size : %lld\n", kAvidec, __LINE__, static_cast<long long>(riff));
        return -1;
    }
    int64_t list_end = fsize;
    avi_stream_record* last = nullptr;  // the stream an "strf" belongs to
    bool ended = false;
    while (!ended) {
        uint32_t size = 0;
        if (!rd_tag(f, tag) || !rd32(f, &size)) break;  // end of the file
        // Zeros where a chunk identifier belongs: clusters never written.
        // Walking them 8 bytes at a time would take minutes on a large file.
        if (is_fourcc(tag, "\0\0\0\0")) break;
        const int64_t padded = static_cast<int64_t>(size) + (size & 1);
        const int64_t here = ftello(f);
        if (here < 0) return -1;
        if (is_fourcc(tag, "LIST")) {
            const int64_t list_start = here;
            if (!rd_tag(f, tag)) return -1;
            if (is_fourcc(tag, "movi")) {
                hdr->movi_pos = list_start;
                hdr->movi_end = size == 0 ? hdr->riff_size + 8 : list_start + padded;
                ended = true;
            } else {
                if (size < 4) return -1;
                list_end = list_start + size;
            }
        } else if (is_fourcc(tag, "avih")) {
            if (size < 40) return -1;
            for (int i = 0; i < 10; ++i) {
                uint32_t v;
                if (!rd32(f, &v)) return -1;
                hdr->main[i] = static_cast<int32_t>(v);
            }
            if (!skip(f, padded - 40)) return -1;
        } else if (is_fourcc(tag, "strh")) {
            uint8_t type[4], handler[4];
            if (size < 8 || !rd_tag(f, type) || !rd_tag(f, handler)) return -1;
            if (is_fourcc(type, "pads") || hdr->stream_count >= PLAYBACK_MAX_STREAMS) {
                // Padding, or a stream beyond those the record holds: skipped.
                last = nullptr;
                if (!skip(f, padded - 8)) return -1;
                continue;
            }
            if (size < 56) return -1;
            avi_stream_record& s = hdr->streams[hdr->stream_count];
            std::memcpy(s.type, type, 4);
            std::memcpy(s.handler, handler, 4);
            uint32_t v[9], pr, lang, rect[4];
            if (!rd32(f, &v[0]) || !rd16(f, &pr) || !rd16(f, &lang)) return -1;
            for (int i = 1; i < 9; ++i)
                if (!rd32(f, &v[i])) return -1;
            for (auto& r : rect)
                if (!rd16(f, &r)) return -1;
            s.flags = static_cast<int32_t>(v[0]);
            s.priority = static_cast<int32_t>(pr);
            s.language = static_cast<int32_t>(lang);
            s.initial_frames = static_cast<int32_t>(v[1]);
            s.scale = static_cast<int32_t>(v[2]);
            s.rate = static_cast<int32_t>(v[3]);
            if (s.scale == 0 || s.rate == 0) {
                if (hdr->main[0] != 0) {
                    s.scale = hdr->main[0];
                    s.rate = 1000000;
                } else {
                    s.scale = 1;
                    s.rate = 25;
                }
            }
            s.length = static_cast<int32_t>(v[5]);
            s.buffer_size = static_cast<int32_t>(v[6]);
            s.quality = static_cast<int32_t>(v[7]);
            s.sample_size = static_cast<int32_t>(v[8]);
            s.left = static_cast<int16_t>(rect[0]);
            s.top = static_cast<int16_t>(rect[1]);
            s.right = static_cast<int16_t>(rect[2]);
            s.bottom = static_cast<int16_t>(rect[3]);
            if (is_fourcc(type, "vids")) {
                s.kind = 0;
                s.sample_size = 0;
            } else if (is_fourcc(type, "auds")) {
                s.kind = 1;
            } else if (is_fourcc(type, "dats")) {
                s.kind = 2;
            } else if (is_fourcc(type, "txts")) {
                s.kind = 3;
            } else {
                return -1;
            }
            // The start counts samples of sample_size bytes: both are taken
            // from the file, so the product is made in 64 bits (a 32-bit
            // start times a 32-bit size always fits).
            s.start = static_cast<int64_t>(v[4]) * (s.sample_size ? s.sample_size : 1);
            s.cum_len = s.start;
            ++hdr->stream_count;
            last = &s;
            if (!skip(f, padded - 56)) return -1;
        } else if (is_fourcc(tag, "strf") && last) {
            int64_t n = size;
            if (here < list_end && n > list_end - here) n = list_end - here;
            if (last->kind == 0) {
                if (n < 40) return -1;
                uint32_t w[10];
                for (auto& x : w)
                    if (!rd32(f, &x)) return -1;
                last->width = static_cast<int32_t>(w[1]);
                last->height = static_cast<int32_t>(w[2]);
                last->bit_count = static_cast<int32_t>(w[3] >> 16);
                if (n > 40 && n <= 0x3FFFFFFF) {
                    if (!skip(f, (n - 40) + ((n - 40) & 1))) return -1;
                }
            } else if (!skip(f, n)) {
                return -1;
            }
            last = nullptr;
        } else if (is_fourcc(tag, "dmlh") || is_fourcc(tag, "strf")) {
            if (!skip(f, padded)) return -1;
        } else {
            if (size > 1000000) break;
            if (!skip(f, padded)) return -1;
        }
        if (fsize >= 0 && ftello(f) > fsize) break;  // the last chunk reached past the end
    }
    if (hdr->stream_count < 1) return -1;
    std::printf("END_OF_HEADER \r");
    delete pf->hdr;
    pf->hdr = hdr.release();
    return 0;
}
