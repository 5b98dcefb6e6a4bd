#include "common/nmea/nmea.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double KNOTS_TO_KMH = 1.852;
constexpr double KNOTS_TO_MPS = 0.51444444;
constexpr int MAX_FIELDS = NMEA_MAX_SENTENCE + 1;

bool is_empty(const char* f) { return f[0] == '\0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(const char* f, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!is_digit(f[i])) return false;
    return true;
}
int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// A malformed number reads as 0.
double to_double(const char* f) {
    const char* b = (*f == '+') ? f + 1 : f;
    double v = 0;
    auto r = std::from_chars(b, b + std::strlen(b), v);
    if (r.ec != std::errc() || !std::isfinite(v)) return 0;
    return v;
}

int to_int(const char* f) {
    const char* b = (*f == '+') ? f + 1 : f;
    int v = 0;
    auto r = std::from_chars(b, b + std::strlen(b), v);
    return r.ec == std::errc() ? v : 0;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month1) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month1 == 2 && leap(year)) return 29;
    return kDays[month1 - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

struct time_of_day {
    int hour, minute, second;
    double fraction;
};

// HHMMSS with an optional fraction. The field must hold six digits that
// form a time of day; nothing is read past the field's end.
bool parse_time(const char* f, time_of_day& t) {
    const size_t n = std::strlen(f);
    if (n < 6 || !all_digits(f, 6)) return false;
    if (n > 6) {
        if (f[6] != '.' || !all_digits(f + 7, n - 7)) return false;
    }
    t.hour = two_digits(f);
    t.minute = two_digits(f + 2);
    t.second = two_digits(f + 4);
    if (t.hour > 23 || t.minute > 59 || t.second > 60) return false;
    t.fraction = n > 7 ? to_double(f + 4) - t.second : 0.0;
    if (t.fraction < 0 || t.fraction >= 1) t.fraction = 0;
    return true;
}

struct civil_date {
    int year, month1, day;
};

bool valid_date(const civil_date& d) {
    return d.month1 >= 1 && d.month1 <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month1);
}

// DDMMYY, exactly six digits, of a real calendar day (2000 to 2099).
bool parse_date(const char* f, civil_date& d) {
    if (std::strlen(f) != 6 || !all_digits(f, 6)) return false;
    d.day = two_digits(f);
    d.month1 = two_digits(f + 2);
    d.year = 2000 + two_digits(f + 4);
    return valid_date(d);
}

void set_date(gps_info* info, const civil_date& d) {
    info->date.tm_mday = d.day;
    info->date.tm_mon = d.month1 - 1;
    info->date.tm_year = d.year - 1900;
}

void set_time(gps_info* info, const time_of_day& t) {
    info->date.tm_hour = t.hour;
    info->date.tm_min = t.minute;
    info->date.tm_sec = t.second;
    info->subseconds = t.fraction;
}

bool year_known(const gps_info* info) { return info->date.tm_year != 0; }

// The fix cycle the sentences being read belong to: its time of day. A
// time-only sentence (GGA) gives it before any date is known, when the fix
// time is still 0, and it moves exactly when the fix time does once a date
// is known.
double cycle_time(const gps_info* info) {
    return info->date.tm_hour * 3600.0 + info->date.tm_min * 60.0 + info->date.tm_sec + info->subseconds;
}

// A time of day without a date: when the hour goes back, the day has
// changed, so the stored date moves on by one calendar day.
void merge_time_of_day(gps_info* info, const time_of_day& t) {
    if (year_known(info) && t.hour < info->date.tm_hour) {
        const int64_t days = days_from_civil(info->date.tm_year + 1900, info->date.tm_mon + 1,
                                             info->date.tm_mday);
        civil_date next{};
        civil_from_days(days + 1, next.year, next.month1, next.day);
        set_date(info, next);
    }
    set_time(info, t);
}

