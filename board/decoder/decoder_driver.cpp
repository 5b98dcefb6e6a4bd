/*
 * Simulates the H.264 decoder device with libavcodec. Opened descriptors share one DecoderHub,
 * which owns a memfd that players map and fill with stream units. A player starts the decoder,
 * asks for an offset, writes a unit there and pushes it; the hub decodes it, scales the pictures
 * to the output size and passes them to the mux. The public entry points take mutex_, and the
 * helpers behind ioctl run with it already held, so they must not lock it again. Board files can
 * make chosen calls fail or have chosen pictures dumped.
 */
#include "board/decoder/decoder_driver.h"

#include "board/media/hub_slot.h"
#include "board/media/mux_driver.h"
#include "common/board_fs.h"
#include "common/device.h"
#include "hal/korin/korin_vpu_dec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

namespace board_decoder {

using namespace korin;

namespace {

int fail(int e) {
    errno = e;
    return -1;
}

// Where the next unit goes: units follow each other in the buffer; one that
// could reach past the end starts again at 0. The largest unit the players
// push is 512 KiB.
constexpr uint32_t kUnitRoom = 512 * 1024;

class DecoderDriver : public dev::Driver {
public:
    explicit DecoderDriver(std::shared_ptr<DecoderHub> hub) : hub_(std::move(hub)) {}
    int ioctl(unsigned long request, void* arg) override { return hub_->ioctl(request, arg); }
    void* mmap(size_t length, int prot, int flags, off_t offset) override {
        return hub_->map(length, prot, flags, offset);
    }

private:
    // Shared ownership keeps the hub, and with it the codec and the stream buffer, alive while a
    // descriptor's driver exists.
    std::shared_ptr<DecoderHub> hub_;
};

}  // namespace

struct DecoderHub::Codec {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    int sws_w = 0, sws_h = 0, sws_fmt = -1;
    // Also runs on a half-built Codec when start fails midway; the libav free functions accept
    // pointers that are still null.
    ~Codec() {
        if (sws) sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
};

std::shared_ptr<DecoderHub> DecoderHub::current() { return board_media::HubSlot<DecoderHub>::instance().current(); }

std::shared_ptr<DecoderHub> DecoderHub::acquire() {
    return board_media::HubSlot<DecoderHub>::instance().acquire([]() -> std::shared_ptr<DecoderHub> {
        auto hub = std::make_shared<DecoderHub>();
        // Without the backing file there is nothing to map, so such a hub is dropped and the open
        // fails.
        return hub->mem_fd_ < 0 ? nullptr : hub;
    });
}

DecoderHub::DecoderHub() {
    // A memfd lets the player's mapping and the hub's own mem_ show the same pages, so a unit
    // written by the player needs no copy to reach push.
    mem_fd_ = memfd_create("vpu_dec_bitstream", MFD_CLOEXEC);
    if (mem_fd_ >= 0 && ::ftruncate(mem_fd_, VDEC_BITSTREAM_SIZE) != 0) {
        ::close(mem_fd_);
        mem_fd_ = -1;
    }
    if (mem_fd_ >= 0) {
        void* p = ::mmap(nullptr, VDEC_BITSTREAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_, 0);
        if (p != MAP_FAILED) mem_ = static_cast<uint8_t*>(p);
    }
    load_board_files();
}

DecoderHub::~DecoderHub() {
    codec_.reset();
    if (mem_) ::munmap(mem_, VDEC_BITSTREAM_SIZE);
    if (mem_fd_ >= 0) ::close(mem_fd_);
}

void DecoderHub::load_board_files() {
    std::string text;
    if (bfs::read_file(kFailFile, text) == 0) {
        std::istringstream in(text);
        std::string what;
        int nth = 0;
        while (in >> what >> nth) {
            // A line pairs a call with its turn: "mmap 2" fails the second mmap, and other calls
            // are named by their decimal request number. Several lines for one call add up, since
            // the turns go into a set.
            unsigned long req = what == "open" ? kFailOpen : what == "mmap" ? kFailMmap : std::stoul(what);
            if (nth > 0) fail_at_[req].insert(nth);
        }
    }
    if (bfs::read_file(kDumpFile, text) == 0) {
        std::istringstream in(text);
        uint64_t n = 0;
        while (in >> n) dump_.insert(n);
    }
}

void DecoderHub::fail_call(unsigned long request, int nth) {
    std::lock_guard lock(mutex_);
    // nth counts from now: with 5 calls made so far, 1 makes the sixth fail. Turns read from the
    // board file count from the hub's creation instead.
    if (nth > 0) fail_at_[request].insert(calls_[request] + nth);
}

bool DecoderHub::failing(unsigned long request) {
    // Counts as well as checks, so it has to run exactly once per call; a second check would shift
    // the later turns.
    int n = ++calls_[request];
    auto it = fail_at_.find(request);
    return it != fail_at_.end() && it->second.count(n) != 0;
}

void DecoderHub::note(const std::string& line) {
    log_.push_back(line);
    // The log in memory is kept in either case; the file exists only on a simulated board. It is
    // closed after each line, so the line is written out by the time note returns.
    if (!bfs::simulated()) return;
    bfs::mkdirs("/log");
    if (FILE* f = bfs::fopen(kLogFile, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool DecoderHub::open_allowed() {
    std::lock_guard lock(mutex_);
    if (failing(kFailOpen)) {
        note("open failed (injected)");
        return false;
    }
    note("open");
    return true;
}

std::vector<std::string> DecoderHub::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

uint64_t DecoderHub::pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
}

uint64_t DecoderHub::decode_errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool DecoderHub::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

board_media::Picture DecoderHub::last_picture() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void* DecoderHub::map(size_t length, int prot, int flags, long offset) {
    std::lock_guard lock(mutex_);
    if (failing(kFailMmap)) {
        note("mmap failed (injected)");
        errno = EIO;
        return MAP_FAILED;
    }
    if (offset != 0 || length == 0 || length > VDEC_BITSTREAM_SIZE) {
        note("mmap " + std::to_string(length) + " refused");
        errno = EINVAL;
        return MAP_FAILED;
    }
    note("mmap " + std::to_string(length));
    // A private mapping would give the player its own copy of each page it writes, and the units
    // would never show up in mem_, so sharing is forced whatever the caller asked for.
    return ::mmap(nullptr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, mem_fd_, 0);
}

int DecoderHub::ioctl(unsigned long request, void* arg) {
    std::lock_guard lock(mutex_);
    // Comes before the switch, so requests that are refused or unknown use up a turn too.
    if (failing(request)) {
        note(std::to_string(request) + " failed (injected)");
        return fail(EIO);
    }
    switch (request) {
        case DEC_SET_CHANNEL_PARAM: {
            if (!arg) return fail(EFAULT);
            vdec_channel_record r;
            std::memcpy(&r, arg, sizeof r);
            note("11 channel " + std::to_string(r.word[1]));
            return 0;
        }
        case VDEC_START:
            return start(arg);
        case V_DECODER_BUFFER_QUARY: {
            if (!arg) return fail(EFAULT);
            if (!started_) {
                note("40 not started");
                return fail(EINVAL);
            }
            vdec_buffer_record r{};
            // The unit's length is not known until it is pushed, so room for the largest one must
            // remain. Asking again without a push in between gives the same offset.
            if (next_offset_ > VDEC_BITSTREAM_SIZE - kUnitRoom) next_offset_ = 0;
            r.offset = next_offset_;
            std::memcpy(arg, &r, sizeof r);
            note("40 offset " + std::to_string(r.offset));
            return 0;
        }
        case V_DECODER_STREAM_PUSH:
            return push(arg);
        case VDEC_STOP:
            // Pictures still held by the codec are delivered before it is discarded. Without a
            // codec this does nothing, so stopping twice succeeds.
            drain(false);
            started_ = false;
            note("43 stop decoded " + std::to_string(pictures_));
            return 0;
        case VDEC_FLUSH:
            // Pictures still inside the codec are shown, then it starts
            // afresh at the next key frame.
            if (started_) drain(true);
            note("44 flush decoded " + std::to_string(pictures_));
            return 0;
        case VDEC_SET_DEBUG:
            if (!arg) return fail(EFAULT);
            std::memcpy(&debug_, arg, sizeof debug_);
            note("45 debug " + std::to_string(debug_));
            return 0;
        default:
            return fail(ENOTTY);
    }
}

int DecoderHub::start(const void* arg) {
    if (!arg) return fail(EFAULT);
    vdec_start_record r;
    std::memcpy(&r, arg, sizeof r);
    char line[160];
    std::snprintf(line, sizeof line, "42 %ux%u out %u,%u %ux%u fps %u", r.pic_width, r.pic_height, r.out_x, r.out_y,
                  r.out_w, r.out_h, r.fps);
    // Odd sizes are refused because the 4:2:0 output has chroma planes of half the width and
    // height: 1280x720 passes, 1279x720 does not. The output position only goes into the log.
    if (r.out_w == 0 || r.out_h == 0 || r.out_w > 1920 || r.out_h > 1088 || (r.out_w | r.out_h) & 1) {
        note(std::string(line) + " refused");
        return fail(EINVAL);
    }
    // Built aside and moved into codec_ only when complete, so a failed start leaves a running
    // decoder as it was.
    auto c = std::make_unique<Codec>();
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!h264 || !(c->ctx = avcodec_alloc_context3(h264))) {
        note(std::string(line) + " no codec");
        return fail(ENODEV);
    }
    // One picture out for every unit in: no frame threads, no delay.
    c->ctx->thread_count = 1;
    c->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->pkt = av_packet_alloc();
    c->frame = av_frame_alloc();
    if (!c->pkt || !c->frame || avcodec_open2(c->ctx, h264, nullptr) < 0) {
        note(std::string(line) + " codec open failed");
        return fail(ENODEV);
    }
    // Replaces a codec that is still running without draining it, so pictures waiting inside that
    // one are lost.
    codec_ = std::move(c);
    out_w_ = static_cast<int>(r.out_w);
    out_h_ = static_cast<int>(r.out_h);
    next_offset_ = 0;
    started_ = true;
    note(line);
    return 0;
}

// Receives every picture the codec has ready, scales it to the output
// rectangle and hands it on.
void DecoderHub::receive_all() {
    Codec& c = *codec_;
    while (avcodec_receive_frame(c.ctx, c.frame) == 0) {
        const AVFrame* f = c.frame;
        // The scaler depends on the source size and format, which may change within a stream, so
        // it is rebuilt then. The output size needs no check, because start replaces the whole
        // Codec along with it.
        if (!c.sws || c.sws_w != f->width || c.sws_h != f->height || c.sws_fmt != f->format) {
            if (c.sws) sws_freeContext(c.sws);
            c.sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), out_w_, out_h_,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
            c.sws_w = f->width;
            c.sws_h = f->height;
            c.sws_fmt = f->format;
        }
        if (c.sws) {
            board_media::Picture pic;
            pic.resize(out_w_, out_h_);
            uint8_t* dst[4] = {pic.luma(), pic.chroma0(), pic.chroma1(), nullptr};
            // The planes are packed without padding: for a width of 640 the strides are 640, 320
            // and 320.
            int stride[4] = {out_w_, out_w_ / 2, out_w_ / 2, 0};
            sws_scale(c.sws, f->data, f->linesize, 0, f->height, dst, stride);
            deliver(pic);
        } else {
            ++errors_;
        }
        av_frame_unref(c.frame);
    }
}

int DecoderHub::push(const void* arg) {
    if (!arg) return fail(EFAULT);
    vdec_push_record r;
    std::memcpy(&r, arg, sizeof r);
    if (!started_ || !codec_) {
        note("41 not started");
        return fail(EINVAL);
    }
    // The offset is checked first, so that the subtraction cannot wrap below zero; adding offset
    // and length instead could overflow and let a bad range through.
    if (r.length == 0 || r.buffer.offset > VDEC_BITSTREAM_SIZE || r.length > VDEC_BITSTREAM_SIZE - r.buffer.offset) {
        note("41 length " + std::to_string(r.length) + " offset " + std::to_string(r.buffer.offset) + " refused");
        return fail(EINVAL);
    }
    // Follows the place the player really used, rounded up to 8 bytes: offset 0 and length 1001
    // give 1008.
    next_offset_ = (r.buffer.offset + r.length + 7u) & ~7u;
    Codec& c = *codec_;
    av_packet_unref(c.pkt);
    // The packet gets its own copy because libavcodec wants zeroed padding after the data, and in
    // the shared buffer the next unit may follow at once.
    if (av_new_packet(c.pkt, static_cast<int>(r.length)) < 0) return fail(ENOMEM);
    std::memcpy(c.pkt->data, mem_ + r.buffer.offset, r.length);
    int ret = avcodec_send_packet(c.ctx, c.pkt);
    // A unit the codec rejects is counted and logged, yet the push still returns 0, so the caller
    // has to look at decode_errors to notice.
    if (ret < 0) ++errors_;
    // Emptying the codec after each unit also keeps it from refusing the next packet because of
    // pictures not yet collected.
    receive_all();
    char line[128];
    std::snprintf(line, sizeof line, "41 length %u offset %u decoded %llu%s", r.length, r.buffer.offset,
                  static_cast<unsigned long long>(pictures_), ret < 0 ? " error" : "");
    note(line);
    return 0;
}

void DecoderHub::drain(bool reopen) {
    if (!codec_) return;
    Codec& c = *codec_;
    // A null packet marks the end of the stream and makes the codec release the pictures it was
    // holding back.
    if (avcodec_send_packet(c.ctx, nullptr) == 0) {
        receive_all();
    }
    // After the end mark the codec takes no input until its buffers are flushed. A flush therefore
    // resets it for further units, while a stop discards it and leaves the next start to make
    // another.
    if (reopen)
        avcodec_flush_buffers(c.ctx);
    else
        codec_.reset();
}

void DecoderHub::deliver(const board_media::Picture& pic) {
    ++pictures_;
    last_ = pic;
    // Pictures are numbered from 1, since the count is raised first, and start does not reset it,
    // so the numbers in the dump file run on across restarts.
    if (dump_.count(pictures_) && bfs::simulated()) {
        bfs::mkdirs(kDumpFolder);
        std::string path = std::string(kDumpFolder) + "/picture-" + std::to_string(pictures_) + ".yuv";
        if (FILE* f = bfs::fopen(path.c_str(), "wb")) {
            std::fwrite(pic.data.data(), 1, pic.size(), f);
            std::fclose(f);
        }
    }
    // Runs with mutex_ still held, so time spent in the mux holds up the other calls on this hub.
    // Without a mux the picture is still counted and kept in last_.
    if (auto mux = board_media::MuxHub::current()) mux->put_decoder_picture(pic);
}

void register_decoder_driver() {
    dev::register_driver(VPU_DEC_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        auto hub = DecoderHub::acquire();
        if (!hub) return nullptr;
        // The hub is needed even for an open that fails, because it holds the turn counter; the
        // reference taken here is given up on return.
        if (!hub->open_allowed()) {
            errno = EIO;
            return nullptr;
        }
        return std::make_unique<DecoderDriver>(std::move(hub));
    });
}

namespace {
// Registers the driver during static initialisation, so linking this code in is enough for the
// device path to work.
const struct DecoderRegistrar {
    DecoderRegistrar() { register_decoder_driver(); }
} g_decoder_registrar;
}  // namespace

}  // namespace board_decoder
