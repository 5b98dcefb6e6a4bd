// frontend: the user-interface and control program. It prepares the board,
// starts the GUI framework, chooses production test or normal operation by
// a marker file on the card, has the system controller start and configure
// the recorder, and then watches the recorder until it ends.
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/device.h"
#include "common/log.h"
#include "framework/framework.h"
#include "frontend/product/ProductCtrl.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SensorTuning.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysUtils.h"
#include "frontend/screens/LiveCtrl.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#define MLOG(fmt, ...) ::dlog::ui_printf("main", "main", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kFrameworkConfig = "./etc/diskorc_arm.xml";
constexpr const char* kCardFolder = "/mnt/SD0";
constexpr const char* kProductMarker = "PRODUCT.cfg";
constexpr const char* kHm1375Marker = "/mnt/SD0/HM1375.cfg";

[[noreturn]] void waitForSignals() {
    for (;;) ::pause();
}

// A stop of the program (SIGINT, SIGTERM) stops its recorder too, so no
// recorder runs on without the program that supervises it; then the
// framework's handler ends the program.
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

void onStopSignal(int sig) {
    const pid_t recorder = g_recorderPid.load();
    if (recorder > 0) ::kill(recorder, SIGTERM);
    sig_handler(sig);
}

void installStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM}) sigaction(s, &sa, nullptr);
}

// "cat <image> > /dev/fb0": the raw picture straight into the frame buffer
// device (never a truncation of its node).
void showSplash(const char* image) {
    cmd::log_command(std::string("cat ") + image + "  > /dev/fb0");
    std::string pixels;
    if (bfs::read_file(image, pixels) != 0) return;
    int fd = dev::open("/dev/fb0", O_WRONLY);
    if (fd < 0) return;
    size_t done = 0;
    while (done < pixels.size()) {
        ssize_t n = dev::write(fd, pixels.data() + done, pixels.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    dev::close(fd);
}

void directReboot() {
    if (g_sysCtrl) g_sysCtrl->requestDirectReboot();
    run_reboot_cmd();
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    installSignalHandlers();
    installStopSignals();
    cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=17", "26"});
    const int frontOk = initFrontCamera();

    if (!gui::init(0x33D, argc, argv, kFrameworkConfig, "TarVelin", "dashcam")) {
        // No screen: nothing can run. Waiting costs nothing and keeps the
        // console readable; the board's watchdog is not armed yet.
        MLOG("framework start failed: no controller, no recorder");
        waitForSignals();
    }

    g_rootWindow = gui::Screen::instance().rootWindow();
    g_dialogManager = new gui::DialogManager(g_rootWindow);

    char marker[64];
    std::snprintf(marker, sizeof marker, "%s/%s", kCardFolder, kProductMarker);
    if (bfs::access(marker, F_OK) == 0) {
        // The production-test screen runs in this mode; the recorder never starts.
        MLOG("production test mode (%s)", marker);
        new ProductCtrl();
        waitForSignals();
    }

    SysCtrl* sysCtrl = new SysCtrl();
    setFatalRebootHandler(&directReboot);
    sysCtrl->initialize(frontOk);
    if (bfs::exists(kHm1375Marker)) {
        showSplash("/nand1/nt142.RAW");
        tunning_hm1375();
    }
    LiveCtrl* liveCtrl = new LiveCtrl();
    new ModeCtrl();
    liveCtrl->connectRearCameraCallback();
    liveCtrl->show(true);
    sysCtrl->setRecorderSystemCfg();

    const pid_t pid = g_recorderPid.load();
    if (pid > 0)
        monitorRecord(pid);
    else
        MLOG("no recorder was started");
    g_recorderPid = 0;
    bclock::sleep_ms(5000);
    cmd::run({"/bin/ps"});
    MLOG("Vextor Process Died");
    // A planned stop, or a shutdown already under way (it ends in its own
    // power-off or reset), owns the end.
    if (g_sysStat.plannedStop == 0 && sysCtrl->shutdownStarted == 0) sysCtrl->requestDirectReboot();

    // The planned stop's own path owns the end.
    ::pause();
    MLOG("Exit Tarvelin");
    return 0;
}
