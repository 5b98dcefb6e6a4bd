// Encoder frame ring reader: pop queues over the driver's unit ring.
#include "recorder/encoder/encoder.data_queue.h"

#include "common/ring_copy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"

namespace {

constexpr uint32_t QCOUNT = ENC_QUEUE_QUNIT_COUNT;
constexpr int LAG_WATCH_MAX_ID = 4;   // pop queues 0..4 watch their lag
constexpr int LAG_PRINT_EVERY = 300;
constexpr int ELAPSE_CAP_MS = 50000;
constexpr uint32_t TINY_VIDEO = 11;   // units with vl above this pass the mode filter

// State of one reader. pop_position is the entry taken last, so the next read is the one behind
// it. Apart from the two atomics, the fields change only under the queue's use_mutex once the
// queue is in its slot.
struct pop_queue {
    uint8_t id = 0;
    // Per channel: 1 while video units are withheld until the next one with vop 1, as a decoder
    // cannot start in between.
    uint8_t wait_i[16] = {};
    uint32_t channel_mask = 0;
    std::atomic<uint16_t> pop_position{0};  // read by other threads
    // How far behind the push index the last reset placed this reader; the lag watch does not
    // treat a distance up to this as lag.
    uint16_t pre_buff = 0;
    uint32_t gap = 0;
    // A request that other threads may set; the reading thread carries it out, so the position is
    // not moved under a pop in progress.
    std::atomic<uint8_t> reinit{0};
    // Set when the mode filter dropped this pop queue's last video unit;
    // audio units are dropped with it until a video unit at the right rate.
    bool video_dropped = false;
    uint32_t lag_events = 0;
    std::vector<uint8_t> unit;  // the copy handed to the caller
};

// When both are needed, use_mutex is taken before slot_mutex, as pop_queue_close does. The
// opposite order elsewhere could deadlock with it.
struct data_queue_repository {
    uint8_t* base = nullptr;
    size_t length = 0;
    std::atomic<pop_queue*> slots[DATA_QUEUE_MAX_POP] = {};
    int count = 0;
    std::mutex slot_mutex;
    // Held while a pop queue is read (pop, I-frame time) so that a close from
    // another thread waits for it, and two readers never move it at once.
    std::mutex use_mutex[DATA_QUEUE_MAX_POP];
    // Frame wait: one thread sits in the driver's wait request, pops sleep on
    // the condition until it returns or their bound passes.
    std::mutex wait_mutex;
    std::condition_variable wait_cond;
    // Counts units reported by the driver. A waiter compares it with the value it saw first, so
    // spurious wakes do not pass for a unit.
    uint64_t frame_gen = 0;
    int waiters = 0;  // pops waiting for the next unit
    bool stopping = false;
};

struct data_queue_state {
    std::atomic<data_queue_repository*> repo{nullptr};
    data_queue_env env;
    std::mutex audio_mutex;
    std::function<bool(int*, int*, int*)> audio_format;  // from the audio recording
    std::function<void(int, uint32_t)> copy_hook;
    std::atomic<int> normal_lag{0};
    std::atomic<int> elapse_ms{0};
    std::atomic<bool> last_parking{false};
    int pre_buff_sec = 5;
    int network_mode = 0;
    std::thread elapse_thread;
    std::thread wait_thread;
    std::mutex stop_mutex;
    std::condition_variable stop_cond;
    bool stop = false;
};

data_queue_state s_dq;

// ---------------------------------------------------------------- ring words

uint32_t load32(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

struct ring_view {
    uint32_t push = 0;
    uint32_t tag = 0;
    uint32_t valid_end = 0;
    bool ok = false;
};

EncQueueControl* control(data_queue_repository* r) { return enc_queue_control(r->base); }
QUnit* entry_at(data_queue_repository* r, uint32_t i) { return enc_queue_qunits(r->base) + i; }

// The three words are loaded one after another, so a view is a close estimate and not one instant;
// pops check again with entry_intact after copying.
ring_view read_ring(data_queue_repository* r) {
    ring_view v;
    EncQueueControl* c = control(r);
    v.push = __atomic_load_n(&c->push_index, __ATOMIC_ACQUIRE) & 0xFFFF;
    v.tag = __atomic_load_n(&c->loop_tag, __ATOMIC_ACQUIRE) & 0xFFFF;
    v.valid_end = __atomic_load_n(&c->valid_end, __ATOMIC_ACQUIRE);
    // Every index from the device is bounded before it addresses the table.
    v.ok = v.push < QCOUNT && v.valid_end < QCOUNT;
    return v;
}

uint32_t entry_loop(data_queue_repository* r, uint32_t i) { return load32(&entry_at(r, i)->loop) & 0xFFFF; }

// The words are loaded singly while the driver may be writing, so the result can mix two states of
// the entry. Nothing copied with it may be handed out before entry_intact has confirmed it.
QUnit read_entry(data_queue_repository* r, uint32_t i) {
    const QUnit* e = entry_at(r, i);
    QUnit q;
    q.vop = load32(&e->vop);
    q.gop = load32(&e->gop);
    q.loop = load32(&e->loop);
    q.data_offset = load32(&e->data_offset);
    q.data_size = load32(&e->data_size);
    return q;
}

uint32_t next_index(uint32_t i) { return i + 1 >= QCOUNT ? 0 : i + 1; }

// The driver's own rule: an entry is readable when it belongs to the current
// loop and lies below the push index, or to the previous loop and lies above.
bool readable(data_queue_repository* r, const ring_view& v, uint32_t i) {
    if (!v.ok || i >= QCOUNT) return false;
    uint32_t loop = entry_loop(r, i);
    // With push index 100 and tag 7, entry 99 is readable with tag 7 and entry 101 with tag 6.
    // Entry 100 itself is readable with neither, being the next one the driver fills.
    return (loop == v.tag && i < v.push) || (loop != v.tag && i > v.push);
}

// Units from the valid end up to the push index.
uint32_t valid_units(const ring_view& v) {
    if (!v.ok) return 0;
    // Adding QCOUNT keeps the unsigned difference from wrapping: push 5 with a valid end of QCOUNT
    // - 3 gives 8. Equal indexes give 0, an empty range.
    return (v.push + QCOUNT - v.valid_end) % QCOUNT;
}

// Whether entry i still describes an intact unit: at or after the valid end.
bool in_valid_range(const ring_view& v, uint32_t i) {
    // Measures the distance from the valid end around the ring, so the test also holds when the
    // range crosses the end of the table. The push index itself is outside.
    return v.ok && (i + QCOUNT - v.valid_end) % QCOUNT < valid_units(v);
}

// Units from entry i (with its loop tag) up to the push index.
uint32_t units_to_push(const ring_view& v, uint32_t i, uint32_t loop) {
    if ((loop & 0xFFFF) == v.tag) return v.push >= i ? v.push - i : 0;
    // The entry is from the previous loop, so the way leads over the end of the table: entry
    // QCOUNT - 2 with push 3 gives 5.
    return v.push + QCOUNT - i;
}

// The entry is unchanged and its unit was not reached by the driver.
// The unit's bytes were copied with acquire loads (ring_copy::read): the
// ring words read here are at least as new as the newest byte copied.
bool entry_intact(data_queue_repository* r, uint32_t i, const QUnit& seen) {
    // Must run after the bytes were copied, or a write by the driver during the copy would go
    // unseen. Comparing the loop tag catches an entry that was refilled with the same offset and
    // size.
    ring_view v = read_ring(r);
    QUnit now = read_entry(r, i);
    return now.loop == seen.loop && now.data_offset == seen.data_offset &&
           now.data_size == seen.data_size && readable(r, v, i) && in_valid_range(v, i);
}

bool entry_bounded(const QUnit& e) {
    // The offset is tested before it is subtracted, so the last comparison cannot wrap. The lower
    // limit guarantees that the whole unit header can be copied.
    return e.data_size >= FSH_SIZE && e.data_size <= ENC_QUEUE_UNIT_MAX &&
           e.data_offset < ENC_QUEUE_BUFF_SIZE && e.data_size <= ENC_QUEUE_BUFF_SIZE - e.data_offset;
}

// ------------------------------------------------------------ configuration

int camera_count() {
    int n = s_dq.env.camera_count ? s_dq.env.camera_count() : 1;
    return std::clamp(n, 1, 2);
}

// Gives 0 when the mode is unknown; then neither mode flag is set and the mode filter in
// pop_queue_pop stays off.
uint32_t record_mode() {
    uint32_t mode = 0;
    if (s_dq.env.record_mode && s_dq.env.record_mode(&mode)) return mode;
    return 0;
}

int mode_fps(int ch, bool parking) {
    const auto& f = parking ? s_dq.env.park_fps : s_dq.env.fps;
    return f ? std::max(0, f(ch)) : 0;
}

// Units per second: the camera channels' frame rates in the current mode and
// the audio packets.
int units_per_second() {
    bool parking = record_mode() & DATA_QUEUE_START_PARKING;
    int c = 0;
    for (int ch = 0; ch < camera_count(); ++ch) c += mode_fps(ch, parking);
    int bits = 0, rate = 0, packet = 0;
    bool audio;
    {
        // The callback runs with audio_mutex held, so it must not call data_queue_set_audio_format
        // itself.
        std::lock_guard lock(s_dq.audio_mutex);
        const auto& f = s_dq.audio_format ? s_dq.audio_format : s_dq.env.audio_format;
        audio = f && f(&bits, &rate, &packet);
    }
    // Halved because the sound arrives in pairs of packets. 16 bits at 22050 with packets of 2048
    // bytes give 44100 / 2048 = 21, and 10 units per second.
    if (audio && packet > 0 && bits > 0 && rate > 0) c += ((bits / 8) * rate / packet) / 2;
    return c;
}

// --------------------------------------------------------------- frame wait

// Waits for the driver's next unit, at most DATA_QUEUE_FRAME_WAIT_MS. Returns
// false when none came (the encoder stopped): the pop then reports no unit.
bool wait_next_frame(data_queue_repository* r) {
    std::unique_lock lock(r->wait_mutex);
    uint64_t gen = r->frame_gen;
    // Waiters and the frame wait thread share one condition, hence notify_all. Only the first
    // waiter needs to wake the thread; it keeps asking while waiters is above 0.
    if (r->waiters++ == 0) r->wait_cond.notify_all();  // the frame wait starts asking the driver
    bool got = r->wait_cond.wait_for(lock, std::chrono::milliseconds(DATA_QUEUE_FRAME_WAIT_MS),
                                     [&] { return r->frame_gen != gen || r->stopping; });
    --r->waiters;
    // A wake because of stopping also ends the wait, but counts as no unit unless the generation
    // moved.
    return got && r->frame_gen != gen;
}

void t_frame_wait(data_queue_repository* r) {
    dlog::thread_start(__FILE__, "t_frame_wait");
    for (;;) {
        {
            // The driver is asked only while a pop waits: a reader that lets
            // units gather in the ring costs no wake per unit here either.
            std::unique_lock lock(r->wait_mutex);
            r->wait_cond.wait(lock, [&] { return r->stopping || r->waiters > 0; });
            if (r->stopping) return;
        }
        int64_t t0 = bclock::mono_ms();
        // Called without wait_mutex, so pops can register and time out while the driver is being
        // asked.
        int rc = s_dq.env.wait_frame(DATA_QUEUE_FRAME_WAIT_MS);
        std::unique_lock lock(r->wait_mutex);
        if (rc == 0) {
            ++r->frame_gen;
            r->wait_cond.notify_all();
        } else if (bclock::mono_ms() - t0 < 5) {
            // The driver refused at once (encoder closed): do not spin on it.
            r->wait_cond.wait_for(lock, std::chrono::milliseconds(20), [&] { return r->stopping; });
        }
    }
}

// ----------------------------------------------------------- re-initialise

void __data_queue_pop_reset(data_queue_repository* r, pop_queue* q) {
    // Picks the new position as a number of units behind the push index. The event queue goes back
    // several seconds, the others about one second of units.
    int c = units_per_second();
    uint32_t pre = 0;
    if (q->id == POP_QUEUE_EVENT) {
        int t = __after_changemode_get_elapse_time();
        int sec;
        // Units from before a mode change have the other frame rate, so the event queue goes back
        // only as far as the present mode lasted. With pre_buff_sec 5 and 40 units per second at
        // 30 fps, t = 30 gives 6 seconds, 240 + 15 = 255 units; t = 4 gives 3 seconds, 120 units;
        // t = 0 gives none.
        if (t > s_dq.pre_buff_sec + 1) {
            sec = s_dq.pre_buff_sec + 1;
            bool parking = record_mode() & DATA_QUEUE_START_PARKING;
            pre = static_cast<uint16_t>(c * sec) + static_cast<uint32_t>(mode_fps(0, parking) / 2);
        } else {
            sec = t > 0 ? t - 1 : 0;
            pre = static_cast<uint16_t>(c * sec);
        }
        VPRINT("########## [%s:%s] event=> pre buffer second:%d\n", __FILE__, __func__, sec);
    } else {
        pre = static_cast<uint16_t>(c);
    }

    ring_view v = read_ring(r);
    uint32_t valid = valid_units(v);
    // Going back further than the valid units would put the reader on entries whose data is
    // already overwritten.
    if (valid < pre) {
        VPRINT("%s:%d >> Pop Reset :: Adjust pre_buff to gap_push_vaild :: %d => %d\n", __FILE__, __LINE__,
               static_cast<int>(pre), static_cast<int>(valid));
        pre = valid;
    }
    q->pre_buff = static_cast<uint16_t>(pre);  // pre <= valid <= 9999

    uint32_t push = v.ok ? v.push : 0;
    uint32_t pos;
    if (pre == 0)
        pos = (push + QCOUNT - 1) % QCOUNT;  // next read is the next unit pushed
    else if (push < pre)
        pos = push + 9999 - pre;
    else
        pos = push - pre;
    q->pop_position = static_cast<uint16_t>(pos);

    int pre_event = s_dq.env.pre_event_rec ? s_dq.env.pre_event_rec() : 0;
    VPRINT("=== RE-INIT POP QUEUE[%d] :push:%d/loop:%d, pop:%d, pre_buff:%d(%s) ===\n", q->id,
           static_cast<int>(push), static_cast<int>(v.tag), static_cast<int>(q->pop_position.load()),
           static_cast<int>(q->pre_buff), pre_event ? "ON" : "OFF");

    // The new position can lie in the middle of a group of frames, so every camera channel waits
    // for its next I-frame again.
    for (int ch = 0; ch < camera_count(); ++ch) q->wait_i[ch] = 1;
    q->reinit.store(0);
}

// A pop queue marked for re-initialisation starts again right after the
// driver's next unit.
void reset_if_asked(data_queue_repository* r, pop_queue* q) {
    if (!q->reinit.load()) return;
    // The result is ignored on purpose of the bound: the reset goes ahead even when no unit came
    // in time.
    wait_next_frame(r);
    __data_queue_pop_reset(r, q);
}

pop_queue* queue_of(data_queue_repository* r, int id) {
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return nullptr;
    // The acquire load pairs with the release store in pop_queue_open, so a queue seen here is
    // fully set up.
    return r->slots[id].load(std::memory_order_acquire);
}

// The same offset applies to source and copy, so a unit can be fetched in two parts, header first.
// Growing the buffer may move it; pointers into the copy are stale after this call.
void copy_unit(pop_queue* q, const uint8_t* src, size_t offset, size_t n) {
    if (q->unit.size() < offset + n) q->unit.resize(offset + n);
    ring_copy::read(q->unit.data() + offset, src + offset, n);
}

void print_lag(const char* label, int pct, pop_queue* q, const ring_view& v, uint32_t entry_loop_tag,
               uint32_t valid) {
    // Prints the first event and then one in 300, so that a lagging reader does not flood the log.
    if (q->lag_events++ % LAG_PRINT_EVERY != 0) return;
    VPRINT("  ##%s:%3d%%, id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, pre_buff:%4d, gap_push_vaild:%3d\n", label,
           pct, q->id, static_cast<int>(v.push), static_cast<int>(v.tag), static_cast<int>(q->pop_position.load()),
           static_cast<int>(entry_loop_tag & 0xFFFF), static_cast<int>(q->gap), static_cast<int>(q->pre_buff),
           static_cast<int>(valid));
}

// Both flags are set under the mutex of their condition, so that a thread about to sleep cannot
// miss them. The frame wait thread may still sit in the driver's request, so its join can last
// until that request returns.
void stop_threads() {
    data_queue_repository* r = s_dq.repo.load();
    {
        std::lock_guard lock(s_dq.stop_mutex);
        s_dq.stop = true;
    }
    s_dq.stop_cond.notify_all();
    if (r) {
        std::lock_guard lock(r->wait_mutex);
        r->stopping = true;
        r->wait_cond.notify_all();
    }
    if (s_dq.elapse_thread.joinable()) s_dq.elapse_thread.join();
    if (s_dq.wait_thread.joinable()) s_dq.wait_thread.join();
}

void ThreadProcCheckElapseTime(int period_ms) {
    dlog::thread_start(__FILE__, "ThreadProcCheckElapseTime");
    std::unique_lock lock(s_dq.stop_mutex);
    while (!s_dq.stop) {
        // The step calls back into the environment and logs, so it runs unlocked; stop_threads can
        // then set the flag without waiting for it.
        lock.unlock();
        data_queue_check_elapse_step(period_ms);
        lock.lock();
        s_dq.stop_cond.wait_for(lock, std::chrono::milliseconds(period_ms), [] { return s_dq.stop; });
    }
}

}  // namespace

// ------------------------------------------------------------------ public

void data_queue_set_env(data_queue_env env) { s_dq.env = std::move(env); }

void data_queue_set_audio_format(std::function<bool(int*, int*, int*)> format) {
    std::lock_guard lock(s_dq.audio_mutex);
    s_dq.audio_format = std::move(format);
}

// The hook runs in pop_queue_pop between the copy of the unit's body and the check that the entry
// stayed intact.
void data_queue_set_copy_hook(std::function<void(int, uint32_t)> hook) { s_dq.copy_hook = std::move(hook); }

// Returns 1 when the queue is ready, also if it was set up before, and 0 when memory or the
// mapping fails. The environment has to be set first, as it decides which threads start.
int data_queue_init(int network_mode, int encoder_fd, int pre_buff_sec) {
    if (s_dq.repo.load()) return 1;
    s_dq.network_mode = network_mode;
    auto* r = new (std::nothrow) data_queue_repository;
    if (!r) {
        VPRINT_ERR("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", __FILE__, __LINE__,
                   static_cast<int>(sizeof(data_queue_repository)));
        return 0;
    }
    s_dq.pre_buff_sec = pre_buff_sec;
    // Mapped read-only: the driver is the ring's only writer.
    void* base = dev::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ, MAP_SHARED, encoder_fd, 0);
    if (base == MAP_FAILED || !base) {
        VPRINT_ERR("%s:%d: ERROR __init_repository()!\n", __FILE__, __LINE__);
        delete r;
        return 0;
    }
    r->base = static_cast<uint8_t*>(base);
    r->length = ENC_QUEUE_MMAP_SIZE;
    VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", static_cast<int>(r->length));
    s_dq.normal_lag.store(0);
    s_dq.elapse_ms.store(0);
    s_dq.last_parking.store(false);
    {
        std::lock_guard lock(s_dq.stop_mutex);
        s_dq.stop = false;
    }
    // Published before the threads start, with the mapping already in place.
    s_dq.repo.store(r);
    VPRINT("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");

