// The scenario's events that change what the cameras see.
//
//   <t> lane drift left|right [seconds]   the car drifts across that lane line
//                                         (over the given seconds, 5 by default)
//                                         and stays there
//   <t> lane center [seconds]             it steers back to the lane centre
//                                         (2 s by default)
//   <t> motion front|rear [seconds]       a person walks across that camera's
//                                         view from left to right (6 s by default)
//   <t> rearcam out|in                    the rear camera unplugged, plugged in
//   <t> micom acc off|on                  ignition: while it is off the car is
//                                         parked, standing still
//
// Times are seconds since the board started (board_scenario.h). Lines of
// these subjects with other arguments are reported and skipped. A scenario
// with lane lines keeps the car at the lane centre outside its drifts, so a
// departure happens only when it says; without them the car weaves gently
// inside its lane.
#pragma once

#include "board/media/road_scene.h"
#include "board/scenario/board_scenario.h"

#include <functional>
#include <memory>
#include <vector>

namespace board_media {

inline constexpr double kDriftLateralM = 2.0;   // car's centre past the line
inline constexpr double kDriftSeconds = 5.0;
inline constexpr double kCenterSeconds = 2.0;
inline constexpr double kMotionSeconds = 6.0;
inline constexpr double kWalkerDistanceM = 6.0;
inline constexpr double kWalkerSpanM = 4.6;     // walks from -span to +span

struct SceneScript {
    struct Lane {
        double at_s = 0;
        int side = 0;  // -1 left, +1 right, 0 back to the centre
        double seconds = 0;
    };
    struct Motion {
        double at_s = 0;
        int camera = 0;  // 0 front, 1 rear
        double seconds = 0;
    };
    struct Switch {
        double at_s = 0;
        bool on = false;
    };
    std::vector<Lane> lane;
    std::vector<Motion> motion;
    std::vector<Switch> rearcam;  // on: connected
    std::vector<Switch> acc;      // on: ignition on

    static SceneScript from_events(const std::vector<board_scenario::Event>& events);

    // Whether a lane event is in force at t (the scene's own drift otherwise).
    bool lane_scripted(double t) const;
    // The car's offset from the lane centre at t; `free` gives where the car
    // is at a board time when no lane event holds it.
    double lateral_m(double t, const std::function<double(double)>& free) const;
    // The rear camera's connection at t (connected without events).
    bool rear_connected(double t) const;
    // Ignition off at t (not parked without events).
    bool parked(double t) const;
    // The people a camera sees at t.
    std::vector<Walker> walkers(int camera, double t) const;
};

// The lane finder's frames of a scripted lane, paced per frame drawn. A
// camera gives the lane finder its frames at a steady rate, and the lane
// finder follows a line from frame to frame; a busy board draws them far
// more rarely, and a drift drawn by the board's clock alone would jump
// across the picture between two of them, its dashes seen at random places.
// So each lane frame moves the car at most kLaneStepM towards where the
// script has it (at 30 frames a second 0.36 m/s, about the speed of a
// scripted drift where it crosses the line) and the road at most the
// distance of kLaneFrameS at the car's speed: at full rate the frames show
// a drift a little slower than the script has it, on a busy board the same
// drive comes slower still, frame for frame the same.
inline constexpr double kLaneFrameS = 1.0 / 30;
inline constexpr double kLaneStepM = 0.012;

class LanePacer {
public:
    // The car's offset and the distance driven that the lane frame drawn at
    // board time t shows, with the script's offset aim_m and the car's speed.
    void next(double t, double aim_m, double speed_kmh, double* lateral_m, double* distance_m);

private:
    bool started_ = false;
    double last_t_ = 0, lateral_m_ = 0, distance_m_ = 0;
};

// The board's scenario as the scenes see it: read from BOARD_ROOT/scenario,
// again when that file or the board root changes. Empty off the board.
std::shared_ptr<const SceneScript> scene_script();

}  // namespace board_media
