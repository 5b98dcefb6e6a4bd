/*
 * Reads units out of a shared ring while the writer goes on filling it, without a lock.
 * StreamReader keeps its place and the loop tag it expects there between calls; next() copies the
 * entry and its unit, then reads the ring's state again and hands the copy on only if the entry is
 * still valid and unchanged. A reader that has fallen behind starts again at the oldest valid
 * entry.
 */
#include "board/streaming/stream_reader.h"

#include "common/ring_copy.h"
#include "recorder/encoder/encoder_stream_queue_layout.h"

#include <atomic>
#include <cstring>

namespace board_stream {
namespace {

constexpr uint32_t N = STREAM_QUEUE_QUNIT_COUNT;

// Acquire order keeps the reads that follow from moving ahead of this one.
uint32_t load_acquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Entry i lies in [valid_end, push) in index order.
bool in_range(uint32_t i, uint32_t valid_end, uint32_t push) {
    // Compares distances from valid_end, so the range may wrap. If N were 100, with valid_end 90
    // and push 5, entry 95 gives 5 < 15 and is inside, while 20 gives 30 and is not.
    return (i + N - valid_end) % N < (push + N - valid_end) % N;
}

uint32_t other_loop(uint32_t tag) { return tag == ENC_QUEUE_LOOP_FIRST ? ENC_QUEUE_LOOP_SECOND : ENC_QUEUE_LOOP_FIRST; }

}  // namespace

// Returns null for a good unit, otherwise the reason. The size must cover the header, which next()
// makes sure of before calling.
const char* check_unit(const uint8_t* unit, uint32_t size) {
    FSH h;
    std::memcpy(&h, unit, sizeof h);
    if (h.start_code != FSH_START_CODE) return "start code";
    if (h.len() != size) return "FSH length differs from the entry's size";
    if (h.vl() + FSH_SIZE != size) return "video length differs from the entry's size";
    if (h.al() != 0) return "audio in a stream unit";
    if (h.codectype() != 1) return "codec type";
    const uint8_t* v = unit + FSH_SIZE;
    const uint32_t vl = h.vl();
    const bool start4 = vl >= 4 && v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 1;
    const bool start3 = vl >= 3 && v[0] == 0 && v[1] == 0 && v[2] == 1;
    if (!start4 && !start3) return "no H.264 start code behind the header";
    return nullptr;
}

// Moves to the oldest valid entry and takes over its tag. With an empty ring it returns false and
// leaves the place as it was.
bool StreamReader::resync(uint32_t valid_end, uint32_t push) {
    if (valid_end == push) return false;
    const QUnit* q = stream_queue_qunits(const_cast<uint8_t*>(base_));
    pos_ = valid_end;
    expect_ = load_acquire(&q[pos_].loop);
    return true;
}

int StreamReader::next(Unit& out) {
    auto* base = const_cast<uint8_t*>(base_);
    EncQueueControl* ctl = stream_queue_control(base);
    const QUnit* q = stream_queue_qunits(base);
    const uint32_t tag = load_acquire(&ctl->loop_tag);
    const uint32_t push = load_acquire(&ctl->push_index);
    const uint32_t ve = load_acquire(&ctl->valid_end);
    if (tag == 0 || push >= N || ve >= N) return 0;  // not initialised yet
    if (!started_) {
        if (!resync(ve, push)) return 0;
        started_ = true;
    }
    if (!in_range(pos_, ve, push)) {
        // Caught up: the writer fills pos_ next, in the loop this reader expects.
        if (pos_ == push && expect_ == tag) return 0;
        ++stats_.lapped;
        if (!resync(ve, push)) {
            pos_ = push;
            expect_ = tag;
            return 0;
        }
    }
    QUnit e;
    ring_copy::read(&e, &q[pos_], sizeof e);
    // The index alone cannot show that the writer has gone round; another tag means the slot holds
    // a different loop's entry.
    if ((e.loop & 0xFFFF) != (expect_ & 0xFFFF)) {
        ++stats_.lapped;
        if (!resync(ve, push)) return 0;
        ring_copy::read(&e, &q[pos_], sizeof e);
    }
    const uint32_t index = pos_;
    auto advance = [&] {
        // Passing the last slot begins a new loop, so the expected tag changes with it.
        pos_ = pos_ + 1 >= N ? 0 : pos_ + 1;
        if (pos_ == 0) expect_ = other_loop(expect_);
    };
    // Offset and size come from shared memory and are checked before anything is copied by them.
    if (e.data_offset < STREAM_QUEUE_AREA_START || e.data_size < FSH_SIZE ||
        e.data_size > STREAM_QUEUE_UNIT_MAX || e.data_offset + e.data_size > STREAM_QUEUE_AREA_END) {
        error_ = "entry outside the unit area";
        ++stats_.bad;
        // Without this step the same bad entry would come back on each call.
        advance();
        return -1;
    }
    // Copied with acquire loads: the ring words read next are at least as
    // new as the newest byte of the copy.
    std::vector<uint8_t> copy(e.data_size);
    ring_copy::read(copy.data(), base_ + e.data_offset, e.data_size);
    // Has to follow the copy: only a look at the ring afterwards can show that the writer did not
    // reach the unit meanwhile.
    const uint32_t ve2 = load_acquire(&ctl->valid_end);
    const uint32_t push2 = load_acquire(&ctl->push_index);
    QUnit now;
    ring_copy::read(&now, &q[index], sizeof now);
    if (!in_range(index, ve2, push2) || std::memcmp(&e, &now, sizeof e) != 0) {
        ++stats_.dropped;  // the writer reached it meanwhile: the copy may be mixed
        ++stats_.lapped;
        if (!resync(ve2, push2)) {
            pos_ = push2;
            expect_ = load_acquire(&ctl->loop_tag);
        }
        return 0;
    }
    // Done before the check, so a unit that fails it is passed over too; index still holds the old
    // place.
    advance();
    if (const char* why = check_unit(copy.data(), e.data_size)) {
        error_ = why;
        ++stats_.bad;
        return -1;
    }
    out.index = index;
    std::memcpy(&out.fsh, copy.data(), sizeof out.fsh);
    out.video.assign(copy.begin() + FSH_SIZE, copy.end());
    ++stats_.units;
    return 1;
}

}  // namespace board_stream
