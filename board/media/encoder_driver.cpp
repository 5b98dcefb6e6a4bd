#include "board/media/encoder_driver.h"

#include "board/media/capture_driver.h"
#include "board/media/hub_slot.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/device.h"
#include "common/fsh.h"
#include "common/log.h"
#include "common/ring_copy.h"
#include "recorder/encoder/encoder_data_queue_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

extern "C" {
#include <x264.h>
}

namespace board_media {

using namespace korin;

namespace {

int fail(int e) {
    errno = e;
    return -1;
}

constexpr uint32_t kMaxFps = 31;  // the FSH fps field
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1088;

struct Size {
    uint32_t w, h;
};
constexpr Size kNtsc[7] = {{1920, 1080}, {1280, 720}, {720, 480}, {720, 240}, {360, 360}, {800, 480}, {640, 480}};
constexpr Size kPal[7] = {{1920, 1080}, {1280, 720}, {720, 576}, {720, 288}, {360, 288}, {800, 480}, {640, 480}};

bool stream_valid(const vpu_stream_record& r) {
    return r.enable == 1 && r.width >= 16 && r.height >= 16 && r.width <= kMaxWidth && r.height <= kMaxHeight &&
           r.width % 2 == 0 && r.height % 2 == 0 && r.frame_rate >= 1 && r.frame_rate <= kMaxFps && r.bit_rate > 0;
}

// One x264 encoder for one stream record.
class X264Stream {
public:
    ~X264Stream() { close(); }
    bool open(const vpu_stream_record& r) {
        close();
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
        p.i_log_level = X264_LOG_NONE;
        p.i_threads = 1;
        p.b_sliced_threads = 0;
        p.i_width = static_cast<int>(r.width);
        p.i_height = static_cast<int>(r.height);
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = r.frame_rate;
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = r.frame_rate;
        p.b_vfr_input = 0;
        // Key frames come only when asked for: the hub places them on the
        // frame slots of its common clock (run_stream).
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_keyint_min = 1;
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;
        p.i_bframe = 0;
        p.b_repeat_headers = 1;  // SPS and PPS before every I frame
        p.b_annexb = 1;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = static_cast<int>(r.bit_rate);
        p.rc.i_vbv_max_bitrate = static_cast<int>(r.bit_rate);
        p.rc.i_vbv_buffer_size = static_cast<int>(r.bit_rate);
        const int qmin = std::clamp(static_cast<int>(r.min_quant), 0, 51);
        const int qmax = std::clamp(static_cast<int>(r.max_quant), qmin, 51);
        p.rc.i_qp_min = qmin;
        p.rc.i_qp_max = qmax;
        p.rc.i_qp_constant = std::clamp(static_cast<int>(r.init_quant), qmin, qmax);
        if (x264_param_apply_profile(&p, "baseline") < 0) return false;
        enc_ = x264_encoder_open(&p);
        width_ = p.i_width;
        height_ = p.i_height;
        pts_ = 0;
        return enc_ != nullptr;
    }
    void close() {
        if (enc_) x264_encoder_close(enc_);
        enc_ = nullptr;
    }
    // Encodes one picture; returns the payload size (0 when none).
    int encode(Picture& pic, bool force_idr, const uint8_t** payload, bool* keyframe) {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = pic.luma();
        in.img.plane[1] = pic.chroma0();
        in.img.plane[2] = pic.chroma1();
        in.img.i_stride[0] = width_;
        in.img.i_stride[1] = width_ / 2;
        in.img.i_stride[2] = width_ / 2;
        in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_P;
        in.i_pts = pts_++;
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(enc_, &nals, &count, &in, &out);
        if (size <= 0 || count <= 0) return 0;
        *payload = nals[0].p_payload;  // the NAL units of a frame are contiguous
        *keyframe = out.b_keyframe != 0;
        return size;
    }

private:
    x264_t* enc_ = nullptr;
    int width_ = 0, height_ = 0;
    int64_t pts_ = 0;
};

}  // namespace

uint32_t resolution_code(uint32_t width, uint32_t height) {
    for (uint32_t i = 0; i < 7; ++i)
        if ((kNtsc[i].w == width && kNtsc[i].h == height) || (kPal[i].w == width && kPal[i].h == height)) return i;
    return 0xF;
}

struct EncoderHub::Stream {
    int record = 0;
    int channel = 0;
    vpu_stream_record params{};
    std::atomic<bool> stop{false};
    std::atomic<bool> retune{false};
    int64_t epoch_us = 0;  // the hub's frame clock origin (under the hub's mutex)
    X264Stream x264;       // opened by the start request, reopened by a retune
    bool opened = false;
    // The frame slot this stream is done with (its unit is in the ring, or
    // the slot gave none) on the frame clock of done_epoch; read by the
    // streams of higher channels, which deliver each slot after it.
    std::atomic<int64_t> done_slot{-1};
    std::atomic<int64_t> done_epoch{0};
    std::atomic<int64_t> period_us{0};
    std::vector<Stream*> before;  // streams of lower channels, delivered first
    std::thread thread;
};

std::shared_ptr<EncoderHub> EncoderHub::current() { return board_media::HubSlot<EncoderHub>::instance().current(); }

std::shared_ptr<EncoderHub> EncoderHub::acquire() {
    return board_media::HubSlot<EncoderHub>::instance().acquire([]() -> std::shared_ptr<EncoderHub> {
        auto hub = std::make_shared<EncoderHub>();
        return hub->open_ring() ? hub : nullptr;
    });
}

EncoderHub::EncoderHub() : logical_(ENC_QUEUE_QUNIT_COUNT, 0) {}

EncoderHub::~EncoderHub() {
    stop();
    if (ring_) ::munmap(ring_, ENC_QUEUE_MMAP_SIZE);
    if (ring_fd_ >= 0) ::close(ring_fd_);
}

bool EncoderHub::open_ring() {
    bfs::mkdirs("/dev");
    ring_fd_ = bfs::open(kRingFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ring_fd_ < 0) return false;
    if (::ftruncate(ring_fd_, ENC_QUEUE_MMAP_SIZE) < 0) return false;
    void* p = ::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, ring_fd_, 0);
    if (p == MAP_FAILED) return false;
    ring_ = static_cast<uint8_t*>(p);
    EncQueueControl* ctl = enc_queue_control(ring_);
    ctl->write_offset = 0;
    ctl->push_index = 0;
    ctl->reserved = 0;
    ctl->valid_end = 0;
    ctl->wrap_threshold = ENC_QUEUE_BUFF_SIZE;
    ctl->loop_tag = ENC_QUEUE_LOOP_FIRST;
    QUnit* q = enc_queue_qunits(ring_);
    for (uint32_t i = 0; i < ENC_QUEUE_QUNIT_COUNT; ++i) q[i] = QUnit{0, 0, ENC_QUEUE_LOOP_FIRST, 0, 0};
    return true;
}

