/*
 * Turns records from a System V message queue into UI events, and puts records on the same queue
 * for other mailboxes. The thread blocks in receive, looks the id up in a constant table, and
 * sends an MMSEvent built from the matching row. Outgoing records meet in one private send, which
 * holds a mutex around msgsnd. open has to succeed first: with no queue id a send fails, and
 * receive reports EINVAL, which ends the thread. Quit ends the thread by posting to the mailbox it
 * reads.
 */
#include "SystemMsgQ.h"

#include "common/log.h"
#include "framework/mms_event.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

using V = SystemMsgQEvent::Value;

struct Entry {
    int32_t id;
    // The views in each row point at string literals, so a copy returned by the lookup stays valid
    // for the whole run.
    SystemMsgQEvent event;
};

// The recorder's messages to the UI and the events they become.
constexpr Entry kTable[] = {
    {MSG_UI_RECORDER_INITIALIZE, {"MSG_UI_RECORDER_INITIALIZE", "RECORDER", "initialize", V::None, ""}},
    {MSG_UI_ACC_NOTEQUAL, {"MSG_UI_ACC_NOTEQUAL", "RECORDER", "accnotequal", V::None, ""}},
    {MSG_UI_REC_STOP_CFM, {"MSG_UI_REC_STOP_CFM", "RECORDER", "stopcfm", V::None, ""}},
    {MSG_UI_REC_RESTART_CFM, {"MSG_UI_REC_RESTART_CFM", "RECORDER", "startcfm", V::None, ""}},
    {MSG_UI_SET_TVOUT_CFM, {"MSG_UI_SET_TVOUT_CFM", "RECORDER", "tvoutcfm", V::None, ""}},
    {MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM,
     {"MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM", "RECORDER", "rrestartcfm", V::None, ""}},
    {MSG_UI_SWITCH_PARK_CFM, {"MSG_UI_SWITCH_PARK_CFM", "RECORDER", "parking", V::None, ""}},
    {MSG_UI_SWITCH_NOR_CFM, {"MSG_UI_SWITCH_NOR_CFM", "RECORDER", "drive", V::None, ""}},
    {MSG_UI_PLAYER_SWITCH_CFM, {"", "PLAYER", "switch", V::Number, ""}},
    {MSG_UI_PLAYER_END, {"", "PLAYER", "stop", V::None, ""}},
    {MSG_UI_PLAYER_STOP, {"", "PLAYER", "quit", V::None, ""}},
    {MSG_UI_PLAYER_POS, {"", "PLAYER", "pos", V::Number, ""}},
    {MSG_UI_PLAYER_FPS, {"", "PLAYER", "fps", V::Number, ""}},
    {MSG_UI_PLAYER_FRAMES, {"", "PLAYER", "frames", V::Number, ""}},
    {MSG_UI_PLAYER_CAPTURE_CFM, {"", "PLAYER", "capture", V::None, ""}},
    {MSG_UI_DISK_READONLY, {"MSG_UI_DISK_READONLY", "RECORDER", "readonly", V::None, ""}},
    {MSG_UI_REC_READY, {"MSG_UI_REC_READY", "RECORDER", "ready", V::None, ""}},
    {MSG_UI_REC_FILE_NOR, {"", "RECORDER", "rec", V::Text, "nor"}},
    {MSG_UI_REC_FILE_NOREND, {"", "RECORDER", "rec", V::Text, "norend"}},
    {MSG_UI_REC_FILE_MOT, {"", "RECORDER", "rec", V::Text, "mot"}},
    {MSG_UI_REC_FILE_MOTEND, {"", "RECORDER", "rec", V::Text, "motend"}},
    {MSG_UI_REC_FILE_EVT, {"", "RECORDER", "rec", V::Text, "evt"}},
    {MSG_UI_REC_FILE_EVTEND, {"", "RECORDER", "rec", V::Text, "evtend"}},
    {MSG_UI_REC_FILE_CAPEND, {"", "RECORDER", "rec", V::Text, "capend"}},
    {MSG_LDWS_STATE, {"", "LDWS", "ldenable", V::Number, ""}},
    {MSG_LDWS_WARNING, {"", "LDWS", "ldwarning", V::Number, ""}},
    {MSG_LDWS_FC_WARNING, {"", "LDWS", "fcwarning", V::Number, ""}},
    {MSG_UI_CRASH, {"", "RECORDER", "crash", V::None, ""}},
};

#define SLOG(func, fmt, ...) ::dlog::ui_printf("SystemMsgQ", func, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

// A linear scan that returns a copy of the first matching row, so a duplicate id further down
// would have no effect.
std::optional<SystemMsgQEvent> systemMsgQLookup(int32_t id) {
    for (const auto& e : kTable)
        if (e.id == id) return e.event;
    return std::nullopt;
}

std::string systemMsgQEventName(const SystemMsgQEvent& e) { return "VORNINPUTEVENT." + std::string(e.domain); }

// Number passes on the record's own value, so 25 becomes "25". Text ignores that value and takes
// the table's word, such as "norend". None yields nullopt, and the event then carries no "value"
// at all.
std::optional<std::string> systemMsgQValue(const SystemMsgQEvent& e, int32_t value) {
    switch (e.valueKind) {
    case V::Number: return std::to_string(value);
    case V::Text: return std::string(e.valueText);
    case V::None: break;
    }
    return std::nullopt;
}

