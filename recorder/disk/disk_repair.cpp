#include "recorder/disk/disk_repair.h"

#include "common/log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <unistd.h>

namespace {

// What the recorder itself writes into the header area.
constexpr uint32_t kAvih = 56;
constexpr uint32_t kStrh = 64;
constexpr uint32_t kStrlVideo = 124, kStrfVideo = 40;
constexpr uint32_t kStrlSound = 100, kStrfSound = 16;
constexpr uint32_t kStrlText = 148, kStrfText = 64;
constexpr size_t kJunkAt = 2036;  // the filler ends here, the data list begins
constexpr int32_t kSoundChannels = 1, kSoundRate = 22050, kSoundBits = 16, kSoundFormat = 1;
constexpr uint32_t kDefaultUs = 33333;

// What a header may hold for its values to be taken as they are.
constexpr uint32_t kMinSide = 16, kMaxSide = 8192;
constexpr uint32_t kMinUs = 1000, kMaxUs = 2000000;

// Chunk lengths an intact chunk may have.
constexpr uint32_t kMaxVideoChunk = 4 * 1024 * 1024;
constexpr uint32_t kMaxSoundChunk = 1024 * 1024;
constexpr uint32_t kMaxSoundResync = 64 * 1024;
constexpr uint32_t kMinTextChunk = 28, kMaxTextChunk = 4096;

constexpr size_t kHeaderRead = 64 * 1024;
constexpr size_t kWindow = 1024 * 1024;

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
bool is4(const uint8_t* p, const char* cc) { return std::memcmp(p, cc, 4) == 0; }
bool is4_nocase(const uint8_t* p, const char* cc) {
    for (int i = 0; i < 4; ++i)
        if (std::tolower(p[i]) != std::tolower(static_cast<unsigned char>(cc[i]))) return false;
    return true;
}

bool read_at(int fd, void* out, size_t n, int64_t off) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

// The header area in memory, every read bounds-checked.
struct header_bytes {
    const uint8_t* b;
    size_t n;
    bool has(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
    uint32_t u32(uint64_t off) const { return has(off, 4) ? get32(b + off) : 0; }
    uint32_t u16(uint64_t off) const { return has(off, 2) ? get16(b + off) : 0; }
    bool is(uint64_t off, const char* cc) const { return has(off, 4) && is4(b + off, cc); }
};

// The recorder's own stream-list and format sizes for a stream type.
struct own_sizes {
    uint32_t strl = 0, strf = 0;
};
own_sizes own_sizes_of(const header_bytes& h, uint64_t type_at) {
    if (h.is(type_at, "vids")) return {kStrlVideo, kStrfVideo};
    if (h.is(type_at, "auds")) return {kStrlSound, kStrfSound};
    if (h.is(type_at, "txts")) return {kStrlText, kStrfText};
    return {};
}

uint32_t us_of(uint32_t scale, uint32_t rate) {
    if (!rate) return 0;
    return static_cast<uint32_t>(std::min(4294967295.0, std::floor(1000000.0 * scale / rate + 0.5)));
}
bool side_ok(int64_t v) { return v >= kMinSide && v <= kMaxSide; }
bool us_ok(uint32_t us) { return us >= kMinUs && us <= kMaxUs; }

// Reads the header list into plan.s and finds the data list. False (with
// plan.refused set) when the header holds no recording.
bool read_header(const header_bytes& h, int text_value, disk_repair_plan& plan, int64_t& movi) {
    avi_state& s = plan.s;
    if (!h.has(0, 12) || !is4_nocase(h.b, "RIFF") || !is4_nocase(h.b + 8, "AVI ")) {
        bool zero = true;
        for (size_t i = 0; i < std::min<size_t>(h.n, AVI_HEADER_BYTES); ++i) zero = zero && h.b[i] == 0;
        plan.refused = zero ? "its header was never written" : "it is no AVI file";
        return false;
    }
    // The top level: the header list and the data list behind it.
    uint64_t hs = 0, he = 0;
    movi = -1;
    for (uint64_t p = 12; h.has(p, 12);) {
        const uint32_t len = h.u32(p + 4);
        const bool fits = h.has(p + 8, len);
        if (h.is(p, "LIST") && h.is(p + 8, "hdrl") && !hs) {
            if (!fits || len < 4) break;
            hs = p + 12;
            he = p + 8 + len;
        } else if (h.is(p, "LIST") && h.is(p + 8, "movi")) {
            movi = static_cast<int64_t>(p + 12);
            break;
        }
        if (!fits) break;
        p += 8 + static_cast<uint64_t>(len) + (len & 1);
    }
    const bool own_layout = h.is(12, "LIST") && h.is(20, "hdrl") && h.is(24, "avih");
    if (!hs && own_layout) {
        // The header list's size leads out of the header: the recorder's
        // lists end where its filler begins.
        hs = 24;
        he = std::min<uint64_t>(h.n, kJunkAt);
        ++plan.header_fallbacks;
    }
    if (!hs) {
        plan.refused = "it has no header list";
        return false;
    }
    // The repaired file gets the recorder's own header area, so its data
    // must begin where the recorder's does.
    if (h.is(kJunkAt, "LIST") && h.is(kJunkAt + 8, "movi")) {
        movi = AVI_HEADER_BYTES;
    } else if (own_layout) {
        movi = AVI_HEADER_BYTES;
        ++plan.header_fallbacks;
    } else if (movi != AVI_HEADER_BYTES) {
        plan.refused = movi < 0 ? "it has no data list" : "its data list is not where the recorder writes it";
        return false;
    }

    // An element ends at a boundary when the next list, the filler or the end
    // of the header list follows.
    auto boundary = [&](uint64_t x) { return x == he || h.is(x, "LIST") || h.is(x, "JUNK"); };
    uint64_t q = hs;
    uint32_t avih_us = 0, avih_w = 0, avih_h = 0;
    if (h.is(q, "avih")) {
        uint32_t a = h.u32(q + 4);
        if (a != kAvih && (a < 40 || q + 8 + a > he || !boundary(q + 8 + a + (a & 1)))) {
            a = kAvih;
            ++plan.header_fallbacks;
        }
        avih_us = h.u32(q + 8);
        avih_w = h.u32(q + 8 + 32);
        avih_h = h.u32(q + 8 + 36);
        q += 8 + static_cast<uint64_t>(a) + (a & 1);
    }

    int number = -1;
    bool have_v1 = false, have_v2 = false, have_a = false, have_t = false, have_t2 = false;
    while (q + 12 <= he && h.has(q, 12)) {
        if (!h.is(q, "LIST") || !h.is(q + 8, "strl")) {
            if (h.is(q, "JUNK")) break;
            const uint32_t len = h.u32(q + 4);
            if (q + 8 + static_cast<uint64_t>(len) > he) break;
            q += 8 + static_cast<uint64_t>(len) + (len & 1);
            continue;
        }
        uint32_t L = h.u32(q + 4);
        const bool strh_here = h.is(q + 12, "strh");
        const uint64_t d = q + 20;  // the stream header's data
        const own_sizes own = strh_here ? own_sizes_of(h, d) : own_sizes{};
        if (L < 12 || q + 8 + static_cast<uint64_t>(L) > he ||
            (own.strl && L != own.strl && !boundary(q + 8 + L + (L & 1)) && boundary(q + 8 + own.strl))) {
            if (!own.strl) break;
            if (L != own.strl) ++plan.header_fallbacks;
            L = own.strl;
        }
        const uint64_t le = q + 8 + static_cast<uint64_t>(L);
        if (!h.has(q, 8 + static_cast<uint64_t>(L))) break;
        if (strh_here) {
            uint32_t S = h.u32(q + 16);
            if (S < 36 || d + S > le || (S != kStrh && !h.is(d + S + (S & 1), "strf") && h.is(d + kStrh, "strf"))) {
                if (S != kStrh) ++plan.header_fallbacks;
                S = kStrh;
            }
            if (d + S > le) break;
            if (++number >= 16) break;
            const uint32_t scale = h.u32(d + 20), rate = h.u32(d + 24);
            enum { None, V1, V2, A, T, T2 } which = None;
            if (h.is(d, "vids")) {
                if (number == 0) which = V1;
                else if (!have_v2) which = V2;
            } else if (h.is(d, "auds") && !have_a) {
                which = A;
            } else if (h.is(d, "txts") && !have_t) {
                which = T;
            } else if (h.is(d, "txts") && !have_t2) {
                which = T2;
            }
            if (which == V1 || which == V2) {
                avi_video_track& t = which == V1 ? s.v1 : s.v2;
                (which == V1 ? have_v1 : have_v2) = true;
                std::memcpy(t.compressor, h.b + d + 4, 4);
                t.compressor[4] = '\0';
                t.stream = number;
                t.us_per_frame = us_of(scale, rate);
            } else if (which == A) {
                have_a = true;
                s.a.stream = number;
            } else if (which == T || which == T2) {
                avi_text_track& t = which == T ? s.t : s.t2;
                (which == T ? have_t : have_t2) = true;
                t.stream = number;
                t.value = -1;
            }
            const uint64_t f = d + S + (S & 1);
            if (which != None && h.is(f, "strf")) {
                uint32_t F = h.u32(f + 4);
                if (f + 8 + static_cast<uint64_t>(F) > le) {
                    F = static_cast<uint32_t>(std::min<uint64_t>(own.strf, le > f + 8 ? le - f - 8 : 0));
                    ++plan.header_fallbacks;
                }
                const uint64_t x = f + 8;
                if ((which == V1 || which == V2) && F >= 12) {
                    avi_video_track& t = which == V1 ? s.v1 : s.v2;
                    t.width = static_cast<int32_t>(h.u32(x + 4));
                    t.height = static_cast<int32_t>(h.u32(x + 8));
                } else if (which == A && F >= 16) {
                    s.a.format = static_cast<int32_t>(h.u16(x));
                    s.a.channels = static_cast<int32_t>(h.u16(x + 2));
                    s.a.rate = static_cast<int32_t>(h.u32(x + 4));
                    s.a.bits = static_cast<int32_t>(h.u16(x + 14));
                } else if ((which == T || which == T2) && F >= 8) {
                    (which == T ? s.t : s.t2).value = static_cast<int32_t>(h.u32(x + 4));
                }
            }
        }
        q = le + (L & 1);
    }
    s.streams = number + 1;

    // Values out of range are the recorder's own (or the other track's).
    if (!have_v1) {
        plan.refused = "it declares no video track";
        return false;
    }
    if (!side_ok(s.v1.width) || !side_ok(s.v1.height)) {
        if (!side_ok(avih_w) || !side_ok(avih_h)) {
            plan.refused = "its video size is damaged";
            return false;
        }
        s.v1.width = static_cast<int32_t>(avih_w);
        s.v1.height = static_cast<int32_t>(avih_h);
        ++plan.header_fallbacks;
    }
    if (!us_ok(s.v1.us_per_frame)) {
        s.v1.us_per_frame = us_ok(avih_us) ? avih_us : kDefaultUs;
        ++plan.header_fallbacks;
    }
    for (char& c : std::span(s.v1.compressor, 4))
        if (!std::isprint(static_cast<unsigned char>(c))) {
            std::memcpy(s.v1.compressor, "H264", 5);
            ++plan.header_fallbacks;
            break;
        }
    s.v1.fps = 1000000.0 / s.v1.us_per_frame;
    if (have_v2) {
        if (!side_ok(s.v2.width) || !side_ok(s.v2.height)) {
            s.v2.width = s.v1.width;
            s.v2.height = s.v1.height;
            ++plan.header_fallbacks;
        }
        if (!us_ok(s.v2.us_per_frame)) {
            s.v2.us_per_frame = s.v1.us_per_frame;
            ++plan.header_fallbacks;
        }
        for (char& c : std::span(s.v2.compressor, 4))
            if (!std::isprint(static_cast<unsigned char>(c))) {
                std::memcpy(s.v2.compressor, s.v1.compressor, 5);
                ++plan.header_fallbacks;
                break;
            }
        s.v2.fps = 1000000.0 / s.v2.us_per_frame;
    }
    if (have_a && !((s.a.channels == 1 || s.a.channels == 2) && s.a.rate >= 8000 && s.a.rate <= 48000 &&
                    (s.a.bits == 8 || s.a.bits == 16) && s.a.format == 1)) {
        s.a.channels = kSoundChannels;
        s.a.rate = kSoundRate;
        s.a.bits = kSoundBits;
        s.a.format = kSoundFormat;
        ++plan.header_fallbacks;
    }
    for (avi_text_track* t : {have_t ? &s.t : nullptr, have_t2 ? &s.t2 : nullptr})
        if (t && t->value != 0 && t->value != 1) {
            t->value = text_value;
            ++plan.header_fallbacks;
        }
    if (!have_t) s.t2 = {};
    return true;
}

enum class chunk { none, video1, video2, sound, text, text2 };

// Reads the data through a window, so that a chunk header costs no system call.
class window_reader {
public:
    window_reader(int fd, int64_t end) : fd_(fd), end_(end) {}
    // n bytes at off, or nullptr when they do not all lie before the end.
    // The pointer holds until the next call.
    const uint8_t* at(int64_t off, size_t n) {
        if (off < 0 || off > end_ || static_cast<int64_t>(n) > end_ - off) return nullptr;
        if (off >= start_ && off + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(len_))
            return buf_.data() + (off - start_);
        size_t want = static_cast<size_t>(std::min<int64_t>(std::max(kWindow, n), end_ - off));
        buf_.resize(want);
        if (!read_at(fd_, buf_.data(), want, off)) {
            len_ = 0;
            return nullptr;
        }
        start_ = off;
        len_ = want;
        return buf_.data();
    }
    int64_t end() const { return end_; }

private:
    int fd_;
    int64_t end_;
    std::vector<uint8_t> buf_;
    int64_t start_ = 0;
    size_t len_ = 0;
};

class data_scan {
public:
    data_scan(window_reader& rd, avi_state& s) : rd_(rd), s_(s) {
        add(s.v1.stream, "dc", chunk::video1);
        if (s.v2.stream) add(s.v2.stream, "dc", chunk::video2);
        if (s.a.stream && s.a.channels) add(s.a.stream, "wb", chunk::sound);
        if (s.t.stream) {
            add(s.t.stream, "tx", chunk::text);
            // Files written before the rear text stream was declared carry its
            // chunks on the number after the text stream.
            add(s.t2.stream ? s.t2.stream : s.t.stream + 1, "tx", chunk::text2);
        }
    }

