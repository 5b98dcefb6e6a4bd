// NMEA 0183 sentence decoder shared by the recorder and the user interface.
//
// One decoder, two sentence tables: the recorder's (RMC and GSA, speed in
// km/h) and the user interface's (RMC, GGA, GLL, GSA, GSV, ZDA and a PGRME
// stub, speed in m/s). The decoder keeps no state of its own beyond the
// gps_info record it is handed, performs no input or output and allocates
// nothing.
//
// A sentence is decoded only when its checksum is present and right, and
// time and date fields are used only when they are well formed, so a
// corrupted line can never set a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using gps_mask_t = uint32_t;

// Change bits: a set bit means the decoder wrote the named data.
inline constexpr gps_mask_t NMEA_ONLINE = 0x1;
inline constexpr gps_mask_t NMEA_TIME = 0x2;
inline constexpr gps_mask_t NMEA_TIMERR = 0x4;
inline constexpr gps_mask_t NMEA_LATLON = 0x8;
inline constexpr gps_mask_t NMEA_ALTITUDE = 0x10;
inline constexpr gps_mask_t NMEA_SPEED = 0x20;
inline constexpr gps_mask_t NMEA_TRACK = 0x40;
inline constexpr gps_mask_t NMEA_CLIMB = 0x80;
inline constexpr gps_mask_t NMEA_STATUS = 0x100;
inline constexpr gps_mask_t NMEA_MODE = 0x200;
inline constexpr gps_mask_t NMEA_HDOP = 0x400;
inline constexpr gps_mask_t NMEA_VDOP = 0x800;
inline constexpr gps_mask_t NMEA_PDOP = 0x1000;
inline constexpr gps_mask_t NMEA_HERR = 0x8000;
inline constexpr gps_mask_t NMEA_VERR = 0x10000;
inline constexpr gps_mask_t NMEA_SATELLITE = 0x40000;
inline constexpr gps_mask_t NMEA_USED = 0x100000;
inline constexpr gps_mask_t NMEA_SPEEDERR = 0x200000;
inline constexpr gps_mask_t NMEA_CLIMBERR = 0x800000;
inline constexpr gps_mask_t NMEA_ERROR = 0x8000000;
inline constexpr gps_mask_t NMEA_NEWFIX = 0x10000000;

// Fix modes and statuses.
inline constexpr int32_t GPS_MODE_NOT_SEEN = 0;
inline constexpr int32_t GPS_MODE_NO_FIX = 1;
inline constexpr int32_t GPS_MODE_2D = 2;
inline constexpr int32_t GPS_MODE_3D = 3;
inline constexpr int32_t GPS_STATUS_NO_FIX = 0;
inline constexpr int32_t GPS_STATUS_FIX = 1;
inline constexpr int32_t GPS_STATUS_DGPS_FIX = 2;

inline constexpr int GPS_MAX_CHANNELS = 20;
// Longest sentence the decoder looks at.
inline constexpr size_t NMEA_MAX_SENTENCE = 164;

// The broken-down UTC time of a fix, laid out as the nine int32 fields of a
// standard broken-down time. tm_mon is 0 to 11, tm_year counts from 1900.
struct gps_tm {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;
    int32_t tm_year;
    int32_t tm_wday;
    int32_t tm_yday;
    int32_t tm_isdst;
};
static_assert(sizeof(gps_tm) == 36);

