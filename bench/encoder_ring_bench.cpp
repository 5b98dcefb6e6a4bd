// Cost of popping and copying one minute of two-camera units out of the
// encoder frame ring: front 1920 x 1080 and rear 1280 x 720 at 30 frames a
// second with their top bit rates, and 10 audio packets a second. The
// producer's work is not timed. items_per_second is minutes of recording per
// second of CPU time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/device.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "tests/recorder/encoder/ring_producer.h"

namespace {

using testing_ring::RingProducer;
using testing_ring::Unit;

constexpr int kFps = 30;
constexpr int kSeconds = 60;
constexpr int kAudioPerSecond = 10;
constexpr uint32_t kAudioBytes = 4096;

// One second of units: both cameras' frames in turn (an I frame every 30,
// five times a predicted frame's size) and the audio packets among them.
std::vector<Unit> one_second() {
    const uint32_t front_p = 12288 * 1000 / 8 / kFps / 1.13;  // I frame 5x, average at the bit rate
    const uint32_t rear_p = 9216 * 1000 / 8 / kFps / 1.13;
    std::vector<Unit> units;
    for (int f = 0; f < kFps; ++f) {
        const bool i_frame = f == 0;
        units.push_back(Unit{.ch = 0, .vop = i_frame ? 1u : 2u, .fps = kFps, .vl = i_frame ? front_p * 5 : front_p});
        units.push_back(Unit{.ch = 1, .vop = i_frame ? 1u : 2u, .fps = kFps, .vl = i_frame ? rear_p * 5 : rear_p});
        if (f % 3 == 0 && f / 3 < kAudioPerSecond)
            units.push_back(Unit{.ch = 0, .vop = 2, .fps = kFps, .vl = 0, .al = kAudioBytes});
    }
    return units;
}

class RingFixture {
public:
    RingFixture() {
        char tmpl[] = "/tmp/bench_ring_XXXXXX";
        root_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("BOARD_ROOT", root_.c_str(), 1);
        ring_ = std::make_unique<RingProducer>();
        data_queue_env env;
        env.camera_count = [] { return 2; };
        env.fps = [](int) { return kFps; };
        env.park_fps = [](int) { return kFps; };
        env.wait_frame = [this](int t) { return ring_->wait_frame(t); };
        env.elapse_period_ms = 0;
        data_queue_set_env(env);
        fd_ = ring_->open_device();
        ok_ = data_queue_init(0, fd_, 5) == 1;
    }
    ~RingFixture() {
        data_queue_destroy();
        dev::close(fd_);
        ring_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("BOARD_ROOT");
    }
    bool ok() const { return ok_; }
    RingProducer& ring() { return *ring_; }

private:
    std::string root_;
    std::unique_ptr<RingProducer> ring_;
    int fd_ = -1;
    bool ok_ = false;
};

// Pops one minute of units through `sessions` pop queues, each taking every
// channel (the normal and the event writer read the same units).
void BM_PopOneMinuteTwoCameras(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    RingFixture fx;
    if (!fx.ok()) {
        state.SkipWithError("frame ring set-up failed");
        return;
    }
    const std::vector<Unit> second = one_second();
    std::vector<int> ids;
    for (int s = 0; s < sessions; ++s) ids.push_back(pop_queue_open(0xF));
    // Start every pop queue on a filled ring, at an I frame.
    for (const Unit& u : second) fx.ring().push(u);
    for (int id : ids) {
        const FSH* h = nullptr;
        while (pop_queue_pop(id, &h)) {
        }
    }

    uint64_t bytes = 0, units = 0;
    for (auto _ : state) {
        for (int sec = 0; sec < kSeconds; ++sec) {
            state.PauseTiming();
            for (const Unit& u : second) fx.ring().push(u);
            state.ResumeTiming();
            for (int id : ids) {
                const FSH* h = nullptr;
                for (size_t k = 0; k < second.size(); ++k) {
                    uint32_t n = pop_queue_pop(id, &h);
                    if (!n) break;
                    benchmark::DoNotOptimize(h);
                    bytes += n;
                    ++units;
                }
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["units"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
    for (int id : ids) pop_queue_close(id);
}

BENCHMARK(BM_PopOneMinuteTwoCameras)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