    chunk kind_of(const uint8_t* id) const {
        for (int i = 0; i < n_tags_; ++i)
            if (std::memcmp(id, tags_[i], 4) == 0) return kinds_[i];
        return chunk::none;
    }

    // The declared chunk at p when its header is intact: a length the kind
    // may have and that fits, and (for text, and for every kind when strict)
    // a payload that begins as the recorder's does.
    chunk intact_at(int64_t p, bool strict) {
        const uint8_t* hd = rd_.at(p, 8);
        if (!hd) return chunk::none;
        const chunk k = kind_of(hd);
        if (k == chunk::none) return k;
        const uint32_t len = get32(hd + 4);
        if (static_cast<int64_t>(len) > rd_.end() - p - 8) return chunk::none;
        switch (k) {
            case chunk::video1:
            case chunk::video2: {
                if (len < 1 || len > kMaxVideoChunk) return chunk::none;
                if (strict) {
                    const uint8_t* v = rd_.at(p + 8, 4);
                    if (!v || len < 5) return chunk::none;
                    const bool start_code = v[0] == 0 && v[1] == 0 && (v[2] == 1 || (v[2] == 0 && v[3] == 1));
                    if (!start_code) return chunk::none;
                }
                return k;
            }
            case chunk::sound:
                if (len < 1 || len > (strict ? kMaxSoundResync : kMaxSoundChunk)) return chunk::none;
                return k;
            default: {
                if (len < kMinTextChunk || len > kMaxTextChunk) return chunk::none;
                const uint8_t* t = rd_.at(p + 8, 4);
                if (!t || get32(t) != 0x1FF) return chunk::none;
                return k;
            }
        }
    }

