/*
 * Rebuilds an AVI recording that lacks its index, in two steps. disk_repair_plan_file has
 * read_header fill the tracks in plan.s and replace damaged values, then lets AVI_walk_data
 * collect the chunks behind the header; nothing is written. plan.refused must be empty before the
 * plan goes on to disk_repair_complete, which does not check it: it covers the damaged stretches
 * and hands file, state and index to AVI_finish_file. disk_repair_completed_end stands apart and
 * reads the finished layout to find where a completed file ends.
 */
#include "recorder/disk/disk_repair.h"

#include "common/le_bytes.h"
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
// The list sizes follow from the parts: 4 bytes of list type, 8 + 64 for the stream header and 8
// plus the format. Video gives 4 + 72 + 48 = 124, sound 4 + 72 + 24 = 100, text 4 + 72 + 72 = 148.
// A change to one format size must change its list size too.
constexpr uint32_t kStrlVideo = 124, kStrfVideo = 40;
constexpr uint32_t kStrlSound = 100, kStrfSound = 16;
constexpr uint32_t kStrlText = 148, kStrfText = 64;
constexpr size_t kJunkAt = 2036;  // the filler ends here, the data list begins
constexpr int32_t kSoundChannels = 1, kSoundRate = 22050, kSoundBits = 16, kSoundFormat = 1;
constexpr uint32_t kDefaultUs = 33333;

// What a header may hold for its values to be taken as they are.
constexpr uint32_t kMinSide = 16, kMaxSide = 8192;
constexpr uint32_t kMinUs = 1000, kMaxUs = 2000000;

constexpr size_t kHeaderRead = 64 * 1024;
// The data is read through a window this large, so that a chunk header costs
// no system call.
constexpr size_t kWindow = 1024 * 1024;

