// Queue A (System V key 4753) and queue B (key 8888) of the recorder and the UI.
#pragma once

#include "msg_ids.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

inline constexpr key_t MSGQ_KEY_A = 4753;
inline constexpr key_t MSGQ_KEY_B = 8888;

// The record of queue A. mtype is the kernel's long; the 76-byte body after
// it is what msgsnd and msgrcv move.
struct msgq_message {
    long mtype;
    int32_t id;
    char text[64];
    int32_t value;
    int32_t value2;
};
inline constexpr size_t MSGQ_BODY_SIZE = 76;
static_assert(offsetof(msgq_message, id) == sizeof(long));
static_assert(offsetof(msgq_message, text) - offsetof(msgq_message, id) == 4);
static_assert(offsetof(msgq_message, value) - offsetof(msgq_message, id) == 68);
static_assert(offsetof(msgq_message, value2) - offsetof(msgq_message, id) == 72);
static_assert(offsetof(msgq_message, value2) + 4 - offsetof(msgq_message, id) == MSGQ_BODY_SIZE);

// The record of queue B (136-byte body); nothing in the system uses it.
struct msgq_message_ext {
    long mtype;
    char body[136];
};
inline constexpr size_t MSGQ_EXT_BODY_SIZE = 136;

// Opens queue A and queue B (IPC_CREAT | 0666). Returns 1, or -1 when a queue
// cannot be opened (logged).
int msgq_open();
// The same with other keys; tests pass IPC_PRIVATE.
int msgq_open_keys(key_t key_a, key_t key_b);
// The ids of the queues, -1 before msgq_open.
int msgq_id_a();
int msgq_id_b();

// msgsnd(queue A, record, 76, IPC_NOWAIT): 0 or -1.
int msgq_send(const msgq_message* msg);
// msgrcv of one record of the mailbox (MSG_NOERROR, so an oversized record is
// cut instead of blocking the mailbox). Returns the body bytes (76) or -1.
int msgq_recv(msgq_message* msg, long mailbox, int nowait);
// Drops every record waiting in the mailbox. Returns 1.
int msgq_flush(long mailbox);
// msgctl IPC_RMID on queue A. Returns 0.
int msgq_remove();
int msgq_send_ext(const msgq_message_ext* msg);
int msgq_recv_ext(msgq_message_ext* msg, long mailbox, int nowait);

// Fills the text field with a NUL-terminated copy of text. Returns -1 and
// leaves the field empty when text has more than 63 characters.
int msgq_set_text(msgq_message* msg, std::string_view text);
// The text field up to its NUL or its 64th byte.
std::string_view msgq_text(const msgq_message* msg);

// Builds and sends one record; logs "%s:%d::msgsnd error : \n" with the
// caller's module path and line when the send fails. Returns the send result.
int msgq_post(long mailbox, int32_t id, int32_t value, int32_t value2, const char* module, int line);

// Sends (mailbox, id); logs a failure; always returns 1.
int app_send_msg_at(long mailbox, int32_t id, const char* module, int line);
#define app_send_msg(mailbox, id) app_send_msg_at((mailbox), (id), __FILE__, __LINE__)
#define MSGQ_POST(mailbox, id, value, value2) msgq_post((mailbox), (id), (value), (value2), __FILE__, __LINE__)
