// Writing recordings: ten minutes of two-camera units (with sound and frame
// headers) from memory into one-minute AVI files through the recorder's AVI
// container, beside `ffmpeg -c copy` muxing the same H.264 of both cameras into
// AVI. Both report CPU seconds (of this process or of the ffmpeg child) and
// MB/s of file written.
#include "recorder/record/record.avi.h"

#include "common/board_fs.h"
#include "common/fsh.h"
#include "h264_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

constexpr int kFps = 30;
// An iteration writes 600 / 60 = 10 files of 60 * 30 = 1800 units per camera.
constexpr int kSeconds = 600;
constexpr int kFileSeconds = 60;

// The static is filled on the first call, so whichever benchmark runs first creates the directory
// and both share it.
const std::string& work_dir() {
    static std::string dir = [] {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/avi_bench.XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) std::abort();
        // The order matters: the variable is set before the root is reloaded, and the card
        // directory is made after that.
        setenv("BOARD_ROOT", d, 1);
        bfs::reload_root();
        bfs::mkdirs("/mnt/SD0/NORMAL");
        // atexit takes a plain function, so the handler cannot capture the directory and asks for
        // the root again at exit. The error code keeps a failed removal from throwing there.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(bfs::root(), ec);
        });
        return std::string(d);
    }();
    return dir;
}

const std::vector<fixture::Unit>& clip() { return fixture::h264_clip(1280, 720, kFps, 300); }

// Adds user and system time. For example, 1 s 500000 us of user time and 0 s 250000 us of system
// time give 1.75.
double cpu_seconds(int who) {
    struct rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_RecorderAviWrite(benchmark::State& state) {
    // Called for its side effect: the card directory must exist before the first file is created.
    work_dir();
    const auto& units = clip();
    std::vector<uint8_t> pcm(2048, 0x11);
    int64_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds(RUSAGE_SELF);
        for (int file = 0; file < kSeconds / kFileSeconds; ++file) {
            const std::string p = "/mnt/SD0/NORMAL/bench_" + std::to_string(file) + ".avi";
            avi_handle* h = AVI_create_file(p.c_str());
            AVI_define_video(h, 1280, 720, kFps, "H264");
            AVI_define_video2(h, 1280, 720, kFps, "H264");
            AVI_define_audio(h, 1, 22050, 16, 1);
            AVI_define_text(h, 0);
            AVI_refresh_header(h);
            for (int i = 0; i < kFileSeconds * kFps; ++i) {
                // The index starts again at 0 for each file, so each one opens with the clip's
                // first unit, and a clip shorter than a minute repeats.
                const auto& u = units[static_cast<size_t>(i) % units.size()];
                FSH f = FSH::make();
                // Integer division gives 30 units in a row the same second. In file 2, unit 45 is
                // stamped 2 * 60 + 45 / 30 = 121 seconds after the base.
                f.sec = 1767225600 + static_cast<uint32_t>(file * kFileSeconds + i / kFps);
                AVI_put_video(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
                AVI_put_text(h, &f, sizeof f);
                AVI_put_video2(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
                AVI_put_text2(h, &f, sizeof f);
                // Every third unit at 30 a second makes 10 sound packets a second.
                if (i % 3 == 0) AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()));
                if (u.key) AVI_refresh_header(h);
            }
            // The position is taken before the finish call, which is the last use of the handle.
            bytes += h->s.pos;
            AVI_finish_file(h);
        }
        cpu += cpu_seconds(RUSAGE_SELF) - c0;
    }
    state.SetBytesProcessed(bytes);
    // kAvgIterations divides the sum by the iteration count, so 8 s over two iterations is shown
    // as 4.
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_FfmpegCopyMux(benchmark::State& state) {
    const std::string dir = work_dir();
    const auto& units = clip();
    // Ten minutes of each camera as raw H.264.
    const std::string es = dir + "/ten_minutes.h264";
    {
        // The raw stream is written before the timed loop, and the inner scope closes it so that
        // all of it is flushed before ffmpeg reads it.
        std::ofstream out(es, std::ios::binary);
        for (int i = 0; i < kSeconds * kFps; ++i) {
            const auto& u = units[static_cast<size_t>(i) % units.size()];
            out.write(reinterpret_cast<const char*>(u.data.data()), static_cast<long>(u.data.size()));
        }
    }
    int64_t bytes = 0;
    double cpu = 0;
    const std::string out = dir + "/ffmpeg_copy.avi";
    for (auto _ : state) {
        // RUSAGE_CHILDREN counts a child only once it has been waited for. std::system waits, so
        // the difference covers the shell and ffmpeg.
        const double c0 = cpu_seconds(RUSAGE_CHILDREN);
        // The same file is opened as two inputs and mapped to two video streams, which stand for
        // the two cameras. -y lets the second iteration overwrite the first one's output.
        std::string cmd = "ffmpeg -nostdin -v error -y -f h264 -framerate 30 -i '" + es + "' -f h264 -framerate 30 -i '" +
                          es + "' -map 0:v -map 1:v -c copy -f avi '" + out + "'";
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        cpu += cpu_seconds(RUSAGE_CHILDREN) - c0;
        bytes += static_cast<int64_t>(std::filesystem::file_size(out));
    }
    state.SetBytesProcessed(bytes);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// Real time is used in both so that their byte rates compare: the ffmpeg work runs in a child,
// outside this process's CPU time.
BENCHMARK(BM_RecorderAviWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FfmpegCopyMux)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
