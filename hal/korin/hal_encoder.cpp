/*
 * Drives the encoder through two devices, one for the clock and one for the other requests, with a
 * single context that holds the settings of all streams. hal_encoder_set_config fills the context
 * from the table and sends it; start, stop and reset pass the same context again. Rate changes
 * travel in their own record and are then copied into the context. Audio pushes and the frame wait
 * need the encoder descriptor alone.
 */
#include "hal/korin/hal_encoder.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>

using namespace korin;

namespace {

// context is set last in hal_encoder_open, so a non-null context means both devices were opened.
// audio_mutex covers audio pushes alone; the other fields have no lock.
struct EncoderState {
    int mgr_fd = -1;
    int enc_fd = -1;
    std::unique_ptr<vpu_param_context> context;
    std::mutex audio_mutex;
};

EncoderState g_enc;

int open_node(const char* path) {
    int fd = dev::open(path, O_RDWR);
    if (fd < 0) {
        char what[96];
        std::snprintf(what, sizeof what, "Open [%s] failed:", path);
        std::perror(what);
    }
    return fd;
}

void send_clock(int width, int height) {
    vpu_clock_record rec{2, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0x18000, 30, 0};
    dev::ioctl(g_enc.mgr_fd, VPU_SET_CLOCK, &rec);
}

void print_stream(int index, const hal_encoder_param& e) {
    VPRINT(LOG_GREEN ">>>>> app[%s:%d] enc[%d]: res:%dx%d, fps:%d, bitrate:%d, gop:%d, substream:%d, "
                     "init_quant:%d, min_quant:%d, max_quant:%d <<<<<\n" "\33[0m",
           __func__, __LINE__, index, e.width, e.height, e.fps, e.bitrate, e.fps, e.substream,
           e.init_quant, e.min_quant, e.max_quant);
}

}  // namespace

int hal_encoder_open() {
    if (g_enc.context) return 1;
    // Kept local until both opens succeed: an early return frees it and leaves g_enc.context null.
    // Once zeroed, it marks each stream as disabled until a record is filled.
    auto ctx = std::make_unique<vpu_param_context>();
    std::memset(ctx.get(), 0, sizeof *ctx);

    g_enc.mgr_fd = open_node(VPU_MGR_PATH);
    if (g_enc.mgr_fd < 0) return 0;
    VPRINT("[%s:%d] >>>>> encoder management open success fd=%d\n", __func__, __LINE__, g_enc.mgr_fd);
    if (g_enc.mgr_fd > 0) send_clock(1920, 1080);

    g_enc.enc_fd = open_node(VPU_ENC_PATH);
    if (g_enc.enc_fd < 0) {
        // Without both devices there is no context, so the next call tries
        // again instead of reporting an encoder that is not there.
        dev::close(g_enc.mgr_fd);
        g_enc.mgr_fd = -1;
        return 0;
    }
    VPRINT("[%s:%d] >>>>> encoder open success fd=%d\n", __func__, __LINE__, g_enc.enc_fd);
    g_enc.context = std::move(ctx);
    return 1;
}

// Writes into the context without telling the driver; set_encoder_parameter sends it. The gop
// equals the frame rate, so 30 fps gives groups of 30 frames, one second of video. The second size
// pair repeats the first, and the entry's own width2 and height2 are not read.
int get_default_encoder_parameter(int index, int enable, const hal_encoder_param& e) {
    if (!g_enc.context || index < 0 || index >= VPU_STREAM_COUNT) {
        VPRINT("[%s:%d] failed\n", __func__, __LINE__);
        return 0;
    }
    vpu_stream_record& r = g_enc.context->stream[index];
    r.encoder_no = static_cast<uint32_t>(index);
    r.enable = enable ? 1 : 0;
    r.zero8[0] = r.zero8[1] = r.zero8[2] = 0;
    r.init_quant = e.init_quant;
    r.max_quant = e.max_quant;
    r.min_quant = e.min_quant;
    r.frame_rate = e.fps;
    r.bit_rate = e.bitrate;
    r.gop = e.fps;
    r.width = e.width;
    r.height = e.height;
    r.width2 = e.width;
    r.height2 = e.height;
    r.zero92[0] = r.zero92[1] = r.zero92[2] = 0;
    return 1;
}

