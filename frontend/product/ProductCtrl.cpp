/*
 * Builds the production-test screen and fills its checklist from several threads. The object's own
 * thread runs the microcontroller link, checkThread_ does the one-time checks and gpsThread_ sets
 * the clock. Touches and status refreshes both go through handOff_, whose timer calls
 * runHandleInput to carry out one request at a time. Label and visibility changes are posted to
 * the user interface instead of being made on the calling thread. The hand-off is opened as the
 * last step of construction, so requests that come earlier are dropped.
 */
#include "frontend/product/ProductCtrl.h"

#include <cstdio>
#include <ctime>
#include <sys/wait.h>

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "framework/framework.h"
#include "framework/ui_thread.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"

#define PLOG(fmt, ...) ULOG("ProductCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kMainDialog = "share/script/main.xml";
constexpr const char* kProductDialog = "share/script/product/main_menu.xml";
constexpr const char* kTrigger = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger";
constexpr const char* kAccel = "/sys/devices/virtual/input/input0";

// Runs a program with its standard output handed to the next one's input
// (the recording and the clip play together); waits for both.
void runPair(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Both programs are started before either is waited for, so they overlap. A pid of 0 or less
    // is not waited for, because waitpid would take it to mean a group of children.
    pid_t pa = cmd::spawn(a);
    pid_t pb = cmd::spawn(b);
    int st = 0;
    if (pa > 0) ::waitpid(pa, &st, 0);
    if (pb > 0) ::waitpid(pb, &st, 0);
}

}  // namespace

ProductCtrl::ProductCtrl() : MMSThread("MMSThread") {
    name = "ProductCtrl";
    start();
    link_.setOnStatus([this] { requestRefresh(1); });
    setLanguage(1);
    if (!loadDialog()) PLOG("%s loadDialog() Error", name.c_str());
    if (!init()) PLOG("%s init() Error", name.c_str());
    show(true);
    setLabel(timesLabel_, "");
    refreshTimer_ = new MMSTimer(false);
    refreshTimer_->timeOut.connect([] { fbdevRefresh(); });
    refreshTimer_->start(100);
    checkThread_.start();
    // The callback goes in before gpsThread_ starts, and it reads utcOffset when it is called, so
    // it sees the value that init has loaded.
    gps_.setZoneIndex([] { return g_tinyStorage.utcOffset; });
    gpsThread_.start();
    handOff_.open();
}

void ProductCtrl::threadMain() { link_.run(stop_); }

// False without a dialog manager, when loading throws, or when a window comes back null. If only
// the second dialog fails, mainWindow_ stays set and show still brings it up.
bool ProductCtrl::loadDialog() {
    if (!g_dialogManager) return false;
    try {
        mainWindow_ = g_dialogManager->loadDialog(kMainDialog);
    } catch (const MMSError&) {
        std::printf("Don't have local %s\n", kMainDialog);
        return false;
    }
    try {
        productWindow_ = g_dialogManager->loadDialog(kProductDialog, mainWindow_);
    } catch (const MMSError&) {
        std::printf("Don't have local %s\n", kProductDialog);
        return false;
    }
    return mainWindow_ && productWindow_;
}

// Stops at the first missing widget. The timer is then not created, so the hand-off has nothing to
// run requests with and drops them.
bool ProductCtrl::init() {
    if (!productWindow_) return false;
    productWindow_->onBeforeHandleInput.connect(sigc::mem_fun(*this, &ProductCtrl::productWindow_onBeforeHandleInput));
    // The product window is a child of the main window, which is the one
    // the screen hands touches to: its touches come through the main window.
    if (mainWindow_)
        mainWindow_->onBeforeHandleInput.connect([this](gui::Window*, MMSINPUTEVENT* ev) {
            // The product window is passed instead of the one that got the event, because the
            // widgets were looked up in it.
            return productWindow_onBeforeHandleInput(productWindow_, ev);
        });
    struct Slot { const char* name; gui::Widget** w; };
    const Slot slots[] = {{"cam", &cam_}, {"cam_label", &camLabel_}, {"version", &version_},
                          {"version_label", &versionLabel_}, {"m3version_label", &m3versionLabel_},
                          {"times", &times_}, {"times_label", &timesLabel_}, {"audio", &audio_},
                          {"audio_label", &audioLabel_}, {"gsensor", &gsensor_}, {"volt", &volt_},
                          {"volt_label", &voltLabel_}, {"temp", &temp_}, {"temp_label", &tempLabel_},
                          {"exit", &exit_}, {"time", &time_}, {"time_label", &timeLabel_}};
    for (const Slot& s : slots) {
        *s.w = productWindow_->findWidget(s.name);
        if (!*s.w) {
            PLOG("Not Exist Current Widget %s", s.name);
            return false;
        }
        // These two names are the ones runHandleInput acts on; a further button needs an entry in
        // both places.
        if (s.w == &audio_ || s.w == &exit_) setButtonsConn(productWindow_, s.name, 1);
    }
    createTimer();
    cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=12", "31"});
    setBacklight(1);
    loadTinyStorage();
    return true;
}

