/*
 * Turns the scenario's timed events into a script that can be asked what holds at a given board
 * time. from_events sorts the events into one time-ordered list per subject, and the query methods
 * work out their answers from the entries that have started by t, changing nothing. scene_script
 * shares one script between threads and rebuilds it when the scenario file or the board root
 * changes. Only LanePacer carries motion from call to call, limiting how far a lane frame may move
 * from the one before.
 */
#include "board/media/scene_script.h"

#include "common/board_clock.h"
#include "common/board_fs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace board_media {

namespace {

void skipped(const board_scenario::Event& e, const char* why) {
    std::fprintf(stderr, "[board] scenario:%d: %s %s, skipped\n", e.line, e.subject.c_str(), why);
}

// Optional duration argument: a positive number of seconds.
bool seconds_arg(const board_scenario::Event& e, size_t index, double fallback, double* out) {
    if (e.args.size() <= index) {
        *out = fallback;
        return true;
    }
    if (e.args.size() > index + 1) return false;
    const std::string& s = e.args[index];
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be a number, so "" and "5s" are refused, and !(v > 0) refuses NaN as
    // well. The value must stay above zero because lateral_m and walkers divide by it.
    if (errno != 0 || end == s.c_str() || *end != '\0' || !(v > 0) || v > 3600) return false;
    *out = v;
    return true;
}

bool switch_arg(const std::string& v, bool* on) {
    if (v == "on" || v == "in" || v == "1") *on = true;
    else if (v == "off" || v == "out" || v == "0") *on = false;
    else return false;
    return true;
}

// Eases from 0 to 1 with no slope at either end; the clamp holds 1 once the duration has passed.
// For k = 0.25 it gives 0.0625 * 2.5 = 0.156.
double smoothstep(double k) {
    k = std::clamp(k, 0.0, 1.0);
    return k * k * (3 - 2 * k);
}

template <typename T>
void sort_by_time(std::vector<T>& v) {
    // Stable, so of two events at the same time the one given later stays later, and last_at picks
    // it.
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.at_s < b.at_s; });
}

// Needs v sorted by at_s, since the scan stops at the first later entry. An event exactly at t
// counts; null means none has started.
template <typename T>
const T* last_at(const std::vector<T>& v, double t) {
    const T* found = nullptr;
    for (const T& e : v) {
        if (e.at_s > t) break;
        found = &e;
    }
    return found;
}

}  // namespace

SceneScript SceneScript::from_events(const std::vector<board_scenario::Event>& events) {
    SceneScript s;
    for (const auto& e : events) {
        if (e.subject == "lane") {
            Lane l;
            l.at_s = e.at_s;
            const std::string what = e.args.empty() ? "" : e.args[0];
            bool ok;
            if (what == "drift" && e.args.size() >= 2 && (e.args[1] == "left" || e.args[1] == "right")) {
                l.side = e.args[1] == "left" ? -1 : 1;
                ok = seconds_arg(e, 2, kDriftSeconds, &l.seconds);
            } else if (what == "center") {
                l.side = 0;
                ok = seconds_arg(e, 1, kCenterSeconds, &l.seconds);
            } else {
                ok = false;
            }
            if (ok) s.lane.push_back(l);
            else skipped(e, "not \"drift left|right [seconds]\" or \"center [seconds]\"");
        } else if (e.subject == "motion") {
            Motion m;
            m.at_s = e.at_s;
            const std::string where = e.args.empty() ? "" : e.args[0];
            bool ok = where == "front" || where == "rear";
            m.camera = where == "rear" ? 1 : 0;
            if (ok) ok = seconds_arg(e, 1, kMotionSeconds, &m.seconds);
            if (ok) s.motion.push_back(m);
            else skipped(e, "not \"front|rear [seconds]\"");
        } else if (e.subject == "rearcam") {
            Switch w;
            w.at_s = e.at_s;
            if (e.args.size() == 1 && (e.args[0] == "in" || e.args[0] == "out")) {
                w.on = e.args[0] == "in";
                s.rearcam.push_back(w);
            } else {
                skipped(e, "not \"out|in\"");
            }
        } else if (e.subject == "micom" && !e.args.empty() && e.args[0] == "acc") {
            // The microcontroller peer reports these lines' other forms.
            Switch w;
            w.at_s = e.at_s;
            if (e.args.size() == 2 && switch_arg(e.args[1], &w.on)) s.acc.push_back(w);
        }
    }
    sort_by_time(s.lane);
    sort_by_time(s.motion);
    sort_by_time(s.rearcam);
    sort_by_time(s.acc);
    return s;
}

