// The board's "report" driver: /dev/input/event1 is a FIFO under the board
// root that carries Linux input events. The stand-in driver adds what a
// FIFO lacks: the exclusive grab (EVIOCGRAB), held across processes.
#pragma once

#include <cstdint>
#include <string>

namespace board_report {

inline constexpr const char* REPORT_DEVICE = "/dev/input/event1";

// Creates the FIFO under the board root (when missing). 0 or -1.
int make_fifo();
// Writes one EV_MSC/MSC_RAW event with the mask, and the EV_SYN after it,
// to the FIFO (opened without blocking; -1 when nobody reads it).
int write_report(uint32_t mask);
// The mask of a scenario word: a number (0x..., decimal) or a report name
// ("rcamin", "rcamout", "reboot", "gpsconn", "gpsdisconn", "uartoe",
// "naviin", "naviout", "gpspwron", "gpspwroff", "nocapture"). -1 unknown.
int64_t mask_of(const std::string& word);

}  // namespace board_report
