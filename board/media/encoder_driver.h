// Stand-in video encoder "/dev/vpu_enc" and its management device
// "/dev/vpu_mgr".
//
// Start encodes every enabled stream record of the parameter context with
// libx264 on a thread of its own, paced by the board clock at the stream's
// frame rate: one I frame every GOP (SPS and PPS in front of it), no B
// frames, the record's bit rate (kbit/s, average with a one-second buffer)
// and quantiser limits (libx264's average-rate control picks its own first
// quantiser; the record's initial one is kept as its constant). The pictures
// come from the capture stand-in (a channel that does not stream gives no
// units). Every unit goes with its FSH into the frame ring, the memory that
// a mapping of the encoder device shows, laid out as
// recorder/encoder/encoder_data_queue_layout.h describes. Sound packets
// (request 40) become audio units of the ring.
//
// One start request starts the streams as one, as the one encoder core that
// serves every channel in turn: the frames of all streams of one rate fall
// on the slots of one frame clock, slot 0 (a key frame) is every stream's
// first, key frames share their slots, and on each slot the units reach the
// ring in channel order (front main stream first). A rate change starts the
// retuned streams together on a new clock the same way.
//
// Placement, wrap and valid end of this producer:
//  - Units start on 8-byte boundaries (so every FSH is aligned); data_size
//    is the unit's exact length.
//  - The wrap threshold is ENC_QUEUE_BUFF_SIZE: a unit that would end past it
//    is placed at offset 0 instead, and the tail is left unused.
//  - Before a unit's bytes are written, every entry whose unit those bytes
//    would overwrite, and every older one, leaves the valid range: the valid
//    end moves past it (release), then the bytes are written. The valid range
//    also never covers all 10000 entries (at most 9999).
//  - Per unit: bytes, then the QUnit entry (vop 1 for an I frame, else 0;
//    gop the channel's GOP number; loop the tag in force), then the loop tag
//    when the push index wraps to 0, then the push index (release).
//  - Every entry starts with the first loop tag, so an unwritten entry is
//    never readable.
//  - The frame-wait request returns 0 as soon as a unit is pushed after it was
//    issued, or -1 with ETIMEDOUT after VPU_WAIT_FRAME_LIMIT_MS.
// The ring's memory is the board file BOARD_ROOT/dev/vpu_enc.ring, so a
// tool of another process can look at a running ring.
#pragma once

#include "hal/korin/korin_ioctl.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace board_media {

inline constexpr const char* kRingFile = "/dev/vpu_enc.ring";

// Resolution code of a frame size (either standard), or 0xF when the size
// is none of the table's.
uint32_t resolution_code(uint32_t width, uint32_t height);

class EncoderHub {
public:
    static std::shared_ptr<EncoderHub> current();
    static std::shared_ptr<EncoderHub> acquire();
    EncoderHub();
    ~EncoderHub();
    EncoderHub(const EncoderHub&) = delete;
    EncoderHub& operator=(const EncoderHub&) = delete;

    int enc_ioctl(unsigned long request, void* arg);
    int mgr_ioctl(unsigned long request, void* arg);
    void* map(size_t length, int prot, int flags, long offset);

    bool running() const { return running_.load(); }
    uint64_t units_pushed() const { return units_.load(); }
    korin::vpu_clock_record clock() const;
    uint32_t video_mode() const;
    uint32_t audio_size() const;
    uint32_t debug() const;
    korin::vpu_param_context context() const;
    // Number of encoding threads running.
    int streams() const;

    // The channel a stream record feeds: records 0..n-1 are the cameras'
    // main streams, n..2n-1 their sub-streams, n the number of cameras
    // (half the records that carry a size).
    static int channel_of_record(const korin::vpu_param_context& ctx, int record);

private:
    struct Stream;
    bool open_ring();
    int start(const korin::vpu_param_context* ctx);
    void stop();
    void run_stream(Stream* s);
    // The slot order of the channels: a stream delivers a slot's unit once
    // the streams of lower channels on its frame clock are done with it.
    void mark_done(Stream* s, int64_t epoch, int64_t slot);
    void wait_turn(Stream* s, int64_t epoch, int64_t slot);
    // Places one unit (header + payload parts) in the ring. false when it
    // does not fit.
    bool push_unit(const uint8_t* fsh, const uint8_t* video, uint32_t vl, const uint8_t* audio, uint32_t al,
                   uint32_t vop, uint32_t gop);
    int push_audio(const void* packet);

    mutable std::mutex mutex_;  // parameters and streams
    korin::vpu_param_context context_{};
    korin::vpu_clock_record clock_{};
    uint32_t video_mode_ = 0;
    uint32_t audio_size_ = 0;
    uint32_t debug_ = 0;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::mutex order_mutex_;  // the streams' done slots
    std::condition_variable order_cv_;
    std::atomic<bool> running_{false};

    std::mutex ring_mutex_;  // the producer side of the ring
    int ring_fd_ = -1;
    uint8_t* ring_ = nullptr;
    std::vector<uint64_t> logical_;  // logical start of each entry's unit
    uint64_t write_pos_ = 0;         // logical write position
    uint8_t audio_seq_ = 0;

    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    std::atomic<uint64_t> units_{0};
};

void register_encoder_drivers();

}  // namespace board_media