    // An index chunk at p that belongs to this file: whole entries that fit,
    // the first one the first chunk of the data.
    bool index_at(int64_t p, uint32_t len) {
        if (len < 16 || len % 16 != 0 || static_cast<int64_t>(len) > rd_.end() - p - 8) return false;
        const uint8_t* e = rd_.at(p + 8, 16);
        return e && kind_of(e) != chunk::none && get32(e + 8) == static_cast<uint32_t>(s_.movi_start);
    }

    static int64_t after(int64_t p, uint32_t len) { return p + 8 + static_cast<int64_t>(len) + (len & 1); }

    // What follows a chunk that ends at p is intact too (or the data ends).
    bool successor_ok(int64_t p) {
        if (p + 8 > rd_.end()) return true;
        uint8_t hd[8];
        if (const uint8_t* at = rd_.at(p, 8)) std::memcpy(hd, at, sizeof hd);
        else return true;
        if ((is4(hd, "idx1") && index_at(p, get32(hd + 4))) || is4(hd, "LIST") || is4(hd, "JUNK")) return true;
        return intact_at(p, false) != chunk::none;
    }

    // The next intact chunk header at an even offset from 'from' on, whose
    // successor is intact too; -1 when a long run holds none.
    int64_t resync(int64_t from) {
        from += from & 1;
        const int64_t stop = std::min(rd_.end() - 8, from + DISK_REPAIR_MAX_RUN);
        for (int64_t q = from; q <= stop; q += 2) {
            uint8_t hd[8];
            if (const uint8_t* at = rd_.at(q, 8)) std::memcpy(hd, at, sizeof hd);
            else return -1;
            // Cheap test first: the two letters of a chunk identifier.
            const bool letters = (hd[2] == 'd' && hd[3] == 'c') || (hd[2] == 'w' && hd[3] == 'b') ||
                                 (hd[2] == 't' && hd[3] == 'x');
            if (!letters || kind_of(hd) == chunk::none) continue;
            if (intact_at(q, true) == chunk::none) continue;
            if (successor_ok(after(q, get32(hd + 4)))) return q;
        }
        return -1;
    }

