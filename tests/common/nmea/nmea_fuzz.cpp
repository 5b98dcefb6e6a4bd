// libFuzzer harness: every line of the input goes through both tables, and
// the record must stay within its ranges whatever the input.
#include "common/nmea/nmea.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Traps rather than returning a result, because libFuzzer reports a crash together with the input
// that caused it.
void check(const gps_info& g) {
    if (g.satellites < 0 || g.satellites > GPS_MAX_CHANNELS) __builtin_trap();
    if (g.satellites_used < 0 || g.satellites_used > GPS_MAX_CHANNELS) __builtin_trap();
    if (g.mode < GPS_MODE_NOT_SEEN || g.mode > GPS_MODE_3D) __builtin_trap();
    // The date is judged only once a year is stored: a fresh record has day 0, which the range 1
    // to 31 would refuse.
    if (g.date.tm_year != 0 && (g.date.tm_mon < 0 || g.date.tm_mon > 11 || g.date.tm_mday < 1 ||
                                g.date.tm_mday > 31 || g.date.tm_hour > 23 || g.date.tm_min > 59))
        __builtin_trap();
    if (g.latitude < -90 || g.latitude > 90 || g.longitude < -180 || g.longitude > 180) __builtin_trap();
}

}  // namespace

// Both records live for the whole input, so a line also meets the date, position and satellite
// view left by earlier lines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    gps_info rec{}, ui{};
    while (!all.empty()) {
        const size_t end = all.find('\n');
        const std::string_view line = all.substr(0, end);
        nmea_decode_sentence(line, &rec, nmea_vextor_table);
        nmea_decode_sentence(line, &ui, nmea_frontend_table);
        check(rec);
        check(ui);
        // Must leave before the line below: npos + 1 wraps to 0, nothing would be removed and the
        // loop would never end.
        if (end == std::string_view::npos) break;
        all.remove_prefix(end + 1);
    }
    return 0;
}
