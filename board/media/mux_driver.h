// Stand-in display multiplexer "/dev/nc_mux".
//
// Keeps the state its requests set (source, layout, live window, outputs,
// rotation, sizes), composes the video layer from the cameras' sub-streams
// (or the decoder's pictures) into BOARD_ROOT/dev/video_layer for a viewer
// (display_files.h), and keeps the frame memory that lane and motion
// detection read:
//  - 0x912 holds a 400 x 240 planar 4:2:0 front picture at offset 0 (luma,
//    then Cb, then Cr), 0x911 gives it back;
//  - 0x916 and 0x918 hold a 160 x 120 luma picture of the front camera at
//    offset 0 and of the rear camera at 0x1C2000, 0x915 and 0x917 give them
//    back.
// A hold waits for the next display frame (at most 1/30 s) and then sets
// the caller's word to 1 when a picture is held, 0 when the camera does not
// stream or offset 0 is already held for the other kind of picture.
#pragma once

#include "board/media/road_scene.h"
#include "hal/korin/korin_ioctl.h"

#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <thread>

namespace board_media {

struct FrameInfo;

struct MuxState {
    uint32_t source = 0;       // 0 cameras, 1 decoder
    uint32_t decoder_fps = 0;
    korin::mux_layout_record layout{0, 2, 3, 0, 0, 0, 0, 0};
    korin::mux_window_record sub_window{};
    korin::mux_live_window_record live{0, 0, 480, 272, 0, 0, 480, 272};
    bool live_set = false;     // a live-window request came
    uint32_t output = 0;       // 0 LCD, 1 composite, 2 third
    uint32_t output_on = 0;
    uint32_t rotation = 0;
    korin::mux_window_record cvbs{};
    korin::mux_window_record lcd{};
    bool lane_held = false;
    bool motion_held[2] = {false, false};
};

class MuxHub {
public:
    static std::shared_ptr<MuxHub> current();
    static std::shared_ptr<MuxHub> acquire();
    MuxHub();
    ~MuxHub();
    MuxHub(const MuxHub&) = delete;
    MuxHub& operator=(const MuxHub&) = delete;

    int ioctl(unsigned long request, void* arg);
    void* map(size_t length, int prot, int flags, long offset);
    MuxState state() const;

    // The decoder stand-in hands its pictures here (shown with source 1).
    void put_decoder_picture(const Picture& picture);
    // Composes one video layer now (the writer thread does this ten times a
    // second); 480 x 272 words B, G, R, A. Gives the state it was composed
    // from, which the layer's header describes.
    MuxState compose(uint32_t* pixels);

private:
    bool open_memory();
    int hold(unsigned long request, int32_t* flag);
    void log_lane_frame(const FrameInfo& info);  // on the lane finder's thread only
    void wait_display_frame();
    void writer();

    mutable std::mutex mutex_;
    MuxState st_;
    Picture decoder_;
    int mem_fd_ = -1;
    uint8_t* mem_ = nullptr;
    int64_t last_hold_us_ = 0;
    std::atomic<bool> stop_{false};
    std::thread writer_;
    FILE* lane_log_ = nullptr;
};

void register_mux_driver();

}  // namespace board_media
