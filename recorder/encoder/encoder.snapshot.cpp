#include "recorder/encoder/encoder.snapshot.h"

#include "common/log.h"

#include <atomic>

namespace {

std::atomic<int> g_pending{0};

// Takes the picture; 1 when one was taken. No capture path exists.
int snapshot_capture(int /*source*/, int /*value*/) { return 0; }

}  // namespace

int snapshot_capture_request(int source, int value) {
    g_pending = 1;
    const int done = snapshot_capture(source, value);
    g_pending = 0;
    if (done == 1) return 0;
    VPRINT_ERR("[%s:%d] snapshot (%s, %d) : no capture available, nothing saved\n", __func__, __LINE__,
               source == 1 ? "playback" : "live", value);
    return -1;
}
