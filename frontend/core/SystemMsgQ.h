// The UI's end of queue A: serialised sends to the recorder's mailbox and a
// thread that turns the recorder's messages on MSGQ_UI into
// "VORNINPUTEVENT.<domain>" events.
#pragma once

#include "common/msgq.h"
#include "framework/mms_thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// What one recorder message becomes.
struct SystemMsgQEvent {
    std::string_view logName;  // "" when the message is not logged
    std::string_view domain;   // "RECORDER", "PLAYER", "LDWS"
    std::string_view status;
    enum class Value { None, Number, Text } valueKind;
    std::string_view valueText;  // for Value::Text
};

// The translation of one id; nullopt for ids outside the table (and for 2012,
// which ends the thread instead).
std::optional<SystemMsgQEvent> systemMsgQLookup(int32_t id);
// The full event name and the "value" property of a message, as sent.
std::string systemMsgQEventName(const SystemMsgQEvent& e);
std::optional<std::string> systemMsgQValue(const SystemMsgQEvent& e, int32_t value);

class SystemMsgQ : public MMSThread {
public:
    SystemMsgQ();
    ~SystemMsgQ() override;

    // msgget of both keys with IPC_CREAT | 0666. Returns 1, or -1 when a
    // queue cannot be opened (logged).
    int open(key_t keyA = MSGQ_KEY_A, key_t keyB = MSGQ_KEY_B);

    // One record to queue A (IPC_NOWAIT) under the send lock. Returns 0, or
    // -1 after the "msgsnd error" line.
    int sendQ(long mailbox, int32_t id, int32_t value);
    // The same with text in the record's text field. A text longer than 63
    // characters is refused (logged, -1) instead of being cut.
    int sendQ(long mailbox, int32_t id, const char* text);
    // Sends MSG_UI_SET_ALPHABLEND only when value differs from *cache.
    void sendAlphaBlend(uint8_t value, std::atomic<uint8_t>* cache);

    // msgrcv of one record of the mailbox. Returns msgrcv's result.
    int receive(msgq_message* msg, long mailbox, int nowait);
    // Receives without waiting until nothing is left in the mailbox.
    void flush(long mailbox);
    // Sends MSG_UI_CLOSED_VEXTOR to the UI's own mailbox.
    int Quit();
    // msgctl IPC_RMID on queue A.
    int removeQueue();

    bool getSpare() const { return spare_; }
    void setSpare(bool v) { spare_ = v; }
    bool stopped() const { return stop_.load(); }
    int queueA() const { return qidA_; }
    int queueB() const { return qidB_; }

protected:
    void threadMain() override;

private:
    int send(const msgq_message& m, const char* func, int line);

    std::atomic<bool> stop_{false};
    std::string className_ = "SystemMsgQ";
    bool spare_ = true;
    std::mutex sendMutex_;
    int qidA_ = -1;
    int qidB_ = -1;
};