// A drift holds until the next lane event, a return to the centre only for its own duration:
// "center 2" at 20 s holds at 21.9 s but no longer at 22 s.
bool SceneScript::lane_scripted(double t) const {
    const Lane* l = last_at(lane, t);
    // After a return to the centre the scene weaves on its own again.
    return l && (l->side != 0 || t < l->at_s + l->seconds);
}

double SceneScript::lateral_m(double t, const std::function<double(double)>& free) const {
    // Each event moves the car from where the previous one left it at the
    // event's start towards its own aim.
    std::function<double(const Lane*, double)> value = [&](const Lane* l, double when) -> double {
        if (!l) return free(when);
        const Lane* before = l == lane.data() ? nullptr : l - 1;
        // Recurses back to the first event, so an event that cuts another short starts from the
        // offset reached by then, without a jump. With free at 0, a 5 s drift right from 10 s is
        // at 2.0 * 0.5 = 1.0 m at 12.5 s, and a "center" then starts from 1.0.
        const double from = value(before, l->at_s);
        // The aim of a return follows free as it moves, so the car is on its own path when the
        // return ends.
        const double aim = l->side == 0 ? free(when) : l->side * kDriftLateralM;
        return from + (aim - from) * smoothstep((when - l->at_s) / l->seconds);
    };
    return value(last_at(lane, t), t);
}

bool SceneScript::rear_connected(double t) const {
    const Switch* w = last_at(rearcam, t);
    return !w || w->on;
}

bool SceneScript::parked(double t) const {
    const Switch* w = last_at(acc, t);
    return w && !w->on;
}

std::vector<Walker> SceneScript::walkers(int camera, double t) const {
    std::vector<Walker> out;
    for (const Motion& m : motion) {
        if (m.at_s > t) break;
        if (m.camera != camera || t >= m.at_s + m.seconds) continue;
        Walker w;
        w.z_m = kWalkerDistanceM;
        // 1.5 s into a 6 s walk this gives -4.6 + 9.2 * 0.25 = -2.3 m.
        w.x_m = -kWalkerSpanM + 2 * kWalkerSpanM * (t - m.at_s) / m.seconds;
        out.push_back(w);
    }
    return out;
}

void LanePacer::next(double t, double aim_m, double speed_kmh, double* lateral_m, double* distance_m) {
    if (!started_) {
        started_ = true;
        // The first frame has none to follow, so it takes the script's offset at once.
        lateral_m_ = aim_m;
    } else {
        // From 0 towards 2.0 m the frames show 0.012, 0.024 and so on, arriving after 167 frames.
        lateral_m_ += std::clamp(aim_m - lateral_m_, -kLaneStepM, kLaneStepM);
        const double speed = std::max(speed_kmh, 0.0) / 3.6;
        // A late frame moves the road by 1/30 s at most, at 36 km/h 10 / 30 = 0.33 m; a time that
        // goes back adds nothing.
        distance_m_ += speed * std::clamp(t - last_t_, 0.0, kLaneFrameS);
    }
    last_t_ = t;
    *lateral_m = lateral_m_;
    *distance_m = distance_m_;
}

// A caller's pointer keeps its script alive after a newer one has replaced it in the cache.
std::shared_ptr<const SceneScript> scene_script() {
    struct Cache {
        std::mutex mutex;
        std::string root;
        struct timespec mtime{};
        off_t size = -1;
        int64_t checked_ns = 0;
        std::shared_ptr<const SceneScript> script = std::make_shared<SceneScript>();
    };
    // Kept until the process ends (drawing threads may outlive static objects).
    static Cache* cache = new Cache;
    constexpr int64_t kRecheckNs = 250000000;
    std::lock_guard lock(cache->mutex);
    if (!bfs::simulated()) return cache->script;
    const int64_t now = bclock::mono_ns();
    const bool same_root = cache->root == bfs::root();
    // Limits the file check to one in 250 ms; a changed root does not wait, and checked_ns 0 means
    // no check yet.
    if (same_root && cache->checked_ns && now - cache->checked_ns < kRecheckNs) return cache->script;
    cache->checked_ns = now;
    struct stat st {};
    const bool exists = bfs::stat("/scenario", &st) == 0;
    const off_t size = exists ? st.st_size : -1;
    // A missing file has size -1, so its appearing or vanishing also counts as a change.
    if (same_root && size == cache->size && st.st_mtim.tv_sec == cache->mtime.tv_sec &&
        st.st_mtim.tv_nsec == cache->mtime.tv_nsec)
        return cache->script;
    cache->root = bfs::root();
    cache->size = size;
    cache->mtime = st.st_mtim;
    cache->script = std::make_shared<SceneScript>(SceneScript::from_events(board_scenario::all_events()));
    return cache->script;
}

}  // namespace board_media
