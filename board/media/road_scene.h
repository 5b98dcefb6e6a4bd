// The cameras' pictures on the simulated board.
//
// The front camera looks down a road: sky, asphalt with a little noise, a
// solid left lane line, a dashed right lane line and the road edges, all in
// perspective. The dashes move towards the camera with the distance driven,
// and the car drifts left and right inside its lane while it moves. The rear
// camera sees the road behind with a following car. Either camera may see
// people walking across (the scenario's motion lines, scene_script.h).
// Rendering is a pure function of the scene state, so any size can be drawn
// for any moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board_media {

// A planar 4:2:0 picture: luma rows, then two chroma planes of half size.
// Plane order follows the caller (I420: U then V; YV12: V then U); the scene
// uses neutral chroma where the order would matter to a reader of colour.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;  // width*height luma + 2 * (width/2)*(height/2)

    void resize(int w, int h);
    uint8_t* luma() { return data.data(); }
    uint8_t* chroma0() { return data.data() + static_cast<size_t>(width) * height; }
    uint8_t* chroma1() { return chroma0() + chroma_size(); }
    const uint8_t* luma() const { return data.data(); }
    size_t chroma_size() const { return static_cast<size_t>(width / 2) * (height / 2); }
    size_t size() const { return data.size(); }
};

// A person walking across a camera's view: a dark block of a body with a
// lighter head, standing on the ground at distance z_m.
struct Walker {
    double x_m = 0;   // lateral position of the centre, + right as the camera sees it
    double z_m = 6;   // distance from the camera
};

inline constexpr double kWalkerWidthM = 0.5;
inline constexpr double kWalkerHeightM = 1.7;
inline constexpr uint8_t kWalkerBodyLuma = 30;
inline constexpr uint8_t kWalkerHeadLuma = 150;

struct SceneState {
    double t_s = 0;          // scene time (seconds since the board started)
    double drive_s = 0;      // time spent moving: the drift and the following car
    double distance_m = 0;   // distance driven: the dash phase
    double speed_kmh = 0;
    double lateral_m = 0;    // car's offset from the lane centre, + is right
    uint32_t frame = 0;      // frame number: the noise pattern
    std::vector<Walker> walkers;  // people in this camera's view
};

// Pixel rectangle (inclusive, clipped to the picture) that a walker covers in
// a front or rear picture of this size; false when nothing of it shows.
struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;
};
bool walker_box(bool front, int width, int height, const Walker& w, Box* box);

inline constexpr double kLaneWidthM = 3.5;

// The car's default drift: a slow swing of up to 0.45 m to either side with
// a period of about 40 s, never leaving its lane.
double default_lateral_m(double t_s);

// Screen column of a road point, as the front camera sees it: lateral
// position x_m (metres, + right of the lane centre) at the given picture row.
// Returns false above the horizon. For tests and for scenario checks.
bool front_column(int width, int height, int row, double x_m, double lateral_m, double* column);
// Row of the horizon in a front picture of this height.
int front_horizon(int height);

void render_front(const SceneState& s, Picture& out);
void render_rear(const SceneState& s, Picture& out);

}  // namespace board_media