gps_mask_t update_fix_time(gps_info* info) {
    const double ft = gps_mkgmtime(info->date) + info->subseconds;
    info->fix_time = ft;
    gps_mask_t mask = NMEA_TIME;
    if (ft != info->last_fix_time) {
        mask |= NMEA_NEWFIX;
        info->last_fix_time = ft;
    }
    return mask;
}

// DDMM.mmmm / DDDMM.mmmm with a hemisphere letter; an empty number leaves
// the stored value unchanged, as does one that is not a position.
bool parse_coordinate(const char* number, const char* hemisphere, char negative, double limit, double& out) {
    if (is_empty(number)) return false;
    const double value = to_double(number);
    double degrees = 0;
    const double minutes = std::modf(value / 100.0, &degrees) * 100.0;
    double result = degrees + minutes / 60.0;
    if (result > limit || result < 0) return false;
    if (hemisphere[0] == negative) result = -result;
    out = result;
    return true;
}

// The position of four fields (latitude, N/S, longitude, E/W). Only a
// complete position is stored: true when it was.
bool parse_lat_lon(const char* const* f, gps_info* info) {
    double lat = 0, lon = 0;
    if (!parse_coordinate(f[0], f[1], 'S', 90.0, lat) || !parse_coordinate(f[2], f[3], 'W', 180.0, lon)) return false;
    info->latitude = lat;
    info->longitude = lon;
    return true;
}

// A number field: false (and out unchanged) when the field is empty.
bool number_field(const char* f, double& out) {
    if (is_empty(f)) return false;
    out = to_double(f);
    return true;
}

gps_mask_t processRMC(int count, const char* const* field, gps_info* info, double knots) {
    gps_mask_t mask = 0;
    if (std::strcmp(field[2], "V") == 0) {
        if (info->status != GPS_STATUS_NO_FIX) {
            info->status = GPS_STATUS_NO_FIX;
            mask |= NMEA_STATUS;
        }
        if (info->mode > GPS_MODE_NO_FIX) {
            info->mode = GPS_MODE_NO_FIX;
            mask |= NMEA_MODE;
        }
        return mask | NMEA_ONLINE;
    }
    if (std::strcmp(field[2], "A") != 0) return 0;

    // Date and time are taken together, and only when both are well formed,
    // so a sentence at midnight carries exactly its own date.
    time_of_day t{};
    civil_date d{};
    if (count > 9 && parse_time(field[1], t) && parse_date(field[9], d)) {
        set_date(info, d);
        set_time(info, t);
        mask |= update_fix_time(info);
    }
    // An empty field sets nothing: an unknown course is not north, and a
    // sentence without a position is not a fix.
    double v = 0;
    if (number_field(field[7], v)) {
        info->speed = v * knots;
        mask |= NMEA_SPEED;
    }
    if (number_field(field[8], v)) {
        info->track = v;
        mask |= NMEA_TRACK;
    }
    if (!parse_lat_lon(field + 3, info)) return mask;
    mask |= NMEA_LATLON;
    if (info->status == GPS_STATUS_NO_FIX) {
        info->status = GPS_STATUS_FIX;
        mask |= NMEA_STATUS;
    }
    if (info->mode < GPS_MODE_2D) {
        info->mode = GPS_MODE_2D;
        mask |= NMEA_MODE;
    }
    return mask;
}

gps_mask_t processRMC_kmh(int count, const char* const* field, gps_info* info) {
    return processRMC(count, field, info, KNOTS_TO_KMH);
}
gps_mask_t processRMC_ms(int count, const char* const* field, gps_info* info) {
    return processRMC(count, field, info, KNOTS_TO_MPS);
}

