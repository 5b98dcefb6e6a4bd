/*
 * Writes recordings as AVI files, opens them again for reading or appending, and walks data that
 * may be damaged. AVI_create_file returns a handle; the tracks are defined on it, video 1 first,
 * and the put calls gather chunks in a buffer while an index grows in memory. AVI_finish_file
 * writes the index, then the header, and frees the handle. AVI_scan_file parses the header into
 * the same state and walks the data to fill the frame and sound tables that the read calls need.
 * Failures leave a code for the calling thread, read through AVI_errno and AVI_error_text.
 */
#include "recorder/record/record.avi.h"

#include "common/board_fs.h"
#include "common/le_bytes.h"
#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Kept per thread, so a failure can only be asked about on the thread that made the failing call.
// Successful calls do not reset it.
thread_local int t_errno = AVI_ERR_NONE;
// Atomic because the source may be installed or removed while another thread is writing chunks.
// Null counts as no lag, see write_chunk.
std::atomic<int (*)()> g_lag_source{nullptr};

// Bounds on what a file may make us read.
constexpr uint32_t kMaxHeaderList = 64 * 1024;  // the header list of our files is under 2 KiB
constexpr int kMaxStreams = 16;
// An index entry takes 16 bytes, so a file within AVI_MAX_LEN cannot hold more of them than this.
// It bounds the allocation made from an index length that the file itself states.
constexpr uint32_t kMaxIndexEntries = static_cast<uint32_t>(AVI_MAX_LEN / 16);

// Looked up by the error code, so the order must follow the AVI_ERR_ values: codes 0 to 13 have
// their own text and the last entry, at 14, serves any other code.
const char* const kErrorText[] = {
    "No Error",
    "AVI file size limit reached",
    "Error opening AVI file",
    "Error reading from AVI file",
    "Error writing to AVI file",
    "Error writing index (file may still be useable)",
    "Error closing AVI file",
    "Operation (read/write) not permitted",
    "Out of memory (malloc failed)",
    "Not an AVI file",
    "AVI file has no header list (corrupted?)",
    "AVI file has no MOVI list (corrupted?)",
    "AVI file has no video data",
    "operation needs an index",
    "Unkown Error",
};
// The errno that goes with t_errno. AVI_error_text and AVI_report_error print it for the codes
// from AVI_ERR_OPEN to AVI_ERR_CLOSE.
thread_local int t_sys_errno = 0;

// Captures errno at the moment of the call, so it must run before any cleanup such as close() that
// could change errno. The fixed -1 lets callers write "return fail(...)".
int fail(int code) {
    t_errno = code;
    t_sys_errno = errno;
    return -1;
}

// Reads exactly n bytes at off; false on a short read.
bool read_at(int fd, void* out, size_t n, int64_t off) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file and counts as failure too; errno is then not set by
        // this read.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

// Writes all of n bytes at off; returns the bytes that reached the file.
size_t write_at(int fd, const void* data, size_t n, int64_t off) {
    auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done, off + static_cast<int64_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // pwrite sets no errno when it returns 0, and callers report errno, so a reason is
            // supplied here.
            if (r == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(r);
    }
    return done;
}

// Two channels of 16 bits give 2 * ((16 + 7) / 8) = 4. The result divides byte counts in the
// header, so a track without channels or bits yields 1 and not 0.
int bytes_per_sample(const avi_sound_track& a) {
    int s = a.channels * ((a.bits + 7) / 8);
    return s == 0 ? 1 : s;
}

uint32_t track_duration(const avi_handle* h, const avi_video_track& t) {
    // A duration parsed from an existing file's header wins, so a rebuilt file keeps the time step
    // it was recorded with. New tracks derive theirs from fps and the width of the first video.
    if (t.us_per_frame) return t.us_per_frame;
    return AVI_playable_duration(AVI_frame_duration(t.fps, h->s.v1.width));
}

// Stream number 0 stands for "not declared" in every track but the first video. That only works
// while the first video itself holds number 0, so it has to be defined before the others.
bool has_video2(const avi_state& s) { return s.v2.stream != 0; }
bool has_sound(const avi_state& s) { return s.a.channels != 0 && s.a.stream != 0; }
bool has_text(const avi_state& s) { return s.t.stream != 0; }
bool has_text2(const avi_state& s) { return has_text(s) && s.t2.stream != 0; }
// The stream number of the second track's text chunks. Files written before
// that stream was declared carry them on the number after the text stream.
int text2_stream(const avi_state& s) { return has_text2(s) ? s.t2.stream : s.t.stream + 1; }

enum class Kind { None, Video1, Video2, Sound, Text, Text2, Dup };

// The chunk identifiers of a file's streams, in the order an identifier is
// matched against them.
class chunk_ids {
public:
    // The numbers are copied here, so the object must be built after the streams are declared and
    // does not follow later changes. Five slots are enough: two videos, one sound, two texts. The
    // second text identifier is added whenever there is a text stream, declared or not.
    explicit chunk_ids(const avi_state& s) {
        add(s.v1.stream, "dc", Kind::Video1);
        if (has_video2(s)) add(s.v2.stream, "dc", Kind::Video2);
        if (s.a.stream != 0) add(s.a.stream, "wb", Kind::Sound);
        if (has_text(s)) {
            add(s.t.stream, "tx", Kind::Text);
            add(text2_stream(s), "tx", Kind::Text2);
        }
    }
    // The stream kind of a chunk identifier; None for any other.
    Kind of(const void* id) const {
        for (int i = 0; i < n_; ++i)
            if (std::memcmp(id, ids_[i], 4) == 0) return kinds_[i];
        return Kind::None;
    }

private:
    void add(int stream, const char* kind, Kind k) {
        avi_chunk_id(ids_[n_], stream, kind);
        kinds_[n_++] = k;
    }
    char ids_[5][4] = {};
    Kind kinds_[5] = {};
    int n_ = 0;
};

// Adds the identifier that AVI_dup_last_frame puts in the index. It is tested last, so a declared
// stream's identifier takes precedence.
Kind classify(const avi_state& s, const char id[4]) {
    const Kind k = chunk_ids(s).of(id);
    if (k == Kind::None && std::memcmp(id, "00db", 4) == 0) return Kind::Dup;
    return k;
}

// Names the chunk identifiers of a file's streams in their tags.
void name_tags(avi_state& s) {
    avi_chunk_id(s.v1.tag, s.v1.stream, "dc");
    if (has_video2(s)) avi_chunk_id(s.v2.tag, s.v2.stream, "dc");
    if (s.a.stream != 0) {
        // Only the tag differs for a sound stream without channels; chunk_ids still matches its
        // chunks by stream number.
        if (s.a.channels) avi_chunk_id(s.a.tag, s.a.stream, "wb");
        else std::memcpy(s.a.tag, "99wb", 4);
    }
    if (has_text(s)) avi_chunk_id(s.t.tag, s.t.stream, "tx");
    if (has_text2(s)) avi_chunk_id(s.t2.tag, s.t2.stream, "tx");
}

// Takes back the count of one chunk that did not reach the file.
void uncount(avi_state& s, const avi_index_entry& e) {
    // A repeated frame was counted as a frame of the first video, so it is taken back there as
    // well. The floors at 0 keep a count from going negative when it did not include this chunk.
    switch (classify(s, e.id)) {
        case Kind::Video1:
        case Kind::Dup: s.v1.frames = std::max(0, s.v1.frames - 1); break;
        case Kind::Video2: s.v2.frames = std::max(0, s.v2.frames - 1); break;
        case Kind::Sound:
            s.a.bytes = std::max<int64_t>(0, s.a.bytes - e.len);
            s.a.chunks = std::max(0, s.a.chunks - 1);
            break;
        case Kind::Text: s.t.chunks = std::max(0, s.t.chunks - 1); break;
        case Kind::Text2: s.t2.chunks = std::max(0, s.t2.chunks - 1); break;
        default: break;
    }
}

// A write to the file stopped short: only the bytes before good reached it.
// Chunks that are not wholly on the file leave the index and the counts, and
// the file ends behind the last complete chunk.
void write_failed_at(avi_handle* h, int64_t good) {
    // Nothing in this code clears the flag again: from here on write_chunk and AVI_refresh_header
    // refuse, and AVI_finish_file returns -1 even if its own steps succeed.
    h->write_failed = true;
    int64_t end = h->s.pos;
    while (!h->index.empty()) {
        const avi_index_entry& e = h->index.back();
        // Walks back from the newest entry and stops at the first one that is wholly on the file.
        // With good at 5000, an entry at 4000 of length 992 ends at exactly 5000 and stays; one of
        // length 993 goes.
        if (static_cast<int64_t>(e.pos) + 8 + e.len <= good) break;
        uncount(h->s, e);
        end = e.pos;
        h->index.pop_back();
    }
    h->s.n_idx = static_cast<int32_t>(h->index.size());
    if (end < h->s.pos) h->s.pos = end;
    // The remembered chunk lies partly behind the new end, so it is forgotten. AVI_dup_last_frame
    // then adds nothing instead of pointing at bytes the file does not hold.
    if (h->s.last_pos + 8 + h->s.last_len > h->s.pos) {
        h->s.last_pos = 0;
        h->s.last_len = 0;
    }
    // The unwritten bytes are dropped and the buffer starts again at the new end, which restores
    // the rule that buf_start plus the buffer size equals pos.
    h->buf.clear();
    h->buf_start = h->s.pos;
    VPRINT_ERR("avi: write to the card failed at %lld (%s); file ends at %lld with %d chunks\n",
               static_cast<long long>(good), std::strerror(errno), static_cast<long long>(h->s.pos),
               h->s.n_idx);
}

