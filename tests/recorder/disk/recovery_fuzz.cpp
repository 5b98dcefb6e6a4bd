// Fuzz harness of the start-up repair: the input is taken as a recording
// left open on the card. Built as a libFuzzer target with clang
// (recovery_fuzzer), and run on mutated recordings by the disk tests.
//
// Every input must be repaired into a file that reads back with the frames
// the plan kept, or refused and left byte for byte as it was, within a bound
// on the time it takes.
#include "recovery_fuzz.h"

#include "common/board_fs.h"
#include "recorder/disk/disk_repair.h"
#include "recorder/record/record.avi.h"
#include "tests/support/process_io.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string& work_folder() {
    static std::string folder = [] {
        // libFuzzer runs have no board root of their own: make one.
        if (!bfs::simulated()) {
            char tmpl[] = "/tmp/recovery_fuzz.XXXXXX";
            const char* d = mkdtemp(tmpl);
            if (!d) std::abort();
            setenv("BOARD_ROOT", d, 1);
            bfs::reload_root();
            static const std::string made = d;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(made, ec);
            });
        }
        bfs::mkdirs("/mnt/SD0/NORMAL");
        return std::string("/mnt/SD0/NORMAL");
    }();
    return folder;
}

std::vector<uint8_t> read_all(const std::string& board_path) {
    std::ifstream in(bfs::host_path(board_path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "recovery fuzz: %s\n", what);
    std::abort();
}

}  // namespace

int64_t recovery_fuzz_one(const uint8_t* data, size_t size) {
    const std::string path = work_folder() + "/20260101-000000_N2.avi";
    {
        std::ofstream out(bfs::host_path(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return 0;
    }
    int fd = bfs::open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) return 0;
    const int64_t read_before = testing_board::bytes_read();
    disk_repair_plan plan;
    const int64_t limit = disk_repair_completed_end(fd, static_cast<int64_t>(size)) >= 0
                              ? static_cast<int64_t>(size)
                              : static_cast<int64_t>(size - size % 65536);
    disk_repair_plan_file(fd, static_cast<int64_t>(size), size < 65536 ? static_cast<int64_t>(size) : limit, 0, plan);
    const bool refused = !plan.refused.empty();
    const size_t kept = plan.index.size();
    const int32_t front = plan.s.v1.frames;
    if (refused) {
        ::close(fd);
    } else if (disk_repair_complete(fd, plan) != 0) {
        broken("a planned repair failed to complete");
    }
    // What the repair read, whatever the machine's load: a walk that goes
    // over the same bytes again and again reads far more than the file.
    const int64_t read_after = testing_board::bytes_read();
    const int64_t read = read_before >= 0 && read_after >= 0 ? read_after - read_before : 0;
    if (read > 4 * static_cast<int64_t>(size) + (4 << 20)) broken("the repair of one input read far more than the file");
    if (refused) {
        const auto now = read_all(path);
        if (now.size() != size || (size && std::memcmp(now.data(), data, size) != 0))
            broken("a refused file was changed");
        return read;
    }
    if (front <= 0) broken("a file without frames was repaired");
    avi_handle* h = AVI_scan_file(path.c_str(), 0, 0);
    if (!h) {
        std::fprintf(stderr, "%s\n", AVI_error_text().c_str());
        broken("a repaired file does not read back");
    }
    if (h->index.size() != kept || AVI_video_frames(h) != front) broken("the repaired index differs from the plan");
    struct stat st{};
    if (::fstat(h->fd, &st) != 0) broken("fstat");
    for (const auto& e : h->index) {
        uint8_t id[4];
        if (int64_t{e.pos} + 8 + e.len > st.st_size || ::pread(h->fd, id, 4, e.pos) != 4 || std::memcmp(id, e.id, 4) != 0)
            broken("an index entry points at no chunk of its kind");
    }
    AVI_finish_file(h);
    return read;
}

std::vector<uint8_t> recovery_fuzz_seed(bool two_cameras) {
    const std::string p = work_folder() + "/seed.avi";
    avi_handle* h = AVI_create_file(p.c_str());
    if (!h) std::abort();
    AVI_define_video(h, 1280, 720, 30.0, "H264");
    if (two_cameras) AVI_define_video2(h, 1280, 720, 30.0, "H264");
    AVI_define_audio(h, 1, 22050, 16, 1);
    AVI_define_text(h, 0);
    AVI_refresh_header(h);
    const uint8_t key[] = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7}, other[] = {0, 0, 0, 1, 0x41, 9, 9, 9, 9};
    uint8_t pcm[300] = {};
    uint8_t fsh[72] = {0xFF, 0x01};
    for (int i = 0; i < 24; ++i) {
        fsh[12] = static_cast<uint8_t>(i / 8);
        const bool k = i % 8 == 0;
        AVI_put_video(h, k ? key : other, k ? sizeof key : sizeof other, k);
        AVI_put_text(h, fsh, sizeof fsh);
        if (two_cameras) {
            AVI_put_video2(h, k ? key : other, k ? sizeof key : sizeof other, k);
            AVI_put_text2(h, fsh, sizeof fsh);
        }
        AVI_put_audio(h, pcm, static_cast<long>(sizeof pcm) - (i & 1) * 2);
        if (k) AVI_refresh_header(h);
    }
    // Left open, as the power left it.
    ::close(h->fd);
    h->fd = -1;
    h->s.mode = AVI_MODE_READ;
    AVI_finish_file(h);
    auto out = read_all(p);
    std::filesystem::remove(bfs::host_path(p));
    return out;
}

#ifdef RECOVERY_FUZZER
// The seeds go to the folder in RECOVERY_FUZZ_SEEDS before the corpus is read.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("RECOVERY_FUZZ_SEEDS")) {
        for (bool two : {false, true}) {
            const auto b = recovery_fuzz_seed(two);
            std::ofstream(std::string(dir) + (two ? "/seed2.avi" : "/seed1.avi"), std::ios::binary)
                .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    recovery_fuzz_one(data, size);
    return 0;
}
#endif
