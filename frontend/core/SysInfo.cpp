/*
 * Builds the built-in contents of the two stored records, brings loaded records back within their
 * limits, and moves storage blocks to and from a descriptor. The defaults serve twice: as a
 * complete starting record, and as the source of replacement values when a loaded field fails its
 * check. Both sanitizers run a table of field offsets and limits through one shared routine, then
 * treat the floating-point touch coefficients separately. The transfer functions know nothing of
 * the record layouts and keep no state, so checking what was read is a separate step for the
 * caller.
 */
#include "frontend/core/SysInfo.h"

#include "common/log.h"
#include "framework/input.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <unistd.h>

// Clearing the whole record first gives the reserved words and every field not assigned below the
// value 0. Each default must itself lie within kSysInfoRanges, because sanitizeSysInfo copies it
// in without checking it again.
SysInfo defaultSysInfo() {
    SysInfo s;
    std::memset(&s, 0, sizeof s);
    s.formatMark0 = 66;
    s.formatMark1 = 49;
    s.formatMark2 = 48;
    s.f_frame = 1;
    s.f_sharp = 1;
    s.f_shade = 1;
    s.f_bright = 1;
    s.r_frame = 1;
    s.r_sharp = 1;
    s.r_shade = 1;
    s.r_bright = 1;
    s.r_location = 1;
    s.speaker = 2;
    s.voltage = 3;
    s.parkTime = 1;
    s.tempWarn = 1;
    s.tempOff = 1;
    s.lcd_off = 1;
    s.viewLayout = 2;
    s.menu_hide = 1;
    s.f_led = 1;
    s.r_led = 1;
    s.motion = 3;
    s.park_sensitive = 2;
    s.drive_sensitive = 2;
    s.ldwsSpeed = 1;
    s.park_r_rec = 1;
    s.TopHLineYPoint = 136;
    s.BottomHLineYPoint = 206;
    s.lTireXPoint = 100;
    s.rTireXPoint = 300;
    s.lOffset = 5;
    s.rOffset = 5;
    // These coefficients are placeholders: touchCalibrated stays 0, so sanitizeSysInfo does not
    // test them for invertibility.
    for (double& c : s.touchCoef) c = 1.0;
    return s;
}

// The magic is four bytes with no terminator, hence memcpy. Clearing the record first also gives
// the unused tail a fixed content, so two default blocks are identical byte for byte.
TinyStorage defaultTinyStorage() {
    TinyStorage t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.magic, TINYSTORAGE_MAGIC, 4);
    t.utcOffset = 83;
    t.TopHLineYPoint = 136;
    t.BottomHLineYPoint = 206;
    t.lTireXPoint = 100;
    t.rTireXPoint = 300;
    t.lOffset = 5;
    t.rOffset = 5;
    t.mmc_ratio = 4;
    for (double& c : t.touchCoef) c = 1.0;
    t.viewLayout = 2;
    return t;
}

namespace {

// One checked int32 field: its byte offset in the record and its limits, both inclusive. The name
// only feeds the log. A field without an entry is never checked and keeps its stored value.
struct Range {
    const char* name;
    size_t offset;
    int32_t lo, hi;
};

// The choices each field can take; the index tables of the readers rely on them.
constexpr Range kSysInfoRanges[] = {
    {"parkingOff", offsetof(SysInfo, parkingOff), 0, 1},
    {"micOff", offsetof(SysInfo, micOff), 0, 1},
    {"f_sharp", offsetof(SysInfo, f_sharp), 0, 2},
    {"f_shade", offsetof(SysInfo, f_shade), 0, 2},
    {"f_bright", offsetof(SysInfo, f_bright), 0, 2},
    {"r_sharp", offsetof(SysInfo, r_sharp), 0, 2},
    {"r_shade", offsetof(SysInfo, r_shade), 0, 2},
    {"r_bright", offsetof(SysInfo, r_bright), 0, 2},
    {"r_location", offsetof(SysInfo, r_location), 0, 1},
    {"mmc_ratio", offsetof(SysInfo, mmc_ratio), 0, 4},
    {"speaker", offsetof(SysInfo, speaker), 0, 4},
    {"alarm", offsetof(SysInfo, alarm), 0, 1},
    {"voltage", offsetof(SysInfo, voltage), 0, 4},
    {"parkTime", offsetof(SysInfo, parkTime), 0, 4},
    {"tempWarn", offsetof(SysInfo, tempWarn), 0, 2},
    {"tempOff", offsetof(SysInfo, tempOff), 0, 2},
    {"lcd_off", offsetof(SysInfo, lcd_off), 0, 3},
    {"viewLayout", offsetof(SysInfo, viewLayout), 0, 4},
    {"menu_hide", offsetof(SysInfo, menu_hide), 0, 1},
    {"f_led", offsetof(SysInfo, f_led), 0, 2},
    {"r_led", offsetof(SysInfo, r_led), 0, 2},
    {"motion", offsetof(SysInfo, motion), 0, 5},
    {"park_sensitive", offsetof(SysInfo, park_sensitive), 0, 4},
    {"drive_sensitive", offsetof(SysInfo, drive_sensitive), 0, 5},
    {"ldwsOnOff", offsetof(SysInfo, ldwsOnOff), 0, 1},
    {"ldwsSpeed", offsetof(SysInfo, ldwsSpeed), 0, 2},
    {"park_r_rec", offsetof(SysInfo, park_r_rec), 0, 1},
    {"ldwsCalibrated", offsetof(SysInfo, ldwsCalibrated), 0, 1},
    {"ldwsOnSwitch", offsetof(SysInfo, ldwsOnSwitch), 0, 3},
    // Lane points: anywhere on the 480 x 272 screen.
    {"TopHLineYPoint", offsetof(SysInfo, TopHLineYPoint), 0, 271},
    {"BottomHLineYPoint", offsetof(SysInfo, BottomHLineYPoint), 0, 271},
    {"lTireXPoint", offsetof(SysInfo, lTireXPoint), 0, 479},
    {"rTireXPoint", offsetof(SysInfo, rTireXPoint), 0, 479},
    {"lOffset", offsetof(SysInfo, lOffset), 0, 10},
    {"rOffset", offsetof(SysInfo, rOffset), 0, 10},
    {"touchCalibrated", offsetof(SysInfo, touchCalibrated), 0, 1},
};

// The lane points have tighter limits here than in kSysInfoRanges: a BottomHLineYPoint of 250
// passes there, but here it is replaced by 206.
constexpr Range kTinyRanges[] = {
    {"utcOffset", offsetof(TinyStorage, utcOffset), 0, 96},
    {"ldwsCalibrated", offsetof(TinyStorage, ldwsCalibrated), 0, 1},
    {"ldwsOnSwitch", offsetof(TinyStorage, ldwsOnSwitch), 0, 3},
    {"TopHLineYPoint", offsetof(TinyStorage, TopHLineYPoint), 0, 240},
    {"BottomHLineYPoint", offsetof(TinyStorage, BottomHLineYPoint), 0, 240},
    {"lTireXPoint", offsetof(TinyStorage, lTireXPoint), 0, 400},
    {"rTireXPoint", offsetof(TinyStorage, rTireXPoint), 0, 400},
    {"lOffset", offsetof(TinyStorage, lOffset), 0, 10},
    {"rOffset", offsetof(TinyStorage, rOffset), 0, 10},
    {"mmc_ratio", offsetof(TinyStorage, mmc_ratio), 0, 4},
    {"viewLayout", offsetof(TinyStorage, viewLayout), 0, 4},
};

// Fields are reached by byte offset, so the table must be the one written for R; the compiler does
// not check this. For example, a speaker of 7 lies outside 0 to 4, becomes the default 2 and adds
// one to the result.
template <class R, size_t N>
int check_ranges(R& rec, const R& def, const Range (&ranges)[N], const char* tag) {
    int fixed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&rec);
    auto* defs = reinterpret_cast<const unsigned char*>(&def);
    for (const Range& r : ranges) {
        int32_t v;
        std::memcpy(&v, bytes + r.offset, 4);
        if (v >= r.lo && v <= r.hi) continue;
        int32_t d;
        std::memcpy(&d, defs + r.offset, 4);
        ULOG(tag, "%s = %d out of range, default %d", r.name, v, d);
        std::memcpy(bytes + r.offset, &d, 4);
        ++fixed;
    }
    return fixed;
}

