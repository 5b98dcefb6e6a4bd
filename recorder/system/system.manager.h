// Signals and the exit sequences of the recorder (module "system/system.manager").
//
// The three exits: MSG_POWER_OFF_ALL_INSTANTLY (201) answers
// MSG_UI_CLOSED_VEXTOR (2012) and exits; MSG_POWER_OFF (202) exits without an
// answer; a fatal or terminating signal exits without an answer.
//
// The signal handler only records the signal: it writes the number to a pipe
// that a normal thread ("t_signal_exit") reads. That thread prints the
// handler's lines and runs the signal's exit sequence, so no stdio, message
// send, command or sleep ever runs inside a handler. A thread that faulted
// (SIGSEGV, SIGBUS, SIGFPE) waits in the handler while the sequence runs; if
// the sequence has not ended the process within 10 s the default action is
// restored and the signal raised again.
#pragma once

#include <csignal>

// The running flag (1 until an exit sequence starts).
void system_set_running(int running);
int system_is_running();

// Installs the handler for SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM
// and SIGFPE, and starts the thread that runs the exit on a signal.
void signal_init();
// Stores the shutdown callback, then signal_init(). Returns 1.
int signal_register_exit(void (*callback)());
// Sets the seven signals back to their default actions.
void signal_restore_default();
// The handler's console lines for a signal, as the exit thread prints them.
void sig_handler_report(int signo);

// The exit sequences; none returns. kind 2 also stops the video encoders.
[[noreturn]] void system_power_off_instantly(int kind);
[[noreturn]] void system_power_off(int kind);
[[noreturn]] void system_signal_exit();

// The same sequences without the final exit (tests run them in-process).
void system_power_off_instantly_steps(int kind);
void system_power_off_steps(int kind);
void system_signal_exit_steps();

// How the process ends: stdio is flushed and the process ends at once,
// without running static destructors while other threads still use the
// module records.
[[noreturn]] void system_exit(int status);

// The recorder's own log file under /mnt/SD0/SYSLOG, named from the local
// time; standard error when it cannot be opened. Returns 1.
int recorder_log_open();
void recorder_log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Waits while the record manager's status word is non-zero, at most count
// sleeps of step_ms. Returns the final status word.
int system_wait_record_idle(int count, int step_ms);