// The header area in memory, every read bounds-checked.
struct header_bytes {
    const uint8_t* b;
    size_t n;
    // The order of the two tests matters: once off <= n holds, n - off cannot wrap, and off + len
    // is never formed. With n = 2048, off = 2046 and len = 4 the second test is 4 <= 2 and fails.
    bool has(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
    // A field beyond the buffer reads as 0, which the later checks on picture size and frame time
    // reject like a damaged value.
    uint32_t u32(uint64_t off) const { return has(off, 4) ? le32(b + off) : 0; }
    uint32_t u16(uint64_t off) const { return has(off, 2) ? le16(b + off) : 0; }
    bool is(uint64_t off, const char* cc) const { return has(off, 4) && is_fourcc(b + off, cc); }
};

// The recorder's own stream-list and format sizes for a stream type.
struct own_sizes {
    uint32_t strl = 0, strf = 0;
};
// An unknown stream type gives zero sizes; read_header takes own.strl == 0 to mean that it has no
// size to fall back on.
own_sizes own_sizes_of(const header_bytes& h, uint64_t type_at) {
    if (h.is(type_at, "vids")) return {kStrlVideo, kStrfVideo};
    if (h.is(type_at, "auds")) return {kStrlSound, kStrfSound};
    if (h.is(type_at, "txts")) return {kStrlText, kStrfText};
    return {};
}

// Rounds to the nearest microsecond: scale 1 and rate 30 give 33333, scale 1001 and rate 30000
// give 33367. A zero rate gives 0, which us_ok refuses. The cap is needed because converting a
// double too large for uint32_t is undefined.
uint32_t us_of(uint32_t scale, uint32_t rate) {
    if (!rate) return 0;
    return static_cast<uint32_t>(std::min(4294967295.0, std::floor(1000000.0 * scale / rate + 0.5)));
}
// The 64-bit parameter holds both the signed track sizes and the unsigned avih fields unchanged,
// so a negative width fails the lower bound.
bool side_ok(int64_t v) { return v >= kMinSide && v <= kMaxSide; }
bool us_ok(uint32_t us) { return us >= kMinUs && us <= kMaxUs; }

// Reads the header list into plan.s and finds the data list. False (with
// plan.refused set) when the header holds no recording.
bool read_header(const header_bytes& h, int text_value, disk_repair_plan& plan, int64_t& movi) {
    avi_state& s = plan.s;
    if (!h.has(0, 12) || !is_fourcc_nocase(h.b, "RIFF") || !is_fourcc_nocase(h.b + 8, "AVI ")) {
        // An empty buffer also counts as all zero, since the loop has nothing to test; a file of 0
        // bytes is refused as never written.
        bool zero = true;
        for (size_t i = 0; i < std::min<size_t>(h.n, AVI_HEADER_BYTES); ++i) zero = zero && h.b[i] == 0;
        plan.refused = zero ? "its header was never written" : "it is no AVI file";
        return false;
    }
    // The top level: the header list and the data list behind it.
    uint64_t hs = 0, he = 0;
    movi = -1;
    // Each step adds the 8-byte chunk header, the length and a pad byte for odd lengths: a chunk
    // of 5 bytes at 12 puts the next one at 26. p has 64 bits, so a 32-bit length cannot wrap it
    // back.
    for (uint64_t p = 12; h.has(p, 12);) {
        const uint32_t len = h.u32(p + 4);
        const bool fits = h.has(p + 8, len);
        if (h.is(p, "LIST") && h.is(p + 8, "hdrl") && !hs) {
            // Leaves hs at 0, so that the fixed layout below can stand in for a header list with a
            // bad size.
            if (!fits || len < 4) break;
            hs = p + 12;
            he = p + 8 + len;
        } else if (h.is(p, "LIST") && h.is(p + 8, "movi")) {
            // Handled before the fits test, because the data list normally runs far past the
            // header bytes held in memory; its length is not looked at.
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
        // A data list found at kJunkAt wins over the result of the walk, which a damaged length
        // may have ended early or led astray.
        movi = AVI_HEADER_BYTES;
    } else if (own_layout) {
        // The data list's own mark is damaged, but the start of the header has the recorder's
        // layout, so the data is taken to begin at the usual place.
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
        // Another avih size is kept when it covers the 40 bytes read below (the height ends at 36
        // + 4) and leads to a boundary inside the list. Otherwise 56 is assumed, so that q lands
        // on the first stream list.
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
            // Filler ends the walk; other elements are stepped over, but only while their length
            // stays inside the header list.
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
        // The size is replaced when it cannot hold the list type and a chunk header (12 bytes),
        // runs past the header list, or misses a boundary that the recorder's own size hits. If a
        // video list says 120 instead of 124, q + 128 holds no list but q + 132 does, so 124 is
        // taken.
        if (L < 12 || q + 8 + static_cast<uint64_t>(L) > he ||
            (own.strl && L != own.strl && !boundary(q + 8 + L + (L & 1)) && boundary(q + 8 + own.strl))) {
            // Without a known size the next list cannot be located, so the streams read so far
            // have to do.
            if (!own.strl) break;
            if (L != own.strl) ++plan.header_fallbacks;
            L = own.strl;
        }
        const uint64_t le = q + 8 + static_cast<uint64_t>(L);
        if (!h.has(q, 8 + static_cast<uint64_t>(L))) break;
        if (strh_here) {
            uint32_t S = h.u32(q + 16);
            // A size other than 64 survives when "strf" follows it, and also when "strf" is not
            // found behind 64 bytes either, as there is then no evidence for the replacement.
            if (S < 36 || d + S > le || (S != kStrh && !h.is(d + S + (S & 1), "strf") && h.is(d + kStrh, "strf"))) {
                if (S != kStrh) ++plan.header_fallbacks;
                S = kStrh;
            }
            if (d + S > le) break;
            if (++number >= 16) break;
            const uint32_t scale = h.u32(d + 20), rate = h.u32(d + 24);
            enum { None, V1, V2, A, T, T2 } which = None;
            if (h.is(d, "vids")) {
                // Only stream 0 can become the first video track; a file that begins with another
                // stream type is refused below.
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
                // Streams that are not used are counted as well, because AVI chunk ids carry a
                // stream's position in the header.
                t.stream = number;
                t.us_per_frame = us_of(scale, rate);
            } else if (which == A) {
                have_a = true;
                s.a.stream = number;
            } else if (which == T || which == T2) {
                avi_text_track& t = which == T ? s.t : s.t2;
                (which == T ? have_t : have_t2) = true;
                t.stream = number;
                // -1 stands for a value not read yet; the range check at the end turns it into
                // text_value if no format supplies one.
                t.value = -1;
            }
            const uint64_t f = d + S + (S & 1);
            if (which != None && h.is(f, "strf")) {
                uint32_t F = h.u32(f + 4);
                if (f + 8 + static_cast<uint64_t>(F) > le) {
                    // Cuts an overrunning format to the recorder's size or to what the list still
                    // holds, whichever is less. The minimum sizes below then decide whether its
                    // fields are read.
                    F = static_cast<uint32_t>(std::min<uint64_t>(own.strf, le > f + 8 ? le - f - 8 : 0));
                    ++plan.header_fallbacks;
                }
                const uint64_t x = f + 8;
                // Each minimum covers the last field read: 12 bytes for the height at 8, 16 for
                // the sample bits at 14, 8 for the text value at 4.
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
    // Width and height are replaced as a pair, so that an intact side is not combined with one
    // from another source.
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
    // Comes after the frame time is corrected, which leaves at least 1000 and so rules out a
    // division by zero. 33333 gives about 30.0003.
    s.v1.fps = 1000000.0 / s.v1.us_per_frame;
    if (have_v2) {
        // The second video track borrows size, frame time and compressor from the first, so it has
        // to be checked after the first one is corrected.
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
    // One implausible field replaces all four, because rate, bits, channels and format describe
    // the samples only together.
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

}  // namespace

void disk_repair_plan_file(int fd, int64_t size, int64_t limit, int text_value, disk_repair_plan& plan) {
    plan = disk_repair_plan{};
    avi_file_window file(fd, size);
    const size_t n = static_cast<size_t>(std::clamp<int64_t>(size, 0, kHeaderRead));
    // With n = 0 head stays null; the bounds tests keep it from being read, and read_header
    // refuses the file.
    const uint8_t* head = n ? file.at(0, n) : nullptr;
    if (n && !head) {
        plan.refused = "it cannot be read";
        return;
    }
    int64_t movi = -1;
    if (!read_header({head, n}, text_value, plan, movi)) return;
    plan.s.movi_start = movi;
    plan.s.mode = AVI_MODE_WRITE;
    // This window ends at limit or at the end of the file, whichever comes first, while the header
    // was read against the full size.
    avi_file_window data(fd, std::min(limit, size), kWindow);
    avi_damage damage;
    damage.max_run = DISK_REPAIR_MAX_RUN;
    damage.max_gap_ms = DISK_REPAIR_MAX_GAP_MS;
    // plan.s goes in with its tracks, data start and mode set; the frame count tested below is
    // only meaningful after this call.
    AVI_walk_data(data, plan.s, plan.index, &damage);
    plan.damaged = damage.damaged;
    plan.skipped_bytes = damage.skipped_bytes;
    plan.stretches = std::move(damage.stretches);
    if (plan.s.v1.frames == 0) plan.refused = "it holds no frame of the front camera";
}

// The index is moved out of the plan, so a plan can be completed only once. The damaged stretches
// are covered first, before the index and header are written.
int disk_repair_complete(int fd, disk_repair_plan& plan) {
    for (const auto& [from, to] : plan.stretches) {
        if (to - from < 8) continue;
        uint8_t junk[8];
        put_fourcc(junk, "JUNK");
        // The length leaves out the 8 header bytes: the stretch [5000, 5100) gets 92, and a reader
        // finds the next chunk at 5000 + 8 + 92 = 5100. A stretch under 8 bytes has no room for
        // this header and is left alone.
        put_le32(junk + 4, static_cast<uint32_t>(to - from - 8));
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
    // The write buffer has to start at the file position held in the state, or the index would
    // land in the wrong place.
    h->buf_start = h->s.pos;
    return AVI_finish_file(h);
}

int64_t disk_repair_completed_end(int fd, int64_t size) {
    avi_file_window file(fd, size);
    const uint8_t* h = file.at(0, AVI_HEADER_BYTES);
    if (!h) return -1;
    // The flags are the fourth avih field: its data begins at 24 + 8 = 32, and 12 more give 44. A
    // damaged data list mark also means -1, since its size is needed next.
    if (!is_fourcc(h + kJunkAt, "LIST") || !is_fourcc(h + kJunkAt + 8, "movi") || !(le32(h + 44) & AVIF_HASINDEX)) return -1;
    // The list size counts from behind the size field. With 1000004 there, the index is at 2036 +
    // 8 + 1000004 = 1002048; an index of 160 bytes then ends at 1002216.
    const int64_t idx = static_cast<int64_t>(kJunkAt) + 8 + le32(h + kJunkAt + 4);
    const uint8_t* ck = file.at(idx, 8);
    if (!ck || !is_fourcc(ck, "idx1")) return -1;
    const int64_t end = idx + 8 + le32(ck + 4);
    // An index that runs past the file was not written in full, so the file does not count as
    // completed.
    return end <= size ? end : -1;
}