void* EncoderHub::map(size_t length, int prot, int flags, long offset) {
    if (offset != 0 || length == 0 || length > ENC_QUEUE_MMAP_SIZE) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return ::mmap(nullptr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, ring_fd_, 0);
}

int EncoderHub::channel_of_record(const vpu_param_context& ctx, int record) {
    int sized = 0;
    for (const auto& r : ctx.stream)
        if (r.width && r.height) ++sized;
    const int cameras = std::clamp(sized / 2, 1, 2);
    if (record < cameras) return record;
    if (record < 2 * cameras) return record - cameras + 2;
    return -1;
}

int EncoderHub::start(const vpu_param_context* ctx) {
    stop();
    std::lock_guard lock(mutex_);
    if (ctx) {
        if (ctx->count != VPU_STREAM_COUNT) return fail(EINVAL);
        context_ = *ctx;
    }
    // One start request starts every stream as one, as the encoder core does
    // that serves all channels in turn: each stream's encoder is ready before
    // the common frame clock begins, every stream's first frame is slot 0 of
    // it (a key frame), and on every slot the channels' units reach the ring
    // in channel order, the front camera's first.
    for (int i = 0; i < VPU_STREAM_COUNT; ++i) {
        const vpu_stream_record& r = context_.stream[i];
        if (r.enable != 1) continue;
        const int channel = channel_of_record(context_, i);
        if (channel < 0 || !stream_valid(r)) {
            VPRINT_ERR("[vpu_enc] stream %d refused: %ux%u, %u fps, %u kbit/s\n", i, r.width, r.height, r.frame_rate,
                       r.bit_rate);
            continue;
        }
        auto s = std::make_unique<Stream>();
        s->record = i;
        s->channel = channel;
        s->params = r;
        s->opened = s->x264.open(r);
        if (!s->opened) VPRINT_ERR("[vpu_enc] x264 refused stream %d\n", i);
        streams_.push_back(std::move(s));
    }
    const int64_t epoch_us = bclock::mono_us();
    for (auto& s : streams_) {
        s->epoch_us = epoch_us;
        s->done_epoch = epoch_us;
        s->period_us = 1000000 / std::max<uint32_t>(1, s->params.frame_rate);
        for (auto& o : streams_)
            if (o->channel < s->channel) s->before.push_back(o.get());
    }
    for (auto& s : streams_) {
        Stream* raw = s.get();
        s->thread = std::thread([this, raw] { run_stream(raw); });
    }
    running_ = true;
    return 0;
}

