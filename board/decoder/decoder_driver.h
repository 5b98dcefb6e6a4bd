// Stand-in video decoder "/dev/vpu_dec".
//
// Takes the decoder's requests as the platform layer sends them (channel
// parameters, the 5 MiB bitstream mapping, start, buffer query, push, stop,
// flush, debug), decodes every pushed unit with libavcodec (H.264), scales
// each picture with libswscale to the start request's output rectangle and
// hands it to the display multiplexer stand-in as its decoder source, so
// the viewer shows the played recording. The codec manager's clock request
// is served by the encoder stand-in, which owns "/dev/vpu_mgr".
//
// Every request is logged in order to BOARD_ROOT/log/vpu_dec.log (and kept
// in memory for tests), e.g. "42 640x360 out 0,0 720x480 fps 30" or
// "41 length 5321 offset 0 decoded 17".
//
// Board files read when the decoder is first opened:
//  - /etc/vpu_dec.fail: lines "<request> <n>", the n-th call of that
//    request (a number, "open" or "mmap") fails with EIO;
//  - /etc/vpu_dec.dump: picture numbers (1 = the first decoded picture); each
//    is written as /var/decoder/picture-<n>.yuv (I420 at the output size).
#pragma once

#include "board/media/road_scene.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace board_decoder {

inline constexpr const char* kLogFile = "/log/vpu_dec.log";
inline constexpr const char* kFailFile = "/etc/vpu_dec.fail";
inline constexpr const char* kDumpFile = "/etc/vpu_dec.dump";
inline constexpr const char* kDumpFolder = "/var/decoder";

// Request keys of the failure table besides the request numbers.
inline constexpr unsigned long kFailOpen = 1000;
inline constexpr unsigned long kFailMmap = 1001;

class DecoderHub {
public:
    static std::shared_ptr<DecoderHub> current();
    static std::shared_ptr<DecoderHub> acquire();
    DecoderHub();
    ~DecoderHub();
    DecoderHub(const DecoderHub&) = delete;
    DecoderHub& operator=(const DecoderHub&) = delete;

    int ioctl(unsigned long request, void* arg);
    void* map(size_t length, int prot, int flags, long offset);
    // An open of the device: false when the failure table says so.
    bool open_allowed();

    // The n-th (1-based, counted from now) call of request fails.
    void fail_call(unsigned long request, int nth);
    std::vector<std::string> log() const;
    uint64_t pictures() const;       // decoded since the hub was made
    uint64_t decode_errors() const;
    bool started() const;
    // The last picture handed on (I420 at the output size).
    board_media::Picture last_picture() const;

private:
    struct Codec;
    bool failing(unsigned long request);
    void note(const std::string& line);
    int start(const void* arg);
    int push(const void* arg);
    void drain(bool reopen);
    void receive_all();
    void deliver(const board_media::Picture& pic);
    void load_board_files();

    mutable std::mutex mutex_;
    int mem_fd_ = -1;
    uint8_t* mem_ = nullptr;
    uint32_t next_offset_ = 0;
    std::unique_ptr<Codec> codec_;
    int out_w_ = 720, out_h_ = 480;
    bool started_ = false;
    int32_t debug_ = 0;
    std::map<unsigned long, int> calls_;
    std::map<unsigned long, std::set<int>> fail_at_;
    std::set<uint64_t> dump_;
    std::vector<std::string> log_;
    uint64_t pictures_ = 0;
    uint64_t errors_ = 0;
    board_media::Picture last_;
};

void register_decoder_driver();

}  // namespace board_decoder