// The satellite system a GSA or GSV sentence reports on, as a bit: the
// system id of NMEA 4.10 when given, else the talker, else (talker GN) the
// number range of its first satellite. 0 when it cannot be told.
uint32_t system_bit(const char* talker, int system_id, int first_prn) {
    int sys = 0;
    if (system_id >= 1 && system_id <= 15) {
        sys = system_id;
    } else if (talker[0] == 'G' && talker[1] == 'P') {
        sys = 1;
    } else if (talker[0] == 'G' && talker[1] == 'L') {
        sys = 2;
    } else if (talker[0] == 'G' && talker[1] == 'A') {
        sys = 3;
    } else if ((talker[0] == 'G' && talker[1] == 'B') || (talker[0] == 'B' && talker[1] == 'D')) {
        sys = 4;
    } else if (talker[0] == 'G' && talker[1] == 'Q') {
        sys = 5;
    } else if (talker[0] == 'G' && talker[1] == 'I') {
        sys = 6;
    } else if (first_prn >= 1 && first_prn <= 64) {
        sys = 1;  // GPS and its augmentation satellites
    } else if (first_prn >= 65 && first_prn <= 96) {
        sys = 2;
    } else if (first_prn >= 193 && first_prn <= 200) {
        sys = 5;
    } else if (first_prn >= 201 && first_prn <= 264) {
        sys = 4;
    } else if (first_prn >= 301 && first_prn <= 336) {
        sys = 3;
    }
    return sys ? (1u << sys) : 1u;
}

gps_mask_t processGSA(int count, const char* const* field, gps_info* info) {
    gps_mask_t mask = 0;
    if (!is_empty(field[2])) {
        const int mode = to_int(field[2]);
        if (!(mode == 0 && field[2][0] == 'E') && mode >= GPS_MODE_NOT_SEEN && mode <= GPS_MODE_3D) {
            info->mode = mode;
            mask |= NMEA_MODE;
        }
    }
    // NMEA 4.10 adds a system id after the three dilutions.
    const int dop = (count == 19) ? 15 : count - 3;
    if (number_field(field[dop], info->pdop)) mask |= NMEA_PDOP;
    if (number_field(field[dop + 1], info->hdop)) mask |= NMEA_HDOP;
    if (number_field(field[dop + 2], info->vdop)) mask |= NMEA_VDOP;
    int first = 0;
    for (int i = 3; i < dop && first == 0; ++i) first = to_int(field[i]);
    const uint32_t sys = system_bit(field[0], count == 19 ? to_int(field[18]) : 0, first);
    // One GSA per system and fix cycle: the used satellites of a cycle are
    // those of all its systems. A new fix time, or a system met twice,
    // begins the next cycle's tally.
    const double cycle = cycle_time(info);
    if (info->gsa_cycle != cycle || (info->gsa_systems & sys) || info->satellites_used < 0 ||
        info->satellites_used > GPS_MAX_CHANNELS) {
        info->gsa_cycle = cycle;
        info->gsa_systems = 0;
        info->used_total = 0;
        info->satellites_used = 0;
        for (int& u : info->used) u = 0;
    }
    info->gsa_systems |= sys;
    for (int i = 3; i < dop; ++i) {
        const int prn = to_int(field[i]);
        if (prn <= 0) continue;
        ++info->used_total;
        if (info->satellites_used < GPS_MAX_CHANNELS) info->used[info->satellites_used++] = prn;
    }
    return mask | NMEA_USED;
}

