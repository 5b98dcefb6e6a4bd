/*
 * Keeps one decoder for the process and feeds it through a buffer shared with the driver. The
 * first start opens the device, maps the buffer and records both in g_dec; a push asks the driver
 * where the unit goes, copies it there and then announces it; a stop halts decoding but leaves
 * device and mapping in place. g_dec is filled after the whole set-up has succeeded and has no
 * lock, so a close must not run while another thread pushes.
 */
#include "hal/korin/hal_decoder.h"

#include "common/device.h"
#include "common/log.h"
#include "hal/korin/korin_ioctl.h"
#include "hal/korin/korin_vpu_dec.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

using namespace korin;

namespace {

constexpr const char* kSource = "hal/korin/hal_decoder";

// dec_fd and opened carry the same descriptor: requests use dec_fd, while opened is what the
// functions test first. buffer and length describe one mapping and must change together, as both
// the bounds check and munmap rely on length.
struct DecoderState {
    int dec_fd = -1;
    int mgr_fd = -1;  // opened with the decoder, kept open
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    int opened = -1;  // the decoder descriptor once open
};

DecoderState g_dec;

void error_line(int line) {
    VPRINT("[%s:%s:%d] error ============>\n", kSource, "_set_decoder_parameter", line);
}

}  // namespace

// Hands the descriptor and the mapping to the caller, who owns them; of g_dec it touches just the
// codec manager. Failures after the open close fd first, so a retry starts afresh.
int _set_decoder_parameter(int channel, uint8_t** buffer, uint32_t* length) {
    int fd = dev::open(VPU_DEC_PATH, O_RDWR);
    if (fd < 0) {
        VPRINT("[%s:%d] Open [%s] failed\n", kSource, __LINE__, VPU_DEC_PATH);
        error_line(__LINE__);
        return -1;
    }
    // The codec manager is opened once; a failed decoder start never opens
    // it again.
    if (g_dec.mgr_fd < 0) {
        g_dec.mgr_fd = dev::open(VPU_MGR_PATH, O_RDWR);
        // Not fatal: without the manager the clock request is skipped and the decoder is set up
        // all the same.
        if (g_dec.mgr_fd < 0) VPRINT("#################################### %s open error\n", VPU_MGR_PATH);
    }
    if (g_dec.mgr_fd >= 0) {
        vpu_clock_record clock{0, 1920, 1080, 0, 30, 0};
        dev::ioctl(g_dec.mgr_fd, VPU_SET_CLOCK, &clock);
        VPRINT(">>>>> [%s:%d] set clock file\n", kSource, __LINE__);
    }
    vdec_channel_record ch{};
    ch.word[1] = static_cast<uint32_t>(channel);
    ch.word[2] = ch.word[5] = ch.word[6] = 5;
    if (dev::ioctl(fd, DEC_SET_CHANNEL_PARAM, &ch) < 0) {
        VPRINT("[%s:%d] Decoder DEC_SET_CHANNEL_PARAM failed\n", kSource, __LINE__);
        dev::close(fd);
        error_line(__LINE__);
        return -1;
    }
    // MAP_SHARED lets the driver see what hal_decoder_push writes; a private mapping would keep
    // the units in this process.
    void* map = dev::mmap(nullptr, VDEC_BITSTREAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        VPRINT("[%s:%d] Decoder mmap failed\n", kSource, __LINE__);
        dev::close(fd);
        error_line(__LINE__);
        return -1;
    }
    if (buffer) *buffer = static_cast<uint8_t*>(map);
    if (length) *length = VDEC_BITSTREAM_SIZE;
    return fd;
}

// pic supplies pic_width and pic_height as well as pic_w and pic_h, so both pairs hold the same
// size. channel is used in the log alone and does not reach the driver here.
int vxr_playback_start(int fd, int channel, const hal_decoder_rect& pic, const hal_decoder_rect& out) {
    vdec_start_record r{};
    r.pic_width = static_cast<uint32_t>(pic.width);
    r.pic_height = static_cast<uint32_t>(pic.height);
    r.pic_x = static_cast<uint32_t>(pic.x);
    r.pic_y = static_cast<uint32_t>(pic.y);
    r.pic_w = static_cast<uint32_t>(pic.width);
    r.pic_h = static_cast<uint32_t>(pic.height);
    r.fps = 30;
    r.out_x = static_cast<uint32_t>(out.x);
    r.out_y = static_cast<uint32_t>(out.y);
    r.out_w = static_cast<uint32_t>(out.width);
    r.out_h = static_cast<uint32_t>(out.height);
    r.one = 1;
    r.out_fps = 30;
    int ret = dev::ioctl(fd, VDEC_START, &r);
    if (ret < 0) {
        VPRINT("[%s:%d] %d ch : dec_fd = %d, ret : %d, vxr_playback_start. VDEC_START failed\n", kSource, __LINE__,
               channel, fd, ret);
        return -1;
    }
    VPRINT("[%s:%d] %d ch : dec_fd = %d, vxr_playback_start. VDEC_START OK!!!\n", kSource, __LINE__, channel, fd);
    return 0;
}