    void run(std::vector<avi_index_entry>& ents, disk_repair_plan& plan) {
        s_.v1.frames = s_.v2.frames = 0;
        s_.a.bytes = 0;
        s_.a.chunks = 0;
        s_.t.chunks = 0;
        s_.t2.chunks = 0;
        s_.first_text_sec = s_.first_text_msec = s_.last_text_sec = s_.last_text_msec = 0;
        int64_t p = s_.movi_start;
        int64_t end = p;
        // The unit time of the last kept frame header of each camera, and
        // whether the chunks behind a damaged stretch still wait for a frame
        // header of that camera to show that they continue the kept ones.
        int64_t last_ms[2] = {0, 0};
        bool have_time[2] = {false, false};
        bool pending[2] = {false, false};
        struct checkpoint {
            avi_state s;
            size_t n = 0;
            int64_t end = 0;
            size_t stretches = 0;
            int damaged = 0;
            int64_t skipped = 0;
        } cp;
        auto skip_to = [&](int64_t from, int64_t to) {
            if (!pending[0] && !pending[1])
                cp = {s_, ents.size(), end, plan.stretches.size(), plan.damaged, plan.skipped_bytes};
            pending[0] = pending[0] || have_time[0];
            pending[1] = pending[1] || have_time[1];
            ++plan.damaged;
            plan.skipped_bytes += to - from;
            plan.stretches.push_back({from, to});
        };
        // Back to where the damaged stretch began: what follows it is not
        // this recording's.
        auto roll_back = [&]() {
            s_ = cp.s;
            ents.resize(cp.n);
            end = cp.end;
            plan.stretches.resize(cp.stretches);
            plan.damaged = cp.damaged;
            plan.skipped_bytes = cp.skipped;
            pending[0] = pending[1] = false;
        };
        // Whether the data ended at this file's own index: a repair cut
        // short wrote it behind chunks it had already judged whole.
        bool at_index = false;
        while (p + 8 <= rd_.end()) {
            // A copy: the window moves under later reads.
            uint8_t hd[8];
            if (const uint8_t* at = rd_.at(p, 8)) std::memcpy(hd, at, sizeof hd);
            else break;
            if (is4(hd, "idx1") && index_at(p, get32(hd + 4))) {
                at_index = true;  // a repair cut short wrote it
                break;
            }
            if (is4(hd, "LIST")) {
                if (p + 12 > rd_.end()) break;
                p += 12;
                end = p;
                continue;
            }
            const uint32_t len = get32(hd + 4);
            if (is4(hd, "JUNK") && static_cast<int64_t>(len) <= rd_.end() - p - 8) {
                p = after(p, len);  // a stretch an earlier repair marked
                continue;
            }
            const chunk k = intact_at(p, false);
            if (k == chunk::none) {
                const int64_t q = resync(p + 2);
                if (q < 0) break;
                skip_to(p, q);
                p = q;
                continue;
            }
            const int64_t next = after(p, len);
            if (!successor_ok(next)) {
                // Either this length is damaged or the next header is: an
                // intact header inside this chunk's span says which.
                const int64_t q = resync(p + 8);
                if (q >= 0 && q < next) {
                    skip_to(p, q);
                    p = q;
                    continue;
                }
            }
            if (next + 16 * static_cast<int64_t>(ents.size() + 1) + 32 > AVI_MAX_LEN) break;
            avi_index_entry e{};
            std::memcpy(e.id, hd, 4);
            e.pos = static_cast<uint32_t>(p);
            e.len = len;
            if (k == chunk::video1 || k == chunk::video2) {
                const uint8_t* v = rd_.at(p + 8, std::min<uint32_t>(len, 8));
                e.flags = (v && len >= 5 && v[4] == 0x67) ? AVIIF_KEYFRAME : 0;
                if (k == chunk::video1) ++s_.v1.frames;
                else ++s_.v2.frames;
            } else if (k == chunk::sound) {
                e.flags = AVIIF_KEYFRAME;
                s_.a.bytes += len;
                ++s_.a.chunks;
            } else {
                const uint8_t* t = rd_.at(p + 8, 28);
                if (!t) break;
                const uint32_t sec = get32(t + 12), msec = get16(t + 26);
                const int cam = k == chunk::text ? 0 : 1;
                const int64_t ms = static_cast<int64_t>(sec) * 1000 + msec;
                // Behind a damaged stretch the unit times must go on from the
                // kept ones, neither back nor further than a damaged stretch
                // can hold: the clusters of other footage left on the card
                // do not belong to this recording.
                if (pending[cam] && (ms < last_ms[cam] || ms > last_ms[cam] + DISK_REPAIR_MAX_GAP_MS)) {
                    roll_back();
                    VPRINT("avi repair: the chunks at %lld belong to another recording (unit time %+lld ms): the "
                           "data ends at %lld\n",
                           static_cast<long long>(p), static_cast<long long>(ms - last_ms[cam]),
                           static_cast<long long>(end));
                    break;
                }
                pending[cam] = false;
                have_time[cam] = true;
                last_ms[cam] = ms;
                s_.last_text_sec = sec;
                s_.last_text_msec = msec;
                if (s_.first_text_sec == 0 && s_.first_text_msec == 0) {
                    s_.first_text_sec = sec;
                    s_.first_text_msec = msec;
                }
                e.flags = 0;
                if (k == chunk::text) ++s_.t.chunks;
                else ++s_.t2.chunks;
            }
            try {
                if (ents.size() == ents.capacity()) ents.reserve(ents.capacity() + AVI_INDEX_STEP);
                ents.push_back(e);
            } catch (const std::bad_alloc&) {
                break;
            }
            if (k != chunk::sound) {
                s_.last_pos = p;
                s_.last_len = static_cast<int32_t>(len);
            }
            p = next;
            end = p;
        }
        // Chunks behind a damaged stretch that no frame header showed to
        // continue this recording are not kept.
        if (pending[0] || pending[1]) roll_back();
        // The last chunk is kept only when a chunk header follows it: its
        // payload may end in what was allocated but never written (zeros, or
        // what the card held before), which no header check can see.
        if (!at_index && !ents.empty() && !followed_by_header(after(ents.back().pos, ents.back().len))) {
            const avi_index_entry last = ents.back();
            ents.pop_back();
            uncount(last);
            end = last.pos;
            s_.last_pos = s_.last_len = 0;
            for (auto it = ents.rbegin(); it != ents.rend(); ++it)
                if (kind_of(reinterpret_cast<const uint8_t*>(it->id)) != chunk::sound) {
                    s_.last_pos = it->pos;
                    s_.last_len = static_cast<int32_t>(it->len);
                    break;
                }
        }
        s_.pos = end;
        s_.n_idx = static_cast<int32_t>(ents.size());
        // Stretches behind the last kept chunk go with the cut.
        while (!plan.stretches.empty() && plan.stretches.back().second > end) {
            const auto& st = plan.stretches.back();
            --plan.damaged;
            plan.skipped_bytes -= st.second - st.first;
            plan.stretches.pop_back();
        }
    }

private:
    // A chunk header of a declared stream at p, with a length its kind may
    // have; the payload need not lie before the end (the chunk the cut
    // went through).
    bool header_at(int64_t p) {
        const uint8_t* hd = rd_.at(p, 8);
        if (!hd) return false;
        const chunk k = kind_of(hd);
        const uint32_t len = get32(hd + 4);
        switch (k) {
            case chunk::none: return false;
            case chunk::video1:
            case chunk::video2: return len >= 1 && len <= kMaxVideoChunk;
            case chunk::sound: return len >= 1 && len <= kMaxSoundChunk;
            default: return len >= kMinTextChunk && len <= kMaxTextChunk;
        }
    }