gps_mask_t processGGA(int, const char* const* field, gps_info* info) {
    gps_mask_t mask = NMEA_STATUS;
    // Quality 2 is a differential fix; the other nonzero qualities (RTK,
    // estimated, manual, simulated) count as a plain fix.
    const int quality = to_int(field[6]);
    info->status = quality <= 0 ? GPS_STATUS_NO_FIX : quality == 2 ? GPS_STATUS_DGPS_FIX : GPS_STATUS_FIX;
    if (info->status <= GPS_STATUS_NO_FIX) return mask;

    const double previous_fix_time = info->fix_time;
    time_of_day t{};
    if (parse_time(field[1], t)) {
        merge_time_of_day(info, t);
        if (year_known(info)) mask |= update_fix_time(info);
    }
    // The count sizes the used list, which holds at most 20.
    if (!is_empty(field[7])) {
        info->used_total = std::clamp(to_int(field[7]), 0, 99);
        info->satellites_used = std::min(info->used_total, GPS_MAX_CHANNELS);
    }
    // Without a position the sentence tells no fix: nothing of it is stored.
    if (!parse_lat_lon(field + 2, info)) return mask;
    if (is_empty(field[9])) {
        mask |= NMEA_LATLON;
        if (info->mode == GPS_MODE_3D) {
            info->mode = GPS_MODE_2D;
            mask |= NMEA_MODE;
        }
    } else {
        const double previous_altitude = info->altitude;
        info->altitude = to_double(field[9]);
        mask |= NMEA_LATLON | NMEA_ALTITUDE;
        if (info->mode < GPS_MODE_3D) {
            info->mode = GPS_MODE_3D;
            mask |= NMEA_MODE;
        }
        if (previous_altitude != 0 && info->fix_time != previous_fix_time)
            info->climb = (info->altitude - previous_altitude) / (info->fix_time - previous_fix_time);
        else
            info->climb = 0;
        mask |= NMEA_CLIMB;
    }
    info->separation = is_empty(field[11]) ? gps_geoid_separation(info->latitude, info->longitude)
                                           : to_double(field[11]);
    return mask;
}

gps_mask_t processGLL(int count, const char* const* field, gps_info* info) {
    if (std::strcmp(field[6], "A") != 0 || (count >= 8 && field[7][0] == 'N')) return NMEA_ERROR;
    gps_mask_t mask = 0;
    time_of_day t{};
    if (parse_time(field[5], t)) {
        merge_time_of_day(info, t);
        if (year_known(info)) mask |= update_fix_time(info);
    }
    if (!parse_lat_lon(field + 1, info)) return mask;
    mask |= NMEA_LATLON;
    info->status = (count >= 8 && field[7][0] == 'D') ? GPS_STATUS_DGPS_FIX : GPS_STATUS_FIX;
    mask |= NMEA_STATUS;
    if (info->mode < GPS_MODE_2D) {
        info->mode = GPS_MODE_2D;
        mask |= NMEA_MODE;
    }
    return mask;
}

gps_mask_t processZDA(int, const char* const* field, gps_info* info) {
    time_of_day t{};
    civil_date d{};
    if (!parse_time(field[1], t)) return NMEA_ERROR;
    const size_t ylen = std::strlen(field[4]);
    if (std::strlen(field[2]) != 2 || std::strlen(field[3]) != 2 || ylen != 4 ||
        !all_digits(field[2], 2) || !all_digits(field[3], 2) || !all_digits(field[4], 4))
        return NMEA_ERROR;
    d.day = to_int(field[2]);
    d.month1 = to_int(field[3]);
    d.year = to_int(field[4]);
    if (d.year < 1980 || !valid_date(d)) return NMEA_ERROR;
    set_date(info, d);
    set_time(info, t);
    return update_fix_time(info);
}

void clear_view(gps_info* info) {
    info->satellites = 0;
    info->view_total = 0;
    info->group_first = 0;
    info->group_count = 0;
    info->group_system = 0;
    info->group_prev_view = 0;
    info->gsv_systems = 0;
    for (int i = 0; i < GPS_MAX_CHANNELS; ++i) {
        info->prn[i] = info->elevation[i] = info->azimuth[i] = info->ss[i] = 0;
        info->view_system[i] = 0;
    }
    for (int s = 0; s < 16; ++s) {
        info->gsv_signals[s] = 0;
        info->system_view[s] = 0;
    }
}

// Satellites in view over all systems of the cycle: per system the most
// any of its signal groups reports, and never fewer than the view holds.
void count_view(gps_info* info) {
    int held[16] = {};
    for (int i = 0; i < info->satellites; ++i) ++held[info->view_system[i] & 15];
    int total = 0;
    for (int s = 0; s < 16; ++s) total += std::max<int>(info->system_view[s], held[s]);
    info->view_total = total;
}

