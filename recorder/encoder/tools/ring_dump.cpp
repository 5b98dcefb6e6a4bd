// ring-dump: copies one channel of a running encoder frame ring to a raw
// H.264 file, through a pop queue of its own, so a person can look at what a
// camera records.
//
//   ring-dump [--ring PATH] [--channel N] [--seconds S] [--units N] OUT.h264
//
// PATH is the encoder device whose mapping shows the ring ("/dev/vpu_enc"),
// or a file that holds the ring's memory. The dump starts at the channel's
// next I frame and ends after S seconds (default 10) or N video units.
// Exit status 0 when at least one unit was written.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"
#include "recorder/encoder/encoder.data_queue.h"

namespace {

constexpr unsigned long kWaitFrameRequest = 30;

struct options {
    std::string ring = "/dev/vpu_enc";
    int channel = 0;
    int seconds = 10;
    long units = 0;
    std::string out;
};

void usage(const char* prog) {
    std::fprintf(stderr, "usage: %s [--ring PATH] [--channel 0..3] [--seconds S] [--units N] OUT.h264\n", prog);
}

bool number(const char* text, long lo, long hi, long* value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || !end || *end || v < lo || v > hi) return false;
    *value = v;
    return true;
}

bool parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        long v = 0;
        auto value = [&](long lo, long hi) { return i + 1 < argc && number(argv[++i], lo, hi, &v); };
        if (a == "--ring" && i + 1 < argc) {
            o->ring = argv[++i];
        } else if (a == "--channel") {
            if (!value(0, DATA_QUEUE_CHANNELS - 1)) return false;
            o->channel = static_cast<int>(v);
        } else if (a == "--seconds") {
            if (!value(1, 24 * 3600)) return false;
            o->seconds = static_cast<int>(v);
        } else if (a == "--units") {
            if (!value(1, 100000000)) return false;
            o->units = v;
        } else if (!a.empty() && a[0] != '-' && o->out.empty()) {
            o->out = a;
        } else {
            return false;
        }
    }
    return !o->out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        usage(argv[0]);
        return 2;
    }
    int fd = dev::open(o.ring.c_str(), O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "ring-dump: cannot open %s: %s\n", o.ring.c_str(), std::strerror(errno));
        return 1;
    }

    // The driver's frame wait when the ring is a device; a file holding the
    // ring has none, so the reader looks again every 10 ms.
    bool driver_wait = true;
    data_queue_env env;
    env.camera_count = [] { return 2; };
    env.elapse_period_ms = 0;
    env.wait_frame = [&](int timeout_ms) {
        if (driver_wait) {
            int rc = dev::ioctl(fd, kWaitFrameRequest, nullptr);
            if (rc == 0) return 0;
            if (errno != ENOTTY && errno != EINVAL) return -1;
            driver_wait = false;
        }
        bclock::sleep_ms(std::min(timeout_ms, 10));
        return 0;
    };
    data_queue_set_env(env);
    if (!data_queue_init(0, fd, 0)) {
        std::fprintf(stderr, "ring-dump: %s does not map as a frame ring\n", o.ring.c_str());
        dev::close(fd);
        return 1;
    }

    FILE* out = std::fopen(o.out.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "ring-dump: cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
        data_queue_destroy();
        dev::close(fd);
        return 1;
    }

    int id = pop_queue_open(1u << o.channel);
    long written = 0;
    bool started = false;
    const int64_t end = bclock::mono_ms() + static_cast<int64_t>(o.seconds) * 1000;
    while (bclock::mono_ms() < end && (o.units == 0 || written < o.units)) {
        const FSH* h = nullptr;
        uint32_t n = pop_queue_pop(id, &h);
        if (!n || !h || static_cast<int>(h->channel()) != o.channel || h->vl() == 0 || h->blank()) continue;
        if (h->waited_audio()) continue;  // its video part is not to be used
        if (!started && h->vop() != 1) continue;
        started = true;
        const uint8_t* video = reinterpret_cast<const uint8_t*>(h) + FSH_SIZE;
        if (std::fwrite(video, 1, h->vl(), out) != h->vl()) {
            std::fprintf(stderr, "ring-dump: write to %s failed\n", o.out.c_str());
            break;
        }
        ++written;
    }
    std::fclose(out);
    pop_queue_close(id);
    data_queue_destroy();
    dev::close(fd);
    std::fprintf(stderr, "ring-dump: %ld units of channel %d to %s\n", written, o.channel, o.out.c_str());
    return written > 0 ? 0 : 1;
}
