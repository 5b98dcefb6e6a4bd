// The recorder's AVI container: writes every recording (RIFF AVI 1.0 with a
// 2048-byte header area, up to two H.264 video tracks, one PCM sound track
// and text tracks holding the 72-byte FSH of every video unit), reads a
// recording's header back, lists its key frames and rebuilds the index of a
// file whose writer never closed it.
//
// All operations return 0 on success and -1 on failure with the error code
// (AVI_errno) set, unless stated otherwise. Every size taken from a file is
// checked against the file and against fixed bounds before it is used, so a
// damaged file is refused, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Error codes of the module.
enum : int {
    AVI_ERR_NONE = 0,
    AVI_ERR_SIZELIM = 1,
    AVI_ERR_OPEN = 2,
    AVI_ERR_READ = 3,
    AVI_ERR_WRITE = 4,
    AVI_ERR_WRITE_INDEX = 5,
    AVI_ERR_CLOSE = 6,
    AVI_ERR_NOT_PERM = 7,
    AVI_ERR_NO_MEM = 8,
    AVI_ERR_NO_AVI = 9,
    AVI_ERR_NO_HDRL = 10,
    AVI_ERR_NO_MOVI = 11,
    AVI_ERR_NO_VIDS = 12,
    AVI_ERR_NO_IDX = 13,
};

inline constexpr int AVI_MODE_WRITE = 0;
inline constexpr int AVI_MODE_READ = 1;

inline constexpr int64_t AVI_MAX_LEN = 2000000000;   // size limit of one file
inline constexpr int32_t AVI_HEADER_BYTES = 2048;    // header area
inline constexpr int32_t AVI_INDEX_STEP = 4096;      // index growth
inline constexpr size_t AVI_IO_BUFFER = 0x40000;     // 256 KiB write buffer

inline constexpr uint32_t AVIF_HASINDEX = 0x00000010;
inline constexpr uint32_t AVIF_MUSTUSEINDEX = 0x00000020;
inline constexpr uint32_t AVIF_ISINTERLEAVED = 0x00000100;
inline constexpr uint32_t AVIF_TRUSTCKTYPE = 0x00000800;
inline constexpr uint32_t AVIF_WASCAPTUREFILE = 0x00010000;
inline constexpr uint32_t AVIIF_KEYFRAME = 0x00000010;

// One entry of the "idx1" chunk, as stored (little-endian).
struct avi_index_entry {
    char id[4];
    uint32_t flags;
    uint32_t pos;  // absolute offset of the chunk's 8-byte header
    uint32_t len;  // payload length without the pad byte
};
static_assert(sizeof(avi_index_entry) == 16);
static_assert(offsetof(avi_index_entry, flags) == 4);
static_assert(offsetof(avi_index_entry, pos) == 8);
static_assert(offsetof(avi_index_entry, len) == 12);

struct avi_video_track {
    int32_t width = 0;
    int32_t height = 0;
    double fps = 0.0;
    char compressor[5] = {};
    int32_t stream = 0;
    int32_t start = 0;       // frames
    int32_t frames = 0;
    char tag[4] = {};        // reading only
    int32_t current = 0;     // reading only
    uint32_t us_per_frame = 0;  // read from the file: kept as found when the file is repaired
};

struct avi_sound_track {
    int32_t format = 0;
    int32_t channels = 0;
    int32_t rate = 0;
    int32_t bits = 0;
    int32_t stream = 0;
    int64_t bytes = 0;       // total sound bytes
    int32_t chunks = 0;
    char tag[4] = {};
    int32_t current_chunk = 0;
    int32_t chunk_offset = 0;
};

struct avi_text_track {
    int32_t stream = 0;
    int32_t value = 0;
    int32_t chunks = 0;
    char tag[4] = {};
};