// Takes the entries of the group being read out of the view.
void drop_group(gps_info* info) {
    for (int i = info->group_first; i < info->satellites && i < GPS_MAX_CHANNELS; ++i) {
        info->prn[i] = info->elevation[i] = info->azimuth[i] = info->ss[i] = 0;
        info->view_system[i] = 0;
    }
    info->satellites = info->group_first;
    info->system_view[info->group_system & 15] = static_cast<int16_t>(info->group_prev_view);
    info->group_count = 0;
    count_view(info);
}

int hex_digit(const char* f) {
    if (std::strlen(f) != 1) return -1;
    const char c = f[0];
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool held_in_view(const gps_info* info, int system, int prn) {
    for (int i = 0; i < info->satellites; ++i)
        if (info->prn[i] == prn && info->view_system[i] == system) return true;
    return false;
}

gps_mask_t processGSV(int count, const char* const* field, gps_info* info) {
    if (count < 4) {
        clear_view(info);
        return NMEA_ERROR;
    }
    const size_t plen = std::strlen(field[2]);
    if (plen == 0 || !all_digits(field[2], plen)) {
        clear_view(info);
        return NMEA_ERROR;
    }
    if (info->satellites < 0 || info->satellites > GPS_MAX_CHANNELS || info->group_first < 0 ||
        info->group_first > info->satellites || info->group_system < 0 || info->group_system > 15)
        clear_view(info);
    info->parts = to_int(field[1]);
    info->part = to_int(field[2]);
    // NMEA 4.10 ends a group's sentences with a signal id; a group without
    // one stands for all the signals of its system.
    const bool has_signal = (count - 4) % 4 == 1;
    const int sets_end = has_signal ? count - 1 : count;
    const int signal = has_signal ? hex_digit(field[count - 1]) : -1;
    const uint16_t signals = signal >= 0 ? static_cast<uint16_t>(1u << signal) : 0xFFFF;
    if (info->part == 1) {
        // One group per system and signal each fix cycle: the view of a
        // cycle is that of all its systems and signals. A new cycle time, or
        // a system and signal met twice, begins the next cycle's view.
        const uint32_t sys_bit = system_bit(field[0], 0, sets_end > 4 ? to_int(field[4]) : 0);
        const int sys = __builtin_ctz(sys_bit) & 15;
        const double cycle = cycle_time(info);
        if (info->gsv_cycle != cycle || (info->gsv_signals[sys] & signals)) clear_view(info);
        info->gsv_cycle = cycle;
        info->gsv_systems |= sys_bit;
        info->gsv_signals[sys] |= signals;
        info->group_first = info->satellites;
        info->group_system = sys;
        info->group_prev_view = info->system_view[sys];
        info->group_count = std::clamp(to_int(field[3]), 0, 99);
        info->system_view[sys] = static_cast<int16_t>(std::max<int>(info->system_view[sys], info->group_count));
    }
    const int sys = info->group_system;
    for (int i = 4; i + 3 < sets_end && info->satellites < GPS_MAX_CHANNELS; i += 4) {
        const int prn = to_int(field[i]);
        // A satellite already held from another of its signals counts once.
        if (prn == 0 || held_in_view(info, sys, prn)) continue;
        const int n = info->satellites++;
        info->prn[n] = prn;
        info->elevation[n] = to_int(field[i + 1]);
        info->azimuth[n] = to_int(field[i + 2]);
        info->ss[n] = to_int(field[i + 3]);
        info->view_system[n] = static_cast<uint8_t>(sys);
    }
    count_view(info);
    if (info->part == info->parts) {
        for (int i = 0; i < info->satellites; ++i)
            if (info->azimuth[i] != 0) return NMEA_SATELLITE;
        // A group without positions tells nothing about the sky.
        drop_group(info);
    }
    return NMEA_ERROR;
}

gps_mask_t processPGRME(int, const char* const*, gps_info*) { return 0; }

constexpr nmea_phrase kVextorPhrases[] = {
    {"RMC", 9, processRMC_kmh}, {"GGA", 13, nullptr}, {"GLL", 7, nullptr},
    {"GSA", 17, processGSA},    {"GSV", 0, nullptr},  {"VTG", 0, nullptr},
    {"ZDA", 7, nullptr},        {"PGRMC", 0, nullptr}, {"PGRME", 7, nullptr},
    {"PGRMI", 0, nullptr},      {"PGRMO", 0, nullptr},
};

constexpr nmea_phrase kFrontendPhrases[] = {
    {"RMC", 9, processRMC_ms},   {"GGA", 13, processGGA},  {"GLL", 7, processGLL},
    {"GSA", 17, processGSA},     {"GSV", 0, processGSV},   {"VTG", 0, nullptr},
    {"ZDA", 7, processZDA},      {"PGRMC", 0, nullptr},    {"PGRME", 7, processPGRME},
    {"PGRMI", 0, nullptr},       {"PGRMO", 0, nullptr},
};

const int8_t kGeoid[19][37] = {
#include "common/nmea/geoid.inc"
};

bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

const nmea_table nmea_vextor_table = {kVextorPhrases, std::size(kVextorPhrases)};
const nmea_table nmea_frontend_table = {kFrontendPhrases, std::size(kFrontendPhrases)};

uint8_t nmea_checksum(std::string_view s) {
    uint8_t sum = 0;
    size_t i = (!s.empty() && s[0] == '$') ? 1 : 0;
    for (; i < s.size() && s[i] != '*'; ++i) sum ^= static_cast<uint8_t>(s[i]);
    return sum;
}

bool nmea_checksum_ok(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (s.size() < 4 || s[0] != '$') return false;
    const size_t star = s.find('*');
    if (star == std::string_view::npos || star + 3 != s.size()) return false;
    for (size_t i = 1; i < star; ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7E) return false;
    if (!is_hex(s[star + 1]) || !is_hex(s[star + 2])) return false;
    const int given = hex_value(s[star + 1]) * 16 + hex_value(s[star + 2]);
    return given == nmea_checksum(s);
}

gps_mask_t nmea_decode_sentence(std::string_view sentence, gps_info* info, const nmea_table& table) {
    if (sentence.size() > NMEA_MAX_SENTENCE) return 1;
    if (!nmea_checksum_ok(sentence)) return 0;

    char buf[NMEA_MAX_SENTENCE + 1];
    size_t n = 0;
    for (; n < sentence.size(); ++n) {
        const char c = sentence[n];
        if (c == '*' || static_cast<unsigned char>(c) < 0x20) break;
        buf[n] = c;
    }
    buf[n] = '\0';

    const char* field[MAX_FIELDS];
    int count = 0;
    field[count++] = buf + 1;
    for (size_t i = 1; i < n; ++i) {
        if (buf[i] == ',') {
            buf[i] = '\0';
            field[count++] = buf + i + 1;
        }
    }
    const size_t tag_len = std::strlen(field[0]);

    for (size_t r = 0; r < table.count; ++r) {
        const nmea_phrase& row = table.rows[r];
        const size_t name_len = std::strlen(row.name);
        bool match;
        if (name_len == 3)
            match = tag_len == 5 && std::strcmp(field[0] + 2, row.name) == 0;
        else
            match = std::strcmp(field[0], row.name) == 0;
        if (!match) continue;
        if (row.decoder == nullptr || count < row.nf) return 1;
        const gps_mask_t mask = row.decoder(count, field, info);
        std::memset(info->tag, 0, sizeof(info->tag));
        std::memcpy(info->tag, row.name, std::min(name_len, sizeof(info->tag)));
        info->sentence_length = static_cast<int32_t>(sentence.size());
        return mask;
    }
    return 0;
}

int nmea_send(char* out, size_t size, std::string_view text) {
    int n;
    if (!text.empty() && text[0] == '$')
        n = std::snprintf(out, size, "%.*s*%02X\r\n", static_cast<int>(text.size()), text.data(),
                          nmea_checksum(text));
    else
        n = std::snprintf(out, size, "%.*s\r\n", static_cast<int>(text.size()), text.data());
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

std::string gps_show_mask(gps_mask_t mask) {
    static constexpr struct {
        gps_mask_t bit;
        const char* name;
    } kNames[] = {
        {NMEA_TIME, "time"},     {NMEA_LATLON, "latlon"},     {NMEA_MODE, "mode"},
        {NMEA_ALTITUDE, "altitude"}, {NMEA_TRACK, "track"},   {NMEA_SPEED, "speed"},
        {NMEA_CLIMB, "climb"},   {NMEA_TIMERR, "timerr"},     {NMEA_HERR, "herr"},
        {NMEA_VERR, "verr"},     {NMEA_SPEEDERR, "speederr"}, {NMEA_CLIMBERR, "climberr"},
    };
    std::string out;
    for (const auto& n : kNames) {
        if (mask & n.bit) {
            out += n.name;
            out += ',';
        }
    }
    if (!out.empty()) out.pop_back();
    return out;
}

double gps_mkgmtime(const gps_tm& t) {
    int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
    int64_t mon = t.tm_mon;
    year += mon / 12;
    mon %= 12;
    if (mon < 0) {
        mon += 12;
        --year;
    }
    const int64_t days = days_from_civil(year, static_cast<int>(mon) + 1, 1) + t.tm_mday - 1;
    return static_cast<double>(days) * 86400.0 + t.tm_hour * 3600.0 + t.tm_min * 60.0 + t.tm_sec;
}

double gps_geoid_separation(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return 0;
    lat = std::clamp(lat, -90.0, 90.0);
    lon = std::clamp(lon, -180.0, 180.0);
    const int row = std::min(static_cast<int>(std::floor((lat + 90.0) / 10.0)), 18);
    const int col = std::min(static_cast<int>(std::floor((lon + 180.0) / 10.0)), 36);
    const int row2 = std::min(row + 1, 18);
    const int col2 = std::min(col + 1, 36);
    const double fy = (lat + 90.0) / 10.0 - row;
    const double fx = (lon + 180.0) / 10.0 - col;
    const double a = kGeoid[row][col] * (1 - fx) + kGeoid[row][col2] * fx;
    const double b = kGeoid[row2][col] * (1 - fx) + kGeoid[row2][col2] * fx;
    return a * (1 - fy) + b * fy;
}

namespace {
// Offsets by index range, in minutes (the last index of each range).
struct zone_range {
    int last;
    int minutes;
};
constexpr zone_range kZoneRanges[] = {
    {0, -660}, {1, -600}, {2, -540}, {4, -480}, {7, -420}, {11, -360}, {14, -300}, {15, -270},
    {20, -240}, {21, -210}, {27, -180}, {28, -120}, {30, -60}, {34, 0}, {40, 60}, {50, 120},
    {55, 180}, {56, 210}, {62, 240}, {63, 270}, {65, 300}, {67, 330}, {68, 345}, {71, 360},
    {72, 390}, {74, 420}, {80, 480}, {83, 540}, {85, 570}, {90, 600}, {92, 660}, {96, 720},
};

struct zone_table {
    int32_t seconds[GPS_ZONE_COUNT];
    constexpr zone_table() : seconds{} {
        int index = 0;
        for (const auto& r : kZoneRanges)
            for (; index <= r.last; ++index) seconds[index] = r.minutes * 60;
    }
};
constexpr zone_table kZones;
static_assert(kZones.seconds[31] == 0 && kZones.seconds[67] == 19800 && kZones.seconds[68] == 20700);
static_assert(kZones.seconds[96] == 43200 && kZones.seconds[0] == -39600);
}  // namespace

int32_t gps_zone_offset(int index) {
    if (index < 0 || index >= GPS_ZONE_COUNT) return 0;
    return kZones.seconds[index];
}