void EncoderHub::mark_done(Stream* s, int64_t epoch, int64_t slot) {
    {
        std::lock_guard lock(order_mutex_);
        if (epoch < s->done_epoch.load()) return;  // a slot of the clock before a retune
        s->done_epoch.store(epoch);
        s->done_slot.store(slot);
    }
    order_cv_.notify_all();
}

void EncoderHub::wait_turn(Stream* s, int64_t epoch, int64_t slot) {
    const int64_t period = s->period_us.load();
    // A stream of a lower channel is ahead of this slot, done with it, on
    // another frame clock (not yet retuned, or at another rate), or ended.
    auto ready = [&] {
        for (Stream* o : s->before) {
            if (o->stop.load() || o->period_us.load() != period || o->done_epoch.load() != epoch) continue;
            if (o->done_slot.load() < slot) return false;
        }
        return true;
    };
    // How far the lower channels have got: a wait ends early only when none
    // of them moved on for a while (a stream that no longer delivers).
    auto progress = [&] {
        uint64_t sum = 0;  // wraps: only a change counts
        for (Stream* o : s->before)
            sum += static_cast<uint64_t>(o->done_epoch.load()) + static_cast<uint64_t>(o->done_slot.load());
        return sum;
    };
    std::unique_lock lock(order_mutex_);
    // A lower channel slower than the frame rate delivers each slot late,
    // and one that fell a second behind picks up from now and marks the slots
    // it skips done; both move on, so this stream waits for them however
    // long a busy machine takes to encode.
    for (;;) {
        const uint64_t seen = progress();
        if (order_cv_.wait_for(lock, std::chrono::milliseconds(1100),
                               [&] { return s->stop.load() || ready() || progress() != seen; })) {
            if (s->stop.load() || ready()) return;
            continue;
        }
        return;
    }
}

void EncoderHub::stop() {
    std::vector<std::unique_ptr<Stream>> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(streams_);
        running_ = false;
    }
    for (auto& s : old) s->stop = true;
    {
        std::lock_guard lock(order_mutex_);
    }
    order_cv_.notify_all();
    for (auto& s : old)
        if (s->thread.joinable()) s->thread.join();
}