int set_encoder_parameter() {
    if (!g_enc.context || g_enc.enc_fd < 0) return 0;
    dev::ioctl(g_enc.enc_fd, VPU_SET_PARAM, g_enc.context.get());
    return 1;
}

// The table needs 2 * camera_count entries, main streams first. With one camera, entry 1 is its
// sub-stream; with two, entries 0 and 1 are the main streams and 2 and 3 the sub-streams. Encoding
// begins with hal_encoder_start, not here.
int hal_encoder_set_config(int camera_count, const hal_encoder_param* table) {
    if (!hal_encoder_open()) return 0;
    if (!table || camera_count < 1 || camera_count > 2) {
        VPRINT("%s:%d:: get_default_encoder_parameter() fail.\n", __func__, __LINE__);
        return 0;
    }
    hal_encoder_set_video_mode(static_cast<int>(table[0].pal));
    g_enc.context->count = VPU_STREAM_COUNT;
    for (int i = 0; i < camera_count; ++i) {
        print_stream(i, table[i]);
        if (!get_default_encoder_parameter(i, 1, table[i])) {
            VPRINT("%s:%d:: get_default_encoder_parameter() fail.\n", __func__, __LINE__);
            return 0;
        }
        const hal_encoder_param& sub = table[camera_count + i];
        // The switch is read from the camera's main entry. A sub-stream that is off still gets its
        // record filled, with enable 0, so an earlier enable does not survive.
        const bool sub_on = table[i].substream == 1;
        if (sub_on) print_stream(camera_count + i, sub);
        if (!get_default_encoder_parameter(camera_count + i, sub_on, sub)) {
            VPRINT("%s:%d:: get_default_encoder_parameter() fail.\n", __func__, __LINE__);
            return 0;
        }
    }
    set_encoder_parameter();
    VPRINT("HAL:: %s => OK\n", "hal_encoder.cpp");
    return g_enc.enc_fd;
}

// Opens the devices if needed, but a freshly opened context is zeroed, with count 0 and no stream
// enabled, so hal_encoder_set_config belongs before the start.
int hal_encoder_start() {
    if (!hal_encoder_open()) return 0;
    if (dev::ioctl(g_enc.enc_fd, VPU_START, g_enc.context.get()) < 0) {
        VPRINT("[%s:%d] >>>>> start encoder failed\n", __func__, __LINE__);
        return 0;
    }
    VPRINT("[%s:%d] >>>>> Start Encoder\n", __func__, __LINE__);
    return 1;
}

int hal_encoder_stop() {
    if (!hal_encoder_open()) return 0;
    if (dev::ioctl(g_enc.enc_fd, VPU_STOP, g_enc.context.get()) < 0) {
        VPRINT("[%s:%d] >>>>> stop encoder failed\n", __func__, __LINE__);
        return 0;
    }
    VPRINT("[%s:%d] >>>>> stop Encoder\n", __func__, __LINE__);
    return 1;
}

// Unlike start and stop, this does not open a closed encoder. The 200 ms pause comes before the
// check, so the caller is held up even when the reset then fails.
int hal_encoder_reset() {
    bclock::sleep_ms(200);
    if (!g_enc.context || g_enc.enc_fd < 0 ||
        dev::ioctl(g_enc.enc_fd, VPU_RESET, g_enc.context.get()) < 0) {
        VPRINT("[%s:%d] >>>>> reset encoder failed\n", __func__, __LINE__);
        return 0;
    }
    VPRINT("[%s:%d] >>>>> reset Encoder\n", __func__, __LINE__);
    return 1;
}

int hal_encoder_set_clock(int clock) {
    if (g_enc.mgr_fd <= 0) {
        VPRINT("[%s:%d] Not open vpu fd\n", __func__, __LINE__);
        return 0;
    }
    int w = 0, h = 0;
    if (clock == 0) {
        w = 1920;
        h = 1080;
    } else if (clock == 1) {
        w = 1280;
        h = 1024;
    }
    send_clock(w, h);
    VPRINT("[%s:%d] set clock [%dx%d]\n", __func__, __LINE__, w, h);
    return 0;
}

