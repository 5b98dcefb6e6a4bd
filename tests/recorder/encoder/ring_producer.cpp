/*
 * Plays the encoder's part for readers of the frame ring. A registered driver hands out the
 * producer's own memory as the mapping, and request 30 blocks until the next push. push() first
 * retires entries whose bytes it is about to overwrite, then writes the unit, its index entry and
 * last the push index. Payloads are computed from a serial kept in the header, so intact() can
 * check a unit without a copy. The mutex covers only the push count and waiter figures, not the
 * ring, so pushes must not overlap.
 */
#include "tests/recorder/encoder/ring_producer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <vector>

#include "common/device.h"
#include "common/ring_copy.h"

namespace testing_ring {

namespace {

constexpr uint32_t kCount = ENC_QUEUE_QUNIT_COUNT;

uint32_t next(uint32_t i) { return i + 1 >= kCount ? 0 : i + 1; }

// Cut to eight bits: serial 1 begins 132, 139, 146. Consecutive serials differ in every byte, so a
// mix of two units is noticed.
uint8_t pattern(uint32_t serial, uint32_t k) { return static_cast<uint8_t>(serial * 131u + k * 7u + 1u); }

struct RingDriver : dev::Driver {
    RingProducer* producer;
    explicit RingDriver(RingProducer* p) : producer(p) {}
    void* mmap(size_t len, int, int, off_t offset) override {
        // Each mapping gets the same address, so only a start at offset 0 and a length within the
        // area can be granted.
        if (len > ENC_QUEUE_MMAP_SIZE || offset != 0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return producer->base();
    }
    int munmap(void*, size_t) override { return 0; }  // the producer owns the memory
    int ioctl(unsigned long request, void*) override {
        if (request == 30) return producer->wait_frame(1000);
        errno = ENOTTY;
        return -1;
    }
};

}  // namespace

RingProducer::RingProducer() {
    void* p = ::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("ring mapping");
    base_ = static_cast<uint8_t*>(p);
    // Anonymous memory starts zeroed, which already means an empty ring at offset 0; only the tag
    // and the threshold need values.
    ctrl().loop_tag = ENC_QUEUE_LOOP_FIRST;
    ctrl().wrap_threshold = ENC_QUEUE_BUFF_SIZE;
    dev::register_driver(kDevicePath, [this](const std::string&, int) { return std::make_unique<RingDriver>(this); });
}

RingProducer::~RingProducer() {
    // The registered factory holds this, so it is replaced before the object and its memory go
    // away.
    dev::register_driver(kDevicePath, [](const std::string&, int) { return std::make_unique<dev::Driver>(); });
    ::munmap(base_, ENC_QUEUE_MMAP_SIZE);
}

int RingProducer::open_device() const { return dev::open(kDevicePath, O_RDWR); }

// Equal push index and valid end mean an empty ring, so earlier entries are dropped. The write
// offset stays where it is.
void RingProducer::set_push_index(uint32_t push, uint32_t loop_tag) {
    ctrl().push_index = push;
    ctrl().valid_end = push;
    ctrl().loop_tag = loop_tag;
}

void RingProducer::invalidate_for(uint32_t off, uint32_t size, bool wrapped, uint32_t old_off) {
    EncQueueControl& c = ctrl();
    uint32_t ve = c.valid_end;
    while (ve != c.push_index) {
        const QUnit& e = entry(ve);
        bool overlap = e.data_offset < off + size && off < e.data_offset + e.data_size;
        // If a unit at offset 900 wraps to 0, entries from 900 up are left from the lap before.
        // Without this test the walk would stop at them and miss the overlap at the front.
        bool tail = wrapped && e.data_offset >= old_off;  // older than anything at the front
        if (!overlap && !tail) break;
        ve = next(ve);
    }
    // A completely full ring would have equal indexes and look empty, so one slot stays free.
    if (next(c.push_index) == ve) ve = next(ve);  // at most 9999 entries valid
    // The bytes that follow go as release stores (ring_copy): a reader that
    // copied any of them sees the valid end moved.
    __atomic_store_n(&c.valid_end, ve, __ATOMIC_RELEASE);
}

uint32_t RingProducer::push(const Unit& u) {
    EncQueueControl& c = ctrl();
    const uint32_t size = static_cast<uint32_t>(FSH_SIZE) + u.vl + u.al;
    uint32_t threshold = c.wrap_threshold ? c.wrap_threshold : ENC_QUEUE_BUFF_SIZE;
    if (size > threshold) throw std::runtime_error("unit larger than the unit area");
    uint32_t off = c.write_offset, old = off;
    bool wrapped = false;
    // Units are never split: at threshold 1000, 150 bytes at offset 900 go to 0 instead.
    if (off + size > threshold) {
        off = 0;
        wrapped = true;
    }
    invalidate_for(off, size, wrapped, old);

    const uint32_t serial = ++serial_;
    FSH h = FSH::make();
    h.set_channel(u.ch);
    h.seqnum = seq_[u.ch & 0x0F]++;
    h.set_len(size);
    h.sec = u.sec ? u.sec : serial;
    h.set_codectype(1);
    h.set_vl(u.vl);
    h.set_al(u.al);
    h.set_vop_fps(u.vop, u.fps);
    h.set_blank_fc(u.blank, u.vop == 1 ? 0 : 1);
    h.gps.time = serial;
    uint8_t* dst = base_ + off;
    std::vector<uint8_t> body(u.vl + u.al);
    for (uint32_t k = 0; k < u.vl + u.al; ++k) body[k] = pattern(serial, k);
    ring_copy::write(dst, &h, FSH_SIZE);
    ring_copy::write(dst + FSH_SIZE, body.data(), body.size());

    const uint32_t p = c.push_index;
    QUnit& e = entry(p);
    ring_copy::store(&e.vop, u.vop);
    ring_copy::store(&e.gop, 0u);
    ring_copy::store(&e.loop, c.loop_tag);
    ring_copy::store(&e.data_offset, off);
    ring_copy::store(&e.data_size, size);
    __atomic_store_n(&c.write_offset, off + size, __ATOMIC_RELEASE);
    uint32_t np = next(p);
    // The tag flips before the push index is published, so a reader that acquires index 0 also
    // sees the new tag.
    if (np == 0)
        __atomic_store_n(&c.loop_tag, c.loop_tag == ENC_QUEUE_LOOP_FIRST ? ENC_QUEUE_LOOP_SECOND : ENC_QUEUE_LOOP_FIRST,
                         __ATOMIC_RELAXED);
    __atomic_store_n(&c.push_index, np, __ATOMIC_RELEASE);
    {
        // Raised under the mutex wait_frame() holds while checking, so a push cannot slip in
        // between its check and its sleep.
        std::lock_guard lock(mutex_);
        ++pushes_;
    }
    cond_.notify_all();
    return p;
}

// Channels take turns, each with a frame counter that carries on across calls. Both channels and
// gop are divisors and must not be 0.
void RingProducer::push_many(uint32_t n, uint32_t channels, uint32_t gop, uint32_t vl) {
    for (uint32_t i = 0; i < n; ++i) {
        Unit u;
        u.ch = i % channels;
        u.vop = frame_[u.ch]++ % gop == 0 ? 1 : 2;
        u.vl = vl;
        push(u);
    }
}

int RingProducer::wait_frame(int timeout_ms) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    ++frame_waits_;
    if (waiters_ > max_waiters_) max_waiters_ = waiters_;
    // Only pushes after this point count; one made before the call does not end the wait.
    uint64_t start = pushes_;
    bool got = cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pushes_ != start; });
    --waiters_;
    return got ? 0 : -1;
}

bool RingProducer::intact(const FSH* h, uint32_t size) {
    if (!h || h->start_code != FSH_START_CODE) return false;
    // Lengths are checked before the payload loop, which keeps its reads within size.
    if (size != FSH_SIZE + h->vl() + h->al() || h->len() != size) return false;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(h) + FSH_SIZE;
    const uint32_t serial = h->gps.time;
    for (uint32_t k = 0; k < h->vl() + h->al(); ++k)
        if (payload[k] != pattern(serial, k)) return false;
    return true;
}

}  // namespace testing_ring
