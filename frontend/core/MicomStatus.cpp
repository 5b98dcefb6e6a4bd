// Conversion of checked status frames into the values the UI shows.
#include "MicomFrame.h"

#include "common/log.h"
#include "frontend/core/SysUtils.h"

#include <cstdio>

#define PLOG(fmt, ...) ::dlog::ui_printf(tag, "m3PackParsing", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

MicomShownVoltage micomShownVoltage(double v) {
    if (v < 10.1 || v > 30.0) return {v, true};
    // The scan stops at the first of entries 0 to 200 whose threshold is not below v, and the
    // entry before it is shown: a stop at 5 shows entry 4. A stop at 0 has no earlier entry and
    // shows entry 0; a v above all thresholds shows entry 200.
    int i = 0;
    while (i <= 200 && voltageTableThreshold(i) < v) ++i;
    if (i > 200) return {voltageTableDisplay(200), false};
    if (i == 0) return {voltageTableDisplay(0), false};
    return {voltageTableDisplay(i - 1), false};
}

MicomStatus micomDecodeStatus(const MicomStatusFrame& f, const char* tag) {
    MicomStatus s;
    bool bad = false;
    uint8_t sum = micomStatusChecksum(f);
    // The checks do not return early, so one frame can log a checksum, a head and a status error
    // before its bytes are dumped.
    if (sum != f.checksum) {
        PLOG("MICOM : CHECKSUM ERROR (%02X:%02X)", sum, f.checksum);
        bad = true;
    }
    if (f.head != MICOM_STATUS_HEAD) {
        PLOG("MICOM : ID ERROR (%02X:%02X)", MICOM_STATUS_HEAD, f.head);
        bad = true;
    }
    if (f.status == MICOM_STATUS_ERROR) PLOG("MICOM : STATUS_FF ERROR");
    if (bad || f.status == MICOM_STATUS_ERROR) {
        PLOG("[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]", f.head, f.status, f.temperature[0],
             f.temperature[1], f.voltage[0], f.voltage[1], f.checksum);
        // valid is false and the readings keep their defaults, so callers must test valid first: 0
        // degrees and 0 V are no measurement here.
        return s;
    }
    s.valid = true;
    s.acc = f.status & MICOM_STATUS_ACC;
    s.extPower = f.status & MICOM_STATUS_EXTPOWER;
    s.powerKey = f.status & MICOM_STATUS_POWERKEY;
    s.temperature = micomTemperature(micomRawTemperature(f));
    s.rawVoltage = micomSupplyVoltage(micomRawVoltage(f));
    MicomShownVoltage shown = micomShownVoltage(s.rawVoltage);
    s.voltage = shown.shown;
    s.voltageOutOfRange = shown.outOfRange;
    return s;
}


void micomOverlayText(double shownVoltage, bool micOff, char* out, size_t size) {
    if (!out || size == 0) return;
    std::snprintf(out, size, "V%d.%03d   %2.1fV MIC %s", 1, 125, shownVoltage, micOff ? "OFF" : "ON");
}
