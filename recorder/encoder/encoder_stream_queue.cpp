#include "recorder/encoder/encoder_stream_queue.h"

#include "common/command.h"
#include "common/log.h"
#include "common/ring_copy.h"
#include "recorder/encoder/encoder_stream_queue_layout.h"
#include "recorder/system/system.io.wdt.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

namespace {

constexpr const char* kServer = "/nand1/rtsp_server_korin";
constexpr uint64_t kAreaSpan = STREAM_QUEUE_AREA_END - STREAM_QUEUE_AREA_START;
constexpr int kChannels = 16;

// The writer's record: the segment and what only the writer needs.
struct rtsp_repository {
    uint8_t* base = nullptr;
    int shmid = -1;
    std::mutex writer_mutex;
    int area_wraps = 0;
    uint64_t pass = 0;                 // passes of the write offset over the area
    std::vector<uint64_t> position;    // per entry: pass * span + offset in the area
    uint8_t seqnum[kChannels] = {};
    uint32_t frame_in_gop[kChannels] = {};
};

std::unique_ptr<rtsp_repository> g_repo;
std::atomic<rtsp_repository*> g_repo_ptr{nullptr};
std::vector<std::unique_ptr<rtsp_repository>> g_released;

uint32_t next_index(uint32_t i) { return i + 1 >= STREAM_QUEUE_QUNIT_COUNT ? 0 : i + 1; }

void store_release(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

FSH build_header(rtsp_repository* r, uint32_t vl, int ch, int codectype, int vop, int res, int fps, uint32_t sec,
                 uint32_t usec) {
    const int c = ch & 0x0F;
    FSH h = FSH::make();
    h.seqnum = r->seqnum[c]++;
    h.set_channel(static_cast<uint32_t>(c));
    h.set_res(static_cast<uint32_t>(res));
    h.set_len(vl + FSH_SIZE);
    h.sec = sec;
    h.msec = static_cast<uint16_t>(usec / 1000);
    h.set_codectype(static_cast<uint32_t>(codectype));
    h.set_vl(vl);
    h.set_al(0);
    h.set_vop_fps(static_cast<uint32_t>(vop), static_cast<uint32_t>(fps));
    // The count within the GOP starts again on every I frame.
    if (vop == 1) r->frame_in_gop[c] = 0;
    h.set_blank_fc(false, r->frame_in_gop[c] & 0x3F);
    ++r->frame_in_gop[c];
    return h;
}

}  // namespace

int rtsp_data_queue_init(key_t key) {
    if (g_repo_ptr.load()) return 1;
    auto r = std::unique_ptr<rtsp_repository>(new (std::nothrow) rtsp_repository);
    if (!r) {
        VPRINT_ERR("%s:%d: rtsp:DATA QUEUE Memory Allocation FAIL! size:%d!\n", __FILE__, __LINE__,
                   static_cast<int>(sizeof(rtsp_repository)));
        return 0;
    }
    r->position.assign(STREAM_QUEUE_QUNIT_COUNT, 0);
    int id = ::shmget(key, STREAM_QUEUE_SHM_SIZE, IPC_CREAT | STREAM_QUEUE_SHM_MODE);
    void* addr = nullptr;
    if (id < 0) {
        std::perror(">> shmget failed : ");
    } else {
        // A segment left by an earlier run keeps its mode: narrow it.
        struct shmid_ds ds;
        if (::shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & 0777) != STREAM_QUEUE_SHM_MODE) {
            ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | STREAM_QUEUE_SHM_MODE;
            ::shmctl(id, IPC_SET, &ds);
        }
        addr = ::shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            std::perror(">> shmat failed : ");
            addr = nullptr;
        }
    }
    if (!addr) {
        VPRINT_ERR("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", __FILE__, __LINE__);
        return 0;
    }
    VPRINT("%s:%d: >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:%d, size:%d\n", __FILE__, __LINE__,
           static_cast<int>(key), static_cast<int>(STREAM_QUEUE_SHM_SIZE));
    r->base = static_cast<uint8_t*>(addr);
    r->shmid = id;
    std::memset(r->base, 0, STREAM_QUEUE_SHM_SIZE);
    EncQueueControl* ctl = stream_queue_control(r->base);
    ctl->write_offset = STREAM_QUEUE_AREA_START;
    ctl->push_index = 0;
    ctl->valid_end = 0;
    ctl->wrap_threshold = STREAM_QUEUE_WRAP_THRESHOLD;
    store_release(&ctl->loop_tag, ENC_QUEUE_LOOP_FIRST);
    g_repo = std::move(r);
    g_repo_ptr.store(g_repo.get(), std::memory_order_release);
    VPRINT("\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n");
    return 1;
}

