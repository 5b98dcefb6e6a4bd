// Stand-in capture devices "/dev/video0" to "/dev/video3".
//
// Channels 0 and 1 are the front and rear main streams, 2 and 3 their
// sub-streams. Each channel keeps its V4L2 format, buffers and streaming
// state, its camera window, and the sensor stamps and overlay strips that the
// recorder sends. The capture hardware hands frames to the encoder and the
// display multiplexer directly: they call CaptureHub::grab, which draws the
// camera's road scene (road_scene.h) for this moment.
#pragma once

#include "board/media/road_scene.h"
#include "board/media/scene_script.h"
#include "hal/korin/korin_ioctl.h"

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace board_media {

struct CameraStamps {
    korin::cam_gps_block gps{};
    korin::cam_gsensor_block gsensor{};
    bool has_gps = false;
};

struct OverlayStrip {
    korin::cam_overlay_record record{};  // strip field as sent
    std::vector<uint8_t> pixels;         // copy of the width x height 4:2:0 strip
    bool set = false;
};

// One frame as the capture hardware delivers it.
struct FrameInfo {
    struct timespec wall{};  // board clock at capture
    bool display = false;    // drawn for the multiplexer, not for the encoder
    SceneState scene;
    CameraStamps stamps;
};

// Called on every drawn frame of a channel after the scene, before the frame
// reaches the encoder or the multiplexer: the place where the overlay strips
// (CaptureHub::overlay) are blended into the picture. Frames for the encoder
// come at the channel's encoding size; frames for the multiplexer (info.display)
// at the size the display, lane or motion picture needs.
using FrameHook = std::function<void(int channel, Picture& picture, const FrameInfo& info)>;

class CaptureHub {
public:
    // The hub while any capture device is open (nullptr otherwise).
    static std::shared_ptr<CaptureHub> current();
    // The hub, created when none exists (capture devices share it).
    static std::shared_ptr<CaptureHub> acquire();

    int ioctl(int channel, unsigned long request, void* arg);

    bool streaming(int channel) const;
    // The channel's format size; false before a format was set.
    bool format(int channel, int* width, int* height) const;
    // Draws the channel's picture at the given size for this moment; false
    // when the channel is not streaming or its camera is not connected.
    bool grab(int channel, int width, int height, Picture& out, FrameInfo* info = nullptr);
    // Draws a camera's picture (0 front, 1 rear) while any of its channels
    // streams, for the multiplexer.
    bool grab_camera(int camera, int width, int height, Picture& out, FrameInfo* info = nullptr);
    // Draws the front camera's picture for the lane finder: as grab_camera,
    // with a scripted lane paced per frame (LanePacer, scene_script.h).
    bool grab_lane(int width, int height, Picture& out, FrameInfo* info = nullptr);

    CameraStamps stamps(int channel) const;
    OverlayStrip overlay(int type) const;
    korin::cam_window_record window(int channel) const;
    uint32_t debug(int channel) const;
    int restart_requests() const;

private:
    struct Channel {
        bool has_format = false;
        uint32_t width = 0, height = 0, pixelformat = 0, sizeimage = 0;
        uint32_t buffers = 0;
        bool streaming = false;
        korin::cam_window_record window{};
        CameraStamps stamps;
        uint32_t debug = 0;
        uint32_t frame = 0;
    };
    struct Camera {
        double last_t = -1;
        double distance_m = 0;
        double drive_s = 0;  // time spent moving
    };
    bool draw(int channel, int camera, int width, int height, bool display, bool lane, Picture& out,
              FrameInfo* info);
    void burn_overlays(Picture& out);

    mutable std::mutex mutex_;
    Channel ch_[korin::CAPTURE_CHANNELS];
    Camera cam_[2];
    LanePacer lane_pacer_;
    OverlayStrip overlay_[korin::CAM_OVERLAY_TYPES];
    int restart_requests_ = 0;
};

// Scene control of the simulated world (kept while the board runs; a test
// resets it with scene_reset()). The board's scenario (scene_script.h) drives
// the same things; what is set here takes precedence: a set speed over a
// parked car, a set drift over the scripted lane events, and an unplugged
// camera stays unplugged whatever the scenario says.
void scene_set_speed_kmh(double kmh);      // overrides the GPS speed
void scene_set_lateral(std::function<double(double t_s)> lateral_m);
void scene_set_camera_connected(int camera, bool connected);
bool scene_camera_connected(int camera);
void scene_set_frame_hook(FrameHook hook);
void scene_reset();

// Registers the capture stand-ins (done at start-up by a static registrar;
// a test that replaced one calls this to restore them).
void register_capture_drivers();

}  // namespace board_media
