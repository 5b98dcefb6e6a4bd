#include "quillon/dataqueue.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"
#include "common/ring_copy.h"
#include "recorder/encoder/encoder_data_queue_layout.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/time.h>
#include <vector>

namespace quillon {
namespace {

constexpr const char* kFile = "dataqueue.pop.c";
constexpr uint32_t N = ENC_QUEUE_QUNIT_COUNT;

struct pop_queue {
    int id = 0;
    uint8_t wait_i[16] = {};
    uint8_t second[16] = {};
    uint32_t mask = 0;
    uint16_t pop = 0;
    uint16_t pre_buff = 0;
    uint8_t active = 0;
    uint32_t gap = 0;
    uint8_t reinit = 0;
    pop_stats stats[16];
    std::vector<uint8_t> copy;  // the unit handed out
};

struct repository {
    const uint8_t* base = nullptr;
    std::unique_ptr<pop_queue> slots[POP_SESSIONS];
    int open = 0;
    std::mutex mutex;
};

std::unique_ptr<repository> g_repo;
int g_pairs = 2;
std::function<void(int)> g_sleep = [](int ms) { bclock::sleep_ms(ms); };

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

const EncQueueControl* ctl() { return enc_queue_control(const_cast<uint8_t*>(g_repo->base)); }
const QUnit* entry(uint32_t i) {
    if (!g_repo || i >= N) return nullptr;  // entries 0..9999 only
    return enc_queue_qunits(const_cast<uint8_t*>(g_repo->base)) + i;
}
uint16_t push_index() { return static_cast<uint16_t>(load(&ctl()->push_index)); }
uint16_t push_loop() { return static_cast<uint16_t>(load(&ctl()->loop_tag)); }
uint16_t valid_end() { return static_cast<uint16_t>(load(&ctl()->valid_end)); }
uint16_t loop_of(uint32_t i) {
    const QUnit* e = entry(i);
    return e ? static_cast<uint16_t>(load(&e->loop)) : 0;
}

// Counts the entries from b up to a; differing loop tags are taken as one wrap. With a = 50 in
// loop 4 and b = 9990 in loop 3 the result is 50 - 9990 + 10000 = 60.
uint16_t distance(uint32_t a, uint16_t la, uint32_t b, uint16_t lb) {
    return static_cast<uint16_t>(la == lb ? a - b : a - b + N);
}

// Entry i lies in the driver's valid range [valid end, push).
bool in_valid_range(uint32_t i, uint32_t ve, uint32_t push) { return (i + N - ve) % N < (push + N - ve) % N; }

pop_queue* session(int id) {
    if (!g_repo || id < 0 || id >= POP_SESSIONS) return nullptr;
    return g_repo->slots[id].get();
}

uint16_t next_pop(pop_queue* q) {
    q->pop = static_cast<uint16_t>(q->pop + 1u >= N ? 0 : q->pop + 1);
    return q->pop;
}

// Places pop the pre-buffer behind push. Two pairs give 60 units, or 660 for session 1. With push
// 5000 and 60 units pop becomes 4940 and reading begins at 4941; with push 20 on a wrapped ring it
// becomes 20 - 60 + 9999 = 9959 and reading begins at 9960.
void reinit(pop_queue* q) {
    if (!g_repo || !g_repo->base) {
        VPRINT("%s:%d\n", kFile, __LINE__);
        return;
    }
    uint16_t pre = static_cast<uint16_t>(30 * g_pairs);
    if (q->id == 1) pre = static_cast<uint16_t>(pre * 11);
    const uint16_t push = push_index();
    const uint16_t loop = push_loop();
    // Keeps the full distance, before the cut to the valid part below, because check measures the
    // reader's lag against it.
    q->pre_buff = pre;
    // A restart never lies before the oldest intact unit.
    const uint16_t valid = distance(push, loop, valid_end(), loop_of(valid_end()));
    if (valid < pre) pre = valid;
    if (push > pre) {
        q->pop = static_cast<uint16_t>(push - pre);
    } else {
        // The ring has wrapped when its valid part reaches back past entry 0
        // or the entry at push was written in the other loop.
        const uint16_t at_push = loop_of(push);
        const bool wrapped = valid > push || (at_push != 0 && at_push != loop);
        // Not wrapped: the first unit read is entry 0.
        q->pop = wrapped ? static_cast<uint16_t>(push - pre + N - 1) : static_cast<uint16_t>(N - 1);
    }
    VPRINT("=== RE-INIT POP QUEUE[%d] :push:%d/%d, pop:%d, pre_buff:%d ===\n", q->id, push, loop, q->pop, q->pre_buff);
}

// Tells whether the entry can be read now and judges how far the session lags. An entry of the
// current loop must lie below push, one of the other loop above it; the entry at push itself is
// not readable. True can still come with a restart request, which takes effect at the next
// attempt.
bool check(pop_queue* q, uint32_t index, const QUnit& e) {
    const uint16_t push = push_index();
    const uint16_t loop = push_loop();
    const uint16_t eloop = static_cast<uint16_t>(e.loop);
    const bool readable = (eloop == loop && index < push) || (eloop != loop && push < index);
    if (!readable) {
        // Paces the polling of an empty ring: 101 attempts of 20 ms make a pop give up after about
        // 2 seconds.
        g_sleep(POP_EMPTY_SLEEP_MS);
        return false;
    }
    const uint16_t ve = valid_end();
    if (!in_valid_range(index, ve, push)) {
        // The driver has passed this reader: what lies here is newer.
        VPRINT("POP : id:%d, pop:%d, lapped (push:%d, valid end:%d)\n", q->id, index, push, ve);
        q->reinit = 1;
        return false;
    }
    if (q->id <= 4) {
        const uint16_t valid = distance(push, loop, ve, loop_of(ve));
        if (q->pre_buff < valid) {
            q->gap = distance(push, loop, index, eloop);
            if (q->gap > q->pre_buff) {
                const uint32_t limit = q->gap * 100 / valid;
                if (limit > 90) {
                    q->reinit = 1;
                    VPRINT("[s:%d]R\n", q->id);
                } else if (limit > 80) {
                    FSH h;
                    std::memcpy(&h, g_repo->base + e.data_offset, sizeof h);
                    const uint32_t ch = h.channel();
                    q->wait_i[ch] = 1;
                    VPRINT(">>ForceI. session:%d, CH:%2d, gap_pop_vaild:%d, gap_push_pop:%d, check_limit:%d\n", q->id,
                           ch, distance(index, eloop, ve, loop_of(ve)), q->gap, limit);
                    VPRINT("  ##id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, vend:%4d, loop:%d, gap_push_vaild:%3d\n",
                           q->id, push, loop, index, eloop, q->gap, ve, loop_of(ve), valid);
                }
            }
        }
    }
    return true;
}

// Measures over windows of s.fps frames, and the result sets the length of the next window. A full
// window is closed before the new unit is counted, so 30 frames are divided by the time up to the
// 31st. If they hold 150000 bytes and took one second, kbps is 150000 * 8 / 1024, cut to 1171.
// With fps 0 no window is closed and the counts just grow.
void update_stats(const char* label, pop_stats& s, uint32_t size) {
    timeval now;
    ::gettimeofday(&now, nullptr);
    if (s.start_sec == 0 && s.start_usec == 0) {
        s.start_sec = static_cast<int32_t>(now.tv_sec);
        s.start_usec = static_cast<int32_t>(now.tv_usec);
    }
    if (s.fps > 0 && s.frames >= s.fps) {
        const double us = (now.tv_sec - s.start_sec) * 1e6 + (now.tv_usec - s.start_usec);
        // A wall clock that was set back can make the duration zero or negative; the window then
        // starts anew without a result.
        if (us > 0) {
            const double secs = us / 1e6;
            const double fps = s.frames / secs;
            const double kbps = s.bytes / secs * 8 / 1024;
            s.fps = static_cast<uint16_t>(fps);
            s.kbps = static_cast<uint16_t>(kbps);
            if (label) VPRINT("%s: %f fps, duration : %f ms, %f Kbps\n", label, fps, us / 1000, kbps);
        }
        s.frames = 0;
        s.bytes = 0;
        s.start_sec = static_cast<int32_t>(now.tv_sec);
        s.start_usec = static_cast<int32_t>(now.tv_usec);
    }
    ++s.frames;
    s.bytes += static_cast<int32_t>(size);
}

}  // namespace

bool data_queue_init_mapping(const void* base) {
    if (g_repo) {
        VPRINT("%s:%d: Dataqueue has been already inited!\n", kFile, __LINE__);
        return true;
    }
    if (!base) return false;
    g_repo = std::make_unique<repository>();
    g_repo->base = static_cast<const uint8_t*>(base);
    VPRINT("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");
    return true;
}

bool data_queue_init(int encoder_fd) {
    if (g_repo) {
        VPRINT("%s:%d: Dataqueue has been already inited!\n", kFile, __LINE__);
        return true;
    }
    // The driver is the ring's only writer: the mapping is read only.
    void* p = dev::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ, MAP_SHARED, encoder_fd, 0);
    if (p == MAP_FAILED || !p) {
        VPRINT("%s:%d: ERROR __init_repository()!\n", kFile, __LINE__);
        VPRINT("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
        return false;
    }
    VPRINT("MMAP ENC QUEUE OK :%d\n ", static_cast<int>(ENC_QUEUE_MMAP_SIZE));
    return data_queue_init_mapping(p);
}

void data_queue_destroy() {
    if (!g_repo) return;
    g_repo.reset();
    VPRINT("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
}

void data_queue_set_pair_count(int pairs) { g_pairs = pairs == 2 ? 2 : 1; }

void data_queue_set_sleep(std::function<void(int)> sleep) {
    g_sleep = sleep ? std::move(sleep) : [](int ms) { bclock::sleep_ms(ms); };
}

int pop_queue_open(uint32_t mask) {
    if (!g_repo) return -1;
    auto q = std::unique_ptr<pop_queue>(new (std::nothrow) pop_queue);
    if (!q) {
        VPRINT("Error Memory Allocation!\n");
        return -1;
    }
    int id = -1;
    {
        std::lock_guard lock(g_repo->mutex);
        for (int i = 0; i < POP_SESSIONS; ++i) {
            if (!g_repo->slots[i]) {
                id = i;
                break;
            }
        }
        if (id < 0) return -1;
        q->id = id;
        q->mask = mask;
        q->pop = push_index();
        for (int n = 0; n < g_pairs; ++n) {
            q->stats[n].fps = 30;
            q->second[n] = 1;
            q->wait_i[n] = 1;
        }
        q->active = 1;
        // Makes the first pop run reinit, which replaces the push index stored above.
        q->reinit = 1;
        g_repo->slots[id] = std::move(q);
        ++g_repo->open;
    }
    VPRINT(">>>>>> Create New Pop queue: id:%d, channel :%#x <<<<<<\n", id, mask);
    return id;
}

void pop_queue_close(int id) {
    if (!g_repo || id < 0 || id >= POP_SESSIONS) return;
    std::lock_guard lock(g_repo->mutex);
    if (!g_repo->slots[id]) return;
    // Frees the session's copy too, so a unit from its last pop must no longer be used.
    g_repo->slots[id].reset();
    --g_repo->open;
    VPRINT(">>>>>> Close Pop queue: id:%d <<<<<<\n", id);
}

// Looks at one entry per attempt: nothing new there puts the index back, while an unusable or
// unwanted entry leaves it advanced and so is skipped. The session is reached without the mutex,
// so pops on one id must not overlap each other or its closing.
uint32_t pop_queue_pop(int id, const FSH** out, int stats) {
    pop_queue* q = session(id);
    if (!q || !out) return 0;
    for (int attempt = 0; attempt < POP_ATTEMPTS; ++attempt) {
        if (q->reinit) {
            g_sleep(POP_EMPTY_SLEEP_MS);
            reinit(q);
            for (int n = 0; n < g_pairs; ++n) q->wait_i[n] = 1;
            q->reinit = 0;
        }
        const uint16_t before = q->pop;
        const uint16_t index = next_pop(q);
        const QUnit* ep = entry(index);
        if (!ep) return 0;
        QUnit e;
        e.vop = load(&ep->vop);
        e.gop = load(&ep->gop);
        e.loop = load(&ep->loop);
        e.data_offset = load(&ep->data_offset);
        e.data_size = load(&ep->data_size);
        if (!check(q, index, e)) {
            q->pop = before;
            continue;
        }
        if (e.data_size == 0) {
            VPRINT("POP : id:%d, pop:%d, size:%lu\n", id, index, 0ul);
            continue;
        }
        // The offset is tested first, so the subtraction in the last test cannot wrap below zero;
        // the minimum size guarantees a whole header in the copy.
        if (e.data_offset >= ENC_QUEUE_BUFF_SIZE || e.data_size < FSH_SIZE ||
            e.data_size > ENC_QUEUE_BUFF_SIZE - e.data_offset) {
            VPRINT("POP : id:%d, pop:%d, raw data NULL!\n", id, index);
            continue;
        }
        // Copied with acquire loads: the ring words read next are at least as
        // new as the newest byte of the copy.
        q->copy.resize(e.data_size);
        ring_copy::read(q->copy.data(), g_repo->base + e.data_offset, e.data_size);
        if (!in_valid_range(index, valid_end(), push_index()) || load(&ep->data_offset) != e.data_offset ||
            load(&ep->loop) != e.loop) {
            // Overwritten while it was copied.
            VPRINT("POP : id:%d, pop:%d, overwritten while read\n", id, index);
            q->reinit = 1;
            continue;
        }
        // Points into the session's own copy, so marks30 can be changed below although the ring is
        // mapped read only.
        FSH* h = reinterpret_cast<FSH*>(q->copy.data());
        if (h->start_code != FSH_START_CODE) {
            if (id != 0) VPRINT("id:%d, pop:%d, push:%d\n", id, index, push_index());
            continue;
        }
        const uint32_t ch = h->channel();
        const uint32_t al = h->al();
        const uint32_t vl = h->vl();
        // Sound passes for a channel outside the mask as well, so a caller can receive units of
        // channels it did not ask for.
        if (!(q->mask & (1u << ch)) && al == 0) continue;
        if (h->blank() && al == 0 && id != 0) {
            VPRINT("[%s:%d] ch:%d, check blank frame\n", kFile, __LINE__, ch);
            continue;
        }
        if (vl > POP_VIDEO_MAX) {
            VPRINT("ERROR. ch[%d] Video size is over MAX_DATA_QUEUE_FIELD_SIZE(%d) : %d\n", ch, POP_VIDEO_MAX, vl);
            q->wait_i[ch] = 1;
        }
        if (q->wait_i[ch]) {
            if (h->vop() == 1) {
                q->wait_i[ch] = 0;
            } else if (al != 0) {
                h->marks30 |= 0x80;  // its video part is to be dropped
            } else {
                continue;
            }
        }
        if (stats && vl != 0 && !(h->marks30 & 0x80)) {
            char label[64];
            std::snprintf(label, sizeof label, "[client:%d,ch:%2d]QPop ", id, ch);
            update_stats(label, q->stats[ch], e.data_size);
        }
        *out = h;
        return e.data_size;
    }
    return 0;
}

uint16_t pop_queue_position(int id) {
    pop_queue* q = session(id);
    return q ? q->pop : 0;
}
uint16_t pop_queue_pre_buff(int id) {
    pop_queue* q = session(id);
    return q ? q->pre_buff : 0;
}
bool pop_queue_waits_for_i(int id, int ch) {
    pop_queue* q = session(id);
    return q && ch >= 0 && ch < 16 && q->wait_i[ch];
}
const pop_stats* pop_queue_statistics(int id, int ch) {
    pop_queue* q = session(id);
    return q && ch >= 0 && ch < 16 ? &q->stats[ch] : nullptr;
}

}  // namespace quillon
