/*
 * Lets the user step the date, time and zone while the board clock follows. The functions in
 * timepage do the calendar arithmetic on plain Fields; the class ties them to the widgets, a 1-s
 * timer and the clock. A touch selects a field, stepField changes the model and sets the clock,
 * and updateClockLabels reads the clock back into model and labels. modelMutex guards the model,
 * the labels and the field widgets, timerMutex the timer pointer. Closing stops the timer before
 * the base class hides the page.
 */
#include "frontend/menus/MenuTimeZoneCtrl.h"

#include "common/board_clock.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "common/nmea/nmea.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/PopupCtrl.h"

#include <cstdio>
#include <cstring>

// __VA_OPT__ drops the comma when a message has no arguments.
#define TLOG(fmt, ...) ULOG("MenuTimeZoneCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace timepage {

// Enough between kFirstYear and kLastYear, as no century year without a leap day, such as 2100,
// falls between them.
bool isLeapYear(int year) { return year % 4 == 0; }

namespace {
// April, June, September and November.
bool thirtyDays(int month) { return month >= 0 && month < 16 && ((0xA50 >> month) & 1); }

// A February day that does not exist in the year becomes the 1st.
int februaryDay(int day, int year) {
    return (day > 28 && !isLeapYear(year)) || (day > 29 && isLeapYear(year)) ? 1 : day;
}
}  // namespace

int daysInMonth(int year, int month) {
    if (month == 2) return isLeapYear(year) ? 29 : 28;
    // Months count from 1. For April 0xA50 >> 4 is 0xA5, whose lowest bit is 1, so 30 days; for
    // May 0xA50 >> 5 is 0x52, lowest bit 0, so 31.
    return thirtyDays(month) ? 30 : 31;
}

int checkedZone(int index) { return index < 0 || index >= kZoneCount ? kDefaultZone : index; }

int steppedZone(int index, bool up) {
    // A bad index is replaced before stepping: it becomes 83, so "up" gives 82 and "down" 84.
    index = checkedZone(index);
    if (up) return index - 1 < 0 ? kZoneCount - 1 : index - 1;
    return index + 1 > kZoneCount - 1 ? 0 : index + 1;
}

int32_t zoneOffset(int index) { return gps_zone_offset(checkedZone(index)); }

bool step(Fields& f, Field field, bool up) {
    if (field == Utc || field == Afternoon || field < 0 || field >= FieldCount) return false;
    // Beyond the last year only "down" on the year is taken, to come back.
    if (f.year > kLastYear && !(field == Year && !up)) return false;
    // Works on a copy, so that the caller's fields change only when the step is taken.
    Fields n = f;
    const int d = up ? 1 : -1;
    switch (field) {
    case Year:
        // At 2037 "up" leaves the year as it is and still counts as taken. From 2040 "down" gives
        // 2039, so the way back goes year by year.
        n.year = up ? std::min(f.year + 1, kLastYear) : std::max(f.year - 1, kFirstYear);
        // From 29 February 2016 either direction leads to a year without that day, and the date
        // becomes 1 February.
        if (f.month == 2) n.day = februaryDay(f.day, n.year);
        break;
    case Month: {
        int m = f.month + d;
        // The month wraps on its own: "up" from December gives January of the same year.
        if (m > 12) m = 1;
        if (m <= 0) m = 12;
        n.month = m;
        if (m == 2) n.day = februaryDay(f.day, f.year);
        // 31 March stepped up becomes 1 April, not 30 April.
        if (thirtyDays(m) && f.day == 31) n.day = 1;
        break;
    }
    case Day:
        if (up) {
            int v = f.day + 1;
            if (f.month == 2) {
                if ((f.day >= 28 && !isLeapYear(f.year)) || (f.day >= 29 && isLeapYear(f.year))) v = 1;
            } else if (thirtyDays(f.month)) {
                // Day 30 gives 31 % 31 = 0, which becomes 1; day 29 gives 30 and stays.
                v %= 31;
                if (v == 0) v = 1;
            } else {
                v %= 32;
                if (v == 0) v = 1;
            }
            n.day = v;
        } else {
            int v = std::max(f.day - 1, 0);
            // Below the 1st comes the last day of the same month: 1 February 2016 goes to the
            // 29th.
            if (v == 0) v = f.month > 11 ? 31 : daysInMonth(f.year, f.month);
            n.day = v;
        }
        break;
    // Hours and minutes wrap without a carry: 23 goes to 0 and the day stays.
    case Hour: n.hour = up ? (f.hour + 1) % 24 : (f.hour - 1 < 0 ? 23 : f.hour - 1); break;
    case Minute: n.minute = up ? (f.minute + 1) % 60 : (f.minute - 1 < 0 ? 59 : f.minute - 1); break;
    default: return false;
    }
    f = n;
    return true;
}