void EncoderHub::run_stream(Stream* s) {
    ::prctl(PR_SET_NAME, "sim-encoder", 0, 0, 0);  // the encoder hardware's work, not the recorder's
    X264Stream& x264 = s->x264;
    Picture pic;
    vpu_stream_record params;
    int64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        params = s->params;
        epoch = s->epoch_us;
    }
    if (!s->opened) {
        mark_done(s, epoch, INT64_MAX);
        return;
    }
    uint8_t seq = 0;
    uint32_t gop_number = 0;
    bool need_key = true;  // a (re)opened encoder starts with a key frame
    int64_t last_slot = -1;  // slot of the last frame encoded
    const uint32_t res = resolution_code(params.width, params.height);
    int64_t period_us = 1000000 / std::max<uint32_t>(1, params.frame_rate);
    // Frames are taken on the slots epoch + n * period of the hub's clock;
    // slot n is a key frame when n is a multiple of the GOP length, so that
    // every channel of one GOP length has its key frames at the same instants.
    auto slot_from = [&](int64_t now) -> int64_t {
        return now <= epoch ? 0 : (now - epoch + period_us - 1) / period_us;
    };
    int64_t slot = 0;  // the first frame of every stream is slot 0, a key frame
    while (!s->stop) {
        const int64_t now = bclock::mono_us();
        if (s->retune.exchange(false)) {
            {
                std::lock_guard lock(mutex_);
                params.frame_rate = s->params.frame_rate;
                params.gop = s->params.gop;
                params.bit_rate = s->params.bit_rate;
                params.max_quant = s->params.max_quant;
                params.min_quant = s->params.min_quant;
                epoch = s->epoch_us;
            }
            period_us = 1000000 / std::max<uint32_t>(1, params.frame_rate);
            if (!x264.open(params)) {
                VPRINT_ERR("[vpu_enc] x264 refused stream %d\n", s->record);
                mark_done(s, epoch, INT64_MAX);
                return;
            }
            // The new rates begin together, on slot 0 of the new clock.
            need_key = true;
            last_slot = -1;
            slot = 0;
            continue;
        }
        int64_t due = epoch + slot * period_us;
        if (due > now) {
            bclock::sleep_us(std::min<int64_t>(due - now, 50000));
            continue;
        }
        if (now - due > 1000000) {  // far behind: pick up from now
            slot = slot_from(now);
            mark_done(s, epoch, slot - 1);
            continue;
        }
        const int64_t this_slot = slot++;
        auto capture = CaptureHub::current();
        FrameInfo info;
        if (!capture || !capture->grab(s->channel, static_cast<int>(params.width), static_cast<int>(params.height), pic,
                                       &info)) {
            mark_done(s, epoch, this_slot);
            continue;
        }
        capture.reset();
        const uint32_t gop = std::max<uint32_t>(1, params.gop);
        const uint32_t frame_in_gop = static_cast<uint32_t>(this_slot % gop);
        // A GOP begins on its first slot; when that slot was missed (the
        // encoder fell behind or the camera had no picture), on the first
        // frame taken in the GOP's time, so the key frames keep their place.
        const bool gop_start = frame_in_gop == 0 || last_slot < 0 || this_slot / gop != last_slot / gop;
        const uint8_t* payload = nullptr;
        bool key = false;
        const int size = x264.encode(pic, need_key || gop_start, &payload, &key);
        if (size <= 0) {
            mark_done(s, epoch, this_slot);
            continue;
        }
        last_slot = this_slot;
        if (key) {
            need_key = false;
            ++gop_number;
        }
        FSH h = FSH::make();
        h.seqnum = seq++;
        h.set_channel(static_cast<uint32_t>(s->channel));
        h.set_res(res);
        h.set_len(static_cast<uint32_t>(FSH_SIZE + size));
        h.sec = static_cast<uint32_t>(info.wall.tv_sec);
        h.msec = static_cast<uint16_t>(info.wall.tv_nsec / 1000000);
        h.set_codectype(1);
        h.set_vl(static_cast<uint32_t>(size));
        h.set_al(0);
        h.set_vop_fps(key ? 1 : 0, params.frame_rate);
        h.set_blank_fc(false, frame_in_gop);
        std::memcpy(&h.gsensor, &info.stamps.gsensor, sizeof h.gsensor);
        std::memcpy(&h.gps, &info.stamps.gps, sizeof h.gps);
        wait_turn(s, epoch, this_slot);
        if (!push_unit(reinterpret_cast<const uint8_t*>(&h), payload, static_cast<uint32_t>(size), nullptr, 0,
                       key ? 1 : 0, gop_number))
            VPRINT_ERR("[vpu_enc] unit of channel %d too large (%d bytes), dropped\n", s->channel, size);
        mark_done(s, epoch, this_slot);
    }
    mark_done(s, epoch, INT64_MAX);
}