SystemMsgQ::SystemMsgQ() : MMSThread("MMSThread", 0, true) {}

SystemMsgQ::~SystemMsgQ() = default;

int SystemMsgQ::open(key_t keyA, key_t keyB) {
    int a = msgget(keyA, IPC_CREAT | 0666);
    int b = msgget(keyB, IPC_CREAT | 0666);
    // The ids are stored only when both calls succeeded, so a failed open leaves the members as
    // they were.
    if (a < 0 || b < 0) {
        SLOG("open", "msgget error : %s", strerror(errno));
        return -1;
    }
    qidA_ = a;
    qidB_ = b;
    return 1;
}

int SystemMsgQ::send(const msgq_message& m, const char* func, int line) {
    int rc;
    {
        std::lock_guard lock(sendMutex_);
        // IPC_NOWAIT makes a full queue an error instead of a wait that would keep the mutex from
        // other senders.
        rc = qidA_ < 0 ? -1 : msgsnd(qidA_, &m, MSGQ_BODY_SIZE, IPC_NOWAIT);
    }
    if (rc != 0) std::fprintf(stderr, "[%s:%d] msgsnd error\r\n" LOG_END, func, line);
    return rc == 0 ? 0 : -1;
}

int SystemMsgQ::sendQ(long mailbox, int32_t id, int32_t value) {
    msgq_message m{};
    m.mtype = mailbox;
    m.id = id;
    m.value = value;
    return send(m, "sendQ", __LINE__);
}

int SystemMsgQ::sendQ(long mailbox, int32_t id, const char* text) {
    msgq_message m{};
    m.mtype = mailbox;
    m.id = id;
    if (!text || msgq_set_text(&m, text) != 0) {
        SLOG("sendQ", "text too long for the record (%zu) : refused", text ? std::strlen(text) : 0u);
        return -1;
    }
    return send(m, "sendQ", __LINE__);
}

void SystemMsgQ::sendAlphaBlend(uint8_t value, std::atomic<uint8_t>* cache) {
    // exchange stores the new value and returns the old one in a single step, so two threads
    // passing the same value cannot both see a change. A null cache means the message is sent
    // regardless.
    if (cache && cache->exchange(value) == value) return;
    sendQ(MSGQ_SYSTEM, MSG_UI_SET_ALPHABLEND, value);
}

int SystemMsgQ::receive(msgq_message* msg, long mailbox, int nowait) {
    if (qidA_ < 0) {
        // The same errno msgrcv gives for an invalid queue id, so threadMain leaves its loop
        // instead of spinning.
        errno = EINVAL;
        return -1;
    }
    // MSG_NOERROR cuts an oversized record to the buffer; without it the record would stay queued
    // and fail every read.
    return static_cast<int>(msgrcv(qidA_, msg, MSGQ_BODY_SIZE, mailbox, MSG_NOERROR | (nowait ? IPC_NOWAIT : 0)));
}

void SystemMsgQ::flush(long mailbox) {
    msgq_message m;
    while (receive(&m, mailbox, 1) > 0) {
    }
}

int SystemMsgQ::Quit() {
    msgq_message m{};
    m.mtype = MSGQ_UI;
    m.id = MSG_UI_CLOSED_VEXTOR;
    return send(m, "Quit", __LINE__);
}

int SystemMsgQ::removeQueue() { return qidA_ < 0 ? 0 : msgctl(qidA_, IPC_RMID, nullptr); }

void SystemMsgQ::threadMain() {
    SLOG("threadMain", "SystemMsgQ Running");
    // The flag is looked at only between records. A thread blocked in receive needs a record, such
    // as the one from Quit, to wake up.
    while (!stop_.load()) {
        msgq_message m{};
        int n = receive(&m, MSGQ_UI, 0);
        if (n < 1) {
            // The queue is gone: nothing will ever arrive again.
            if (n < 0 && (errno == EIDRM || errno == EINVAL)) {
                SLOG("threadMain", "queue removed : %s", strerror(errno));
                break;
            }
            // Other failures, such as a signal interrupting the wait, simply lead to another read.
            continue;
        }
        if (m.id == MSG_UI_CLOSED_VEXTOR) {
            SLOG("threadMain", "MSG_UI_CLOSED_VEXTOR");
            stop_.store(true);
            break;
        }
        auto e = systemMsgQLookup(m.id);
        if (!e) continue;
        // A string_view need not end in a null character, hence the explicit length.
        if (!e->logName.empty()) SLOG("threadMain", "%.*s", static_cast<int>(e->logName.size()), e->logName.data());
        MMSEvent ev(systemMsgQEventName(*e));
        ev.setData("status", std::string(e->status));
        if (auto v = systemMsgQValue(*e, m.value)) ev.setData("value", *v);
        ev.send();
    }
    // Reached by each way out of the loop, so listeners hear of the end whether it came from a
    // close record or from the queue's removal.
    MMSEvent shutdown("VORNINPUTEVENT.SHUTDOWN");
    shutdown.send();
}