// False as soon as one coefficient is NaN or infinite.
bool coefficients_finite(const double (&c)[6]) {
    for (double v : c)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

// The range pass must come first: it reduces touchCalibrated to 0 or 1 before the branch below
// reads it. A stored 5 becomes 0, and the invertibility test is then skipped.
int sanitizeSysInfo(SysInfo& s) {
    const SysInfo def = defaultSysInfo();
    int fixed = check_ranges(s, def, kSysInfoRanges, "SysInfo");
    if (!coefficients_finite(s.touchCoef)) {
        ULOG("SysInfo", "touchCoef not finite, default");
        std::memcpy(s.touchCoef, def.touchCoef, sizeof s.touchCoef);
        // The flag is cleared along with the coefficients, since the defaults are no measured
        // calibration. The two changes count as one replacement.
        s.touchCalibrated = 0;
        ++fixed;
    } else if (s.touchCalibrated == 1) {
        // A stored calibration that cannot be inverted would map every touch
        // to one line or point, with no way back on screen.
        gui::TouchCalibration cal;
        std::copy(std::begin(s.touchCoef), std::end(s.touchCoef), cal.coef.begin());
        if (!cal.valid()) {
            ULOG("SysInfo", "touch calibration not invertible, default");
            std::memcpy(s.touchCoef, def.touchCoef, sizeof s.touchCoef);
            s.touchCalibrated = 0;
            ++fixed;
        }
    }
    return fixed;
}

// This record carries no touch calibration flag, so its coefficients are only tested for being
// finite. The magic is not examined here either.
int sanitizeTinyStorage(TinyStorage& t) {
    const TinyStorage def = defaultTinyStorage();
    int fixed = check_ranges(t, def, kTinyRanges, "TinyStorage");
    if (!coefficients_finite(t.touchCoef)) {
        ULOG("TinyStorage", "touchCoef not finite, default");
        std::memcpy(t.touchCoef, def.touchCoef, sizeof t.touchCoef);
        ++fixed;
    }
    return fixed;
}

// End of file is not an error: reading 1024 bytes from a 300-byte file returns true with got at
// 300, so callers needing a full block must compare got with len. With at >= 0 the descriptor's
// position stays where it was; otherwise the read advances it.
bool storageReadAt(int fd, void* buf, size_t len, off_t at, size_t& got) {
    got = 0;
    while (got < len) {
        ssize_t n = at >= 0 ? ::pread(fd, static_cast<char*>(buf) + got, len - got, at + static_cast<off_t>(got))
                            : ::read(fd, static_cast<char*>(buf) + got, len - got);
        // A signal that interrupts the call before any data moved is no failure; the same
        // remainder is requested again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Partial writes continue at the next byte: if 400 of 1024 bytes go out, the next call writes 624
// at at + 400. After a false result, the leading part may already have been written.
bool storageWriteAt(int fd, const void* buf, size_t len, off_t at) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(buf) + done, len - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since repeating a write that makes no progress could loop
        // forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