int hal_encoder_set_rate(const vpu_rate_record& rate) {
    if (g_enc.enc_fd < 0) {
        VPRINT("[%s:%d] open yet\n", __func__, __LINE__);
        return 0;
    }
    // The request takes a writable pointer; the copy keeps the caller's record unchanged and
    // leaves rate intact for the loop below.
    vpu_rate_record copy = rate;
    const int rc = dev::ioctl(g_enc.enc_fd, VPU_SET_RATE, &copy);
    // A restart starts the encoder again with the context: it keeps the
    // rates last set, so that they outlive the restart instead of falling
    // back to the start-up ones (the recording would then hold frames at a
    // rate the recorder no longer takes).
    if (rc >= 0 && g_enc.context) {
        for (int i = 0; i < 4; ++i) {
            // Streams not marked 1 keep their values: with enable {1, 0, 0, 0} and frame_rate[0]
            // at 15, just stream 0 gets 15 fps in the context.
            if (rate.enable[i] != 1) continue;
            vpu_stream_record& r = g_enc.context->stream[i];
            r.frame_rate = rate.frame_rate[i];
            r.gop = rate.gop[i];
            r.bit_rate = rate.bit_rate[i];
            r.max_quant = rate.max_quant[i];
            r.min_quant = rate.min_quant[i];
        }
    }
    return rc;
}

int hal_encoder_set_debug(int on) {
    if (g_enc.enc_fd < 0) return 0;
    uint32_t v = on == 1 ? 1 : 0;
    dev::ioctl(g_enc.enc_fd, VPU_SET_DEBUG, &v);
    VPRINT("[%s:%d][..... encoder debug message : %s .....\n", __func__, __LINE__, v ? "ON" : "OFF");
    return 1;
}

int hal_encoder_set_video_mode(int mode) {
    if (g_enc.enc_fd < 0) {
        VPRINT("[%s:%d] open yet\n", __func__, __LINE__);
        return 0;
    }
    uint32_t v = mode == 1 ? 1 : 0;
    dev::ioctl(g_enc.enc_fd, VPU_SET_VIDEO_MODE, &v);
    VPRINT("[%s:%d] set video mode : %d\n", __func__, __LINE__, static_cast<int>(v));
    return 1;
}

int hal_encoder_set_audio_packet_size(int bytes) {
    if (g_enc.enc_fd < 0) {
        VPRINT("[%s:%d] open yet\n", __func__, __LINE__);
        return 0;
    }
    uint32_t v = static_cast<uint32_t>(bytes);
    return dev::ioctl(g_enc.enc_fd, VPU_SET_AUDIO_SIZE, &v) < 0 ? 0 : 1;
}

// The request carries no length, so the packet must have the size set through
// hal_encoder_set_audio_packet_size. try_to_lock makes a second pusher return -1 at once instead
// of waiting behind a slow request.
int hal_encoder_push_audio(const void* packet) {
    if (g_enc.enc_fd < 0) {
        VPRINT("[%s:%d] open yet\n", __func__, __LINE__);
        return -1;
    }
    std::unique_lock lock(g_enc.audio_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return -1;
    return dev::ioctl(g_enc.enc_fd, VPU_PUSH_AUDIO, const_cast<void*>(packet));
}

int hal_encoder_wait_frame() {
    if (g_enc.enc_fd < 0) {
        // Sets errno as a failed system call would, so a caller that reads it can recognise a
        // closed encoder.
        errno = EBADF;
        return -1;
    }
    return dev::ioctl(g_enc.enc_fd, VPU_WAIT_FRAME, nullptr);
}

int hal_encoder_fd() { return g_enc.enc_fd; }

const vpu_param_context* hal_encoder_context() { return g_enc.context.get(); }

// Frees the context, so pointers obtained from hal_encoder_context are invalid afterwards; the
// next hal_encoder_open starts from a zeroed one.
void hal_encoder_close() {
    if (g_enc.enc_fd >= 0) dev::close(g_enc.enc_fd);
    if (g_enc.mgr_fd >= 0) dev::close(g_enc.mgr_fd);
    g_enc.enc_fd = -1;
    g_enc.mgr_fd = -1;
    g_enc.context.reset();
}