Fields fieldsOf(const struct tm& tm) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

struct tm withFields(struct tm tm, const Fields& f) {
    // struct tm counts years from 1900 and months from 0, so 2013 and month 1 become 113 and 0.
    // Smaller values are held at 0.
    tm.tm_year = f.year > 1900 ? f.year - 1900 : 0;
    tm.tm_mon = f.month > 0 ? f.month - 1 : 0;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    return tm;
}

}  // namespace timepage

using namespace timepage;

MenuTimeZoneCtrl::MenuTimeZoneCtrl()
    : MenuPage({"MenuTimeZoneCtrl",
                "menu_timezone.xml",
                nullptr,
                "menu_timezone",
                {{"home"}, {"up"}, {"down"}},
                {"04_n.png", "04_p.png", "2014_n.png", "2014_p.png", "down_n.png", "down_p.png",
                 "icon_setting_clock_bg.png", "img_setting_title_timezone.png", "up_n.png", "up_p.png", "utc.png",
                 "utc_p.png"}}) {
    // Takes over the stored zone before the page is first opened, so zone() is valid from the
    // start.
    getSysInfo();
}

MenuTimeZoneCtrl::~MenuTimeZoneCtrl() { stopClockUpdates(); }

void MenuTimeZoneCtrl::getSysInfo() { zoneIndex = checkedZone(g_tinyStorage.utcOffset); }

bool MenuTimeZoneCtrl::init() {
    if (!MenuPage::init()) return false;
    gui::Window* w = menuWindow;
    std::lock_guard lock(modelMutex);
    for (int i = 0; i < FieldCount; ++i) {
        fieldWidgets[i] = w->findWidget(kFieldWidgets[i]);
        labels[i] = w->find<gui::Label>(kLabelWidgets[i]);
        // One missing widget fails the whole page; labelsLive is then still false, so the pointers
        // found so far are not used.
        if (!fieldWidgets[i] || !labels[i]) return false;
    }
    homeButton = w->findWidget("home");
    upButton = w->findWidget("up");
    downButton = w->findWidget("down");
    if (!homeButton || !upButton || !downButton) return false;
    // Set last: the other methods take it as the sign that every label and field widget is there.
    labelsLive = true;
    return true;
}

bool MenuTimeZoneCtrl::loadingCurrentWindows() {
    if (!MenuPage::loadingCurrentWindows()) return false;
    // When the stored zone is already the current one, this only writes the zone label and leaves
    // the clock alone.
    setTimeZone(g_tinyStorage.utcOffset);
    updateClockLabels();
    startClockUpdates();
    return true;
}

void MenuTimeZoneCtrl::show(bool on) {
    if (!on) {
        if (!isLoaded()) return;
        stopClockUpdates();
        MenuPage::show(false);
        return;
    }
    // The refresh stays off until the page is loaded and the year is selected; lcdRefresh then
    // follows once.
    setLcdRefreshEnable(0);
    open();
    if (isLoaded()) selectField(Year);
    setLcdRefreshEnable(1);
    lcdRefresh();
}

bool MenuTimeZoneCtrl::release() {
    stopClockUpdates();
    return MenuPage::release();
}

void MenuTimeZoneCtrl::runTimeOutEvent() {
    // Closed by a mode change or the return to the live view: what the
    // steps changed is kept all the same, without the popup.
    if (isLoaded() && clockChanged) commit();
    show(false);
}

void MenuTimeZoneCtrl::restartInputTimer() {
    if (inputTimerMark != 7) {
        input.release([this] { pendingWidget = nullptr; });
        return;
    }
    MenuPage::restartInputTimer();
}

// ---- the clock ------------------------------------------------------------------------

void MenuTimeZoneCtrl::startClockUpdates() {
    std::lock_guard lock(timerMutex);
    // A timer that exists is started again rather than replaced, so only one is connected to
    // updateClockLabels.
    if (!updateTimer) {
        updateTimer = new MMSTimer(false);
        updateTimer->timeOut.connect(sigc::mem_fun(*this, &MenuTimeZoneCtrl::updateClockLabels));
    }
    updateTimer->start(1000);
}