int hal_decoder_start() {
    if (g_dec.opened < 0) {
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        int fd = _set_decoder_parameter(0, &buffer, &length);
        if (fd < 0) {
            VPRINT("[%s:%d] open [%s] failed\n", kSource, __LINE__, VPU_DEC_PATH);
            return -1;
        }
        VPRINT("[%s:%d] Open [%s] OK!!!\n", kSource, __LINE__, VPU_DEC_PATH);
        g_dec.dec_fd = fd;
        g_dec.opened = fd;
        g_dec.buffer = buffer;
        g_dec.length = length;
    }
    // Runs on each start, also after a stop. A refusal leaves the decoder open, so the next call
    // repeats this request without mapping again.
    if (vxr_playback_start(g_dec.dec_fd, 0, {0, 0, 640, 360}, {0, 0, 720, 480}) < 0) {
        VPRINT("[%s:%d] start decoder error!\n", kSource, __LINE__);
        return -1;
    }
    VPRINT("[%s:%d] start decoder OK!!!\n", kSource, __LINE__);
    return 0;
}

int hal_decoder_push(const void* data, size_t length) {
    if (!data) {
        VPRINT(">>>>> [%s:%d] pData is NULL\n", kSource, __LINE__);
        return -1;
    }
    if (g_dec.opened < 0 || !g_dec.buffer) return -1;
    vdec_buffer_record where{};
    if (dev::ioctl(g_dec.dec_fd, V_DECODER_BUFFER_QUARY, &where) < 0) {
        // No offset is known for the unit: it is dropped.
        VPRINT(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_BUFFER_QUARY) = 0x%x\n", kSource, __LINE__, 0x28);
        return -1;
    }
    // Testing the offset first keeps the unsigned subtraction from wrapping. With a length of
    // 5242880 and an offset of 5242000, 880 bytes remain: a unit of 880 passes, one of 881 is
    // dropped.
    if (where.offset > g_dec.length || length > g_dec.length - where.offset) {
        VPRINT(">>>>> [%s:%d] unit of %zu bytes does not fit at offset %u\n", kSource, __LINE__, length, where.offset);
        return -1;
    }
    // The bytes must be in place before the push request tells the driver about them.
    std::memcpy(g_dec.buffer + where.offset, data, length);
    vdec_push_record push{};
    push.length = static_cast<uint32_t>(length);
    push.buffer = where;
    if (dev::ioctl(g_dec.dec_fd, V_DECODER_STREAM_PUSH, &push) < 0) {
        VPRINT(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_STREAM_PUSH) = 0x%x\n", kSource, __LINE__, 0x29);
        return -1;
    }
    return 1;
}

int hal_decoder_stop() {
    if (g_dec.opened < 0 || dev::ioctl(g_dec.dec_fd, VDEC_STOP, nullptr) < 0) {
        VPRINT("[%s:%d] >>>>> stop decoder failed\n", kSource, __LINE__);
        return -1;
    }
    VPRINT("[%s:%d] >>>>> stop decoder\n", kSource, __LINE__);
    return 0;
}

int hal_decoder_request44() {
    if (g_dec.opened >= 0) dev::ioctl(g_dec.dec_fd, VDEC_FLUSH, nullptr);
    return 1;
}

int hal_decoder_set_debug(int on) {
    if (g_dec.opened >= 0) {
        int32_t v = on;
        dev::ioctl(g_dec.dec_fd, VDEC_SET_DEBUG, &v);
        VPRINT("[%s:%d][..... encoder debug message : %s .....\n", kSource, __LINE__, on == 1 ? "ON" : "OFF");
    }
    return 1;
}

// The codec manager stays open, so a later start reuses mgr_fd. The fields are cleared last
// because munmap and close still need them; opened at -1 makes the next start map again.
int hal_decoder_close() {
    if (g_dec.opened < 0) return 0;
    VPRINT("[%s:%d] >>>>> deinit decoder\n", kSource, __LINE__);
    VPRINT(">>>>> before decoder destroy <<<<<\n");
    if (g_dec.buffer) dev::munmap(g_dec.buffer, g_dec.length);
    dev::close(g_dec.dec_fd);
    VPRINT(">>>>> after decoder destroy <<<<<\n");
    g_dec.dec_fd = -1;
    g_dec.opened = -1;
    g_dec.buffer = nullptr;
    g_dec.length = 0;
    return 1;
}

int hal_decoder_fd() { return g_dec.dec_fd; }