// Every plain field of an open file. The normal writer keeps copies of it
// (snapshots) and can put one back over the open file.
struct avi_state {
    int32_t mode = AVI_MODE_WRITE;
    int32_t streams = 0;
    uint32_t first_text_sec = 0, first_text_msec = 0;
    uint32_t last_text_sec = 0, last_text_msec = 0;
    avi_video_track v1;
    avi_video_track v2;
    avi_sound_track a;
    avi_text_track t;         // FSH of the first track's units
    avi_text_track t2;        // FSH of the second track's units
    int64_t pos = 0;          // where the next chunk goes
    int32_t n_idx = 0;        // index entries
    int64_t last_pos = 0;     // last video or text chunk written
    int32_t last_len = 0;
    int32_t must_use_index = 0;
    int64_t movi_start = 0;   // just behind the "movi" list type
};

struct avi_frame_entry {
    int64_t offset;  // payload offset
    int32_t len;
    int32_t key;
};
struct avi_sound_entry {
    int64_t offset;
    int32_t len;
    int64_t before;  // sound bytes before this chunk
};

// The open-file record. Made by AVI_create_file or AVI_scan_file, released by
// AVI_finish_file.
struct avi_handle {
    avi_state s;
    int fd = -1;
    std::vector<avi_index_entry> index;
    std::vector<avi_frame_entry> frames;   // reading with tables
    std::vector<avi_sound_entry> sound;    // reading with tables
    // Write buffer: bytes for the file from buf_start on.
    std::vector<uint8_t> buf;
    int64_t buf_start = 0;
    bool write_failed = false;  // a write to the file failed: nothing more goes to it
    // Set by a writer whose next chunk follows at once (a frame and its
    // header): the buffer is flushed after that chunk, in one write for both.
    bool hold_flush = false;
    bool tables = false;        // read with tables
    int64_t data_cursor = 0;    // sequential reading of the data list
};

// The last error of this thread.
int AVI_errno();
void AVI_set_errno(int code);
// "avi - <text>" of the current error; codes 2 to 6 add the system's text.
std::string AVI_error_text();
// "label: text" (and "REASON" with the system's text) on the error stream.
void AVI_report_error(const char* label);

// The lag of the normal pop queue, in percent, decides whether the buffer is
// flushed after each chunk (below 30). Until a source is set the lag is 0.
void AVI_set_lag_source(int (*lag)());

// Microseconds per frame of a track at frame rate fps when the first video
// track is width pixels wide.
uint32_t AVI_frame_duration(double fps, int width);
// The microseconds per frame a track declares for a computed duration us.
// Players take a stream's rate as the nearest common rate (multiples of 1/12
// fps up to 30, whole rates up to 60, 80, 120 and 240, and the 1000/1001
// rates); when that is below the declared rate, two neighbouring frames get
// one time and the file does not play cleanly. A duration whose rate lies
// just above the common rate players would take is lengthened to that rate;
// every other duration stays as it is.
uint32_t AVI_playable_duration(uint32_t us);

// Writing.
avi_handle* AVI_create_file(const char* path);
void AVI_define_video(avi_handle* h, int width, int height, double fps, const char* compressor);
void AVI_define_video2(avi_handle* h, int width, int height, double fps, const char* compressor);
void AVI_define_audio(avi_handle* h, int channels, long rate, int bits, int format);
// Defines the text streams: one for the first video track and, when a second
// video track is defined, one more for it, numbered right after the first, so
// that every text chunk belongs to a declared stream. Define both video
// tracks before the text.
void AVI_define_text(avi_handle* h, int value);
int AVI_put_video(avi_handle* h, const void* data, long len, int key);
int AVI_put_video2(avi_handle* h, const void* data, long len, int key);
int AVI_put_audio(avi_handle* h, const void* data, long len);
int AVI_put_text(avi_handle* h, const void* data, long len);
// The text chunk of a second-track unit; refused (error 7) without a second
// text stream.
int AVI_put_text2(avi_handle* h, const void* data, long len);
int AVI_dup_last_frame(avi_handle* h);
int AVI_refresh_header(avi_handle* h);
// Builds the 2048-byte header image into out.
int AVI_close_output_file(const avi_handle* h, uint8_t* out, int with_index);
// Closes a handle of either mode and releases it. For a writing handle it
// first writes the index and the final header and truncates the file.
int AVI_finish_file(avi_handle* h);
long AVI_bytes_left(const avi_handle* h);

