/*
 * Plays the user interface's side of the message queue: it sends settings and commands as
 * MSGQ_SYSTEM and reads what arrives as MSGQ_UI. There are two ways to read: the free wait_for
 * polls on the caller's thread, while a Receiver reads on a thread of its own and keeps the latest
 * record of each id. Both take records off the same queue, so running them together splits the
 * records between them.
 */
#include "board/launcher/ui_peer.h"

#include "common/board_clock.h"
#include "common/msg_table.h"
#include "common/shm.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace board_ui_peer {
namespace {

msgq_message record(int32_t id, int32_t value) {
    msgq_message m;
    // Clears the fields not set below, so no stray stack bytes go into the queue.
    std::memset(&m, 0, sizeof m);
    m.mtype = MSGQ_SYSTEM;
    m.id = id;
    m.value = value;
    return m;
}

}  // namespace

std::vector<msgq_message> burst(const Settings& s) {
    std::vector<msgq_message> b;
    // 0 to 96 pass unchanged; -1 or 97 becomes 83.
    int tz = (s.time_zone < 0 || s.time_zone > 96) ? 83 : s.time_zone;
    b.push_back(record(MSG_UI_SET_TIMEZONE, tz));
    // A cleared debug flag adds no record at all, so the burst has 17 records with both clear and
    // 19 with both set.
    if (s.gsensor_debug) b.push_back(record(MSG_UI_SET_GSENSOR_DEBUG, 0));
    if (s.gps_debug) b.push_back(record(MSG_UI_SET_GPS_DEBUG, 1));
    b.push_back(record(MSG_UI_SET_PARK_2CH, s.park_2ch));
    b.push_back(record(MSG_UI_SET_FRONT_FPS, s.front_fps));
    b.push_back(record(MSG_UI_SET_REAR_FPS, s.rear_fps));
    b.push_back(record(MSG_UI_SET_CAMERA_COUNT, s.camera_count));
    b.push_back(record(MSG_UI_SET_ACC_STATE, s.acc));
    b.push_back(record(MSG_UI_SET_MOTION_SENS, s.motion));
    b.push_back(record(MSG_UI_GSENSOR_SENSORTIVITY_PARK, s.park_sensitivity));
    b.push_back(record(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, s.drive_sensitivity));
    b.push_back(record(MSG_LDWS_SET_ROI_TOP, s.roi_top));
    b.push_back(record(MSG_LDWS_SET_ROI_BOTTOM, s.roi_bottom));
    b.push_back(record(MSG_LDWS_SET_ROI_LEFT, s.roi_left));
    b.push_back(record(MSG_LDWS_SET_ROI_RIGHT, s.roi_right));
    b.push_back(record(MSG_LDWS_SET_LEFT_OFFSET, s.left_offset));
    b.push_back(record(MSG_LDWS_SET_RIGHT_OFFSET, s.right_offset));
    b.push_back(record(MSG_LDWS_RESET_AXIS, 0));
    // The enable goes last, behind the region, the offsets and the axis reset.
    b.push_back(record(MSG_LDWS_SET_ENABLE, s.ldws_enable));
    return b;
}

// Both segments are requested before either result is tested, so a failure of the first does not
// skip the second. Returns 0 only when both were obtained.
int create_segments() {
    void* overlay = get_shm(SHM_KEY_OVERLAY, 36, true);
    void* ldws = get_shm(SHM_KEY_LDWS, 372, true);
    int rc = overlay && ldws ? 0 : -1;
    if (overlay) put_shm(overlay);
    if (ldws) put_shm(ldws);
    return rc;
}

int send_burst(const Settings& s) {
    // Old records go before the first send; flushing later could discard answers to the burst
    // itself.
    msgq_flush(MSGQ_UI);
    int failed = 0;
    // A failed send does not stop the rest; the result is the number of failures.
    for (const auto& m : burst(s))
        if (msgq_send(&m) != 0) ++failed;
    return failed;
}

int send_complete() {
    msgq_message m = record(MSG_UI_CFG_COMPLETE, 0);
    return msgq_send(&m);
}

int send_power_off_instantly() {
    msgq_message m = record(MSG_POWER_OFF_ALL_INSTANTLY, 0);
    return msgq_send(&m);
}

bool wait_for(int32_t id, int timeout_ms, msgq_message* out,
              const std::function<void(const msgq_message&)>& on_other) {
    int64_t end = bclock::mono_ms() + timeout_ms;
    msgq_message m;
    for (;;) {
        // The queue is drained before the clock is read, so a record already waiting is found even
        // with a timeout of 0. Other records are consumed too, and are lost if on_other is empty.
        while (msgq_recv(&m, MSGQ_UI, 1) > 0) {
            if (m.id == id) {
                if (out) *out = m;
                return true;
            }
            if (on_other) on_other(m);
        }
        if (bclock::mono_ms() >= end) return false;
        bclock::sleep_ms(10);
    }
}

namespace {

// The record with which a receiver ends its own wait in the queue.
constexpr int32_t kReceiverStop = -1;

}  // namespace

// The thread starts in the initialiser list, so the members run() uses must be declared before
// thread_. The callback runs on that thread and must not call stop(), which would join the thread
// from within itself.
Receiver::Receiver(Fn on_message) : on_message_(std::move(on_message)), thread_([this] { run(); }) {}

Receiver::~Receiver() { stop(); }

void Receiver::run() {
    msgq_message m;
    for (;;) {
        if (msgq_recv(&m, MSGQ_UI, 0) < 0) {
            if (errno == EINTR) continue;
            return;  // the queue is gone
        }
        if (m.id == kReceiverStop && m.value == static_cast<int32_t>(::getpid())) {
            // stop() sets the flag before it sends, so a record found with the flag clear was not
            // sent by this receiver's stop() and is dropped.
            if (stop_.load()) return;
            continue;
        }
        // Called without the lock and before the record is stored, so a waiter woken by this
        // record knows its callback has returned.
        if (on_message_) on_message_(m);
        std::lock_guard lock(mutex_);
        seen_[m.id] = m;
        came_.notify_all();
    }
}

// Entries of seen_ are not erased, so an id that came before the call succeeds at once. out stays
// untouched on a timeout.
bool Receiver::wait_for(int32_t id, int timeout_ms, msgq_message* out) {
    std::unique_lock lock(mutex_);
    const bool came = came_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return seen_.count(id) > 0; });
    if (came && out) *out = seen_[id];
    return came;
}

void Receiver::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!thread_.joinable()) return;
    // Must come before the send: otherwise run() could drop the record and sleep on, and the join
    // would hang.
    stop_.store(true);
    // The thread sleeps in the queue: a record of its own ends that. A queue
    // that stays full for a second (nobody reads it any more) is removed,
    // which ends the wait as well.
    msgq_message m = record(kReceiverStop, static_cast<int32_t>(::getpid()));
    // record() addresses MSGQ_SYSTEM, but run() reads only MSGQ_UI.
    m.mtype = MSGQ_UI;
    bool sent = false;
    for (int i = 0; i < 100 && !(sent = msgq_send(&m) == 0); ++i) bclock::sleep_ms(10);
    if (!sent) msgq_remove();
    thread_.join();
}

// The name is looked up by type and id together; an unnamed id 7 with value 3 gives "7 (unknown)
// value=3".
std::string describe(const msgq_message& m) {
    std::string_view name = msgtab::name_of(m.mtype, m.id);
    return std::to_string(m.id) + " " + (name.empty() ? std::string("(unknown)") : std::string(name)) +
           " value=" + std::to_string(m.value);
}

}  // namespace board_ui_peer
