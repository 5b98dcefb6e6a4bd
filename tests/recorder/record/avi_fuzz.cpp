// Fuzz harness of the AVI reader and the index rebuild: the input is taken as
// the bytes of a recording on the card. Built as a libFuzzer target with
// clang (avi_fuzzer), and run on mutated recordings by recorder_avi_fuzz_tests.
#include "recorder/record/record.avi.h"

#include "common/board_fs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& work_folder() {
    static std::string folder = [] {
        // libFuzzer runs have no board root of their own: make one.
        if (!bfs::simulated()) {
            char tmpl[] = "/tmp/avi_fuzz.XXXXXX";
            const char* d = mkdtemp(tmpl);
            if (!d) std::abort();
            setenv("BOARD_ROOT", d, 1);
            bfs::reload_root();
        }
        bfs::mkdirs("/mnt/SD0/NORMAL");
        return std::string("/mnt/SD0/NORMAL");
    }();
    return folder;
}

bool put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = bfs::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = work_folder() + "/fuzz.avi";
    if (!put(path, data, size)) return 0;
    if (avi_handle* h = AVI_scan_file(path.c_str(), 0, 0)) AVI_finish_file(h);
    if (avi_handle* h = AVI_scan_file(path.c_str(), 1, 0)) {
        uint8_t buf[4096];
        int key = 0;
        for (int i = 0; i < 8 && AVI_read_frame(h, buf, sizeof buf, &key) >= 0; ++i) {
        }
        long len = 0;
        for (int i = 0; i < 16 && AVI_read_data(h, buf, sizeof buf, buf, sizeof buf, &len) > 0; ++i) {
        }
        AVI_set_audio_position(h, 1000);
        AVI_read_audio(h, buf, sizeof buf);
        AVI_finish_file(h);
    }
    long n = 0;
    AVI_list_key_frames(path.c_str(), &n);
    // The rebuild writes: its result must read back.
    if (avi_handle* h = AVI_scan_file(path.c_str(), 1, 1)) {
        if (AVI_finish_file(h) == 0) {
            avi_handle* r = AVI_scan_file(path.c_str(), 0, 0);
            if (r) AVI_finish_file(r);
        }
    }
    return 0;
}