// The handler is connected before the hand-off gets the timer, so no request can start a timer
// that does nothing. A second call changes nothing.
void ProductCtrl::createTimer() {
    if (inputTimer_) return;
    inputTimer_ = new MMSTimer(true);
    inputTimer_->timeOut.connect(sigc::mem_fun(*this, &ProductCtrl::runHandleInput));
    handOff_.setTimer(inputTimer_);
}

void ProductCtrl::show(bool on) {
    gui::Window* w = mainWindow_;
    if (!w) return;
    if (on) {
        w->show();
        if (productWindow_) productWindow_->show();
        w->waitUntilShown();
    } else {
        w->hide();
        w->waitUntilHidden();
    }
}

void ProductCtrl::restartInputTimer() {
    // The hand-off starts the timer itself, under the request it stored; a
    // request it dropped leaves the pending one alone.
}

// Runs on the link's thread through the status callback, so the wait holds up its frame loop: 51
// tries with 5 ms after each make about 255 ms.
void ProductCtrl::requestRefresh(int code) { handOff_.submitWaiting(code, 51, 5); }

// A release that comes while a request is running is dropped, not queued, so touching audio again
// during the test does not repeat it.
bool ProductCtrl::productWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    gui::Widget* w = handleTouchInput(window, event);
    if (w) handOff_.submit(0, w);
    return true;
}

// The text is captured by value, since the caller's buffer may be gone when the posted change
// runs. A widget that is not a label is left alone.
void ProductCtrl::setLabel(gui::Widget* w, const std::string& text) {
    if (!w) return;
    gui::post([w, text] {
        if (auto* l = dynamic_cast<gui::Label*>(w)) l->setText(text);
    });
}

void ProductCtrl::setLabelColor(gui::Widget* w, gui::Color c) {
    if (!w) return;
    gui::post([w, c] {
        if (auto* l = dynamic_cast<gui::Label*>(w)) l->setColor(c);
    });
}

void ProductCtrl::setShown(gui::Widget* w) {
    if (!w) return;
    // Visibility is tested inside the posted call, so repeated refreshes do not set it again.
    gui::post([w] {
        if (!w->isVisible()) w->setVisible(true);
    });
}

