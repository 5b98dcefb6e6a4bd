// The status and switch record of the UI: one global instance, shared by
// every thread without a lock (each word is atomic; each field has one
// writer at a time). The screens refer to the record's 32-bit words by
// index, so every field keeps its word.
#pragma once

#include "frontend/core/AppRecord.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The three doubles come first so that they sit on 8-byte boundaries without a gap, and the 32-bit
// words follow one after another. A field's byte offset is therefore its word index times 4, for
// example recordMode at 16 * 4 = 64. Each load or store is atomic by itself, but two fields read
// in turn may come from different moments. A field added in the middle would move every later
// index.
struct SysStat {
    using W = std::atomic<int32_t>;

    // Read it through the atomic: two separate 32-bit loads by word index could pair an old half
    // with a new one.
    std::atomic<double> voltage{0};           // words 0-1: supply voltage as shown, V
    std::atomic<double> rawVoltage{0};        // words 2-3: by the linear conversion, V
    std::atomic<double> boardTemperature{0};  // words 4-5: degC
    W hotTemperature{0};                      // 6
    W acc{1};                                 // 7: ignition, 1 = on
    W volt24{0};                              // 8: 24-V system
    W word9{0};                               // 9
    W backlightOn{1};                         // 10
    W recorderReady{0};                       // 11
    W plannedStop{0};                         // 12
    W rearRecording{1};                       // 13
    W gpsConnected{0};                        // 14
    W gpsAnnounced{0};                        // 15
    W recordMode{1};                          // 16: 1 driving, 2 parking
    W silverSkin{0};                          // 17
    W viewMode{0};                            // 18
    W word19{0};                              // 19
    W word20{0};                              // 20
    W tvOutRequest{0};                        // 21
    W tvOutActive{0};                         // 22
    W timeoutStage{1};                        // 23
    W voltageOutOfRange{0};                   // 24
    W countParkingEvents{1};                  // 25
    W accOnMode{1};                           // 26
    W temperature{0};                         // 27: debug "temperature"
    W lcdOffChoice3{0};                       // 28
    W nodelete{0};                            // 29
    W highTempNoCheck{0};                     // 30
    W tempCheckTimeSet{250};                  // 31
    W versionDebug{0};                        // 32
    W debugGensor{0};                         // 33
    W debugChangeMode{0};                     // 34
    W debugChangeModeTime{120};               // 35
    W debugChangeRec{0};                      // 36
    W debugChangeRecTime{120};                // 37
    W debugGps{0};                            // 38
    W debugParkingSet{0};                     // 39
    W debugVoltage{0};                        // 40
    W debugBootTimes{0};                      // 41
    W debugFFAT{0};                           // 42
    W debugLDWS{0};                           // 43
    W resetTouch{0};                          // 44
    W debugTemperature{0};                    // 45
    W debugIntegrate{0};                      // 46
    W debugFocus{0};                          // 47
    W debugDumpCount{0};                      // 48
    W debugWatchDog{0};                       // 49
    std::atomic<uint8_t> alphaBlendCache{0};  // 50 (first byte)
    // Named filler: 1 + 3 bytes make up word 50, so simulatedAcc starts at 51 * 4 = 204.
    uint8_t pad50[3]{};
    W simulatedAcc{0};                        // 51
    W gpsSpeed{0};                            // 52: km/h
    W liveHold{1};                            // 53
    W booting{1};                             // 54
    W jackLost{0};                            // 55
    W cardSpaceInfo{0};                       // 56
    W manualEventLock{1};                     // 57
    W captureRestart{0};                      // 58
    W liveViewShown{0};                       // 59
    W modeChangePending{0};                   // 60
    W accHold{0};                             // 61
    W screenChanging{0};                      // 62
    W leavingMenus{0};                        // 63
    W pageSwitchPending{0};                   // 64
    W bootTimes{0};                           // 65
    W keepRegionSize{0};                      // 66
    W word67{0};                              // 67
};

// Must follow the struct: the index of the last word, 67, plus one.
inline constexpr size_t SYSSTAT_WORDS = 68;
// Indexing by word needs atomics as large as the plain value; one that carried a lock would be
// larger and push the fields behind it off their words.
static_assert(sizeof(std::atomic<int32_t>) == 4 && sizeof(std::atomic<double>) == 8);
// 68 * 4 = 272 bytes. One extra word gives 276, which the 8-byte alignment of the doubles rounds
// up to 280, and the build stops. One word fewer gives 268, which rounds up to 272 again, so the
// offset checks below are needed as well.
static_assert(sizeof(SysStat) == SYSSTAT_WORDS * 4);
// These checks pin single fields, so a word inserted or removed ahead of one of them stops the
// build. A swap of two fields of equal size is noticed when one of them is listed here.
static_assert(offsetof(SysStat, hotTemperature) == 6 * 4);
static_assert(offsetof(SysStat, acc) == 7 * 4);
static_assert(offsetof(SysStat, recorderReady) == 11 * 4);
static_assert(offsetof(SysStat, plannedStop) == 12 * 4);
static_assert(offsetof(SysStat, recordMode) == 16 * 4);
static_assert(offsetof(SysStat, tvOutRequest) == 21 * 4);
static_assert(offsetof(SysStat, voltageOutOfRange) == 24 * 4);
static_assert(offsetof(SysStat, temperature) == 27 * 4);
static_assert(offsetof(SysStat, nodelete) == 29 * 4);
static_assert(offsetof(SysStat, debugWatchDog) == 49 * 4);
static_assert(offsetof(SysStat, alphaBlendCache) == 50 * 4);
static_assert(offsetof(SysStat, simulatedAcc) == 51 * 4);
static_assert(offsetof(SysStat, liveHold) == 53 * 4);
static_assert(offsetof(SysStat, jackLost) == 55 * 4);
static_assert(offsetof(SysStat, captureRestart) == 58 * 4);
static_assert(offsetof(SysStat, liveViewShown) == 59 * 4);
static_assert(offsetof(SysStat, modeChangePending) == 60 * 4);
static_assert(offsetof(SysStat, accHold) == 61 * 4);
