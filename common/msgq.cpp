/*
 * Wraps two System V queues whose ids sit in process-wide atomics, -1 until an open succeeds;
 * until then sending and receiving fail with EINVAL. A record's mtype is its mailbox, so several
 * readers can share queue A and each take its own records. Sends do not wait: a full queue gives
 * -1.
 */
#include "msgq.h"

#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace {
std::atomic<int> g_qid_a{-1};
std::atomic<int> g_qid_b{-1};
}  // namespace

int msgq_open_keys(key_t key_a, key_t key_b) {
    int a = msgget(key_a, IPC_CREAT | 0666);
    if (a < 0) {
        VLOG_ERR("msgget(%d) failed : %s\n", static_cast<int>(key_a), strerror(errno));
        return -1;
    }
    int b = msgget(key_b, IPC_CREAT | 0666);
    if (b < 0) {
        VLOG_ERR("msgget(%d) failed : %s\n", static_cast<int>(key_b), strerror(errno));
        return -1;
    }
    // Stored only once both queues are open, so a failed call leaves the earlier ids in force.
    g_qid_a.store(a);
    g_qid_b.store(b);
    return 1;
}

int msgq_open() { return msgq_open_keys(MSGQ_KEY_A, MSGQ_KEY_B); }
int msgq_id_a() { return g_qid_a.load(); }
int msgq_id_b() { return g_qid_b.load(); }

int msgq_send(const msgq_message* msg) {
    int q = g_qid_a.load();
    if (q < 0) {
        errno = EINVAL;
        return -1;
    }
    // The size leaves out mtype. With an 8-byte long, sizeof would bring in tail padding: 88 - 8 =
    // 80, not 76.
    return msgsnd(q, msg, MSGQ_BODY_SIZE, IPC_NOWAIT);
}

int msgq_recv(msgq_message* msg, long mailbox, int nowait) {
    int q = g_qid_a.load();
    if (q < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = msgrcv(q, msg, MSGQ_BODY_SIZE, mailbox, MSG_NOERROR | (nowait ? IPC_NOWAIT : 0));
    if (n < 0) return -1;
    // From a 4-byte body only id arrives, the 72 bytes from text on are cleared, and the result is
    // still 4.
    if (static_cast<size_t>(n) < MSGQ_BODY_SIZE) {
        // A short record from a foreign sender: the missing fields read as 0.
        std::memset(reinterpret_cast<char*>(&msg->id) + n, 0, MSGQ_BODY_SIZE - static_cast<size_t>(n));
    }
    return static_cast<int>(n);
}

int msgq_flush(long mailbox) {
    msgq_message m;
    // An empty mailbox ends the loop with -1, and so does a queue that is not open.
    while (msgq_recv(&m, mailbox, 1) > 0) {
    }
    return 1;
}

// Removal hits every process using the queue. The stored id stays, so the queue must be opened
// again before further sends.
int msgq_remove() {
    int q = g_qid_a.load();
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    return 0;
}

int msgq_send_ext(const msgq_message_ext* msg) {
    int q = g_qid_b.load();
    if (q < 0) {
        errno = EINVAL;
        return -1;
    }
    return msgsnd(q, msg, MSGQ_EXT_BODY_SIZE, IPC_NOWAIT);
}

int msgq_recv_ext(msgq_message_ext* msg, long mailbox, int nowait) {
    int q = g_qid_b.load();
    if (q < 0) {
        errno = EINVAL;
        return -1;
    }
    // Unlike in msgq_recv, bytes past the returned count keep their old content.
    ssize_t n = msgrcv(q, msg, MSGQ_EXT_BODY_SIZE, mailbox, MSG_NOERROR | (nowait ? IPC_NOWAIT : 0));
    return n < 0 ? -1 : static_cast<int>(n);
}

int msgq_set_text(msgq_message* msg, std::string_view text) {
    std::memset(msg->text, 0, sizeof msg->text);
    if (text.size() > sizeof msg->text - 1) return -1;
    std::memcpy(msg->text, text.data(), text.size());
    return 0;
}

std::string_view msgq_text(const msgq_message* msg) {
    const void* nul = std::memchr(msg->text, 0, sizeof msg->text);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - msg->text) : sizeof msg->text;
    // The view points into msg and must not outlive it.
    return std::string_view(msg->text, n);
}

int msgq_post(long mailbox, int32_t id, int32_t value, int32_t value2, const char* module, int line) {
    msgq_message m{};
    m.mtype = mailbox;
    m.id = id;
    m.value = value;
    m.value2 = value2;
    int rc = msgq_send(&m);
    if (rc < 0) VPRINT_ERR("%s:%d::msgsnd error : \n", module, line);
    return rc;
}

int app_send_msg_at(long mailbox, int32_t id, const char* module, int line) {
    msgq_post(mailbox, id, 0, 0, module, line);
    return 1;
}