// Puts a copy of the plain fields back over the open file: the file will end
// at that copy's write position with that copy's index entries. Fails when the
// copy lies beyond what reached the file after a write failure.
int AVI_restore_state(avi_handle* h, const avi_state& s);

// Accessors.
long AVI_video_frames(const avi_handle* h);
int AVI_video_width(const avi_handle* h);
int AVI_video_height(const avi_handle* h);
double AVI_frame_rate(const avi_handle* h);
const char* AVI_video_compressor(const avi_handle* h);
int AVI_audio_channels(const avi_handle* h);
int AVI_audio_bits(const avi_handle* h);
int AVI_audio_format(const avi_handle* h);
long AVI_audio_rate(const avi_handle* h);
long AVI_audio_bytes(const avi_handle* h);

// Reading. Without tables and rebuild the handle stops at the data list. With
// rebuild the data list is scanned, the index rebuilt and a writing handle
// returned, which AVI_finish_file completes.
avi_handle* AVI_scan_file(const char* path, int with_tables, int rebuild);
// Index entries of the video chunks marked as key frames, in file order.
// Empty (and count 0) when the file has none or cannot be read.
std::vector<avi_index_entry> AVI_list_key_frames(const char* path, long* count);

// A file's bytes up to end for a walk of its data list, read through a
// window of at least `window` bytes (0: each read takes just the bytes asked
// for).
class avi_file_window {
public:
    avi_file_window(int fd, int64_t end, size_t window = 0);
    // n bytes at off, or nullptr when they do not all lie before the end or
    // cannot be read. The pointer holds until the next call.
    const uint8_t* at(int64_t off, size_t n);
    int64_t end() const { return end_; }

private:
    int fd_;
    int64_t end_;
    size_t window_;
    std::vector<uint8_t> buf_;
    int64_t start_ = 0;
    size_t len_ = 0;
};

// A walk over data that a writer left behind when it died (the start-up
// repair): the bounds of what it may skip, and what it skipped.
struct avi_damage {
    int64_t max_run = 0;     // a stretch this long without an intact chunk header ends the data
    int64_t max_gap_ms = 0;  // behind a skipped stretch, each camera's unit times go on within this
    int damaged = 0;         // stretches skipped
    int64_t skipped_bytes = 0;
    std::vector<std::pair<int64_t, int64_t>> stretches;  // [from, to) of each
};

// Walks the data list of s from s.movi_start to the end of rd, and gives
// ents one entry per chunk taken (key flag for a video chunk whose fifth
// byte begins a sequence parameter set, and for every sound chunk) and s its
// tags, counts, first and last text time, last chunk and write position
// (behind the last chunk taken). A file written before the rear text stream
// was declared gets that stream declared in s.
//
// Without damage the walk takes whole chunks of the declared streams, list
// headers passed over, and ends at the first place that holds none, or at a
// text chunk that is no frame header ("PREMBLE ERROR"). With damage it also
// passes over "JUNK" stretches, ends at this file's own index, skips damaged
// stretches as disk_repair.h describes, and keeps the last chunk only when a
// chunk header, a list, a "JUNK" stretch or this file's index follows it.
void AVI_walk_data(avi_file_window& rd, avi_state& s, std::vector<avi_index_entry>& ents, avi_damage* damage);

// Sequential reading on a handle read with tables.
long AVI_frame_size(const avi_handle* h, long frame);
int AVI_set_video_position(avi_handle* h, long frame);
long AVI_read_frame(avi_handle* h, uint8_t* out, long max, int* key);
int AVI_set_audio_position(avi_handle* h, long byte);
int AVI_set_audio_chunk(avi_handle* h, long chunk);
long AVI_read_audio(avi_handle* h, uint8_t* out, long bytes);
int AVI_seek_start(avi_handle* h);
// The next video or sound chunk of the data list: 1 video (first track),
// 2 sound, 0 at the end, -1 on failure. The payload goes to vid or aud
// (at most max bytes) and its length to len.
int AVI_read_data(avi_handle* h, uint8_t* vid, long max_vid, uint8_t* aud, long max_aud, long* len);