void ProductCtrl::runHandleInput() {
    const RequestHandOff::Request r = handOff_.pending();
    const int code = r.code;
    gui::Widget* w = r.widget;
    if (code == 1) {
        // Until the first status frame has been parsed, the ACC and temperature values do not come
        // from this link, so their rows wait.
        if (link_.statusSeen()) {
            setLabel(voltLabel_, g_sysStat.acc.load() == 1 ? "HI" : "LOW");
            char t[32];
            std::snprintf(t, sizeof t, "T:%3.1f", g_sysStat.boardTemperature.load());
            setLabel(tempLabel_, t);
            setShown(volt_);
            setShown(temp_);
        }
        // This is part of the refresh request, so the time shown moves on with status frames and
        // stands still when the link is silent.
        if (gps_.clockSet()) {
            time_t now = bclock::now();
            struct tm tm {};
            gmtime_r(&now, &tm);  // the clock holds local time
            char t[32];
            // 2 March 2024, 09:05:07 gives "20240302-090507".
            std::snprintf(t, sizeof t, "%4d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
            setLabel(timeLabel_, t);
            setShown(time_);
        }
    } else if (w) {
        const std::string n = w->getName();
        if (n == "audio") audioTest();
        else if (n == "exit") link_.powerOff();
    }
    // Frees the screen. Every path has to get here: a return above would leave the hand-off busy
    // and later requests dropped.
    handOff_.finish();
}

// Runs within the request for about two seconds of recording plus the playback, so status
// refreshes are dropped meanwhile.
void ProductCtrl::audioTest() {
    const char* rec = "/tmp/test.pcm";
    // Without this, a failed recording would be followed by the playback of an older one.
    cmd::remove_file(rec);
    setLabel(audioLabel_, "PRODUCT_AUDIO_RECORD");
    bclock::sleep_ms(250);
    runPair({"/usr/bin/arecord", "-Dplug:tcc", "-d2", "-traw", "-r22050", "-fS16_LE", rec},
            {"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "./share/sound/002.pcm"});
    setLabel(audioLabel_, "PRODUCT_AUDIO_PLAY");
    bclock::sleep_ms(250);
    // Raw data has no header, so format and rate must repeat those of the recording.
    cmd::run({"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", rec});
    setLabel(audioLabel_, "PRODUCT_AUDIO");
}

bool ProductCtrl::setupAccelerometer() {
    const std::string base = kAccel;
    if (!bfs::exists((base + "/name").c_str())) {
        std::printf("FAILED: Cannot open %s \n", (base + "/name").c_str());
        return false;
    }
    long probing = 0;
    // A probing value of 0 ends the attempt; an attribute that cannot be read does not.
    if (cmd::read_attr_int((base + "/probing").c_str(), probing) == 0 && probing == 0) return false;
    const std::pair<const char*, const char*> writes[] = {
        {"enable", "1"}, {"bandwidth", "2"}, {"delay", "50"}, {"range", "0"}};
    for (const auto& [attr, text] : writes) {
        const std::string p = base + "/" + attr;
        FILE* f = bfs::fopen(p.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "FAILED: Cannot open %s for writing: %m\n", p.c_str());
            return false;
        }
        bool ok = std::fputs(text, f) >= 0;
        // The text is buffered, so a value the driver refuses may show up as an error only when
        // fclose flushes it. fclose stands first so that it also runs after a failed fputs.
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) {
            std::fprintf(stderr, "FAILED: Error writing %s to %s: %m\n", text, p.c_str());
            return false;
        }
    }
    return true;
}

void ProductCtrl::productCheckTimeOut() {
    std::string s;
    unsigned value = 0;
    // An attribute that cannot be read or parsed counts as 0 and ends in the red branch; "ff" is
    // read as 255 and gives the blue one.
    if (cmd::read_attr(kTrigger, s) != 0 || std::sscanf(s.c_str(), "%X", &value) != 1) value = 0;
    if (value == 1) {
        setLabel(camLabel_, "PRODUCT_FCAM_BLACK0");
    } else if (value == 0xFF) {
        setLabel(camLabel_, "PRODUCT_FCAM_BLACK1");
        setLabelColor(camLabel_, {0, 0, 255, 255});
    } else {
        setLabel(camLabel_, "PRODUCT_FCAM_BLACK2");
        setLabelColor(camLabel_, {255, 0, 0, 255});
    }
    setShown(cam_);
    // Waits up to 100 seconds for the link to get the version. The program version and the
    // acceleration sensor come after this, so a silent link delays them too.
    for (int i = 0; i < 100 && !stop_.load(); ++i) {
        if (link_.versionKnown()) {
            char t[16];
            std::snprintf(t, sizeof t, "V%d.%02d", link_.major(), link_.minor());
            setLabel(m3versionLabel_, t);
            break;
        }
        bclock::sleep_ms(1000);
    }
    char v[16];
    std::snprintf(v, sizeof v, "V%d.%03d", 1, 125);
    setLabel(versionLabel_, v);
    setShown(version_);
    // Ten tries 250 ms apart; if none succeeds, the sensor's row is not shown.
    for (int i = 0; i < 10; ++i) {
        if (setupAccelerometer()) {
            setShown(gsensor_);
            break;
        }
        bclock::sleep_ms(250);
    }
}
