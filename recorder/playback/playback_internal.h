// What the playback manager and the recording readers share: the play-file
// records of the open file and the manager's module state.
#pragma once

#include "common/fsh.h"
#include "recorder/playback/playback.manager.h"
#include "recorder/record/record.avi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

// One record of the stream file's header.
struct SFH {
    uint16_t value0;
    uint16_t value1;
    uint8_t flags;   // bit 0 d, bit 1 r, bit 2 f
    uint8_t pad[3];
    int64_t length;  // of the whole file in bytes
};
static_assert(sizeof(SFH) == 16);
static_assert(offsetof(SFH, length) == 8);

inline constexpr int PLAYBACK_MAX_STREAMS = 20;  // stream records of a header
inline constexpr size_t PLAYBACK_BUFFER = 512 * 1024;  // one record: FSH and payload
inline constexpr size_t PLAYBACK_SPARE = 8;
inline constexpr size_t PLAYBACK_FPS_TEXT = 128;

struct avi_stream_record {
    char type[4];
    char handler[4];
    int32_t flags, priority, language;
    int32_t initial_frames, scale, rate, length, buffer_size, quality, sample_size;
    int64_t start;  // in bytes for sound (start x sample size), else in frames
    int16_t left, top, right, bottom;
    int64_t cum_len;
    int32_t kind;  // 0 video, 1 sound, 2 data, 3 text
    int32_t width, height, bit_count;
};

struct avi_header_record {
    int32_t stream_count = 0;
    int64_t riff_size = 0;
    int64_t movi_pos = 0;
    int64_t movi_end = 0;
    int32_t main[10] = {};  // us/frame, max bytes/s, padding, flags, total frames, initial, streams, buffer, w, h
    avi_stream_record streams[PLAYBACK_MAX_STREAMS] = {};
};

struct play_file;
struct av_input_format {
    const char* name;
    const char* long_name;
    int (*read_probe)(const uint8_t* buf, size_t len);
    int (*read_header)(play_file* pf);
    av_input_format* next;
};

struct play_file {
    av_input_format* iformat = nullptr;
    int header_read = 0;
    avi_header_record* hdr = nullptr;
    int64_t pos_after_header = 0;
    FILE* fpv = nullptr;
    FILE* fpa = nullptr;
};

struct stream_file_record {
    int fdv = -1;
    int fda = -1;
    SFH sfh{};
};

// The playback record of a running playback.
struct play_manager {
    int supervisor_result = 0;
    std::atomic<int> decoding{0};
    std::atomic<int> state{PLAY_STATE_STOP};
    int file_type = 1;  // 1 AVI, 0 stream file
    std::atomic<int> displayed{0};
    int channels = 1;
    std::atomic<int> stream_count{0};
    std::atomic<int> key_found[2] = {0, 0};
    uint16_t size[2][2] = {};  // width, height of video stream 0 and 1
    std::atomic<int> running{0};
    std::thread supervisor, video, audio;
    // A reader's loop runs (set by the thread, cleared when it ends): only
    // live readers are waited for.
    std::atomic<bool> video_alive{false}, audio_alive{false};
    std::vector<uint8_t> vbuf, abuf;
    avi_handle* avi = nullptr;
};

// Module state, one set per program.
struct playback_state {
    play_manager* pm = nullptr;
    std::atomic<int> switching{0};
    std::atomic<int> video_paused{0}, audio_paused{0};
    std::atomic<int> video_pause_req{0}, audio_pause_req{0};
    std::atomic<int> video_paused_by_state{0}, audio_paused_by_state{0};
    std::atomic<bool> video_wake{false}, audio_wake{false};
    std::atomic<float> frame_msec[2] = {0.0f, 0.0f};
    std::atomic<float> video_start[2] = {0.0f, 0.0f};
    std::vector<avi_index_entry> key_frames;
    int64_t key_base = -1;  // what the key frames' offsets count from (0: the file's start)
    std::atomic<int> stream_fps[2] = {-1, -1};
    int applied_fps[2] = {0, 0};
    std::atomic<int> resolution_flag{-1};
    std::atomic<int> audio_status{0};
    std::atomic<int> last_shown{0};
    std::atomic<int> reopened{0};
    std::atomic<unsigned> last_push{0};
    std::atomic<int64_t> resync_offset{-1};
    int start_counter = 0;
    std::mutex lock;  // the playback lock: start and stop; tried by the position
    std::mutex video_mutex, audio_mutex;
    std::condition_variable video_cv, audio_cv;
    // The open files: held by every read, the open, the close, the seek and
    // the position, so no file is closed under a reader.
    std::recursive_mutex files;
    play_file pf[1];
    stream_file_record sf[1];
    // Chunk identifiers of the open AVI file (little-endian words).
    uint32_t vid_tag[2] = {0, 0};
    uint32_t aud_tag = 0, txt_tag = 0, txt_tag2 = 0;
};

playback_state& pb();
const playback_platform& pb_platform();

// True while the playback runs (state not 0 and running set): delays end at
// once when it stops.
bool pb_active();
// Sleeps ms (clamped to the delay limit) in short steps, ending early when
// the playback stops.
void pb_sleep(int ms);

// Pause handshake.
void pb_pause_reader(bool video);   // seek side: request and wait (bounded)
void pb_reader_pause(bool video);   // reader side
void pb_wake_reader(bool video);

// Readers (playback.util).
int playback_open_streams(const char* path, int channel);
void close_playback_files();
// Reads the next video frame of stream d into buf (72-byte header area in
// front). Returns the payload length (> 0) with its stream, key flag and the
// skip count before a first key frame; -1 at the end or without a file.
int playback_read_avi_video(int d, uint8_t* buf, size_t size, int* stream, int* key, int* skipped);
int playback_read_avi_audio(uint8_t* buf, size_t size);
int playback_read_stream_video(int d, uint8_t* buf, size_t size);
int playback_read_stream_audio(uint8_t* buf, size_t size);
int playback_push_stream_record(const uint8_t* record, int length);
int __get_fps_of_decoderfile(const char* path, int stream);
int64_t playback_find_key_offset(int percent, int stream);
void playback_resync_audio();
int playutil_is_sps(const uint8_t* payload, size_t len);
bool pb_video_open();
bool pb_audio_open();
void pb_close_video();
void pb_close_audio();
int pb_video_fd();  // descriptor of the open video file, -1

// Input-format registry and the AVI format (playback.avidec).
void av_register_input_format(av_input_format* fmt);
int av_probe_input_format(play_file* pf);
av_input_format* avi_input_format();
int avi_probe(const uint8_t* buf, size_t len);
int avi_read_header(play_file* pf);