// The decoded GPS record. Zeroed by its owner.
struct gps_info {
    int32_t part;
    int32_t parts;  // part count of the satellite-view sequence
    gps_tm date;
    double subseconds;
    double fix_time;  // seconds since 1970, UTC
    int32_t mode;
    double latitude;   // degrees, south negative
    double longitude;  // degrees, west negative
    double altitude;   // metres
    double track;      // degrees
    double speed;      // km/h (recorder table) or m/s (user-interface table)
    double climb;      // metres per second
    double separation; // geoid separation, metres
    int32_t status;
    int32_t satellites_used;
    int32_t used[GPS_MAX_CHANNELS];
    double pdop;
    double hdop;
    double vdop;
    int32_t satellites;
    int32_t prn[GPS_MAX_CHANNELS];
    int32_t elevation[GPS_MAX_CHANNELS];
    int32_t azimuth[GPS_MAX_CHANNELS];
    int32_t ss[GPS_MAX_CHANNELS];
    char tag[8];  // table name of the last decoded sentence, not terminated when 8 long
    int32_t sentence_length;
    double last_fix_time;
    // Receivers that track several satellite systems send one GSA and one
    // GSV group per system each fix cycle; the used list and the view above
    // gather all systems of one cycle. They hold 20 satellites at most (the
    // record has room for no more): satellites_used and satellites count the
    // entries held, used_total and view_total all the satellites the cycle's
    // sentences report, which may be more.
    int32_t used_total;    // satellites used, all systems of the cycle
    int32_t view_total;    // satellites in view, all systems of the cycle
    double gsa_cycle;      // fix time the used tally belongs to
    double gsv_cycle;      // fix time the view tally belongs to
    uint32_t gsa_systems;  // systems whose GSA the tally holds (bit per system)
    uint32_t gsv_systems;  // systems whose GSV group the tally holds
    int32_t group_first;   // first view entry of the system group being read
    int32_t group_count;   // satellites in view the group's system reports
    // Receivers of NMEA 4.10 and later send one GSV group per system and
    // signal, so a satellite tracked on two signals is reported twice in a
    // cycle; it is held and counted once.
    uint16_t gsv_signals[16];   // signals whose group the view holds, per system
    int16_t system_view[16];    // satellites in view each system reports (most over its signals)
    uint8_t view_system[GPS_MAX_CHANNELS];  // system of each view entry
    int32_t group_system;       // system of the group being read
    int32_t group_prev_view;    // that system's count before the group
    uint8_t reserved[5100];
};
static_assert(sizeof(gps_info) == 5816);
static_assert(offsetof(gps_info, used_total) == 584);
static_assert(offsetof(gps_info, date) == 8);
static_assert(offsetof(gps_info, subseconds) == 48);
static_assert(offsetof(gps_info, mode) == 64);
static_assert(offsetof(gps_info, speed) == 104);
static_assert(offsetof(gps_info, status) == 128);
static_assert(offsetof(gps_info, pdop) == 216);
static_assert(offsetof(gps_info, tag) == 564);
static_assert(offsetof(gps_info, last_fix_time) == 576);

// A sentence decoder: (field count, field texts, record) -> change bits.
using nmea_decoder = gps_mask_t (*)(int count, const char* const* field, gps_info* info);

struct nmea_phrase {
    const char* name;
    int nf;  // minimum field count, field 0 included
    nmea_decoder decoder;
};

struct nmea_table {
    const nmea_phrase* rows;
    size_t count;
};

// The recorder's table (RMC with speed in km/h, GSA).
extern const nmea_table nmea_vextor_table;
// The user interface's table (RMC with speed in m/s, GGA, GLL, GSA, GSV, ZDA, PGRME).
extern const nmea_table nmea_frontend_table;

// Decodes one sentence ("$" ... "*hh", with or without its line end).
// Returns the change bits; 1 for a sentence too long, a known sentence with
// too few fields or one without a decoder; 0 for an unknown sentence or one
// whose checksum is missing or wrong. Nothing is changed unless a decoder ran.
gps_mask_t nmea_decode_sentence(std::string_view sentence, gps_info* info,
                                const nmea_table& table = nmea_vextor_table);

// Exclusive-or of the characters between "$" and "*" (or the end).
uint8_t nmea_checksum(std::string_view sentence);
// True when the sentence ends in "*hh" (optionally followed by a line end)
// and hh is the checksum of the text between "$" and "*".
bool nmea_checksum_ok(std::string_view sentence);

// Formats a sentence: when the text starts with "$", appends "*", the
// two-digit upper-case checksum and "\r\n", otherwise "\r\n". Returns the
// length written or -1 when the buffer is too small.
int nmea_send(char* out, size_t size, std::string_view text);
inline constexpr size_t NMEA_SEND_BUFFER = 8187;

// The mask dump: "time,latlon,mode,..." of the bits set.
std::string gps_show_mask(gps_mask_t mask);

// Seconds since 1970 of a broken-down UTC time (fractions not included);
// month and day outside their ranges are carried into the next unit.
double gps_mkgmtime(const gps_tm& t);
// The user's time zones: offset in seconds of a zone index (0 to 96, as the
// settings store it); 0 for an index out of range.
inline constexpr int GPS_ZONE_COUNT = 97;
int32_t gps_zone_offset(int index);
// Geoid separation in metres at a position (10-degree grid, bilinear).
double gps_geoid_separation(double latitude, double longitude);