bool EncoderHub::push_unit(const uint8_t* fsh, const uint8_t* video, uint32_t vl, const uint8_t* audio, uint32_t al,
                           uint32_t vop, uint32_t gop) {
    const uint64_t size = FSH_SIZE + static_cast<uint64_t>(vl) + al;
    if (size > ENC_QUEUE_UNIT_MAX) return false;
    constexpr uint64_t span = ENC_QUEUE_BUFF_SIZE;
    {
        std::lock_guard lock(ring_mutex_);
        EncQueueControl* ctl = enc_queue_control(ring_);
        QUnit* q = enc_queue_qunits(ring_);
        uint64_t start = write_pos_;
        if (start % span + size > span) start = (start / span + 1) * span;  // wrap to offset 0
        const uint32_t p = ctl->push_index;
        const uint32_t next = (p + 1) % ENC_QUEUE_QUNIT_COUNT;
        uint32_t valid_end = ctl->valid_end;
        // Entries whose bytes this unit overwrites, and all older ones, go.
        const uint64_t keep_from = start + size > span ? start + size - span : 0;
        while (valid_end != p && logical_[valid_end] < keep_from) valid_end = (valid_end + 1) % ENC_QUEUE_QUNIT_COUNT;
        // Never all 10000 entries valid: a full ring would look empty.
        if (valid_end == next) valid_end = (next + 1) % ENC_QUEUE_QUNIT_COUNT;
        // The valid end moves first; the bytes and the entry follow as
        // release stores, so a reader that copied any of them sees it moved.
        __atomic_store_n(&ctl->valid_end, valid_end, __ATOMIC_RELEASE);

        const uint32_t offset = static_cast<uint32_t>(start % span);
        uint8_t* dst = ring_ + offset;
        ring_copy::write(dst, fsh, FSH_SIZE);
        if (vl) ring_copy::write(dst + FSH_SIZE, video, vl);
        if (al) ring_copy::write(dst + FSH_SIZE + vl, audio, al);
        const uint32_t loop = ctl->loop_tag;
        ring_copy::store(&q[p].vop, vop);
        ring_copy::store(&q[p].gop, gop);
        ring_copy::store(&q[p].loop, loop);
        ring_copy::store(&q[p].data_offset, offset);
        ring_copy::store(&q[p].data_size, static_cast<uint32_t>(size));
        logical_[p] = start;
        write_pos_ = (start + size + 7) & ~uint64_t{7};
        __atomic_store_n(&ctl->write_offset, static_cast<uint32_t>(write_pos_ % span), __ATOMIC_RELAXED);
        if (next == 0)
            __atomic_store_n(&ctl->loop_tag, loop == ENC_QUEUE_LOOP_FIRST ? ENC_QUEUE_LOOP_SECOND : ENC_QUEUE_LOOP_FIRST,
                             __ATOMIC_RELEASE);
        __atomic_store_n(&ctl->push_index, next, __ATOMIC_RELEASE);
    }
    {
        std::lock_guard lock(wait_mutex_);
        units_.fetch_add(1);
    }
    wait_cv_.notify_all();
    return true;
}

int EncoderHub::push_audio(const void* packet) {
    uint32_t size;
    {
        std::lock_guard lock(mutex_);
        size = audio_size_;
    }
    if (!packet) return fail(EFAULT);
    if (!running_ || size == 0) return fail(EAGAIN);
    const struct timespec now = bclock::realtime();
    FSH h = FSH::make();
    {
        std::lock_guard lock(ring_mutex_);
        h.seqnum = audio_seq_++;
    }
    h.set_channel(0);
    h.set_len(static_cast<uint32_t>(FSH_SIZE + size));
    h.sec = static_cast<uint32_t>(now.tv_sec);
    h.msec = static_cast<uint16_t>(now.tv_nsec / 1000000);
    h.set_vl(0);
    h.set_al(size);
    if (!push_unit(reinterpret_cast<const uint8_t*>(&h), nullptr, 0, static_cast<const uint8_t*>(packet), size, 0, 0))
        return fail(ENOSPC);
    return 0;
}