    if (s_dq.env.elapse_period_ms > 0) {
        dlog::thread_banner("ThreadProcCheckElapseTime");
        s_dq.elapse_thread = std::thread(ThreadProcCheckElapseTime, s_dq.env.elapse_period_ms);
    }
    if (s_dq.env.wait_frame) s_dq.wait_thread = std::thread(t_frame_wait, r);

    if (network_mode == 1 && s_dq.env.start_network) s_dq.env.start_network();
    return 1;
}

// Joins the threads before the mapping and the repository go away. The slots are emptied without
// use_mutex, so readers must have finished, and units they still point to become invalid here.
void data_queue_destroy() {
    data_queue_repository* r = s_dq.repo.load();
    if (!r) return;
    stop_threads();
    s_dq.repo.store(nullptr);
    for (auto& slot : r->slots) delete slot.exchange(nullptr);
    dev::munmap(r->base, r->length);
    delete r;
    VPRINT("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
}

// Takes the lowest free slot and returns its number, or -1 when none is free. Slot numbers matter:
// POP_QUEUE_NORMAL and POP_QUEUE_EVENT get special treatment, so the order of opening decides who
// gets it.
int pop_queue_open(uint32_t channel_mask) {
    data_queue_repository* r = s_dq.repo.load();
    if (!r) return -1;
    auto* q = new (std::nothrow) pop_queue;
    if (!q) {
        VPRINT_ERR("Error Memory Allocation!\n");
        return -1;
    }
    int id = -1;
    for (int i = 0; i < DATA_QUEUE_MAX_POP && id < 0; ++i) {
        std::lock_guard lock(r->slot_mutex);
        if (!r->slots[i].load()) {
            q->id = static_cast<uint8_t>(i);
            q->channel_mask = channel_mask;
            ring_view v = read_ring(r);
            q->pop_position = static_cast<uint16_t>(v.ok ? v.push : 0);
            // The position above is provisional; this request makes the first read choose the real
            // one.
            q->reinit.store(1);
            r->slots[i].store(q, std::memory_order_release);
            ++r->count;
            id = i;
        }
    }
    if (id < 0) {
        delete q;
        return -1;
    }
    VPRINT(">>>>>> [%s:%d]Create New Pop queue: id:%d, channel :%#x <<<<<<\n", __func__, __LINE__, id,
           channel_mask);
    return id;
}

// Returns 1 in every case, also for an unknown number. use_mutex makes it wait for a read in
// progress; the unit last handed out is freed with the queue.
int pop_queue_close(int id) {
    data_queue_repository* r = s_dq.repo.load();
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return 1;
    {
        std::lock_guard use(r->use_mutex[id]);
        std::lock_guard lock(r->slot_mutex);
        pop_queue* q = r->slots[id].exchange(nullptr);
        if (q) {
            delete q;
            --r->count;
        }
    }
    VPRINT(">>>>>> [%s:%d] Close Pop queue: id:%d <<<<<<\n", __func__, __LINE__, id);
    return 1;
}

// Returns the unit's size and points out at the queue's own copy, which stays valid until the next
// pop or the close of this queue. 0 means that no unit passed within the attempts or that the
// driver delivered none in time.
uint32_t pop_queue_pop(int id, const FSH** out) {
    if (out) *out = nullptr;
    data_queue_repository* r = s_dq.repo.load();
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return 0;
    std::lock_guard use(r->use_mutex[id]);
    pop_queue* q = queue_of(r, id);
    if (!q) return 0;

    reset_if_asked(r, q);

    int attempts = 0;
    // Units dropped by the mode filter do not count as attempts; the walk is
    // still bounded by one full index.
    for (uint32_t steps = 0; attempts < DATA_QUEUE_POP_ATTEMPTS && steps < QCOUNT + DATA_QUEUE_POP_ATTEMPTS;
         ++steps) {
        // A reset asked for during the walk, by the lapped case or the lag watch, is done here
        // without waiting for another unit.
        if (q->reinit.load()) __data_queue_pop_reset(r, q);

        ring_view v = read_ring(r);
        uint32_t pos = next_index(q->pop_position);
        if (!readable(r, v, pos)) {
            // Caught up with the driver.
            if (!wait_next_frame(r)) return 0;
            ++attempts;
            continue;
        }
        uint32_t valid = valid_units(v);
        if (!in_valid_range(v, pos)) {
            // Lapped: the driver has reused this entry's unit since.
            VPRINT("%s:%d >> pop id:%d lapped by the encoder, pop:%d, push:%d, valid end:%d\n", __FILE__, __LINE__,
                   id, static_cast<int>(pos), static_cast<int>(v.push), static_cast<int>(v.valid_end));
            q->reinit.store(1);
            ++attempts;
            continue;
        }
        // Moved on before the unit is examined, so an entry that fails a check below is skipped
        // and not tried again.
        q->pop_position = static_cast<uint16_t>(pos);
        QUnit e = read_entry(r, pos);

        const char* label = nullptr;
        int pct = 0;
        bool force_i = false;
        // Lag is the share of the valid units still ahead of the reader. With 1000 valid, a gap of
        // 850 is 85% and makes the channel skip to its next I-frame; 950 is 95% and asks for a
        // reset, which takes place before the next entry is read while this one is still
        // processed.
        if (id <= LAG_WATCH_MAX_ID && valid > q->pre_buff) {
            q->gap = units_to_push(v, pos, e.loop);
            if (q->gap > q->pre_buff) {
                pct = static_cast<int>(static_cast<uint64_t>(q->gap) * 100 / valid);
                if (pct > 90) {
                    q->reinit.store(1);
                    label = " ##Reset";
                } else if (pct > 80) {
                    force_i = true;
                    label = " ##ForceI";
                }
            }
        }
        if (id == POP_QUEUE_NORMAL)
            s_dq.normal_lag.store(static_cast<int>(static_cast<uint64_t>(q->gap) * 100 / std::max(valid, 1u)));

        if (e.data_size == 0) {
            VPRINT(">>>>> POP error: [client:%d, pop id:%d, raw size:%ld\n", id, static_cast<int>(pos), 0L);
            ++attempts;
            continue;
        }
        if (!entry_bounded(e)) {
            VPRINT(">>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] POP :client:%d,pop id:%d, raw data NULL!\n", __func__,
                   __LINE__, id, static_cast<int>(pos));
            VPRINT("POP :client:%d,pop id:%d, raw data NULL!\n", id, static_cast<int>(pos));
            ++attempts;
            continue;
        }
        const uint8_t* src = r->base + e.data_offset;
        // Only the header is copied at first, so units that the filters drop cost no copy of their
        // body.
        copy_unit(q, src, 0, FSH_SIZE);
        // Checked before the header is interpreted, because its sizes could come from a
        // half-written unit.
        if (!entry_intact(r, pos, e)) {
            VPRINT("%s:%d >> pop id:%d, entry %d overwritten while read, dropped\n", __FILE__, __LINE__, id,
                   static_cast<int>(pos));
            ++attempts;
            continue;
        }
        auto* h = reinterpret_cast<FSH*>(q->unit.data());
        if (h->start_code != FSH_START_CODE) {
            VPRINT("startcode, id:%d, pop:%d, push:%d\n", id, static_cast<int>(pos), static_cast<int>(v.push));
            ++attempts;
            continue;
        }
        uint32_t ch = h->channel();
        uint32_t vl = h->vl(), al = h->al();
        // The channel must be in range before it indexes wait_i or shifts the mask, and both parts
        // must fit the size taken from the entry.
        if (FSH_SIZE + vl + al > e.data_size || ch >= DATA_QUEUE_CHANNELS) {
            VPRINT("%s:%d >> pop id:%d, entry %d: unit ch:%u vl:%u al:%u does not fit size %u, skipped\n", __FILE__,
                   __LINE__, id, static_cast<int>(pos), ch, vl, al, e.data_size);
            ++attempts;
            continue;
        }
        if (force_i) q->wait_i[ch] = 1;
        if (label) print_lag(label, pct, q, v, e.loop, valid);

        // The mask selects video only; a unit that carries sound passes whatever its channel.
        if (!(q->channel_mask & (1u << ch)) && al == 0) {
            ++attempts;
            continue;
        }
        // Blank units without sound are passed on to the normal queue alone.
        if (h->blank() && al == 0 && id != POP_QUEUE_NORMAL) {
            VPRINT("%s:%d >>>\n", __FILE__, __LINE__);
            ++attempts;
            continue;
        }

        // Mode filter: units still encoded at the other mode's frame rate.
        if (vl > TINY_VIDEO || al > 0) {
            uint32_t mode = record_mode();
            bool filter = mode & (DATA_QUEUE_NORMAL_RECORD | DATA_QUEUE_START_PARKING);
            if (filter) {
                // If both flags are set, normal recording wins.
                bool parking = !(mode & DATA_QUEUE_NORMAL_RECORD);
                if (al == 0) {
                    // After a switch from 30 to 10 fps, units still marked 30 are dropped until
                    // the first one marked 10. Sound has no rate to compare, so it shares the fate
                    // of the last video unit.
                    if (static_cast<int>(h->fps()) != mode_fps(static_cast<int>(ch), parking)) {
                        q->video_dropped = true;
                        continue;
                    }
                    q->video_dropped = false;
                } else if (q->video_dropped) {
                    continue;
                }
            }
        }

        bool mark = false;
        if (q->wait_i[ch]) {
            if (h->vop() == 1) {
                q->wait_i[ch] = 0;
            } else if (al == 0) {
                ++attempts;
                continue;
            } else {
                // Sound is let through while its channel still waits for an I-frame, but is marked
                // so that the reader can tell.
                mark = true;
            }
        }

        copy_unit(q, src, FSH_SIZE, e.data_size - FSH_SIZE);
        if (s_dq.copy_hook) s_dq.copy_hook(id, pos);
        if (!entry_intact(r, pos, e)) {
            VPRINT("%s:%d >> pop id:%d, entry %d overwritten while read, dropped\n", __FILE__, __LINE__, id,
                   static_cast<int>(pos));
            ++attempts;
            continue;
        }
        // Taken anew because the second copy_unit may have moved the buffer.
        h = reinterpret_cast<FSH*>(q->unit.data());
        // Changes the private copy only; the ring itself is mapped read-only.
        if (mark) h->marks30 |= 0x80;
        if (out) *out = h;
        return e.data_size;
    }
    return 0;
}

// Does not ask the driver, but can block while another thread is inside a pop of the same queue. A
// pending reset gives false, since the position is about to change.
bool pop_queue_has_unit(int id) {
    data_queue_repository* r = s_dq.repo.load();
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return false;
    std::lock_guard use(r->use_mutex[id]);
    pop_queue* q = queue_of(r, id);
    if (!q || q->reinit.load()) return false;
    return readable(r, read_ring(r), next_index(q->pop_position.load()));
}

int data_queue_pop_reset(int id) {
    data_queue_repository* r = s_dq.repo.load();
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return 0;
    {
        // slot_mutex is enough to keep the queue from being deleted here; use_mutex is left alone
        // so that the request need not wait for a pop in progress.
        std::lock_guard lock(r->slot_mutex);
        pop_queue* q = queue_of(r, id);
        if (!q) return 0;
        q->reinit.store(1);
    }
    VPRINT("%s:%d >> data_queue_pop_reset :%d\n", __FILE__, __LINE__, id);
    return 1;
}

// Looks for the first I-frame from the current position on and returns its time in seconds, or 0
// if there is none. The position stays where it is unless a reset is pending, which is carried out
// first and may wait for a unit.
uint32_t data_queue_peek_i_time(int id) {
    data_queue_repository* r = s_dq.repo.load();
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return 0;
    std::lock_guard use(r->use_mutex[id]);
    pop_queue* q = queue_of(r, id);
    if (!q) return 0;
    reset_if_asked(r, q);
    ring_view v = read_ring(r);
    // Starts at the entry taken last, not at the one behind it as a pop does.
    uint32_t pos = q->pop_position;
    for (uint32_t n = 0; n < QCOUNT && readable(r, v, pos); ++n, pos = next_index(pos)) {
        if (!in_valid_range(v, pos)) continue;
        QUnit e = read_entry(r, pos);
        if (!entry_bounded(e)) continue;
        FSH h;
        ring_copy::read(&h, r->base + e.data_offset, FSH_SIZE);
        if (!entry_intact(r, pos, e)) continue;
        if (h.start_code != FSH_START_CODE) continue;
        uint32_t ch = h.channel(), vl = h.vl(), al = h.al();
        if (ch >= DATA_QUEUE_CHANNELS) continue;
        if (!(q->channel_mask & (1u << ch)) && al == 0) continue;
        if (h.blank() && al == 0 && id != POP_QUEUE_NORMAL) continue;
        // A unit with sound alone cannot be an I-frame, whatever its vop says.
        if (vl == 0 && al > 0) continue;
        if (h.vop() == 1) return h.sec;
    }
    return 0;
}

// 0 is also a valid index, so the result does not tell a missing queue from one at entry 0.
uint16_t data_queue_get_pop_index(int id) {
    data_queue_repository* r = s_dq.repo.load();
    if (!r || id < 0 || id >= DATA_QUEUE_MAX_POP) return 0;
    std::lock_guard lock(r->slot_mutex);
    pop_queue* q = queue_of(r, id);
    return q ? q->pop_position.load() : 0;
}

int data_queue_get_normal_lag() { return s_dq.normal_lag.load(); }

int __after_changemode_get_elapse_time() {
    int ms = s_dq.elapse_ms.load();
    VPRINT("[%s] after mode was changed, get elapse time : %d(%d) sec\n", __func__, ms / 1000, ms);
    // Whole seconds, rounded down: 2999 ms give 2.
    return ms / 1000;
}

void data_queue_check_elapse_step(int step_ms) {
    uint32_t mode = 0;
    bool have = s_dq.env.record_mode && s_dq.env.record_mode(&mode);
    bool parking = mode & DATA_QUEUE_START_PARKING;
    // Only a known mode can restart the count; when it cannot be read, the time goes on as if
    // nothing had changed.
    if (have && parking != s_dq.last_parking.load()) {
        s_dq.last_parking.store(parking);
        s_dq.elapse_ms.store(0);
        if (parking)
            VPRINT("[%s:%s] NOW, SYSTEM_MODE_PARKING, changed:%d, elapse:%d\n", __FILE__, "ThreadProcCheckElapseTime",
                   1, 0);
        else
            VPRINT("[%s:%s] NOW, SYSTEM_MODE_NORMAL, changed:%d, elapse:%d\n", __FILE__, "ThreadProcCheckElapseTime",
                   1, 0);
        return;
    }
    // The cap keeps the sum from overflowing however long a mode lasts.
    s_dq.elapse_ms.store(std::min(s_dq.elapse_ms.load() + step_ms, ELAPSE_CAP_MS));
}

void data_queue_print_info() {
    data_queue_repository* r = s_dq.repo.load();
    if (!r) return;
    EncQueueControl* c = control(r);
    VPRINT("  >>  Encoder Data Queue Information ");
    VPRINT(" buff size:%d,", static_cast<int>(ENC_QUEUE_BUFF_SIZE));
    VPRINT(" write idx:%d,", static_cast<int>(load32(&c->write_offset)));
    VPRINT(" loop:%d,", static_cast<int>(load32(&c->loop_tag)));
    VPRINT(" push id:%d,", static_cast<int>(load32(&c->push_index)));
    VPRINT(" vaild end:%d\n", static_cast<int>(load32(&c->valid_end)));
    // Holds off pop_queue_close, which would otherwise delete a queue while it is printed.
    std::lock_guard lock(r->slot_mutex);
    for (auto& slot : r->slots) {
        pop_queue* q = slot.load();
        if (!q) continue;
        VPRINT(" session:%d,", q->id);
        VPRINT(" channel_mask:%#x,", q->channel_mask);
        VPRINT(" reset :%d,", q->reinit.load());
        VPRINT(" pre_buff:%d,", q->pre_buff);
        VPRINT(" pop_qid :%d, ", q->pop_position.load());
        VPRINT(" gap :%d,", static_cast<int>(q->gap));
        VPRINT("\n");
    }
}
