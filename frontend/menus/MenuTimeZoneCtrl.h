// The date, time and time-zone page: seven fields (year, month, day, AM/PM,
// hour, minute, zone); a touch selects a field, "up" and "down" step it and
// every step reaches the board clock at once. The clock holds the local time
// of the chosen zone, so a zone step moves it by the difference of the two
// offsets. The zone is stored, sent to the recorder and written to the
// hardware clock once, when the page is left.
#pragma once

#include "frontend/menus/MenuPage.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace timepage {

enum Field { Year, Month, Day, Afternoon, Hour, Minute, Utc, FieldCount };

// What the page shows of the clock, in integers.
struct Fields {
    int year = 2013, month = 1, day = 1, hour = 0, minute = 0;
    bool operator==(const Fields&) const = default;
};

inline constexpr int kZoneCount = 97;
inline constexpr int kDefaultZone = 83;
inline constexpr int kFirstYear = 2013;
inline constexpr int kLastYear = 2037;

bool isLeapYear(int year);
// 30, 31, 28 or 29.
int daysInMonth(int year, int month);
// A zone index outside the table becomes the default zone.
int checkedZone(int index);
// The zone after "up" (index - 1, wrapping to 96) or "down" (index + 1,
// wrapping to 0).
int steppedZone(int index, bool up);
// The zone's offset from UTC in seconds (the default zone's for an index
// outside the table).
int32_t zoneOffset(int index);
// One "up" or "down" on a date or time field (not the zone, not AM/PM).
// False when the step is refused (the shown year is beyond the last year);
// the fields are then unchanged.
bool step(Fields& f, Field field, bool up);
// The fields of a broken-down local time, and the time with the fields put
// in (seconds and the rest kept).
Fields fieldsOf(const struct tm& tm);
struct tm withFields(struct tm tm, const Fields& f);

}  // namespace timepage

class MenuTimeZoneCtrl : public MenuPage {
public:
    MenuTimeZoneCtrl();
    ~MenuTimeZoneCtrl();

    void getSysInfo() override;
    void setSysInfo() override;
    bool init() override;
    void show(bool on) override;
    bool release() override;
    bool loadingCurrentWindows() override;
    void runTimeOutEvent() override;
    void restartInputTimer() override;
    void buttons_getPress(gui::Window* window, int x, int y) override;
    gui::Widget* buttons_getRelese(gui::Window* window, int x, int y) override;

    void setTimeZone(int index);
    // Puts the fields into the clock; false (logged "ERROR") when they make
    // no time, and the 1-s update then stays stopped.
    bool setCurrentClock(const timepage::Fields& f);
    void updateClockLabels();
    void stepUp();
    void stepDown();

    // What the page shows (tests).
    timepage::Fields shown() const;
    int zone() const { return zoneIndex.load(); }
    int currentField() const { return field.load(); }

protected:
    void runHandleInput() override;

private:
    void stepField(bool up);
    void writeLabels(const timepage::Fields& f, const struct tm& tm);
    void startClockUpdates();
    void stopClockUpdates();
    void selectField(int index);
    // Stores a changed zone, tells the recorder and writes the hardware
    // clock; true when the store worked.
    bool commit();

    static constexpr const char* kFieldWidgets[timepage::FieldCount] = {"year", "month", "day", "afternoon",
                                                                        "hour", "minute", "utc"};
    static constexpr const char* kLabelWidgets[timepage::FieldCount] = {
        "year_label", "month_label", "day_label", "afternoon_label", "hour_label", "minute_label", "utc_label"};

    // The model and the labels: the step and the 1-s update both hold it.
    mutable std::mutex modelMutex;
    timepage::Fields model;
    bool labelsLive = false;
    gui::Widget* fieldWidgets[timepage::FieldCount] = {};
    gui::Label* labels[timepage::FieldCount] = {};
    gui::Widget* homeButton = nullptr;
    gui::Widget* upButton = nullptr;
    gui::Widget* downButton = nullptr;

    std::atomic<int> zoneIndex{timepage::kDefaultZone};
    std::atomic<int> field{timepage::Year};
    // Set by every change of the clock or the zone, cleared by commit.
    std::atomic<bool> clockChanged{false};
    std::mutex timerMutex;
    MMSTimer* updateTimer = nullptr;
};
