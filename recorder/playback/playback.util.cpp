// The recording readers of playback ("playback/playback.manager",
// "playback/playback.util", "playback/playback.playutil"): opening a
// recording for the player, the next video frame of a stream and the next
// sound record, the frame-rate and key-frame lookups, the sound resync and
// the close. AVI recordings are found by chunk identifiers; raw stream files
// are an SFH followed by records of an FSH and payload.
//
// A frame larger than the reader's buffer, a text chunk larger than its
// buffer and a record smaller than its header are skipped or refused; no size
// from the card sizes a copy unchecked.
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/playback/playback_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every unit's frame header follows its video, so the rate of each stream
// stands near the data's start; the lookup runs on the control loop and
// reads no further than this.
constexpr int64_t kRateLookupBytes = 16 * 1024 * 1024;

// Bound to the program's one state record; the functions below keep open files, tags and key
// frames there and hold no changing state of their own.
playback_state& S = pb();

// A chunk identifier as the word its four bytes read as.
uint32_t tag_word(const char* s) { return le32(reinterpret_cast<const uint8_t*>(s)); }

// Packing the four characters into one word lets the readers compare a chunk's identifier with a
// single integer test. The kind has to end up in the last two characters, because is_text looks
// for "tx" there.
uint32_t make_tag(int number, const char* kind) {
    char t[4];
    avi_chunk_id(t, number, kind);
    return tag_word(t);
}

// "tx" as the third and fourth characters of an identifier.
bool is_text(uint32_t id) { return (id >> 16) == (static_cast<uint32_t>('t') | (static_cast<uint32_t>('x') << 8)); }

// The next chunk header; false at the end of the file and at a zeroed
// identifier, which no chunk has: the clusters behind the last one written
// read as zeros, and stepping through them 8 bytes at a time (under the file
// lock that the control loop's requests take) would hold the player for
// minutes on a large file.
bool read_chunk_header(FILE* f, uint32_t* id, uint32_t* size) {
    uint8_t b[8];
    // A header cut short counts as the end of the file, and then id and size keep what the caller
    // put in them. On success the file stands at the first byte of the chunk's payload.
    if (std::fread(b, 1, 8, f) != 8) return false;
    *id = tag_word(reinterpret_cast<const char*>(b));
    *size = tag_word(reinterpret_cast<const char*>(b + 4));
    return *id != 0;
}

// Seeking past the end of a file succeeds, so a chunk length that runs beyond it goes unnoticed
// here; the next read_chunk_header then fails and ends the walk.
bool skip(FILE* f, int64_t n) { return n <= 0 || fseeko(f, n, SEEK_CUR) == 0; }