int flush_buffer(avi_handle* h) {
    if (h->buf.empty()) return 0;
    size_t done = write_at(h->fd, h->buf.data(), h->buf.size(), h->buf_start);
    if (done < h->buf.size()) {
        // write_failed_at logs and does other work that may change errno, but fail() must record
        // the reason of the write itself.
        int saved = errno;
        write_failed_at(h, h->buf_start + static_cast<int64_t>(done));
        errno = saved;
        return fail(AVI_ERR_WRITE);
    }
    h->buf_start += static_cast<int64_t>(h->buf.size());
    h->buf.clear();
    return 0;
}

// Appends one chunk to the buffer and the index and then decides whether to flush. The checks come
// before any change. A chunk with an odd length gets a zero byte behind it, which the stored
// length does not include.
int write_chunk(avi_handle* h, Kind kind, const void* data, long len, int key) {
    if (!h) return fail(AVI_ERR_NOT_PERM);
    if (h->s.mode != AVI_MODE_WRITE) return fail(AVI_ERR_NOT_PERM);
    if (len < 0 || (len > 0 && !data)) return fail(AVI_ERR_WRITE);
    if (h->write_failed) {
        errno = EIO;
        return fail(AVI_ERR_WRITE);
    }
    // Leaves room for the index at the end of the file: 16 bytes for each entry so far, plus 32,
    // which equals this chunk's header (8), its index entry (16) and the header of the index chunk
    // (8). This also keeps pos within the limit before it is narrowed to 32 bits below.
    if (h->s.pos + 16 * static_cast<int64_t>(h->s.n_idx) + len + 32 > AVI_MAX_LEN) return fail(AVI_ERR_SIZELIM);

    avi_index_entry e{};
    uint32_t flags = 0;
    switch (kind) {
        case Kind::Video1:
            avi_chunk_id(e.id, h->s.v1.stream, "dc");
            flags = key ? AVIIF_KEYFRAME : 0;
            break;
        case Kind::Video2:
            avi_chunk_id(e.id, h->s.v2.stream, "dc");
            flags = key ? AVIIF_KEYFRAME : 0;
            break;
        case Kind::Sound:
            avi_chunk_id(e.id, h->s.a.stream, "wb");
            // Sound chunks carry the key flag regardless of the caller; text chunks carry no flag.
            flags = AVIIF_KEYFRAME;
            break;
        case Kind::Text: avi_chunk_id(e.id, h->s.t.stream, "tx"); break;
        case Kind::Text2:
            // The second text stream exists only when AVI_define_text found a second video, so its
            // chunks are refused otherwise.
            if (!has_text2(h->s)) return fail(AVI_ERR_NOT_PERM);
            avi_chunk_id(e.id, h->s.t2.stream, "tx");
            break;
        default: return fail(AVI_ERR_WRITE);
    }
    e.flags = flags;
    const size_t padded = static_cast<size_t>(len) + (len & 1);
    // Make room in the buffer first, so a failure here leaves this chunk unstarted.
    if (!h->buf.empty() && h->buf.size() + 8 + padded > AVI_IO_BUFFER && flush_buffer(h) < 0) return -1;
    // An empty buffer has no position of its own. From here buf_start plus the buffer size equals
    // pos between calls, and the recovery below relies on that.
    if (h->buf.empty()) h->buf_start = h->s.pos;
    // Must follow the flush above. The position is that of the chunk's header, counted from the
    // start of the file and not from the data list.
    e.pos = static_cast<uint32_t>(h->s.pos);
    e.len = static_cast<uint32_t>(len);
    try {
        // Grows by a fixed step so the vector does not pick its own, larger growth on a long
        // recording.
        if (h->index.size() == h->index.capacity()) h->index.reserve(h->index.capacity() + AVI_INDEX_STEP);
        h->index.push_back(e);
    } catch (const std::bad_alloc&) {
        return fail(AVI_ERR_NO_MEM);
    }
    h->s.n_idx = static_cast<int32_t>(h->index.size());
    uint8_t hdr[8];
    std::memcpy(hdr, e.id, 4);
    put_le32(hdr + 4, static_cast<uint32_t>(len));
    try {
        h->buf.insert(h->buf.end(), hdr, hdr + 8);
        if (len > 0) {
            auto* p = static_cast<const uint8_t*>(data);
            h->buf.insert(h->buf.end(), p, p + len);
        }
        if (len & 1) h->buf.push_back(0);
    } catch (const std::bad_alloc&) {
        // pos has not moved yet, so pos minus buf_start is the buffer size before this chunk. With
        // buf_start 2048 and pos 2500 the buffer is cut back to 452 bytes, and the index entry
        // goes with it.
        h->buf.resize(static_cast<size_t>(h->s.pos - h->buf_start));
        h->index.pop_back();
        h->s.n_idx = static_cast<int32_t>(h->index.size());
        return fail(AVI_ERR_NO_MEM);
    }
    h->s.pos += 8 + static_cast<int64_t>(padded);
    switch (kind) {
        case Kind::Video1: ++h->s.v1.frames; break;
        case Kind::Video2: ++h->s.v2.frames; break;
        case Kind::Sound:
            h->s.a.bytes += len;
            ++h->s.a.chunks;
            break;
        case Kind::Text: ++h->s.t.chunks; break;
        case Kind::Text2: ++h->s.t2.chunks; break;
        default: break;
    }
    if (kind != Kind::Sound) {
        h->s.last_pos = e.pos;
        h->s.last_len = static_cast<int32_t>(len);
    }

    auto lag = g_lag_source.load();
    // At a lag of 30 or more the chunk stays in memory until the buffer is full, which spares
    // small writes while the writer is behind. hold_flush suppresses the flush here, but the one
    // that makes room at the top of this function still takes place.
    int lag_pct = lag ? lag() : 0;
    if (!h->hold_flush && (lag_pct < 30 || h->buf.size() >= AVI_IO_BUFFER)) {
        if (flush_buffer(h) < 0) return -1;
    }
    return 0;
}

void define_video(avi_video_track& t, avi_state& s, int width, int height, double fps, const char* comp) {
    t.width = width;
    t.height = height;
    t.fps = fps;
    std::memset(t.compressor, 0, sizeof t.compressor);
    if (comp) std::strncpy(t.compressor, comp, 4);
    t.compressor[4] = '\0';
    // Numbers are handed out in the order of the define calls, and the header lists the streams by
    // kind: video, second video, sound, text, second text. The calls have to keep that order,
    // because a reader numbers streams by their place in the header.
    t.stream = s.streams++;
    avi_chunk_id(t.tag, t.stream, "dc");
}

// The head of a stream list: "LIST", its size, "strl", a 64-byte "strh" of
// the given type and handler, and the "strf" header at offset 84.
void stream_list_head(uint8_t* p, uint32_t list_size, const char* type, const char* handler, uint32_t format_size) {
    // The offsets follow from the sizes: 12 bytes up to "strl", then 8 + 64 for "strh", which puts
    // "strf" at 84 and its payload at 92. Fields not set here or by the callers stay zero from the
    // memset in AVI_close_output_file.
    put_fourcc(p + 0, "LIST");
    put_le32(p + 4, list_size);
    put_fourcc(p + 8, "strl");
    put_fourcc(p + 12, "strh");
    put_le32(p + 16, 64);
    put_fourcc(p + 20, type);
    std::memcpy(p + 24, handler, 4);
    put_le32(p + 60, 0xFFFFFFFFu);  // quality
    put_fourcc(p + 84, "strf");
    put_le32(p + 88, format_size);
}

void video_list(uint8_t* p, const avi_video_track& t, uint32_t us) {
    // The list size leaves out its own 8-byte header: 4 for "strl", 72 for "strh" and 48 for a
    // 40-byte "strf" make 124, so the list takes 132 bytes in the header.
    stream_list_head(p, 124, "vids", t.compressor, 40);
    // Scale over rate, here us / 1000000, is the length of a frame in seconds. parse_header_list
    // reads the pair back from the same places.
    put_le32(p + 40, us);
    put_le32(p + 44, 1000000);
    put_le32(p + 48, static_cast<uint32_t>(t.start));
    put_le32(p + 52, static_cast<uint32_t>(t.frames));
    put_le32(p + 92, 40);
    put_le32(p + 96, static_cast<uint32_t>(t.width));
    put_le32(p + 100, static_cast<uint32_t>(t.height));
    put_le16(p + 104, 1);
    put_le16(p + 106, 24);
    std::memcpy(p + 108, t.compressor, 4);
    put_le32(p + 112, static_cast<uint32_t>(t.width) * static_cast<uint32_t>(t.height));
}

void text_list(uint8_t* p, const avi_text_track& t, uint32_t us) {
    // 4 + 72 + 8 + 64 = 148, so a text list takes 156 bytes. The value at offset 96 is what
    // parse_header_list reads back 4 bytes into the format payload.
    stream_list_head(p, 148, "txts", "USER", 64);
    put_le32(p + 40, us);
    put_le32(p + 44, 1000000);
    put_le32(p + 52, static_cast<uint32_t>(t.chunks));
    put_le32(p + 92, 100);
    put_le32(p + 96, static_cast<uint32_t>(t.value));
}

}  // namespace

int AVI_errno() { return t_errno; }
void AVI_set_errno(int code) { t_errno = code; }

std::string AVI_error_text() {
    int code = t_errno;
    const char* text = kErrorText[(code >= 0 && code < 14) ? code : 14];
    char buf[256];
    // Only these codes come from a system call, so only they get the text of the saved errno
    // appended.
    if (code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE) {
        char msg[192];
        std::snprintf(msg, sizeof msg, "%s - %s", text, std::strerror(t_sys_errno));
        std::snprintf(buf, sizeof buf, "avi - %s", msg);
    } else {
        std::snprintf(buf, sizeof buf, "avi - %s", text);
    }
    return buf;
}

