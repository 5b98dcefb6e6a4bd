// updater: the firmware upgrade program. Started at power-up, it flashes the
// firmware images found on the card and reboots the board; without the
// upgrade trigger on the card it asks the microcontroller for a reset and
// waits.
#include "common/command.h"
#include "common/device.h"
#include "framework/framework.h"
#include "updater/Signals.h"
#include "updater/SysCtrl.h"
#include "updater/UpdaterLog.h"
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The FAT driver's private request on the card's mount point.
constexpr unsigned long kFatRequest = 0x80017214;

void sdCardFatIoctl() {
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    if (fd < 0) return;
    dev::ioctl(fd, kFatRequest, nullptr);
    dev::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    sdCardFatIoctl();
    upd::installSignalHandlers();
    cmd::run({"/usr/bin/amixer", "cset", "numid=17", "26"});
    if (gui::init(0x33D, argc, argv, "./etc/diskorc_arm.xml", "TarVelin", "vorn")) {
        auto* ctrl = new upd::SysCtrl();
        // Only a signal ends the controller's run; the link thread keeps going.
        ctrl->MMSThread::start();
    }
    ::pause();
    ULOG_AT("main", "main", "Exit Tarvelin");
    return 0;
}
