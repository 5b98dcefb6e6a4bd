// GPS receiver of the recorder (module "event/event.gps").
//
// gps_thread reads the receiver on /dev/ttyTCC1 (9600 baud, 8N1, line mode),
// decodes every NMEA sentence, decides when the receiver has a fix and when
// it has lost it, reports both on the "report" device, sets the wall clock
// and the hardware clock once per fix from the receiver's time and the
// user's time zone, publishes the speed in the configuration record and
// hands time, position and speed to the capture driver for the frame headers.
#pragma once

#include "common/nmea/nmea.h"

#include <cstddef>
#include <cstdint>

inline constexpr const char* GPS_DEVICE = "/dev/ttyTCC1";
inline constexpr const char* GPS_REPORT_ATTR = "/sys/devices/platform/report/gps";
inline constexpr int GPS_TIMEZONES = 97;
inline constexpr size_t GPS_LINE_MAX = 256;

// The GPS block handed to the capture driver after each decoded sentence.
// Time and date are the fix's UTC fields; month 0 to 11, year - 2000.
struct gps_capture_info {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t spare0;
    float latitude;       // degrees, south negative
    int32_t north;        // 1 north or on the equator, 0 south
    float longitude;      // degrees, west negative
    int32_t east;         // 1 east or on the prime meridian, 0 west
    float speed;          // km/h
    uint8_t day;
    uint8_t month;        // 0 to 11
    uint8_t year;         // year - 2000
    uint8_t spare1;
};
static_assert(sizeof(gps_capture_info) == 28);
static_assert(offsetof(gps_capture_info, latitude) == 4);
static_assert(offsetof(gps_capture_info, speed) == 20);
static_assert(offsetof(gps_capture_info, day) == 24);

// Creates gps_thread. 0, or -1 when the thread cannot be created.
int gps_thread_start();
// Clears the run flag, joins the thread and closes the port.
void gps_thread_stop();
// Asks the thread to reopen its port at the start of its next pass.
int gps_request_reopen();
// The decoded record (owned by the thread; other threads only read it).
gps_info* gps_get_info();

// Opens and sets up the port (9600 baud, 8N1, canonical input). Returns the
// descriptor or -1.
int gps_open(const char* path);
void gps_close();
// Reads the available bytes of one line and handles it when it ends.
// Returns 1 when an intact sentence (checksum right) was decoded, 0 for any
// other text or a partial line, -1 when nothing but line ends was there.
int gps_read_lines();
// Sets the clocks once per fix. Returns 1 when they were set now.
int gps_set_system_time();

// Time-zone offset in seconds of a timeZone index (0 to 96); 0 for an index
// outside the table (logged).
int32_t gps_timezone_offset(int index);

// What the capture driver receives; the default hands the block to
// hal_capture_set_gps_info with the month as 1 to 12.
using gps_capture_sink = int (*)(const gps_capture_info& info);
void gps_set_capture_sink(gps_capture_sink sink);
int gps_capture_to_hal(const gps_capture_info& info);

// Test access: the thread's state without the thread.
// Zeroes the records and counters and opens the port (nullptr: none).
void gps_init_state(const char* path);
// One pass of the thread's loop; wait_ms bounds the wait for input.
void gps_pass(int wait_ms = 1000);
// Closes the port and forgets the state.
void gps_release_state();