// A failed fstat gives -1, so the callers' test for a size of zero or less covers both the failure
// and an empty file.
int64_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Clearing the pointer makes a second close harmless and marks the file as not open for
// pb_video_open and the readers.
void close_file(FILE*& f) {
    if (f) std::fclose(f);
    f = nullptr;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The caller holds S.files, since a seek reads the same key-frame list. With the list empty and
// the base at -1, playback_find_key_offset returns -1 until another file is opened.
void release_avi() {
    if (S.pm && S.pm->avi) {
        AVI_finish_file(S.pm->avi);
        S.pm->avi = nullptr;
    }
    S.key_frames.clear();
    S.key_frames.shrink_to_fit();
    S.key_base = -1;
}

// The video reader meets the key frame (or the end) while the sound reader
// waits for a seek: the sound goes on from the video file's position.
void hand_over_to_audio() {
    // The order matters: the offset is stored, the sound file is moved to it, and only then is the
    // sound reader woken. Woken earlier, it could read a chunk from its old position. The caller
    // already holds S.files, which playback_resync_audio locks again; the mutex is recursive for
    // such nesting.
    if (!S.audio_paused.load()) return;
    S.resync_offset = ftello(S.pf[0].fpv);
    playback_resync_audio();
    pb_wake_reader(false);
}

// --- AVI --------------------------------------------------------------------

// What the offsets of a file's index count from: the recorder writes the
// chunk's file position, most other writers its distance from the data
// list's type. The first key frame's identifier, found at the one or the
// other, tells which; -1 when it is at neither.
int64_t key_offset_base(int fd, const std::vector<avi_index_entry>& keys, int64_t movi) {
    if (keys.empty()) return -1;
    const avi_index_entry& e = keys.front();
    // Say the list's type stands at 2044 and the first chunk at 2048. An index entry of 2048
    // matches with base 0; an entry of 4 finds no identifier at byte 4 but matches with base 2044.
    // Reading with pread leaves the position of the open video file alone.
    for (const int64_t base : {int64_t{0}, movi}) {
        if (base < 0) continue;
        char id[4];
        if (::pread(fd, id, 4, base + static_cast<int64_t>(e.pos)) == 4 && std::memcmp(id, e.id, 4) == 0) return base;
    }
    VPRINT("the index of this file points at no chunk: no seek\n");
    return -1;
}

// Runs with S.files held and goes from format probe to header, key-frame list and track layout,
// each needing the one before. It returns 0 with the file at its first chunk, or -2 with the video
// file closed again.
int open_avi_video(const char* path) {
    play_file& pf = S.pf[0];
    VPRINT(" try. open video streamfile : %s\n", path);
    FILE* f = bfs::fopen(path, "rb");
    if (!f) {
        VPRINT("error \n");
        return -2;
    }
    const int64_t size = size_of(fileno(f));
    if (size <= 0) {
        std::fclose(f);
        return -2;
    }
    VPRINT(" file size is %d byte : %s\n", static_cast<int>(size), path);
    // The probe and the header reader receive only the play_file, so the open file has to be
    // stored in it before they run.
    pf.fpv = f;
    av_register_input_format(avi_input_format());
    if (av_probe_input_format(&pf) != 0) {
        VPRINT("can't detect file format \n");
        close_file(pf.fpv);
        return -2;
    }
    VPRINT("find file format \n");
    VPRINT("fmt address : %#X \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pf.iformat)));
    if (pf.iformat->read_header(&pf) != 0) {
        VPRINT("incorrect header format\n");
        close_file(pf.fpv);
        return -2;
    }
    // Taking the header record over frees it on each return below. The pointer in the play_file is
    // cleared so that close_playback_files does not delete the same record again.
    std::unique_ptr<avi_header_record> hdr(pf.hdr);
    pf.hdr = nullptr;

    long count = 0;
    S.key_frames = AVI_list_key_frames(path, &count);
    S.key_base = key_offset_base(fileno(pf.fpv), S.key_frames, hdr->movi_pos);
    // A handle left from the file played before is finished first, because the assignment below
    // would lose it.
    if (S.pm->avi) AVI_finish_file(S.pm->avi);
    S.pm->avi = AVI_scan_file(path, 0, 0);
    avi_handle* h = S.pm->avi;
    if (!h) {
        // Without the track layout no frame of the file can be found.
        VPRINT("incorrect header format\n");
        close_file(pf.fpv);
        release_avi();
        return -2;
    }
    play_manager& pm = *S.pm;
    pm.stream_count = 0;
    const int w0 = h->s.v1.width, h0 = h->s.v1.height;
    const bool have2 = h->s.v2.stream != 0 && h->s.v2.width > 0 && h->s.v2.height > 0;
    const int w1 = have2 ? h->s.v2.width : 0, h1 = have2 ? h->s.v2.height : 0;
    // The sizes stay in the manager from one file to the next and are all zero only before the
    // first one. They have to be compared with the new file's before the assignments below
    // overwrite them.
    const bool first_file = pm.size[0][0] == 0 && pm.size[0][1] == 0 && pm.size[1][0] == 0 && pm.size[1][1] == 0;
    if (!first_file && ((w0 != pm.size[0][0] && h0 != pm.size[0][1]) || (w0 != pm.size[1][0] && h0 != pm.size[1][1]))) {
        VPRINT("change Resolution .....\n");
        bclock::sleep_ms(1500);
        pb_platform().decoder_request44();
    }
    pm.size[0][0] = static_cast<uint16_t>(w0);
    pm.size[0][1] = static_cast<uint16_t>(h0);
    pm.size[1][0] = static_cast<uint16_t>(w1);
    pm.size[1][1] = static_cast<uint16_t>(h1);
    int streams = 0;
    for (int c = 0; c < 2; ++c)
        if (pm.size[c][0] != 0 && pm.size[c][1] != 0) ++streams;
    pm.stream_count = streams;
    if (streams == 1) {
        // With one stream there is nothing to switch to. Were displayed left at 1 from a
        // two-stream file, the video reader would be asked for stream 1, skip each frame of stream
        // 0 and run to the end.
        pm.displayed = 0;
        S.last_shown = 0;
    }
    VPRINT("0 ch [%d:%d], 1 ch [%d:%d], stream count=%d\n", w0, h0, w1, h1, streams);
    S.vid_tag[0] = make_tag(h->s.v1.stream, "dc");
    // A tag of 0 stands for a track the file lacks. It can match no chunk, since read_chunk_header
    // takes a zero identifier as the end.
    S.vid_tag[1] = have2 ? make_tag(h->s.v2.stream, "dc") : 0;
    S.aud_tag = h->s.a.stream != 0 ? make_tag(h->s.a.stream, "wb") : 0;
    S.txt_tag = h->s.t.stream != 0 ? make_tag(h->s.t.stream, "tx") : 0;
    S.txt_tag2 = make_tag(4, "tx");

    pf.pos_after_header = ftello(pf.fpv);
    MSGQ_POST(MSGQ_UI, MSG_UI_PLAYER_FRAMES, hdr->main[4], 0);
    // The stream count comes from the track layout and the records from the file's header, so the
    // loop stops at the smaller of the two. Header records 0 and 1 are taken as the video streams.
    for (int c = 0; c < streams && c < hdr->stream_count; ++c) {
        const avi_stream_record& s = hdr->streams[c];
        S.video_start[c] = static_cast<float>(s.start);
        // Scale over rate is the length of a frame in seconds: scale 1 and rate 30 give 33.33 ms,
        // scale 1001 and rate 30000 give 33.37 ms. Working in double keeps the division from being
        // done in integers.
        S.frame_msec[c] = static_cast<float>(static_cast<double>(s.scale) / s.rate * 1000.0);
        VPRINT("channel : %d, g_video_start : %f, g_scale : %f, g_rate : %f, g_frame_msec : %f, totalframe : %ld\n", c,
               static_cast<double>(S.video_start[c].load()), static_cast<double>(s.scale),
               static_cast<double>(s.rate), static_cast<double>(S.frame_msec[c].load()),
               static_cast<long>(hdr->main[4]));
    }
    // movi_pos is where the data list's type stands; the 4 bytes step over it, so that the first
    // read_chunk_header meets a chunk header.
    if (fseeko(pf.fpv, hdr->movi_pos + 4, SEEK_SET) != 0) VPRINT("+++++++++++++++++++++++++++++\n");
    return 0;
}

// Sound gets its own open file on the same path, so that each reader keeps its own position. It
// starts where the video file stands, which is why open_avi_video must have succeeded first.
int open_avi_audio(const char* path) {
    play_file& pf = S.pf[0];
    VPRINT("try. open audio streamfile : %s\n", path);
    FILE* f = bfs::fopen(path, "rb");
    if (!f) {
        VPRINT("error \n");
        return -2;
    }
    if (size_of(fileno(f)) <= 0) {
        std::fclose(f);
        return -2;
    }
    pf.fpa = f;
    if (!pf.fpv) return -2;
    fseeko(pf.fpa, ftello(pf.fpv), SEEK_SET);
    return 0;
}

// --- Stream files -----------------------------------------------------------

int open_stream_fd(const char* path) {
    VPRINT(" try. open streamfile : %s\n", path);
    int fd = bfs::open(path, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        VPRINT(" ERROR. open streamfile!!!\n");
        VPRINT("open streamfile : %s\n", std::strerror(errno));
        return -1;
    }
    const int64_t size = size_of(fd);
    VPRINT(" file size is %d byte : %s\n", static_cast<int>(size), path);
    if (size <= 0) {
        ::close(fd);
        return -2;
    }
    VPRINT(" ok. open streamfile : %s, fd=%d, offset=%lld. file size=%d\n", path, fd, 0LL, static_cast<int>(size));
    SFH sfh;
    ssize_t n = ::read(fd, &sfh, sizeof sfh);
    if (n != static_cast<ssize_t>(sizeof sfh)) {
        VPRINT(" ERROR. read sfh. read_size=%d. offset=%lld. file size=%d\n", static_cast<int>(n),
               static_cast<long long>(lseek(fd, 0, SEEK_CUR)), static_cast<int>(size));
        VPRINT("%s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    FSH fsh;
    // The first record's header is read only to check its start code. A file that ends before a
    // whole one is still accepted, and the readers then find its end themselves.
    n = ::read(fd, &fsh, sizeof fsh);
    if (n != static_cast<ssize_t>(sizeof fsh)) {
        VPRINT(" ERROR. Read FSH\n");
        return fd;
    }
    VPRINT(" fd=%d, offset=%lld\n", fd, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
    if (fsh.start_code != FSH_START_CODE) {
        VPRINT(" ERROR. Invalid PREAMBLE\n");
        ::close(fd);
        return -1;
    }
    lseek(fd, -static_cast<off_t>(sizeof fsh), SEEK_CUR);
    VPRINT(" ok. open streamfile : %s, offset=%lld\n", path, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
    return fd;
}

// Called once for video and once for sound, giving each reader a descriptor with its own position
// on the same file. The file header read here supplies the length at which both readers stop, and
// reading it leaves the descriptor at the first record. The descriptor is stored before that read,
// so the closing functions can still release it when the read fails.
int open_stream_side(const char* path, int* out, const char* kind, const char* fd_name) {
    int fd = open_stream_fd(path);
    if (fd < 0) return fd;
    *out = fd;
    VPRINT(" Success. Open AVS %s Stream File : %s, %s=%d\n", kind, path, fd_name, fd);
    lseek(fd, 0, SEEK_SET);
    if (::read(fd, &S.sf[0].sfh, sizeof(SFH)) != static_cast<ssize_t>(sizeof(SFH))) return -1;
    VPRINT(" Success. Open Stream File : %s=%d, getpos=%lld\n", fd_name, fd,
           static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
    return 0;
}

}  // namespace

// --- Opening and closing -----------------------------------------------------

int playback_open_streams(const char* path, int channel) {
    // Returns -1 for arguments it refuses and -2 for each failed open, whatever the helper
    // returned. The file type must be set in the manager beforehand, as it picks the AVI or the
    // stream-file branch.
    if (!path || !S.pm || channel != 0) return -1;
    std::lock_guard files(S.files);
    // A new file starts without a key frame: the video readers drop frames of a stream until its
    // flag is set, because later frames are coded as changes to earlier ones.
    S.pm->key_found[0] = 0;
    S.pm->key_found[1] = 0;
    auto report = [](int r, const char* kind, const char* path) {
        if (r == -1) VPRINT("pb_open_stream_file FAIL!!! : %s\n", path);
        if (r == -2) VPRINT("%s file size is zero. retry open to prev file\n", kind);
    };
    if (S.pm->file_type == 1) {
        int r = open_avi_video(path);
        if (r != 0) {
            report(r, "VIDEO", path);
            return -2;
        }
        VPRINT(" Success. Open AVI Video Stream File : %s, ret=%d\n", path, r);
        VPRINT(" AVI OPEN : AUDIO ***************************\n");
        r = open_avi_audio(path);
        if (r != 0) {
            report(r, "AUDIO", path);
            return -2;
        }
        VPRINT(" Success. Open AVI Audio Stream File : %s, ret=%d\n", path, r);
        return 0;
    }
    int r = open_stream_side(path, &S.sf[0].fdv, "Video", "fdv");
    if (r != 0) {
        report(r, "VIDEO", path);
        return -2;
    }
    VPRINT(" AVS OPEN : AUDIO ***************************\n");
    r = open_stream_side(path, &S.sf[0].fda, "Audio", "fda");
    if (r != 0) {
        report(r, "AUDIO", path);
        return -2;
    }
    return 0;
}

// May be called when some or none of the files are open: each helper passes over what is closed
// and resets what it closes.
void close_playback_files() {
    std::lock_guard files(S.files);
    play_file& pf = S.pf[0];
    if (pf.fpv || pf.fpa) VPRINT("%s: %d close\n", __func__, __LINE__);
    close_file(pf.fpv);
    close_file(pf.fpa);
    delete pf.hdr;
    pf.hdr = nullptr;
    close_fd(S.sf[0].fdv);
    close_fd(S.sf[0].fda);
    release_avi();
}

bool pb_video_open() {
    std::lock_guard files(S.files);
    return S.pf[0].fpv || S.sf[0].fdv >= 0;
}

bool pb_audio_open() {
    std::lock_guard files(S.files);
    return S.pf[0].fpa || S.sf[0].fda >= 0;
}

void pb_close_video() {
    std::lock_guard files(S.files);
    close_file(S.pf[0].fpv);
    close_fd(S.sf[0].fdv);
    // The index and the track handle go with the video side. The sound reader needs only its own
    // file and S.aud_tag, so it can play on after this.
    if (S.pm && S.pm->file_type == 1) release_avi();
}

void pb_close_audio() {
    std::lock_guard files(S.files);
    close_file(S.pf[0].fpa);
    close_fd(S.sf[0].fda);
}

// The descriptor still belongs to the open file and must not be closed by the caller. The lock
// ends with the return, so a caller that needs it to stay open has to hold S.files around its use.
int pb_video_fd() {
    std::lock_guard files(S.files);
    if (S.pf[0].fpv) return fileno(S.pf[0].fpv);
    return S.sf[0].fdv;
}

// --- Frame and sound reads ---------------------------------------------------

int playutil_is_sps(const uint8_t* p, size_t len) {
    if (!p) return -1;
    // An H.264 start code followed by the byte of a sequence parameter set, whose low five bits
    // are 7. The AVI reader takes a frame as a key frame only if it opens with these five bytes.
    static const uint8_t sps[5] = {0, 0, 0, 1, 0x67};
    return len >= 5 && std::memcmp(p, sps, 5) == 0 ? 1 : 0;
}

// Walks the chunks from the current position until it has a frame of stream d, and leaves the file
// at the next chunk header. The result counts the payload alone, unlike
// playback_read_stream_video, whose result includes the header area. S.files is held for the whole
// walk, so a seek or close waits for it.
int playback_read_avi_video(int d, uint8_t* buf, size_t size, int* stream, int* key, int* skipped) {
    std::lock_guard files(S.files);
    FILE* f = S.pf[0].fpv;
    if (!f || !S.pm) {
        VPRINT(" AVI playfile fpv is NULL\n");
        return -1;
    }
    // Without this test the unsigned subtraction below would wrap to a huge room and let any frame
    // length through.
    if (size <= FSH_SIZE) return -1;
    const size_t room = size - FSH_SIZE;
    int skip_count = 0;
    for (;;) {
        uint32_t id = 0, len = 0;
        if (!read_chunk_header(f, &id, &len)) {
            VPRINT(" VIDEO end of file : %#x\n", id);
            hand_over_to_audio();
            return -1;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a payload of 1001
        // bytes is followed by one more, and the next header stands 1002 bytes on. Missing it
        // would misread each later header.
        const int64_t pad = len & 1;
        if (is_text(id)) {
            // The frame header of the next unit; what does not fit the header
            // area is skipped.
            const size_t n = std::min<size_t>(len, FSH_SIZE);
            if (std::fread(buf, 1, n, f) != n) VPRINT("fsh read error\n");
            skip(f, static_cast<int64_t>(len - n) + pad);
            continue;
        }
        int s = -1;
        if (id == S.vid_tag[0]) s = 0;
        else if (S.vid_tag[1] != 0 && id == S.vid_tag[1]) s = 1;
        // One test drops sound, unknown chunks, the other video stream and empty frames, so that
        // only a frame with data for stream d goes on.
        if (s < 0 || s != d || len == 0) {
            skip(f, static_cast<int64_t>(len) + pad);
            continue;
        }
        if (len > room) {
            VPRINT(" ERROR. frame of %u bytes is larger than the buffer, skipped\n", len);
            skip(f, static_cast<int64_t>(len) + pad);
            continue;
        }
        size_t got = std::fread(buf + FSH_SIZE, 1, len, f);
        // At the end of the file the next header read fails too, so the walk finishes through the
        // normal end, including the hand-over to the sound reader.
        if (got != len) {
            VPRINT(" ERROR. read data size. %d : %d\n", static_cast<int>(got), static_cast<int>(len));
            continue;
        }
        skip(f, pad);
        const int k = playutil_is_sps(buf + FSH_SIZE, len);
        // Until the stream's first key frame, frames are read, counted and dropped. If three go by
        // before it, skipped is 3 for a two-stream file, from which a catch-up delay can be worked
        // out, and 0 for a single stream. Later frames pass with a count of 0, key or not.
        if (S.pm->key_found[s].load() == 0) {
            if (k != 1) {
                ++skip_count;
                continue;
            }
            S.pm->key_found[s] = 1;
            hand_over_to_audio();
        }
        *stream = s;
        *key = k;
        *skipped = S.pm->stream_count.load() == 2 ? skip_count : 0;
        return static_cast<int>(len);
    }
}

int playback_read_avi_audio(uint8_t* buf, size_t size) {
    std::lock_guard files(S.files);
    FILE* f = S.pf[0].fpa;
    if (!f) {
        VPRINT(" AVI playfile fpa is NULL\n");
        return -1;
    }
    if (size <= FSH_SIZE) return -1;
    const size_t room = size - FSH_SIZE;
    for (;;) {
        uint32_t id = 0, len = 0;
        if (!read_chunk_header(f, &id, &len)) {
            VPRINT(" AUDIO end of play_file. ftell=%ld\n", static_cast<long>(ftello(f)));
            return -1;
        }
        const int64_t pad = len & 1;
        // In a file without a sound track the tag is 0, so the walk skips all chunks and returns
        // -1 at the end.
        if (S.aud_tag == 0 || id != S.aud_tag) {
            skip(f, static_cast<int64_t>(len) + pad);
            continue;
        }
        // An empty chunk has neither payload nor pad byte, so the file already stands at the next
        // header.
        if (len == 0) {
            VPRINT(" ERROR. invalide audio size. %#x\n", id);
            continue;
        }
        if (len > room) {
            VPRINT(" ERROR. sound chunk of %u bytes is larger than the buffer, skipped\n", len);
            skip(f, static_cast<int64_t>(len) + pad);
            continue;
        }
        // The header in front carries the chunk's own length.
        FSH h = FSH::make();
        h.set_vl(0);
        // The al field is given at most 8191, while len and the return value keep the full size: a
        // chunk of 10000 bytes gets al 8191 and len 10000 plus the header. The length to play is
        // therefore the return value.
        h.set_al(std::min<uint32_t>(len, 0x1FFF));
        h.set_len(len + FSH_SIZE);
        std::memcpy(buf, &h, sizeof h);
        size_t got = std::fread(buf + FSH_SIZE, 1, len, f);
        if (got != len) {
            VPRINT(" ERROR. read data size. %d : %d\n", static_cast<int>(got), static_cast<int>(len));
            continue;
        }
        skip(f, pad);
        return static_cast<int>(len);
    }
}

int playback_read_stream_video(int d, uint8_t* buf, size_t size) {
    for (;;) {
        std::unique_lock files(S.files);
        const int fd = S.sf[0].fdv;
        if (fd < 0) {
            // The lock is released before the sleep; otherwise the thread that opens the next file
            // could not get in to supply the descriptor. The wait ends once the playback is no
            // longer active.
            files.unlock();
            VPRINT(" Invalid file descripter : %d\n", fd);
            if (!pb_active()) return -1;
            bclock::sleep_ms(10);
            continue;
        }
        // The end is the length stated in the file header. It returns 0, which tells it apart from
        // the -1 of a short or damaged record.
        if (lseek(fd, 0, SEEK_CUR) >= S.sf[0].sfh.length) {
            VPRINT(" reached file end\n");
            return 0;
        }
        FSH h;
        ssize_t n = ::read(fd, &h, sizeof h);
        if (n != static_cast<ssize_t>(sizeof h)) {
            VPRINT(" nReadSize :: %d\n", static_cast<int>(n));
            return -1;
        }
        // A record length below the header size would make rest negative and send the seeks
        // backwards, so the same record could be read again and again.
        if (h.start_code != FSH_START_CODE || h.len() < FSH_SIZE) {
            VPRINT(" ERROR. Invalid PREAMBLE. %#x, %lld\n", h.start_code, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
            // The 72-byte header has been read, so going back 71 leaves the position one byte past
            // where it began. A further call then tries the next byte, and repeated calls search
            // for the following start code.
            lseek(fd, -71, SEEK_CUR);
            return -1;
        }
        const uint32_t vl = h.vl();
        const int64_t rest = static_cast<int64_t>(h.len()) - static_cast<int64_t>(FSH_SIZE);
        if (vl == 0 || static_cast<int>(h.channel()) != d || vl > rest || vl > size - FSH_SIZE) {
            lseek(fd, rest, SEEK_CUR);
            continue;
        }
        if (S.pm && S.pm->key_found[d & 1].load() == 0) {
            // In stream files the record header's vop tells a key frame, not the payload's first
            // bytes as in AVI files.
            if (h.vop() == 0) {
                lseek(fd, rest, SEEK_CUR);
                continue;
            }
            S.pm->key_found[d & 1] = 1;
        }
        std::memcpy(buf, &h, sizeof h);
        n = ::read(fd, buf + FSH_SIZE, vl);
        if (n != static_cast<ssize_t>(vl)) {
            VPRINT(" ERROR. Read Video Data:%d / %d\n", static_cast<int>(n), static_cast<int>(vl));
            continue;
        }
        lseek(fd, rest - vl, SEEK_CUR);  // the record's sound
        return static_cast<int>(FSH_SIZE + vl);
    }
}

int playback_read_stream_audio(uint8_t* buf, size_t size) {
    int skipped = 0;
    // Leaving the play state ends the loop, so a pause or stop also ends the wait for a descriptor
    // below.
    while (S.pm && S.pm->state.load() == PLAY_STATE_PLAY) {
        std::unique_lock files(S.files);
        const int fd = S.sf[0].fda;
        if (fd < 0) {
            files.unlock();
            VPRINT(" audio : Invalid file descripter : %d\n", fd);
            bclock::sleep_ms(10);
            continue;
        }
        if (lseek(fd, 0, SEEK_CUR) >= S.sf[0].sfh.length) {
            VPRINT(" reached file end\n");
            return 0;
        }
        FSH h;
        ssize_t n = ::read(fd, &h, sizeof h);
        if (n != static_cast<ssize_t>(sizeof h)) {
            VPRINT(" Error. readsize = %d, file offset = %d\n", static_cast<int>(n),
                   static_cast<int>(lseek(fd, 0, SEEK_CUR)));
            return -1;
        }
        if (h.start_code != FSH_START_CODE || h.len() < FSH_SIZE) {
            VPRINT(" ERROR. Invalid PREAMBLE. %#8x, %lld\n", h.start_code, static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
            lseek(fd, -71, SEEK_CUR);
            return -1;
        }
        const uint32_t al = h.al(), vl = h.vl();
        const int64_t rest = static_cast<int64_t>(h.len()) - static_cast<int64_t>(FSH_SIZE);
        // Sound lies behind the video in a record, so both together must fit: with rest 1000, vl
        // 800 and al 300 the sum of 1100 is too much and the record is skipped. Adding in 64 bits
        // keeps the sum from wrapping.
        if (al == 0 || static_cast<int64_t>(vl) + al > rest || al > size - FSH_SIZE) {
            lseek(fd, rest, SEEK_CUR);
            skipped = 1;
            continue;
        }
        std::memcpy(buf, &h, sizeof h);
        lseek(fd, vl, SEEK_CUR);
        n = ::read(fd, buf + FSH_SIZE, al);
        if (n != static_cast<ssize_t>(al)) {
            VPRINT(" ERROR. Read Audio Data:%d / %d\n", static_cast<int>(n), static_cast<int>(al));
            skipped = 1;
            continue;
        }
        // Steps over whatever follows the sound: with rest 1000, vl 800 and al 160, another 40
        // bytes lead to the next record.
        lseek(fd, rest - vl - al, SEEK_CUR);
        return static_cast<int>(FSH_SIZE + al);
    }
    // Reached only when the play state was left. The header size alone means records were passed
    // over without sound to play; 0 means none were.
    return skipped ? static_cast<int>(FSH_SIZE) : 0;
}

// Takes a record as playback_read_stream_video returns it, its length counting the header. A
// record without video, or one before its stream's key frame, is dropped with 0; otherwise the
// decoder's own result is returned.
int playback_push_stream_record(const uint8_t* record, int length) {
    if (!record || length < static_cast<int>(FSH_SIZE) + 1) {
        VPRINT(" p_fsh=%#x, p_stream=%#x, n_size=%d\n", 0u, 0u, length);
        VPRINT(" p_data_buf=%#x, data_size=%d\n", 0u, length);
        return -1;
    }
    FSH h;
    std::memcpy(&h, record, sizeof h);
    if (h.vl() == 0) return 0;
    if (S.pm && S.pm->key_found[h.channel() & 1].load() == 1)
        return pb_platform().decoder_push(record + FSH_SIZE, static_cast<size_t>(length) - FSH_SIZE);
    VPRINT("----- vop_type = %d, [find_i=%d]\n", static_cast<int>(h.vop()),
           S.pm ? S.pm->key_found[h.channel() & 1].load() : 0);
    return 0;
}

// --- Lookups -----------------------------------------------------------------

int __get_fps_of_decoderfile(const char* path, int stream) {
    // The lookup opens the file for itself, so the positions of the two readers stay untouched and
    // S.files is not needed.
    FILE* f = bfs::fopen(path, "r");
    if (!f) {
        if (S.pm && S.pm->file_type == 1)
            std::printf(">>>>> [%s][%d] file open error:%p!\n", __func__, __LINE__, static_cast<void*>(f));
        else
            std::printf("[%s][%d] file open error:%p!\n", __func__, __LINE__, static_cast<void*>(f));
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
    if (!S.pm || S.pm->file_type == 1) {
        if (fseeko(f, AVI_HEADER_BYTES, SEEK_SET) != 0) return -1;
        uint8_t text[PLAYBACK_FPS_TEXT];
        uint32_t id = 0, len = 0;
        while (ftello(f) < AVI_HEADER_BYTES + kRateLookupBytes && read_chunk_header(f, &id, &len)) {
            const int64_t pad = len & 1;
            // The tags are those set by the last AVI open; before one they are 0 and match
            // nothing. The size must hold a whole frame header and still fit the local buffer.
            if ((id == S.txt_tag || id == S.txt_tag2) && len >= FSH_SIZE && len <= sizeof text) {
                if (std::fread(text, 1, len, f) == len) {
                    FSH h;
                    std::memcpy(&h, text, sizeof h);
                    if (static_cast<int>(h.channel()) == stream) {
                        std::printf("[%s:%d] text chunk %u bytes, fps %u\n", __func__, __LINE__, len, h.fps());
                        return static_cast<int>(h.fps());
                    }
                }
                // The payload has been read by now, whether or not it belonged to the wanted
                // stream, so only the pad byte is left.
                skip(f, pad);
                continue;
            }
            skip(f, static_cast<int64_t>(len) + pad);
        }
        std::printf("[%s:%d] video:: end of play_file. ftell=%ld\n", __func__, __LINE__, static_cast<long>(ftello(f)));
        return -1;
    }
    SFH sfh;
    if (std::fread(&sfh, 1, sizeof sfh, f) != sizeof sfh) {
        std::printf(">>>>> [%s:%d] read SFH failed:%d\n", __func__, __LINE__, 0);
        return -1;
    }
    for (;;) {
        FSH h;
        size_t n = std::fread(&h, 1, sizeof h, f);
        if (n != sizeof h) {
            std::printf(">>>>> [%s:%d] read FSH failed:%d\n", __func__, __LINE__, static_cast<int>(n));
            return 0;
        }
        if (static_cast<int>(h.channel()) == stream && h.vl() != 0) return static_cast<int>(h.fps());
        // Each round reads a whole header before skipping, so even records with zero lengths move
        // the position on and the loop reaches the end of the file. A stream that is not found
        // gives 0, an unreadable file -1.
        if (!skip(f, static_cast<int64_t>(h.vl()) + h.al())) return 0;
    }
}

int64_t playback_find_key_offset(int percent, int stream) {
    if (!S.pm || stream < 0 || stream > 1 || percent < 0) return -1;
    std::lock_guard files(S.files);
    const size_t count = S.key_frames.size();
    // The percentage counts key frames, not time or bytes: with 250 of them, 50 percent starts at
    // entry 125. At 100 percent the result equals the count, and so does 0 for an empty list; both
    // return -1 below.
    const size_t first = static_cast<size_t>(static_cast<int64_t>(percent) * static_cast<int64_t>(count) / 100);
    if (first >= count) return -1;
    for (size_t i = first; i < count; ++i) {
        const avi_index_entry& e = S.key_frames[i];
        // The list can hold key frames of both streams, so the search goes forward to the first
        // one of the wanted stream. The offset returned is that of its chunk header, where
        // read_chunk_header can start.
        if (tag_word(e.id) == S.vid_tag[stream] && S.vid_tag[stream] != 0 && e.flags != 0)
            return S.key_base < 0 ? -1 : S.key_base + static_cast<int64_t>(e.pos);
    }
    return -1;
}

void playback_resync_audio() {
    std::lock_guard files(S.files);
    const int64_t to = S.resync_offset.load();
    if (to < 0) return;
    // Both handles are open on the same file, so an offset taken from the video side holds for the
    // sound side as well. Nothing moves unless both are open, and a negative offset means none has
    // been set.
    if (S.pf[0].fpv && S.pf[0].fpa) fseeko(S.pf[0].fpa, to, SEEK_SET);
    else if (S.sf[0].fdv >= 0 && S.sf[0].fda >= 0) lseek(S.sf[0].fda, to, SEEK_SET);
}