int EncoderHub::enc_ioctl(unsigned long request, void* arg) {
    switch (request) {
        case VPU_SET_PARAM: {
            if (!arg) return fail(EFAULT);
            vpu_param_context ctx;
            std::memcpy(&ctx, arg, sizeof ctx);
            if (ctx.count != VPU_STREAM_COUNT) return fail(EINVAL);
            std::lock_guard lock(mutex_);
            context_ = ctx;
            return 0;
        }
        case VPU_WAIT_FRAME: {
            std::unique_lock lock(wait_mutex_);
            const uint64_t seen = units_.load();
            if (wait_cv_.wait_for(lock, std::chrono::milliseconds(VPU_WAIT_FRAME_LIMIT_MS),
                                  [&] { return units_.load() != seen; }))
                return 0;
            return fail(ETIMEDOUT);
        }
        case VPU_START: {
            vpu_param_context ctx;
            if (arg) std::memcpy(&ctx, arg, sizeof ctx);
            return start(arg ? &ctx : nullptr);
        }
        case VPU_STOP:
            stop();
            return 0;
        case VPU_RESET:
            stop();
            return 0;
        case VPU_SET_RATE: {
            if (!arg) return fail(EFAULT);
            vpu_rate_record r;
            std::memcpy(&r, arg, sizeof r);
            std::lock_guard lock(mutex_);
            // The new rates start together, on a new common frame clock.
            const int64_t epoch_us = bclock::mono_us();
            for (int i = 0; i < 4; ++i) {
                if (r.enable[i] != 1) continue;
                if (r.frame_rate[i] < 1 || r.frame_rate[i] > kMaxFps || r.bit_rate[i] == 0) return fail(EINVAL);
            }
            for (int i = 0; i < 4; ++i) {
                if (r.enable[i] != 1) continue;
                vpu_stream_record& rec = context_.stream[i];
                rec.frame_rate = r.frame_rate[i];
                rec.gop = r.gop[i];
                rec.bit_rate = r.bit_rate[i];
                rec.max_quant = r.max_quant[i];
                rec.min_quant = r.min_quant[i];
                for (auto& s : streams_) {
                    if (s->record != i) continue;
                    s->params = rec;
                    s->epoch_us = epoch_us;
                    {
                        // On the new clock at once, so that a stream of a
                        // higher channel that retunes first waits for this
                        // one's first slot.
                        std::lock_guard order(order_mutex_);
                        s->period_us = 1000000 / std::max<uint32_t>(1, rec.frame_rate);
                        s->done_epoch = epoch_us;
                        s->done_slot = -1;
                    }
                    s->retune = true;
                }
            }
            return 0;
        }
        case VPU_SET_DEBUG:
            if (!arg) return fail(EFAULT);
            {
                std::lock_guard lock(mutex_);
                std::memcpy(&debug_, arg, sizeof debug_);
            }
            return 0;
        case VPU_PUSH_AUDIO:
            return push_audio(arg);
        case VPU_SET_VIDEO_MODE: {
            if (!arg) return fail(EFAULT);
            uint32_t v;
            std::memcpy(&v, arg, sizeof v);
            std::lock_guard lock(mutex_);
            video_mode_ = v;
            return 0;
        }
        case VPU_SET_AUDIO_SIZE: {
            if (!arg) return fail(EFAULT);
            uint32_t v;
            std::memcpy(&v, arg, sizeof v);
            if (v == 0 || v > VPU_AUDIO_MAX) return fail(EINVAL);
            std::lock_guard lock(mutex_);
            audio_size_ = v;
            return 0;
        }
        case VPU_GET_VALUE:
            if (!arg) return fail(EFAULT);
            std::memset(arg, 0, sizeof(uint32_t));
            return 0;
        case VPU_SET_VALUE:
        case VPU_COMMAND_36:
        case VPU_COMMAND_37:
            return 0;
        default:
            return fail(ENOTTY);
    }
}

int EncoderHub::mgr_ioctl(unsigned long request, void* arg) {
    if (request != VPU_SET_CLOCK) return fail(ENOTTY);
    if (!arg) return fail(EFAULT);
    std::lock_guard lock(mutex_);
    std::memcpy(&clock_, arg, sizeof clock_);
    return 0;
}

vpu_clock_record EncoderHub::clock() const {
    std::lock_guard lock(mutex_);
    return clock_;
}

uint32_t EncoderHub::video_mode() const {
    std::lock_guard lock(mutex_);
    return video_mode_;
}

uint32_t EncoderHub::debug() const {
    std::lock_guard lock(mutex_);
    return debug_;
}

vpu_param_context EncoderHub::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

int EncoderHub::streams() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(streams_.size());
}

uint32_t EncoderHub::audio_size() const {
    std::lock_guard lock(mutex_);
    return audio_size_;
}

namespace {

class EncDriver : public dev::Driver {
public:
    explicit EncDriver(std::shared_ptr<EncoderHub> hub) : hub_(std::move(hub)) {}
    int ioctl(unsigned long request, void* arg) override { return hub_->enc_ioctl(request, arg); }
    void* mmap(size_t length, int prot, int flags, off_t offset) override {
        return hub_->map(length, prot, flags, offset);
    }

private:
    std::shared_ptr<EncoderHub> hub_;
};

class MgrDriver : public dev::Driver {
public:
    explicit MgrDriver(std::shared_ptr<EncoderHub> hub) : hub_(std::move(hub)) {}
    int ioctl(unsigned long request, void* arg) override { return hub_->mgr_ioctl(request, arg); }

private:
    std::shared_ptr<EncoderHub> hub_;
};

}  // namespace

void register_encoder_drivers() {
    dev::register_driver(VPU_ENC_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        auto hub = EncoderHub::acquire();
        if (!hub) return nullptr;
        return std::make_unique<EncDriver>(std::move(hub));
    });
    dev::register_driver(VPU_MGR_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        auto hub = EncoderHub::acquire();
        if (!hub) return nullptr;
        return std::make_unique<MgrDriver>(std::move(hub));
    });
}

namespace {
const struct EncoderRegistrar {
    EncoderRegistrar() { register_encoder_drivers(); }
} g_encoder_registrar;
}  // namespace

}  // namespace board_media