void rtsp_data_queue_start_server() {
    // The server runs beside the recorder and is never waited for.
    if (cmd::spawn({kServer}) < 0)
        VPRINT_ERR("[%s:%d] cannot start %s: %s\n", __func__, __LINE__, kServer, std::strerror(errno));
}

void rtsp_data_queue_start() {
    if (rtsp_data_queue_init()) rtsp_data_queue_start_server();
}

void rtsp_data_queue_release(bool remove) {
    rtsp_repository* r = g_repo_ptr.exchange(nullptr);
    if (!r) return;
    {
        std::lock_guard lock(r->writer_mutex);  // waits for a push under way
        ::shmdt(r->base);
        r->base = nullptr;
        if (remove) ::shmctl(r->shmid, IPC_RMID, nullptr);
    }
    // A push that loaded the record before it was withdrawn may still wait
    // for its mutex: the record is kept.
    g_released.push_back(std::move(g_repo));
}

int rtsp_data_queue_push(const uint8_t* payload, uint32_t vl, int ch, int codectype, int vop, int res, int fps,
                         uint32_t sec, uint32_t usec) {
    rtsp_repository* r = g_repo_ptr.load(std::memory_order_acquire);
    if (!r || !payload || vl == 0) return 0;
    if (vl > STREAM_QUEUE_VIDEO_MAX) {
        VPRINT_ERR("[%s:%d] rtsp: unit of channel %d too long for the queue: %u bytes, dropped\n", __func__,
                   __LINE__, ch, vl);
        return 0;
    }
    std::lock_guard lock(r->writer_mutex);
    if (!r->base) return 0;
    const FSH h = build_header(r, vl, ch, codectype, vop, res, fps, sec, usec);
    const uint32_t len = vl + static_cast<uint32_t>(FSH_SIZE);
    EncQueueControl* ctl = stream_queue_control(r->base);
    QUnit* q = stream_queue_qunits(r->base);
    const uint32_t w = ctl->write_offset;
    const uint32_t p = ctl->push_index;
    const uint32_t next = next_index(p);

    wdt_enter(CRITICAL_SECTION_ENCODER_VPUSH, 2);
    // First the valid end leaves every entry whose bytes this unit covers,
    // and every older one; at most 9999 entries stay valid, so a full index
    // never looks empty.
    const uint64_t start = r->pass * kAreaSpan + (w - STREAM_QUEUE_AREA_START);
    const uint64_t keep_from = start + len > kAreaSpan ? start + len - kAreaSpan : 0;
    uint32_t ve = ctl->valid_end;
    while (ve != p && r->position[ve] < keep_from) ve = next_index(ve);
    if (ve == next) ve = next_index(next);
    store_release(&ctl->valid_end, ve);

    // Then the bytes, the entry and the control words, each a release store:
    // a reader that copied any of them sees the valid end moved.
    ring_copy::write(r->base + w, &h, FSH_SIZE);
    ring_copy::write(r->base + w + FSH_SIZE, payload, vl);
    const uint32_t loop = ctl->loop_tag;
    ring_copy::store(&q[p].vop, 0);
    ring_copy::store(&q[p].gop, 0);
    ring_copy::store(&q[p].loop, loop);
    ring_copy::store(&q[p].data_offset, w);
    ring_copy::store(&q[p].data_size, len);
    r->position[p] = start;
    uint32_t w_next = w + len;
    if (w_next >= STREAM_QUEUE_WRAP_THRESHOLD) {
        r->area_wraps = r->area_wraps == 1 ? 2 : 1;
        w_next = STREAM_QUEUE_AREA_START;
        ++r->pass;
    }
    store_release(&ctl->write_offset, w_next);
    if (next == 0) store_release(&ctl->loop_tag, loop == ENC_QUEUE_LOOP_FIRST ? ENC_QUEUE_LOOP_SECOND : ENC_QUEUE_LOOP_FIRST);
    store_release(&ctl->push_index, next);
    wdt_leave(CRITICAL_SECTION_ENCODER_VPUSH);
    return 1;
}

int net_data_queue_push(const uint8_t*, uint32_t, int, int, int, int, int, uint32_t, uint32_t) { return 0; }

void* rtsp_data_queue_base() {
    rtsp_repository* r = g_repo_ptr.load();
    return r ? r->base : nullptr;
}

int rtsp_data_queue_shmid() {
    rtsp_repository* r = g_repo_ptr.load();
    return r ? r->shmid : -1;
}

int rtsp_data_queue_area_wraps() {
    rtsp_repository* r = g_repo_ptr.load();
    if (!r) return 0;
    std::lock_guard lock(r->writer_mutex);
    return r->area_wraps;
}