void MenuTimeZoneCtrl::stopClockUpdates() {
    MMSTimer* t;
    {
        // The pointer is taken out under the lock, so a second call, as when release follows
        // show(false), finds null and deletes nothing twice.
        std::lock_guard lock(timerMutex);
        t = updateTimer;
        updateTimer = nullptr;
    }
    if (t) {
        t->stop();
        delete t;
    }
    // A tick already running finds the labels gone.
    std::lock_guard lock(modelMutex);
    labelsLive = false;
    for (auto& l : labels) l = nullptr;
    for (auto& f : fieldWidgets) f = nullptr;
}

void MenuTimeZoneCtrl::writeLabels(const Fields& f, const struct tm& tm) {
    // The caller holds modelMutex; without it stopClockUpdates could clear the labels between this
    // check and their use.
    if (!labelsLive) return;
    char text[32];
    std::snprintf(text, sizeof text, "%d", f.year);
    labels[Year]->setText(text);
    std::snprintf(text, sizeof text, "%02d", f.month);
    labels[Month]->setText(text);
    std::snprintf(text, sizeof text, "%02d", f.day);
    labels[Day]->setText(text);
    char ampm[16] = "";
    // AM/PM comes from the broken-down time, not from Fields; the hour label below keeps its
    // 24-hour form, such as 13 beside PM.
    std::strftime(ampm, sizeof ampm, "%p", &tm);
    labels[Afternoon]->setText(ampm);
    std::snprintf(text, sizeof text, "%02d", f.hour);
    labels[Hour]->setText(text);
    std::snprintf(text, sizeof text, "%02d", f.minute);
    labels[Minute]->setText(text);
}

void MenuTimeZoneCtrl::updateClockLabels() {
    const time_t now = bclock::now();
    struct tm tm {};
    if (!localtime_r(&now, &tm)) return;
    std::lock_guard lock(modelMutex);
    if (!labelsLive) return;
    model = fieldsOf(tm);
    writeLabels(model, tm);
}

Fields MenuTimeZoneCtrl::shown() const {
    std::lock_guard lock(modelMutex);
    return model;
}

bool MenuTimeZoneCtrl::setCurrentClock(const Fields& f) {
    {
        std::lock_guard lock(timerMutex);
        // The ticks are halted while the clock is being set and start again only once it has been
        // set.
        if (updateTimer) updateTimer->stop();
    }
    // The current time supplies what Fields lacks, the seconds above all, so a step of the minute
    // does not reset them.
    const time_t now = bclock::now();
    struct tm tm {};
    localtime_r(&now, &tm);
    tm = withFields(tm, f);
    const time_t t = mktime(&tm);
    if (t < 0) {
        TLOG("ERROR");
        return false;
    }
    if (bclock::set_time(t) != 0) {
        TLOG("the clock was not set");
        return false;
    }
    clockChanged = true;
    std::lock_guard lock(timerMutex);
    if (updateTimer) updateTimer->start(1000);
    return true;
}

void MenuTimeZoneCtrl::setTimeZone(int index) {
    index = checkedZone(index);
    // The exchange hands back the previous zone, whose offset is needed below to take it out of
    // the clock.
    const int old = zoneIndex.exchange(index);
    {
        std::lock_guard lock(modelMutex);
        if (labelsLive) {
            char key[32];
            // Index 5 gives "UTC_TIMEZONE_005_STR". The label is set even for an unchanged zone,
            // because a newly loaded page needs it.
            std::snprintf(key, sizeof key, "UTC_TIMEZONE_%03d_STR", index);
            labels[Utc]->setText(key);
        }
    }
    if (index == old) return;
    // The clock holds local time: it moves with the zone.
    const time_t now = bclock::now() - zoneOffset(old) + zoneOffset(index);
    if (bclock::set_time(now) != 0) TLOG("the clock was not set");
    clockChanged = true;
    updateClockLabels();
}

