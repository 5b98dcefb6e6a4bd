// The record manager (module "record/record.manager"): decides when recording
// files are opened and closed. It owns the recording status word that the
// other modules read, serves mailbox MSGQ_RECORD (600), opens the pop queues
// of the encoder frame ring from which the writers read, starts the writer
// threads and answers frontend with the recording state. Files are written by
// the writers, which install their operations in the hook table below.
#pragma once

#include "common/fsh.h"

#include <cstdint>
#include <functional>

// Status word bits.
inline constexpr int RECORD_STATUS_NORMAL = 0x1;
inline constexpr int RECORD_STATUS_EVENT = 0x2;
inline constexpr int RECORD_STATUS_EVENT_FLUSH = 0x10;
inline constexpr int RECORD_STATUS_DRIVING = 0x10000000;  // NORMAL_RECORD
inline constexpr int RECORD_STATUS_PARKING = 0x20000000;  // START_PARKING

// A flush wait never takes longer than the event's end plus this margin, and
// never longer than RECORD_FLUSH_WAIT_MAX_MS in all.
inline constexpr int RECORD_FLUSH_MARGIN_MS = 5000;
inline constexpr int RECORD_FLUSH_WAIT_MAX_MS = 180000;

// The writers' file operations that the manager drives, installed by the
// writers at start-up. An empty slot means that writer is not part of this
// build; the manager then leaves that part of recording alone. The writers'
// own threads hand their units to their writer directly.
struct record_writer_hooks {
    // Normal writer: open returns 1 when it opened a file, 0 when one was
    // open already, -1 when the file could not be made; close returns 1 when
    // it closed a file.
    std::function<int()> normal_open;
    std::function<int()> normal_close;
    // Event writer.
    std::function<int()> event_open;
    std::function<int()> event_done;
    std::function<int(int event_bits)> pre_event_start;
};

// --- Start-up --------------------------------------------------------------
// Creates the record manager and its threads. Returns 1, or the error of the
// thread creation.
int init_recoding();
// Ends the manager and writer threads and releases the record (exit paths
// and tests). Returns 0.
int record_manager_shutdown();

// --- Queries ---------------------------------------------------------------
int record_manager_get_status();  // status & 0x0FFFFFFF, 0 without a record manager
int record_manager_get_mode();    // status & 0x30000000, 0 without a record manager
int record_manager_is_active();   // 1 when the status word is positive
int record_manager_exists();
int record_manager_is_event_recording();
int record_manager_get_rec_mode();
int record_manager_is_normal_recording();
int record_manager_is_flush_pending();
int record_set_mode_changing(int changing);
int record_is_mode_changing();
int reset_system_mode();
int record_set_voice_record(int on);
int record_toggle_voice_record();
// Seconds up to which the event writer writes after an event stop.
int record_manager_event_end_time();
// Ends a pending event flush (the event writer, when its file is done).
int record_manager_clear_flush();
// Switches the encoder back to driving rates when parking, then clears the
// status word. Returns 0, or -1 without a record manager.
int record_manager_reset();

// Pop queue ids of the writers (-1 when not open).
int record_manager_normal_pop_id();
int record_manager_event_pop_id();
// The writers' end of the pop queues: a writer pops only while it holds its
// pop queue, so the manager never closes a pop queue under a pop.
class record_pop_guard {
public:
    explicit record_pop_guard(int which);  // 0 normal, 1 event, 2 network
    ~record_pop_guard();
    record_pop_guard(const record_pop_guard&) = delete;
    record_pop_guard& operator=(const record_pop_guard&) = delete;
    int id() const { return id_; }  // -1 when the pop queue is closed

private:
    int which_;
    int id_;
};

// The hook table (the writers fill it from their set-up).
record_writer_hooks& record_manager_hooks();

// --- Senders (each returns 1) ----------------------------------------------
int record_manager_send_ready();
int record_manager_send_event_start();
int record_manager_send_event_stop(int stop_now);
int record_manager_send_change_mode(int mode);
int record_manager_send_set_mode(int mode);
int record_manager_send_close();

// Diagnostic print of a unit's header ("FSH" when label is null).
void record_print_fsh(const FSH* f, const char* label);
