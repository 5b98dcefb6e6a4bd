// Lane finder time per 400 x 240 frame on a fixed set of rendered road
// frames (straight, curved, night, noisy, one line, drifting), for a
// comparison with other lane finders measured elsewhere. Reports timings
// only.
#include "recorder/lanefind/lanefind.h"
#include "recorder/system/system.config.h"
#include "tests/recorder/lanefind/lane_frames.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using lane_test::Line;
using lane_test::Scene;

std::vector<std::vector<uint8_t>> frames() {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 32; ++i) {
        Scene s;
        // The shift runs 0, 2, ... 14 and repeats every 8 frames. Frame 5 has shift 10, so its
        // left line gets 60 + 10 = 70 and 180 + 3 = 183.
        double shift = (i % 8) * 2.0;
        Line l{60 + shift, 180 + shift * 0.3}, r{340 + shift, 220 + shift * 0.3};
        switch (i % 4) {
        case 1:
            l.bend = r.bend = 12;
            break;
        case 2:
            s.road = 15;
            s.paint = 60;
            break;
        case 3:
            s.noise = 12;
            s.seed = static_cast<uint32_t>(i);
            break;
        default:
            break;
        }
        s.lines = {l, r};
        // True for frames 5 and 21 only. Both also fall in case 1 above, so their single line is
        // bent.
        if (i % 16 == 5) s.lines = {l};
        out.push_back(lane_test::render(s));
    }
    return out;
}

// The settings are stored before lanefind_init() is called, and the axis is reset last.
void configure() {
    config_reset_ldws();
    config_store_ldws_roi_top(110);
    config_store_ldws_roi_bottom(230);
    config_store_ldws_roi_left(135);
    config_store_ldws_roi_right(265);
    config_store_ldws_enable(1);
    lanefind_set_segment(nullptr);
    lanefind_init();
    VORN_ResetAxis(0);
}

void BM_LanefindFrame(benchmark::State& state) {
    // Rendering happens before the loop, so its cost stays out of the frame time.
    auto set = frames();
    configure();
    size_t i = 0;
    for (auto _ : state) {
        // The last argument is one degree in radians.
        lanefind_process_frame(set[i], 2.0, 3.14159 / 180);
        benchmark::DoNotOptimize(lanefind_result().laneType);
        // Frames are taken in a fixed cycle, so an iteration count that is not a multiple of 32
        // weights the first ones slightly more.
        i = (i + 1) % set.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LanefindFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