    // What a whole chunk ending at p is followed by: a chunk header, a list
    // header, a stretch an earlier repair marked, or this file's index.
    bool followed_by_header(int64_t p) {
        const uint8_t* hd = rd_.at(p, 8);
        if (!hd) return false;
        if (is4(hd, "LIST") || is4(hd, "JUNK")) return true;
        if (is4(hd, "idx1")) return index_at(p, get32(hd + 4));
        return header_at(p);
    }

    // Takes a kept chunk out of the counts.
    void uncount(const avi_index_entry& e) {
        switch (kind_of(reinterpret_cast<const uint8_t*>(e.id))) {
            case chunk::video1: --s_.v1.frames; break;
            case chunk::video2: --s_.v2.frames; break;
            case chunk::sound:
                s_.a.bytes -= e.len;
                --s_.a.chunks;
                break;
            case chunk::text: --s_.t.chunks; break;
            case chunk::text2: --s_.t2.chunks; break;
            case chunk::none: break;
        }
    }

    void add(int stream, const char* kind, chunk k) {
        char tmp[8];
        std::snprintf(tmp, sizeof tmp, "%02d%s", stream % 100, kind);
        std::memcpy(tags_[n_tags_], tmp, 4);
        kinds_[n_tags_++] = k;
    }

    window_reader& rd_;
    avi_state& s_;
    char tags_[5][4] = {};
    chunk kinds_[5] = {};
    int n_tags_ = 0;
};

}  // namespace

void disk_repair_plan_file(int fd, int64_t size, int64_t limit, int text_value, disk_repair_plan& plan) {
    plan = disk_repair_plan{};
    std::vector<uint8_t> head(static_cast<size_t>(std::clamp<int64_t>(size, 0, kHeaderRead)));
    if (!head.empty() && !read_at(fd, head.data(), head.size(), 0)) {
        plan.refused = "it cannot be read";
        return;
    }
    int64_t movi = -1;
    if (!read_header({head.data(), head.size()}, text_value, plan, movi)) return;
    plan.s.movi_start = movi;
    plan.s.mode = AVI_MODE_WRITE;
    {
        char tmp[8];
        std::snprintf(tmp, sizeof tmp, "%02ddc", plan.s.v1.stream % 100);
        std::memcpy(plan.s.v1.tag, tmp, 4);
        if (plan.s.v2.stream) {
            std::snprintf(tmp, sizeof tmp, "%02ddc", plan.s.v2.stream % 100);
            std::memcpy(plan.s.v2.tag, tmp, 4);
        }
        if (plan.s.a.stream) {
            std::snprintf(tmp, sizeof tmp, "%02dwb", plan.s.a.stream % 100);
            std::memcpy(plan.s.a.tag, tmp, 4);
        }
        for (avi_text_track* t : {&plan.s.t, &plan.s.t2})
            if (t->stream) {
                std::snprintf(tmp, sizeof tmp, "%02dtx", t->stream % 100);
                std::memcpy(t->tag, tmp, 4);
            }
    }
    window_reader rd(fd, std::min(limit, size));
    data_scan scan(rd, plan.s);
    scan.run(plan.index, plan);
    avi_state& s = plan.s;
    if (!s.t2.stream && s.t2.chunks > 0 && s.t.stream + 1 == s.streams) {
        // The repaired header declares the rear text stream, so that no
        // chunk is left to an undeclared one.
        s.t2.stream = s.streams++;
        s.t2.value = s.t.value;
        char tmp[8];
        std::snprintf(tmp, sizeof tmp, "%02dtx", s.t2.stream % 100);
        std::memcpy(s.t2.tag, tmp, 4);
    }
    if (plan.s.v1.frames == 0) plan.refused = "it holds no frame of the front camera";
}

int disk_repair_complete(int fd, disk_repair_plan& plan) {
    for (const auto& [from, to] : plan.stretches) {
        if (to - from < 8) continue;
        uint8_t junk[8];
        std::memcpy(junk, "JUNK", 4);
        put32(junk + 4, static_cast<uint32_t>(to - from - 8));
        if (::pwrite(fd, junk, sizeof junk, from) != static_cast<ssize_t>(sizeof junk)) {
            ::close(fd);
            AVI_set_errno(AVI_ERR_WRITE);
            return -1;
        }
    }
    auto* h = new (std::nothrow) avi_handle;
    if (!h) {
        ::close(fd);
        AVI_set_errno(AVI_ERR_NO_MEM);
        return -1;
    }
    h->fd = fd;
    h->s = plan.s;
    h->s.mode = AVI_MODE_WRITE;
    h->index = std::move(plan.index);
    h->buf_start = h->s.pos;
    return AVI_finish_file(h);
}

int64_t disk_repair_completed_end(int fd, int64_t size) {
    uint8_t h[AVI_HEADER_BYTES];
    if (size < AVI_HEADER_BYTES || !read_at(fd, h, sizeof h, 0)) return -1;
    if (!is4(h + kJunkAt, "LIST") || !is4(h + kJunkAt + 8, "movi") || !(get32(h + 44) & AVIF_HASINDEX)) return -1;
    const int64_t idx = static_cast<int64_t>(kJunkAt) + 8 + get32(h + kJunkAt + 4);
    uint8_t ck[8];
    if (idx + 8 > size || !read_at(fd, ck, sizeof ck, idx) || !is4(ck, "idx1")) return -1;
    const int64_t end = idx + 8 + get32(ck + 4);
    return end <= size ? end : -1;
}