void MenuTimeZoneCtrl::stepField(bool up) {
    const int f = field.load();
    if (f == Utc) {
        setTimeZone(steppedZone(zoneIndex, up));
        return;
    }
    Fields next;
    {
        std::lock_guard lock(modelMutex);
        next = model;
        // AM/PM and a year beyond the last one end here, with model and clock untouched.
        if (!step(next, static_cast<Field>(f), up)) return;
        model = next;
    }
    // Both calls come after the lock is released: updateClockLabels takes modelMutex itself and
    // would block on it. It reads the clock again, so a time the clock did not accept disappears
    // from the labels.
    setCurrentClock(next);
    updateClockLabels();
}

void MenuTimeZoneCtrl::stepUp() { stepField(true); }
void MenuTimeZoneCtrl::stepDown() { stepField(false); }

bool MenuTimeZoneCtrl::commit() {
    bool stored = true;
    const int index = zoneIndex;
    // Storage is written only for a changed zone, while the message and the hardware clock follow
    // on every commit.
    if (index != g_tinyStorage.utcOffset) {
        g_tinyStorage.utcOffset = index;
        stored = saveTinyStorage();
        if (!stored) TLOG("time zone %d not stored", index);
    }
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_SET_TIMEZONE, g_tinyStorage.utcOffset);
    TLOG("MSG_UI_SET_TIMEZONE : %d", g_tinyStorage.utcOffset);
    // "-w" copies the system clock to the hardware clock and "-u" does so without a zone
    // conversion. A failure is logged but does not change the result, which speaks of the storage
    // alone.
    if (cmd::run({"/sbin/hwclock", "-wu"}) != 0) TLOG("hwclock failed");
    clockChanged = false;
    return stored;
}

void MenuTimeZoneCtrl::setSysInfo() {
    if (commit()) {
        if (g_popupCtrl) g_popupCtrl->popup_save_check(1, true);
        return;
    }
    if (g_popupCtrl) {
        g_popupCtrl->popup_use_general(2, imagesFolder() + kSaveErrorImage);
        waitPagePopup(5000);
    }
}

// ---- touches ----------------------------------------------------------------------------

void MenuTimeZoneCtrl::selectField(int index) {
    std::lock_guard lock(modelMutex);
    if (!labelsLive) return;
    field = index;
    for (int i = 0; i < FieldCount; ++i)
        if (fieldWidgets[i]) fieldWidgets[i]->setSelected(i == index, true);
}

void MenuTimeZoneCtrl::buttons_getPress(gui::Window* window, int x, int y) {
    if (input.busy() || window != menuWindow.load()) return;
    int hit = -1;
    {
        std::lock_guard lock(modelMutex);
        if (!labelsLive) return;
        for (int i = 0; i < FieldCount; ++i) {
            if (i == Afternoon) continue;  // AM/PM follows the hour
            if (fieldWidgets[i]->getGeometry().contains(x, y)) {
                hit = i;
                break;
            }
        }
    }
    // Called outside the block above because selectField locks modelMutex again. A touch beside
    // all fields keeps the old selection.
    if (hit >= 0) selectField(hit);
    for (gui::Widget* b : {homeButton, upButton, downButton})
        if (b) b->setSelected(b->getGeometry().contains(x, y), true);
}

gui::Widget* MenuTimeZoneCtrl::buttons_getRelese(gui::Window* window, int x, int y) {
    if (window != menuWindow.load()) return nullptr;
    {
        const int f = field.load();
        std::lock_guard lock(modelMutex);
        // For a field the release only gives the click; the selection was made on the press.
        if (labelsLive && f != Afternoon && fieldWidgets[f] && fieldWidgets[f]->isSelected() &&
            fieldWidgets[f]->getGeometry().contains(x, y))
            playClick(true);
    }
    gui::Widget* released = nullptr;
    for (gui::Widget* b : {homeButton, upButton, downButton}) {
        // A button counts only if the press selected it and the finger is still on it, so sliding
        // off cancels the touch.
        if (b && b->getGeometry().contains(x, y) && b->isSelected()) {
            released = b;
            playClick(true);
            break;
        }
    }
    for (gui::Widget* b : {homeButton, upButton, downButton})
        if (b) b->setSelected(false, true);
    return released;
}

void MenuTimeZoneCtrl::runHandleInput() {
    const Touch t = takeTouch();
    if (!t.open) return;
    const std::string& widget = t.widget;
    if (widget == "home") {
        setSysInfo();
        show(false);
    } else if (widget == "up") {
        stepUp();
    } else if (widget == "down") {
        stepDown();
    }
    endAction();
}