void AVI_report_error(const char* label) {
    int code = t_errno;
    const char* text = kErrorText[(code >= 0 && code < 14) ? code : 14];
    std::fprintf(stderr, "%s: %s\n", label ? label : "avi", text);
    if (code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE) std::fprintf(stderr, "REASON: %s\n", std::strerror(t_sys_errno));
}

void AVI_set_lag_source(int (*lag)()) { g_lag_source.store(lag); }

// Turns a rate into microseconds per frame, with 0 for a rate that is not finite or is below
// 0.001. Two widths lower the rate first: 30 at width 1920 becomes 29.9 and gives 33444, at 1280
// it becomes 29.95 and gives 33388. Other widths round to the nearest, so 30 gives 33333.
uint32_t AVI_frame_duration(double f, int width) {
    if (!std::isfinite(f) || f < 0.001) return 0;
    double d = f;
    if (width == 1280) d = f - 0.05;
    else if (width == 1920) d = f - 0.1;
    if (d != f && d >= 0.001) {
        double us = 1000000.0 / d;
        return us >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
    }
    double us = 1000000.0 / f + 0.5;
    return us >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

// Lengthens a duration slightly when its rate lies just above a common one, and otherwise returns
// it unchanged. 33333 means 30.0003 frames per second; the nearest rate at or below is 30 and the
// next above is 31, so the result is ceil(33333.33) = 33334. The result is never shorter than the
// input.
uint32_t AVI_playable_duration(uint32_t us) {
    if (us == 0 || us == 0xFFFFFFFFu) return us;
    const double r = 1000000.0 / us;
    double lower = 0.0, upper = 0.0;  // the common rates next below (or at) and above r
    auto consider = [&](double f) {
        if (f <= r && f > lower) lower = f;
        if (f > r && (upper == 0.0 || f < upper)) upper = f;
    };
    // Steps of a twelfth cover the rates up to 30, whole numbers go on to 60, and the last list
    // holds the rates divided by 1.001. Each call only narrows the two bounds, so the order of the
    // loops does not matter.
    for (int n = 1; n <= 360; ++n) consider(n / 12.0);
    for (int n = 31; n <= 60; ++n) consider(n);
    for (int n : {80, 120, 240}) consider(n);
    for (int n : {12, 15, 24, 30, 48, 60}) consider(n * 1000.0 / 1001.0);
    // With no common rate within one percent below, the duration stays as it is: 100 frames per
    // second finds 80 as its lower neighbour, which is too far away.
    if (lower == 0.0 || r - lower > r * 0.01) return us;
    // Lengthen also when the rate below is only a little farther than the
    // one above: players weigh the two by how well they fit the first frames.
    if (upper != 0.0 && r - lower > 1.5 * (upper - r)) return us;
    // Subtracting the tiny amount keeps an exact quotient from being rounded up: 25 frames per
    // second stays at 40000 and does not become 40001.
    const double safe = std::ceil(1000000.0 / lower - 1e-9);
    return safe >= 4294967295.0 ? 0xFFFFFFFFu : std::max(us, static_cast<uint32_t>(safe));
}

// The caller owns the handle until AVI_finish_file, which closes and frees it. An existing file at
// the path is emptied. Null means failure, with the code in AVI_errno.
avi_handle* AVI_create_file(const char* path) {
    auto* h = new (std::nothrow) avi_handle;
    if (!h) {
        fail(AVI_ERR_NO_MEM);
        return nullptr;
    }
    try {
        h->buf.reserve(AVI_IO_BUFFER + 64);
    } catch (const std::bad_alloc&) {
        delete h;
        fail(AVI_ERR_NO_MEM);
        return nullptr;
    }
    h->fd = bfs::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (h->fd < 0) {
        fail(AVI_ERR_OPEN);
        delete h;
        return nullptr;
    }
    // Reserves the place of the header, which is only known later. Until AVI_refresh_header or
    // AVI_finish_file fills it in, the file starts with zeros and walk_top_level refuses it as not
    // an AVI file.
    uint8_t zero[AVI_HEADER_BYTES] = {};
    if (write_at(h->fd, zero, sizeof zero, 0) != sizeof zero) {
        // Before close(), which could replace the errno of the failed write.
        fail(AVI_ERR_WRITE);
        ::close(h->fd);
        delete h;
        return nullptr;
    }
    h->s.pos = AVI_HEADER_BYTES;
    h->s.movi_start = AVI_HEADER_BYTES;
    h->buf_start = AVI_HEADER_BYTES;
    h->s.mode = AVI_MODE_WRITE;
    return h;
}

void AVI_define_video(avi_handle* h, int width, int height, double fps, const char* compressor) {
    // The define calls are silently ignored on a null handle or one opened for reading.
    if (!h || h->s.mode == AVI_MODE_READ) return;
    define_video(h->s.v1, h->s, width, height, fps, compressor);
}

void AVI_define_video2(avi_handle* h, int width, int height, double fps, const char* compressor) {
    if (!h || h->s.mode == AVI_MODE_READ) return;
    define_video(h->s.v2, h->s, width, height, fps, compressor);
}

void AVI_define_audio(avi_handle* h, int channels, long rate, int bits, int format) {
    if (!h || h->s.mode == AVI_MODE_READ) return;
    h->s.a.channels = channels;
    h->s.a.rate = static_cast<int32_t>(rate);
    h->s.a.bits = bits;
    h->s.a.format = format;
    h->s.a.stream = h->s.streams++;
    avi_chunk_id(h->s.a.tag, h->s.a.stream, "wb");
}

void AVI_define_text(avi_handle* h, int value) {
    if (!h || h->s.mode == AVI_MODE_READ) return;
    h->s.t.value = value;
    h->s.t.stream = h->s.streams++;
    avi_chunk_id(h->s.t.tag, h->s.t.stream, "tx");
    // The second text stream is declared only if the second video already is, so AVI_define_video2
    // has to come before this call.
    if (has_video2(h->s)) {
        h->s.t2.value = value;
        h->s.t2.stream = h->s.streams++;
        avi_chunk_id(h->s.t2.tag, h->s.t2.stream, "tx");
    }
}

int AVI_put_video(avi_handle* h, const void* data, long len, int key) {
    if (!h || h->s.mode != AVI_MODE_WRITE) return fail(AVI_ERR_NOT_PERM);
    // The first key frame of a track that begins after the other one gets a start offset, which
    // the header stores in this track's own frame units. With 4 frames in the second video and
    // equal durations the offset is 33333 * 3 / 33333 = 3. A duration of 0 gives offset 0 and
    // avoids the division.
    if (key && h->s.v1.frames == 0 && h->s.v2.frames > 0) {
        uint32_t d1 = track_duration(h, h->s.v1), d2 = track_duration(h, h->s.v2);
        h->s.v1.start = d1 ? static_cast<int32_t>((static_cast<int64_t>(d2) * (h->s.v2.frames - 1)) / d1) : 0;
    }
    return write_chunk(h, Kind::Video1, data, len, key);
}

int AVI_put_video2(avi_handle* h, const void* data, long len, int key) {
    if (!h || h->s.mode != AVI_MODE_WRITE) return fail(AVI_ERR_NOT_PERM);
    // The mirror of AVI_put_video. At most one track gets an offset this way, because it needs
    // frames in the other track while it has none itself.
    if (key && h->s.v2.frames == 0 && h->s.v1.frames > 0) {
        uint32_t d1 = track_duration(h, h->s.v1), d2 = track_duration(h, h->s.v2);
        h->s.v2.start = d2 ? static_cast<int32_t>((static_cast<int64_t>(d1) * (h->s.v1.frames - 1)) / d2) : 0;
    }
    return write_chunk(h, Kind::Video2, data, len, key);
}

int AVI_put_audio(avi_handle* h, const void* data, long len) { return write_chunk(h, Kind::Sound, data, len, 1); }
int AVI_put_text(avi_handle* h, const void* data, long len) { return write_chunk(h, Kind::Text, data, len, 0); }
int AVI_put_text2(avi_handle* h, const void* data, long len) { return write_chunk(h, Kind::Text2, data, len, 0); }

// Repeats a chunk through the index alone: the new entry points at bytes already in the file, no
// data is written and pos does not move. With nothing to repeat it returns 0 and changes nothing.
int AVI_dup_last_frame(avi_handle* h) {
    if (!h || h->s.mode != AVI_MODE_WRITE) return fail(AVI_ERR_NOT_PERM);
    if (h->s.last_pos == 0) return 0;
    avi_index_entry e{};
    std::memcpy(e.id, "00db", 4);
    e.flags = AVIIF_KEYFRAME;
    e.pos = static_cast<uint32_t>(h->s.last_pos);
    e.len = static_cast<uint32_t>(h->s.last_len);
    try {
        if (h->index.size() == h->index.capacity()) h->index.reserve(h->index.capacity() + AVI_INDEX_STEP);
        h->index.push_back(e);
    } catch (const std::bad_alloc&) {
        return fail(AVI_ERR_NO_MEM);
    }
    h->s.n_idx = static_cast<int32_t>(h->index.size());
    ++h->s.v1.frames;
    // The repeat is invisible to a player that reads the data in order, so the final header tells
    // players to follow the index.
    h->s.must_use_index = 1;
    return 0;
}

// Only builds the AVI_HEADER_BYTES of the header in out; nothing is written or closed here. With
// with_index set, pos must already include the index chunk, because the size of the data list is
// computed back from it.
int AVI_close_output_file(const avi_handle* h, uint8_t* out, int with_index) {
    if (!h || !out) return fail(AVI_ERR_NOT_PERM);
    const avi_state& s = h->s;
    std::memset(out, 0, AVI_HEADER_BYTES);
    const uint32_t us1 = track_duration(h, s.v1);
    int streams = 1 + (has_video2(s) ? 1 : 0) + (has_sound(s) ? 1 : 0) + (has_text(s) ? 1 : 0) + (has_text2(s) ? 1 : 0);
    // The first 220 bytes are 88 up to the first stream list plus its 132. With every stream
    // present the sum is 220 + 132 + 108 + 156 + 156 = 772, well below the bound that leaves room
    // for the "JUNK" chunk and the data list's header.
    int n = 220 + (has_video2(s) ? 132 : 0) + (has_sound(s) ? 108 : 0) + (has_text(s) ? 156 : 0) + (has_text2(s) ? 156 : 0);
    if (n >= 2028) {
        std::fprintf(stderr, "AVI_close_output_file: # of header bytes too small\n");
        return fail(AVI_ERR_WRITE);
    }
    uint32_t flags = AVIF_WASCAPTUREFILE;
    if (with_index) flags |= AVIF_HASINDEX | (s.must_use_index ? AVIF_MUSTUSEINDEX : 0);

    put_fourcc(out + 0, "RIFF");
    put_le32(out + 4, static_cast<uint32_t>(s.pos - 8));
    put_fourcc(out + 8, "AVI ");
    put_fourcc(out + 12, "LIST");
    // The list's content starts at offset 20, behind its own size field, and ends at n.
    put_le32(out + 16, static_cast<uint32_t>(n - 20));
    put_fourcc(out + 20, "hdrl");
    put_fourcc(out + 24, "avih");
    put_le32(out + 28, 56);
    put_le32(out + 32, us1);
    put_le32(out + 36, 10000000);
    put_le32(out + 44, flags);
    put_le32(out + 48, static_cast<uint32_t>(s.v1.frames));
    put_le32(out + 56, static_cast<uint32_t>(streams));
    put_le32(out + 64, static_cast<uint32_t>(s.v1.width));
    put_le32(out + 68, static_cast<uint32_t>(s.v1.height));
    video_list(out + 88, s.v1, us1);

    int at = 220;
    if (has_video2(s)) {
        video_list(out + at, s.v2, track_duration(h, s.v2));
        at += 132;
    }
    if (has_sound(s)) {
        uint8_t* p = out + at;
        const uint32_t bps = static_cast<uint32_t>(bytes_per_sample(s.a));
        stream_list_head(p, 100, "auds", "WAV2", 16);
        // Scale and rate both carry the bytes per sample, so their quotient is the sample rate,
        // and the length field counts samples. parse_header_list multiplies that length back into
        // bytes.
        put_le32(p + 40, bps);
        put_le32(p + 44, bps * static_cast<uint32_t>(s.a.rate));
        put_le32(p + 52, static_cast<uint32_t>(s.a.bytes / bps));
        put_le32(p + 56, static_cast<uint32_t>(s.a.rate));
        put_le32(p + 64, bps);
        put_le16(p + 92, static_cast<uint32_t>(s.a.format));
        put_le16(p + 94, static_cast<uint32_t>(s.a.channels));
        put_le32(p + 96, static_cast<uint32_t>(s.a.rate));
        put_le32(p + 100, bps * static_cast<uint32_t>(s.a.rate));
        put_le16(p + 104, bps);
        put_le16(p + 106, static_cast<uint32_t>(s.a.bits));
        at += 108;
    }
    if (has_text(s)) {
        text_list(out + at, s.t, us1);
        at += 156;
    }
    if (has_text2(s)) {
        text_list(out + at, s.t2, us1);
        at += 156;
    }
    // Fills the gap so that the data list always starts at the same offset: the chunk begins at
    // "at" and takes 8 + 2028 - at bytes, which ends it at 2036 whatever streams there are.
    put_fourcc(out + at, "JUNK");
    put_le32(out + at + 4, static_cast<uint32_t>(2028 - at));
    put_fourcc(out + 2036, "LIST");
    // The list counts from "movi" at 2044 to the end of the data. With an index, pos lies 8 + 16 *
    // n_idx further on: 3 entries behind data ending at 5000 give pos 5056, and 5056 - 48 - 2052 =
    // 2956, the same as 5000 - 2044.
    int64_t movi = with_index ? s.pos - 16 * static_cast<int64_t>(s.n_idx) - 2052 : s.pos - 2044;
    put_le32(out + 2040, static_cast<uint32_t>(movi));
    put_fourcc(out + 2044, "movi");
    return 0;
}

// Makes the file readable as it stands in the middle of a recording. The header is built without
// the index flag, since the index exists only in memory until the file is finished.
int AVI_refresh_header(avi_handle* h) {
    if (!h || h->s.mode != AVI_MODE_WRITE) return fail(AVI_ERR_NOT_PERM);
    if (h->write_failed) {
        errno = EIO;
        return fail(AVI_ERR_WRITE);
    }
    // The data goes first, so the header does not count chunks that have not been written. A
    // failed flush also shortens pos and the counts.
    if (flush_buffer(h) < 0) return -1;
    uint8_t hdr[AVI_HEADER_BYTES];
    if (AVI_close_output_file(h, hdr, 0) < 0) return -1;
    if (write_at(h->fd, hdr, sizeof hdr, 0) != sizeof hdr) return fail(AVI_ERR_WRITE);
    return 0;
}

// Frees the handle in all cases, also when it returns -1, so the caller must not use it
// afterwards. A failing step does not stop the later ones: as much of the file as possible is
// completed, and a later failure replaces the code of an earlier one.
int AVI_finish_file(avi_handle* h) {
    if (!h) return fail(AVI_ERR_NOT_PERM);
    int ret = 0;
    if (h->s.mode == AVI_MODE_WRITE) {
        int code = AVI_ERR_NONE;
        if (flush_buffer(h) < 0) code = AVI_ERR_WRITE;
        // The index chunk at the end of the data.
        std::vector<uint8_t> idx;
        bool indexed = false;
        try {
            idx.resize(8 + 16 * h->index.size());
            put_fourcc(idx.data(), "idx1");
            put_le32(idx.data() + 4, static_cast<uint32_t>(16 * h->index.size()));
            // The entries are copied as they lie in memory, so avi_index_entry must keep the
            // 16-byte layout of the file.
            if (!h->index.empty()) std::memcpy(idx.data() + 8, h->index.data(), 16 * h->index.size());
            indexed = write_at(h->fd, idx.data(), idx.size(), h->s.pos) == idx.size();
        } catch (const std::bad_alloc&) {
            indexed = false;
        }
        if (indexed) {
            // Before the header is built, because both the RIFF size and the size of the data list
            // are taken from pos. After a failed index write pos stays at the end of the data, and
            // the header then claims no index.
            h->s.pos += static_cast<int64_t>(idx.size());
        } else {
            code = AVI_ERR_WRITE_INDEX;
            t_sys_errno = errno;
        }
        uint8_t hdr[AVI_HEADER_BYTES];
        if (AVI_close_output_file(h, hdr, indexed ? 1 : 0) < 0 ||
            write_at(h->fd, hdr, sizeof hdr, 0) != sizeof hdr) {
            code = AVI_ERR_CLOSE;
            t_sys_errno = errno;
        }
        // Cuts off what lies behind pos, such as a partly written index or chunks that
        // AVI_restore_state gave up.
        if (::ftruncate(h->fd, h->s.pos) != 0) {
            code = AVI_ERR_CLOSE;
            t_sys_errno = errno;
        }
        if (code != AVI_ERR_NONE || h->write_failed) {
            t_errno = code != AVI_ERR_NONE ? code : AVI_ERR_WRITE;
            ret = -1;
        }
    }
    if (h->fd >= 0 && ::close(h->fd) != 0 && ret == 0) ret = fail(AVI_ERR_CLOSE);
    delete h;
    return ret;
}

// Room left after setting aside the index so far and its 8-byte header. The next chunk's own
// header and index entry are not taken off, so write_chunk accepts a payload of at most this value
// minus 24.
long AVI_bytes_left(const avi_handle* h) {
    if (!h || h->s.mode == AVI_MODE_READ) return 0;
    int64_t left = AVI_MAX_LEN - 8 - 16 * static_cast<int64_t>(h->s.n_idx) - h->s.pos;
    return left > 0 ? static_cast<long>(left) : 0;
}

// Takes the recording back to an earlier copy of its state, dropping the chunks written since. The
// copy must come from this same handle. A write failure is not undone by it: write_failed stays
// set and further chunks are refused.
int AVI_restore_state(avi_handle* h, const avi_state& s) {
    if (!h || h->s.mode != AVI_MODE_WRITE || s.mode != AVI_MODE_WRITE) return fail(AVI_ERR_NOT_PERM);
    if (s.n_idx < 0 || static_cast<size_t>(s.n_idx) > h->index.size() || s.pos > h->s.pos) return fail(AVI_ERR_NOT_PERM);
    // The end of the copy may lie inside the buffer. With the buffer starting at 8000 and the
    // copy's pos at 9000, the flush puts the bytes from 8000 to 9000 on the file before the buffer
    // is emptied below.
    if (!h->write_failed && flush_buffer(h) < 0) return -1;
    if (s.pos > h->s.pos || static_cast<size_t>(s.n_idx) > h->index.size()) return fail(AVI_ERR_WRITE);
    // Entries after the copy belong to chunks that the file will no longer hold.
    h->s = s;
    h->index.resize(static_cast<size_t>(s.n_idx));
    h->buf.clear();
    h->buf_start = s.pos;
    return 0;
}

long AVI_video_frames(const avi_handle* h) { return h ? h->s.v1.frames : 0; }
int AVI_video_width(const avi_handle* h) { return h ? h->s.v1.width : 0; }
int AVI_video_height(const avi_handle* h) { return h ? h->s.v1.height : 0; }
double AVI_frame_rate(const avi_handle* h) { return h ? h->s.v1.fps : 0.0; }
const char* AVI_video_compressor(const avi_handle* h) { return h ? h->s.v1.compressor : ""; }
int AVI_audio_channels(const avi_handle* h) { return h ? h->s.a.channels : 0; }
int AVI_audio_bits(const avi_handle* h) { return h ? h->s.a.bits : 0; }
int AVI_audio_format(const avi_handle* h) { return h ? h->s.a.format : 0; }
long AVI_audio_rate(const avi_handle* h) { return h ? h->s.a.rate : 0; }
long AVI_audio_bytes(const avi_handle* h) { return h ? static_cast<long>(h->s.a.bytes) : 0; }

// ---------------------------------------------------------------- reading

namespace {

// An offset of -1 means that the part was not found. For data lists and index chunks the first one
// counts, and later ones are ignored.
struct TopLevel {
    std::vector<uint8_t> hdrl;
    int64_t movi = -1;       // behind the list type
    int64_t movi_end = -1;
    int64_t idx1 = -1;       // the chunk's header
    uint32_t idx1_len = 0;
};

// Walks the chunks of the RIFF form. Returns an error code or 0.
int walk_top_level(int fd, int64_t size, bool want_hdrl, TopLevel& top) {
    uint8_t head[12];
    if (!read_at(fd, head, 12, 0)) return AVI_ERR_READ;
    if (!is_fourcc_nocase(head, "RIFF") || !is_fourcc_nocase(head + 8, "AVI ")) return AVI_ERR_NO_AVI;
    int64_t p = 12;
    while (p + 8 <= size) {
        uint8_t ck[12];
        if (!read_at(fd, ck, 8, p)) break;
        // A zeroed identifier is no chunk: clusters that were allocated but
        // never written read as zeros, and walking them 8 bytes at a time
        // would take minutes on a large file.
        if (le32(ck) == 0) break;
        int64_t len = le32(ck + 4);
        len += len & 1;
        // A chunk that reaches past the end of the file ends the walk below
        // (p then lies behind the end).
        if (is_fourcc(ck, "LIST")) {
            if (len < 4 || !read_at(fd, ck + 8, 4, p + 8)) break;
            if (is_fourcc(ck + 8, "hdrl") && top.hdrl.empty() && want_hdrl) {
                int64_t body = len - 4;
                // The length comes from the file, so it is checked against both the cap and the
                // file size before memory is taken for it.
                if (body > kMaxHeaderList || p + 12 + body > size) return AVI_ERR_NO_HDRL;
                top.hdrl.resize(static_cast<size_t>(body));
                if (body > 0 && !read_at(fd, top.hdrl.data(), static_cast<size_t>(body), p + 12)) return AVI_ERR_READ;
                // An empty list was found all the same; one filler byte keeps it from being taken
                // for a missing one in the tests on hdrl.empty().
                if (top.hdrl.empty()) top.hdrl.push_back(0);
            } else if (is_fourcc(ck + 8, "movi") && top.movi < 0) {
                top.movi = p + 12;
                top.movi_end = p + 8 + len;
            }
        } else if (is_fourcc(ck, "idx1") && top.idx1 < 0) {
            top.idx1 = p;
            top.idx1_len = le32(ck + 4);
        }
        p += 8 + len;
    }
    if (want_hdrl && top.hdrl.empty()) return AVI_ERR_NO_HDRL;
    if (top.movi < 0) return AVI_ERR_NO_MOVI;
    return 0;
}

// v1_format is set once a format header of the first video was read, which AVI_scan_file requires
// before it accepts a file.
struct StreamInfo {
    bool v1_format = false;
};

// Reads the stream lists of the header list into the handle.
void parse_header_list(const std::vector<uint8_t>& b, avi_state& s, StreamInfo& info) {
    const size_t n = b.size();
    // Counts the stream headers, whatever their type, because chunk identifiers refer to a stream
    // by its place in the list.
    int number = -1;
    // The stream whose format header is expected next. It ties a "strf" to the "strh" before it
    // and is cleared after use, so a second format header, or one behind an ignored stream,
    // changes nothing.
    enum { None, V1, V2, A, T, T2 } last = None;
    bool have_v2 = false, have_a = false, have_t = false, have_t2 = false;
    for (size_t q = 0; q + 8 <= n;) {
        uint32_t len = le32(&b[q + 4]);
        size_t end = q + 8 + static_cast<size_t>(len) + (len & 1);
        // The second test catches a sum that wraps where size_t has 32 bits. Without it q could
        // move backwards.
        if (end > n || end < q) break;
        if (is_fourcc(&b[q], "LIST") && len >= 4 && is_fourcc(&b[q + 8], "strl")) {
            for (size_t r = q + 12; r + 8 <= q + 8 + len;) {
                uint32_t sl = le32(&b[r + 4]);
                size_t send = r + 8 + static_cast<size_t>(sl);
                if (send > q + 8 + len) break;
                const uint8_t* d = &b[r + 8];
                if (is_fourcc(&b[r], "strh") && sl >= 36) {
                    ++number;
                    last = None;
                    if (number >= kMaxStreams) break;
                    uint32_t scale = le32(d + 20), rate = le32(d + 24);
                    double fps = scale ? static_cast<double>(rate) / scale : 0.0;
                    // Rounded to the nearest microsecond: scale 1001 and rate 30000 give 33366.67
                    // and so 33367. The cap keeps the conversion to 32 bits defined, and a rate of
                    // 0 gives 0, which track_duration treats as unknown.
                    uint32_t us = rate ? static_cast<uint32_t>(std::min(4294967295.0, std::floor(1000000.0 * scale / rate + 0.5))) : 0;
                    if (is_fourcc(d, "vids")) {
                        // Only stream 0 can become the first video. The first video stream with
                        // any other number becomes the second, and further ones are skipped.
                        avi_video_track& t = number == 0 ? s.v1 : s.v2;
                        if (number == 0 || !have_v2) {
                            if (number != 0) have_v2 = true;
                            std::memcpy(t.compressor, d + 4, 4);
                            t.compressor[4] = '\0';
                            t.fps = fps;
                            t.us_per_frame = us;
                            t.stream = number;
                            t.start = static_cast<int32_t>(le32(d + 28));
                            t.frames = static_cast<int32_t>(std::min<uint32_t>(le32(d + 32), 0x7FFFFFFF));
                            last = number == 0 ? V1 : V2;
                        }
                    } else if (is_fourcc(d, "auds") && !have_a) {
                        have_a = true;
                        s.a.stream = number;
                        s.a.bytes = le32(d + 32);  // in samples until the format is known
                        last = A;
                    } else if (is_fourcc(d, "txts") && !have_t) {
                        have_t = true;
                        s.t.stream = number;
                        s.t.chunks = static_cast<int32_t>(std::min<uint32_t>(le32(d + 32), 0x7FFFFFFF));
                        // The first text stream's rate replaces the fps of the first video. The
                        // video's us_per_frame is left as read, and track_duration prefers that.
                        if (scale) s.v1.fps = fps;
                        last = T;
                    } else if (is_fourcc(d, "txts") && !have_t2) {
                        have_t2 = true;
                        s.t2.stream = number;
                        s.t2.chunks = static_cast<int32_t>(std::min<uint32_t>(le32(d + 32), 0x7FFFFFFF));
                        last = T2;
                    }
                } else if (is_fourcc(&b[r], "strf")) {
                    if ((last == V1 || last == V2) && sl >= 12) {
                        avi_video_track& t = last == V1 ? s.v1 : s.v2;
                        t.width = static_cast<int32_t>(le32(d + 4));
                        t.height = static_cast<int32_t>(le32(d + 8));
                        if (last == V1) info.v1_format = true;
                    } else if (last == A && sl >= 16) {
                        s.a.format = static_cast<int32_t>(le16(d));
                        s.a.channels = static_cast<int32_t>(le16(d + 2));
                        s.a.rate = static_cast<int32_t>(le32(d + 4));
                        s.a.bits = static_cast<int32_t>(le16(d + 14));
                    } else if ((last == T || last == T2) && sl >= 8) {
                        (last == T ? s.t : s.t2).value = static_cast<int32_t>(le32(d + 4));
                    }
                    last = None;
                }
                r = send + (sl & 1);
            }
        }
        q = end;
    }
    s.streams = number + 1 > kMaxStreams ? kMaxStreams : number + 1;
    // Only possible now, since the format header comes after the stream header. If no format was
    // read, the factor is 1.
    if (have_a) s.a.bytes *= bytes_per_sample(s.a);
}

// Chunk lengths an intact chunk may have, for a walk over damaged data.
constexpr uint32_t kMaxVideoChunk = 4 * 1024 * 1024;
constexpr uint32_t kMaxSoundChunk = 1024 * 1024;
// Stricter than the limit above, because a search for the next header has nothing but the length
// to judge a sound chunk by; its payload has no known beginning.
constexpr uint32_t kMaxSoundResync = 64 * 1024;
constexpr uint32_t kMinTextChunk = 28, kMaxTextChunk = 4096;

// The walk of one data list (AVI_walk_data).
class data_walk {
public:
    // The identifiers are fixed here, so the streams in s must be declared before the walk. A null
    // damage means an intact file is expected: the walk then ends at the first thing it does not
    // recognise.
    data_walk(avi_file_window& rd, avi_state& s, avi_damage* damage) : rd_(rd), s_(s), dmg_(damage), ids_(s) {}

    // Counts again from zero while going through the chunks from movi_start. With damage given it
    // jumps over unreadable stretches, but keeps what follows only once the times in the text
    // chunks show that it continues the recording. On return s_.pos is the end of the kept data
    // and ents its index.
    void run(std::vector<avi_index_entry>& ents) {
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
        // Everything roll_back needs to undo the work since a damaged stretch. Any new result that
        // the loop keeps must be added here as well.
        struct checkpoint {
            avi_state s;
            size_t n = 0;
            int64_t end = 0;
            size_t stretches = 0;
            int damaged = 0;
            int64_t skipped = 0;
        } cp;
        // The copy is taken only when no earlier stretch is still open, so several stretches in a
        // row all fall back to the first one. A camera has to prove itself only if it has an
        // earlier time to compare with.
        auto skip_to = [&](int64_t from, int64_t to) {
            if (!pending[0] && !pending[1])
                cp = {s_, ents.size(), end, dmg_->stretches.size(), dmg_->damaged, dmg_->skipped_bytes};
            pending[0] = pending[0] || have_time[0];
            pending[1] = pending[1] || have_time[1];
            ++dmg_->damaged;
            dmg_->skipped_bytes += to - from;
            dmg_->stretches.push_back({from, to});
        };
        // Back to where the damaged stretch began: what follows it is not
        // this recording's.
        auto roll_back = [&]() {
            s_ = cp.s;
            ents.resize(cp.n);
            end = cp.end;
            dmg_->stretches.resize(cp.stretches);
            dmg_->damaged = cp.damaged;
            dmg_->skipped_bytes = cp.skipped;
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
            if (is_fourcc(hd, "idx1") && index_at(p, le32(hd + 4))) {
                at_index = true;  // a repair cut short wrote it
                break;
            }
            // Steps into a list instead of over it, so that its chunks are walked like the others.
            // The 12 bytes of its header count as kept data.
            if (is_fourcc(hd, "LIST")) {
                if (p + 12 > rd_.end()) break;
                p += 12;
                end = p;
                continue;
            }
            const uint32_t len = le32(hd + 4);
            // Leaves "end" alone, so a marked stretch with no kept chunk behind it is not part of
            // the result.
            if (dmg_ && is_fourcc(hd, "JUNK") && static_cast<int64_t>(len) <= rd_.end() - p - 8) {
                p = after(p, len);  // a stretch an earlier repair marked
                continue;
            }
            const Kind k = intact_at(p, false);
            if (k == Kind::None) {
                if (!dmg_) break;
                // Chunks start at even offsets, so the next possible header is 2 bytes on. If the
                // search finds nothing, the data ends at the last kept chunk.
                const int64_t q = resync(p + 2);
                if (q < 0) break;
                skip_to(p, q);
                p = q;
                continue;
            }
            const int64_t next = after(p, len);
            if (dmg_ && !successor_ok(next)) {
                // Either this length is damaged or the next header is: an
                // intact header inside this chunk's span says which.
                const int64_t q = resync(p + 8);
                // A chunk at 1000 that claims 5000 bytes ends at 6008. An intact header found at
                // 1408 shows the length to be wrong, and 1000 to 1408 is skipped. If nothing turns
                // up inside the span the chunk is kept, and the damage at its end is dealt with in
                // the next round.
                if (q >= 0 && q < next) {
                    skip_to(p, q);
                    p = q;
                    continue;
                }
            }
            // The same room for the index that write_chunk keeps, so the result can still be given
            // an index and its positions fit in 32 bits.
            if (next + 16 * static_cast<int64_t>(ents.size() + 1) + 32 > AVI_MAX_LEN) break;
            avi_index_entry e{};
            std::memcpy(e.id, hd, 4);
            e.pos = static_cast<uint32_t>(p);
            e.len = len;
            if (k == Kind::Video1 || k == Kind::Video2) {
                const uint32_t want = std::min<uint32_t>(len, 8);
                const uint8_t* v = want ? rd_.at(p + 8, want) : nullptr;
                // Over damaged data a chunk whose first bytes cannot be read
                // is kept unmarked; the end check below drops it when nothing
                // readable follows.
                if (want && !v && !dmg_) break;
                // The key flag is not stored with the chunk in the data, so it is derived from the
                // payload: the fifth byte must be 0x67. Chunks shorter than 5 bytes stay unmarked.
                e.flags = (v && len >= 5 && v[4] == 0x67) ? AVIIF_KEYFRAME : 0;
                if (k == Kind::Video1) ++s_.v1.frames;
                else ++s_.v2.frames;
            } else if (k == Kind::Sound) {
                e.flags = AVIIF_KEYFRAME;
                s_.a.bytes += len;
                ++s_.a.chunks;
            } else {
                const uint8_t* t = len >= 28 ? rd_.at(p + 8, 28) : nullptr;
                if (!t) break;
                const uint32_t word = le32(t);
                if (word != 0x1FF) {
                    VPRINT("PREMBLE ERROR:%#lx, %#x\n", static_cast<unsigned long>(word), 0x1FF);
                    break;
                }
                const uint32_t sec = le32(t + 12), msec = le16(t + 26);
                const int cam = k == Kind::Text ? 0 : 1;
                // Seconds and milliseconds become one number for the comparison: 100 s and 250 ms
                // give 100250.
                const int64_t ms = static_cast<int64_t>(sec) * 1000 + msec;
                // Behind a damaged stretch the unit times must go on from the
                // kept ones, neither back nor further than a damaged stretch
                // can hold: the clusters of other footage left on the card
                // do not belong to this recording.
                if (pending[cam] && (ms < last_ms[cam] || ms > last_ms[cam] + dmg_->max_gap_ms)) {
                    roll_back();
                    VPRINT("avi repair: the chunks at %lld belong to another recording (unit time %+lld ms): the "
                           "data ends at %lld\n",
                           static_cast<long long>(p), static_cast<long long>(ms - last_ms[cam]),
                           static_cast<long long>(end));
                    break;
                }
                // Settles this camera only. If the other one is still open when the walk ends,
                // everything behind the first open stretch is dropped after all.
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
                if (k == Kind::Text) ++s_.t.chunks;
                else ++s_.t2.chunks;
            }
            try {
                if (ents.size() == ents.capacity()) ents.reserve(ents.capacity() + AVI_INDEX_STEP);
                ents.push_back(e);
            } catch (const std::bad_alloc&) {
                break;
            }
            if (k != Kind::Sound) {
                s_.last_pos = p;
                s_.last_len = static_cast<int32_t>(len);
            }
            p = next;
            end = p;
        }
        if (dmg_) {
            // Chunks behind a damaged stretch that no frame header showed to
            // continue this recording are not kept.
            if (pending[0] || pending[1]) roll_back();
            // The last chunk is kept only when a chunk header follows it: its
            // payload may end in what was allocated but never written (zeros,
            // or what the card held before), which no header check can see.
            if (!at_index && !ents.empty() && !followed_by_header(after(ents.back().pos, ents.back().len))) {
                const avi_index_entry last = ents.back();
                ents.pop_back();
                uncount(s_, last);
                end = last.pos;
                s_.last_pos = s_.last_len = 0;
                // The last chunk that is not sound has to be found again, since the one remembered
                // may be the chunk just removed.
                for (auto it = ents.rbegin(); it != ents.rend(); ++it)
                    if (ids_.of(it->id) != Kind::Sound) {
                        s_.last_pos = it->pos;
                        s_.last_len = static_cast<int32_t>(it->len);
                        break;
                    }
            }
        }
        s_.pos = end;
        s_.n_idx = static_cast<int32_t>(ents.size());
        if (dmg_) {
            // Stretches behind the last kept chunk go with the cut.
            while (!dmg_->stretches.empty() && dmg_->stretches.back().second > end) {
                const auto& st = dmg_->stretches.back();
                // Takes back what skip_to added, so that the count, the bytes and the list of
                // stretches keep agreeing with each other.
                --dmg_->damaged;
                dmg_->skipped_bytes -= st.second - st.first;
                dmg_->stretches.pop_back();
            }
        }
        // A file written before the rear text stream was declared holds its
        // chunks on the number after the last stream: the state declares that
        // stream, so a header built from it leaves no chunk to an undeclared one.
        if (!has_text2(s_) && s_.t2.chunks > 0 && s_.t.stream + 1 == s_.streams) {
            // The number equals t.stream + 1, the one chunk_ids already matched these chunks by,
            // so the identifiers in ents stay valid.
            s_.t2.stream = s_.streams++;
            s_.t2.value = s_.t.value;
            avi_chunk_id(s_.t2.tag, s_.t2.stream, "tx");
        }
    }

private:
    // Where the next chunk begins: a chunk at 100 of length 5 ends at 114, with 8 for the header,
    // 5 for the payload and 1 for padding.
    static int64_t after(int64_t p, uint32_t len) { return p + 8 + static_cast<int64_t>(len) + (len & 1); }

    // The chunk of a declared stream at p when its header is intact: a
    // length that fits before the end and, over damaged data, one the kind
    // may have, and (for text, and for every kind when strict) a payload
    // that begins as the recorder's does.
    Kind intact_at(int64_t p, bool strict) {
        const uint8_t* hd = rd_.at(p, 8);
        if (!hd) return Kind::None;
        const Kind k = ids_.of(hd);
        if (k == Kind::None) return k;
        // Read before the next call of rd_.at, which may move the window and leave hd pointing at
        // other bytes.
        const uint32_t len = le32(hd + 4);
        if (static_cast<int64_t>(len) > rd_.end() - p - 8) return Kind::None;
        // For an intact file the identifier and a length that fits are enough; the limits below
        // are for damaged data only.
        if (!dmg_) return k;
        switch (k) {
            case Kind::Video1:
            case Kind::Video2: {
                if (len < 1 || len > kMaxVideoChunk) return Kind::None;
                // Strict is for the search, where the two letters and the number could turn up by
                // chance inside a payload. The video must then begin with 00 00 01 or 00 00 00 01.
                if (strict) {
                    const uint8_t* v = rd_.at(p + 8, 4);
                    if (!v || len < 5) return Kind::None;
                    const bool start_code = v[0] == 0 && v[1] == 0 && (v[2] == 1 || (v[2] == 0 && v[3] == 1));
                    if (!start_code) return Kind::None;
                }
                return k;
            }
            case Kind::Sound:
                if (len < 1 || len > (strict ? kMaxSoundResync : kMaxSoundChunk)) return Kind::None;
                return k;
            default: {
                if (len < kMinTextChunk || len > kMaxTextChunk) return Kind::None;
                const uint8_t* t = rd_.at(p + 8, 4);
                if (!t || le32(t) != 0x1FF) return Kind::None;
                return k;
            }
        }
    }

    // An index chunk at p that belongs to this file: whole entries that fit,
    // the first one the first chunk of the data.
    bool index_at(int64_t p, uint32_t len) {
        if (len < 16 || len % 16 != 0 || static_cast<int64_t>(len) > rd_.end() - p - 8) return false;
        const uint8_t* e = rd_.at(p + 8, 16);
        // Positions in the index count from the start of the file, so the first entry has to name
        // the start of the data. This tells the file's own index from one left by another file.
        return e && ids_.of(e) != Kind::None && le32(e + 8) == static_cast<uint32_t>(s_.movi_start);
    }

    // What follows a chunk that ends at p is intact too (or the data ends).
    bool successor_ok(int64_t p) {
        // Too few bytes for a header is the end of the data and nothing to hold against the chunk
        // before it.
        if (p + 8 > rd_.end()) return true;
        uint8_t hd[8];
        if (const uint8_t* at = rd_.at(p, 8)) std::memcpy(hd, at, sizeof hd);
        else return true;
        if ((is_fourcc(hd, "idx1") && index_at(p, le32(hd + 4))) || is_fourcc(hd, "LIST") || is_fourcc(hd, "JUNK"))
            return true;
        return intact_at(p, false) != Kind::None;
    }

    // The next intact chunk header at an even offset from 'from' on, whose
    // successor is intact too; -1 when a long run holds none.
    int64_t resync(int64_t from) {
        // Rounds up to an even offset, since every chunk is padded to one.
        from += from & 1;
        // max_run limits the time a search may take. The last candidate still needs 8 bytes for
        // its header.
        const int64_t stop = std::min(rd_.end() - 8, from + dmg_->max_run);
        for (int64_t q = from; q <= stop; q += 2) {
            uint8_t hd[8];
            // Copied out, because intact_at and successor_ok below read through the same window.
            if (const uint8_t* at = rd_.at(q, 8)) std::memcpy(hd, at, sizeof hd);
            else return -1;
            // Cheap test first: the two letters of a chunk identifier.
            const bool letters = (hd[2] == 'd' && hd[3] == 'c') || (hd[2] == 'w' && hd[3] == 'b') ||
                                 (hd[2] == 't' && hd[3] == 'x');
            if (!letters || ids_.of(hd) == Kind::None) continue;
            if (intact_at(q, true) == Kind::None) continue;
            if (successor_ok(after(q, le32(hd + 4)))) return q;
        }
        return -1;
    }

    // A chunk header of a declared stream at p, with a length its kind may
    // have; the payload need not lie before the end (the chunk the cut
    // went through).
    bool header_at(int64_t p) {
        const uint8_t* hd = rd_.at(p, 8);
        if (!hd) return false;
        const uint32_t len = le32(hd + 4);
        switch (ids_.of(hd)) {
            case Kind::None: return false;
            case Kind::Video1:
            case Kind::Video2: return len >= 1 && len <= kMaxVideoChunk;
            case Kind::Sound: return len >= 1 && len <= kMaxSoundChunk;
            default: return len >= kMinTextChunk && len <= kMaxTextChunk;
        }
    }

    // What a whole chunk ending at p is followed by: a chunk header, a list
    // header, a stretch an earlier repair marked, or this file's index.
    bool followed_by_header(int64_t p) {
        const uint8_t* hd = rd_.at(p, 8);
        // Too little data for another header also ends here, so over damaged data a last chunk
        // that reaches right up to the end of the file is not kept.
        if (!hd) return false;
        if (is_fourcc(hd, "LIST") || is_fourcc(hd, "JUNK")) return true;
        if (is_fourcc(hd, "idx1")) return index_at(p, le32(hd + 4));
        return header_at(p);
    }

    avi_file_window& rd_;
    avi_state& s_;
    avi_damage* dmg_;
    const chunk_ids ids_;
};

}  // namespace

// Only borrows the descriptor; the caller closes it and has to keep it open as long as the window
// is used.
avi_file_window::avi_file_window(int fd, int64_t end, size_t window) : fd_(fd), end_(end), window_(window) {}

// Returns n bytes at off from a buffer that is reloaded when they are not all in it. The pointer
// holds only until the next call, which may refill or reallocate the buffer. Null means that the
// range does not lie within the end or that reading failed.
const uint8_t* avi_file_window::at(int64_t off, size_t n) {
    // Compared by subtraction so that a large off or n cannot overflow the sum.
    if (off < 0 || off > end_ || static_cast<int64_t>(n) > end_ - off) return nullptr;
    if (off >= start_ && off + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(len_))
        return buf_.data() + (off - start_);
    // The new window begins at off, which suits a walk that moves forward. It grows when more than
    // window_ bytes are asked for and shrinks near the end.
    const size_t want = static_cast<size_t>(std::min<int64_t>(std::max(window_, n), end_ - off));
    buf_.resize(want);
    if (!read_at(fd_, buf_.data(), want, off)) {
        // The buffer was partly overwritten, so it must not answer the next request.
        len_ = 0;
        return nullptr;
    }
    start_ = off;
    len_ = want;
    return buf_.data();
}

void AVI_walk_data(avi_file_window& rd, avi_state& s, std::vector<avi_index_entry>& ents, avi_damage* damage) {
    // The streams and movi_start of s must be set by the caller. The counts, the text times, pos
    // and n_idx are replaced by the walk.
    name_tags(s);
    data_walk(rd, s, damage).run(ents);
}

// Opens an existing file. Plain reading takes the counts and index from the file, and with_tables
// adds the tables that the read calls insist on. With rebuild the index is made anew from the data
// and the handle is in write mode, ready for further chunks and for AVI_finish_file.
avi_handle* AVI_scan_file(const char* path, int with_tables, int rebuild) {
    auto* h = new (std::nothrow) avi_handle;
    if (!h) {
        fail(AVI_ERR_NO_MEM);
        return nullptr;
    }
    // Sets only the code, so a caller that wants the errno reported has to store it in t_sys_errno
    // first.
    auto refuse = [&](int code) -> avi_handle* {
        t_errno = code;
        if (h->fd >= 0) ::close(h->fd);
        delete h;
        return nullptr;
    };
    h->fd = bfs::open(path, (rebuild ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (h->fd < 0) {
        t_sys_errno = errno;
        return refuse(AVI_ERR_OPEN);
    }
    struct stat st{};
    if (::fstat(h->fd, &st) != 0) return refuse(AVI_ERR_READ);
    const int64_t size = st.st_size;
    TopLevel top;
    int code = walk_top_level(h->fd, size, true, top);
    if (code) return refuse(code);
    StreamInfo info;
    parse_header_list(top.hdrl, h->s, info);
    // A rebuild accepts a header that counts no frames, as one has that was written before the
    // first frame; the walk supplies the real count.
    if (!info.v1_format || h->s.v1.stream != 0 || (!rebuild && h->s.v1.frames == 0)) return refuse(AVI_ERR_NO_VIDS);
    name_tags(h->s);
    h->s.movi_start = top.movi;
    h->s.pos = top.movi;
    h->s.mode = rebuild ? AVI_MODE_WRITE : AVI_MODE_READ;

    if (!rebuild && top.idx1 >= 0) {
        // The stated length is not relied on. If it says 1600 bytes but only 488 follow the chunk
        // header, 30 entries are read and not 100.
        uint64_t n = top.idx1_len / 16;
        uint64_t room = static_cast<uint64_t>(std::max<int64_t>(0, size - top.idx1 - 8)) / 16;
        n = std::min<uint64_t>({n, room, kMaxIndexEntries});
        try {
            h->index.resize(static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return refuse(AVI_ERR_NO_MEM);
        }
        if (n && !read_at(h->fd, h->index.data(), 16 * n, top.idx1 + 8)) return refuse(AVI_ERR_READ);
        h->s.n_idx = static_cast<int32_t>(n);
    }
    if (!with_tables && !rebuild) return h;

    std::vector<avi_index_entry> ents;
    avi_state scanned = h->s;
    // The window ends at the file size and not at the end the data list states, so chunks added
    // after the last header update are found too.
    avi_file_window data(h->fd, size);
    AVI_walk_data(data, scanned, ents, nullptr);
    if (rebuild) {
        // The walk's state and index are taken over together, and the empty buffer starts at the
        // end of the walked data, so the next chunk goes directly behind the last one found.
        h->s = scanned;
        h->index = std::move(ents);
        h->buf_start = h->s.pos;
        try {
            h->buf.reserve(AVI_IO_BUFFER + 64);
        } catch (const std::bad_alloc&) {
            return refuse(AVI_ERR_NO_MEM);
        }
    } else {
        // Reading keeps the header's counts; the tables follow the data.
        h->s.first_text_sec = scanned.first_text_sec;
        h->s.first_text_msec = scanned.first_text_msec;
        h->s.last_text_sec = scanned.last_text_sec;
        h->s.last_text_msec = scanned.last_text_msec;
    }
    if (with_tables) {
        try {
            int64_t before = 0;
            for (const auto& e : rebuild ? h->index : ents) {
                Kind k = classify(h->s, e.id);
                // The position in the index is that of the chunk header; the table holds that of
                // the payload, 8 bytes on. Repeated frames exist only in a file's index, so the
                // walk does not find them and they get no row here.
                if (k == Kind::Video1) h->frames.push_back({static_cast<int64_t>(e.pos) + 8, static_cast<int32_t>(e.len), e.flags ? 1 : 0});
                else if (k == Kind::Sound) {
                    // "before" is the number of sound bytes in the earlier chunks.
                    // AVI_set_audio_position searches by it.
                    h->sound.push_back({static_cast<int64_t>(e.pos) + 8, static_cast<int32_t>(e.len), before});
                    before += e.len;
                }
            }
        } catch (const std::bad_alloc&) {
            return refuse(AVI_ERR_NO_MEM);
        }
        h->tables = true;
        // The tables decide what can be read, so the counts follow them from here on and replace
        // those of the header.
        if (!rebuild) {
            h->s.v1.frames = static_cast<int32_t>(h->frames.size());
            h->s.a.chunks = static_cast<int32_t>(h->sound.size());
            h->s.a.bytes = h->sound.empty() ? 0 : h->sound.back().before + h->sound.back().len;
        }
    }
    return h;
}

// Works from the index in the file alone and needs no handle. On failure the list is empty and the
// count 0, which is also the result for a file without key frames, so AVI_errno has to tell the
// two apart.
std::vector<avi_index_entry> AVI_list_key_frames(const char* path, long* count) {
    std::vector<avi_index_entry> out;
    if (count) *count = 0;
    int fd = bfs::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(AVI_ERR_OPEN);
        return out;
    }
    struct stat st{};
    TopLevel top;
    int code = ::fstat(fd, &st) == 0 ? walk_top_level(fd, st.st_size, true, top) : AVI_ERR_READ;
    if (code == 0 && top.idx1 < 0) code = AVI_ERR_NO_IDX;
    if (code) {
        t_errno = code;
        ::close(fd);
        return out;
    }
    uint64_t n = top.idx1_len / 16;
    uint64_t room = static_cast<uint64_t>(std::max<int64_t>(0, st.st_size - top.idx1 - 8)) / 16;
    n = std::min<uint64_t>({n, room, kMaxIndexEntries});
    std::vector<avi_index_entry> all;
    try {
        all.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        fail(AVI_ERR_NO_MEM);
        return out;
    }
    if (n && !read_at(fd, all.data(), 16 * n, top.idx1 + 8)) {
        ::close(fd);
        fail(AVI_ERR_READ);
        return out;
    }
    ::close(fd);
    // Matches the letters and not the stream number, so key frames of both videos are listed.
    // Repeated frames have other letters and are left out.
    for (const auto& e : all)
        if (e.id[2] == 'd' && e.id[3] == 'c' && e.flags != 0) out.push_back(e);
    if (count) *count = static_cast<long>(out.size());
    return out;
}

// ------------------------------------------------------ sequential reading

namespace {
// The read calls share this check: the handle must come from AVI_scan_file without rebuild and
// with with_tables, otherwise they fail.
int need_tables(const avi_handle* h) {
    if (!h || h->s.mode != AVI_MODE_READ) return fail(AVI_ERR_NOT_PERM);
    if (!h->tables) return fail(AVI_ERR_NO_IDX);
    return 0;
}
}  // namespace

long AVI_frame_size(const avi_handle* h, long frame) {
    if (need_tables(h) < 0) return -1;
    // A frame outside the table gives 0 and not an error, the same as an empty frame.
    if (frame < 0 || static_cast<size_t>(frame) >= h->frames.size()) return 0;
    return h->frames[static_cast<size_t>(frame)].len;
}

int AVI_set_video_position(avi_handle* h, long frame) {
    if (need_tables(h) < 0) return -1;
    if (frame < 0) frame = 0;
    // May end up one behind the last frame, where the next AVI_read_frame reports the end.
    h->s.v1.current = static_cast<int32_t>(std::min<long>(frame, static_cast<long>(h->frames.size())));
    return 0;
}

long AVI_read_frame(avi_handle* h, uint8_t* out, long max, int* key) {
    if (need_tables(h) < 0) return -1;
    size_t i = static_cast<size_t>(h->s.v1.current);
    // The end of the video returns -1 like a failure but leaves the error code alone.
    if (i >= h->frames.size()) return -1;
    const avi_frame_entry& f = h->frames[i];
    // The position moves only after a successful read, so the caller can ask AVI_frame_size and
    // try again with a larger buffer.
    if (f.len > max || (f.len > 0 && !out)) return fail(AVI_ERR_READ);
    if (f.len > 0 && !read_at(h->fd, out, static_cast<size_t>(f.len), f.offset)) return fail(AVI_ERR_READ);
    if (key) *key = f.key;
    ++h->s.v1.current;
    return f.len;
}

int AVI_set_audio_chunk(avi_handle* h, long chunk) {
    if (need_tables(h) < 0) return -1;
    if (chunk < 0) chunk = 0;
    h->s.a.current_chunk = static_cast<int32_t>(std::min<long>(chunk, static_cast<long>(h->sound.size())));
    h->s.a.chunk_offset = 0;
    return 0;
}

int AVI_set_audio_position(avi_handle* h, long byte) {
    if (need_tables(h) < 0) return -1;
    if (byte < 0) byte = 0;
    // The last chunk whose running total lies at or before byte.
    size_t lo = 0, hi = h->sound.size();
    // sound[lo].before is at or below the position throughout, since the first entry has 0. With
    // totals 0, 1000 and 2500 and byte 1200, mid 1 raises lo to 1, mid 2 lowers hi to 2, and the
    // search ends on chunk 1 with offset 200.
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (h->sound[mid].before <= byte) lo = mid;
        else hi = mid;
    }
    if (h->sound.empty()) {
        h->s.a.current_chunk = 0;
        h->s.a.chunk_offset = 0;
        return 0;
    }
    const avi_sound_entry& e = h->sound[lo];
    int64_t off = byte - e.before;
    // Only past the last byte of the last chunk, or on an empty one; reading then goes on with the
    // next chunk, or finds the end.
    if (off >= e.len) {
        h->s.a.current_chunk = static_cast<int32_t>(lo + 1);
        h->s.a.chunk_offset = 0;
    } else {
        h->s.a.current_chunk = static_cast<int32_t>(lo);
        h->s.a.chunk_offset = static_cast<int32_t>(off);
    }
    return 0;
}

// Fills the buffer across chunk borders and keeps its place inside a chunk between calls. Fewer
// bytes than asked for, or 0, mean the end of the sound.
long AVI_read_audio(avi_handle* h, uint8_t* out, long bytes) {
    if (need_tables(h) < 0) return -1;
    if (bytes < 0 || (bytes > 0 && !out)) return fail(AVI_ERR_READ);
    long done = 0;
    while (done < bytes && static_cast<size_t>(h->s.a.current_chunk) < h->sound.size()) {
        const avi_sound_entry& e = h->sound[static_cast<size_t>(h->s.a.current_chunk)];
        long left = e.len - h->s.a.chunk_offset;
        long take = std::min(left, bytes - done);
        if (take > 0 && !read_at(h->fd, out + done, static_cast<size_t>(take), e.offset + h->s.a.chunk_offset))
            return fail(AVI_ERR_READ);
        done += take;
        h->s.a.chunk_offset += static_cast<int32_t>(take);
        // Also steps over a chunk of length 0, where nothing was taken; without that the loop
        // would not end.
        if (h->s.a.chunk_offset >= e.len) {
            ++h->s.a.current_chunk;
            h->s.a.chunk_offset = 0;
        }
    }
    return done;
}

// Delivers video and sound in the order in which they lie in the file: 1 for a frame of the first
// video, 2 for sound, 0 at the end and -1 on failure. It moves data_cursor, apart from the
// positions that AVI_read_frame and AVI_read_audio use.
int AVI_read_data(avi_handle* h, uint8_t* vid, long max_vid, uint8_t* aud, long max_aud, long* len) {
    if (need_tables(h) < 0) return -1;
    if (len) *len = 0;
    struct stat st{};
    if (::fstat(h->fd, &st) != 0) return fail(AVI_ERR_READ);
    // Covers the first call, when the cursor does not yet point into the data.
    if (h->data_cursor < h->s.movi_start) h->data_cursor = h->s.movi_start;
    while (h->data_cursor + 8 <= st.st_size) {
        uint8_t ck[8];
        if (!read_at(h->fd, ck, 8, h->data_cursor)) return fail(AVI_ERR_READ);
        if (is_fourcc(ck, "LIST")) {
            h->data_cursor += 12;
            continue;
        }
        const uint32_t n = le32(ck + 4);
        const int64_t payload = h->data_cursor + 8;
        const Kind kind = classify(h->s, reinterpret_cast<const char*>(ck));
        // Anything but a chunk of a declared stream ends the data, normally the index that follows
        // it. So does a chunk that reaches past the end of the file.
        if (kind == Kind::None || kind == Kind::Dup || payload + static_cast<int64_t>(n) > st.st_size) return 0;
        // Moved on before the payload is read, so the next call continues behind this chunk even
        // if the buffer turns out too small. Chunks of the second video and of the text streams
        // are passed over in the same way.
        h->data_cursor = payload + n + (n & 1);
        if (kind != Kind::Video1 && kind != Kind::Sound) continue;
        uint8_t* out = kind == Kind::Video1 ? vid : aud;
        const long max = kind == Kind::Video1 ? max_vid : max_aud;
        if (!out || static_cast<long>(n) > max) return fail(AVI_ERR_READ);
        if (n && !read_at(h->fd, out, n, payload)) return fail(AVI_ERR_READ);
        if (len) *len = static_cast<long>(n);
        return kind == Kind::Video1 ? 1 : 2;
    }
    return 0;
}

// Resets all three reading positions together: the shared cursor, the video frame and the place in
// the sound.
int AVI_seek_start(avi_handle* h) {
    if (need_tables(h) < 0) return -1;
    h->data_cursor = h->s.movi_start;
    h->s.v1.current = 0;
    h->s.a.current_chunk = 0;
    h->s.a.chunk_offset = 0;
    return 0;
}
