// A recorder for the boot test: it plays vextor's side of the handshake and
// writes what it received to BOARD_ROOT/log/recorder_queue.log, then ends as
// BOARD_ROOT/var/fake_recorder says ("<seconds> <exit status>"), or earlier,
// with its close message, when it is told to power off.
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "common/shm.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

void log_line(const std::string& line) {
    int fd = bfs::open("/log/recorder_queue.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

bool segment_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

}  // namespace

int main() {
    if (msgq_open() != 1) return 10;
    log_line(std::string("shm 1577 ") + (segment_exists(SHM_KEY_OVERLAY) ? "ok" : "missing"));
    log_line(std::string("shm 1588 ") + (segment_exists(SHM_KEY_LDWS) ? "ok" : "missing"));
    MSGQ_POST(MSGQ_UI, MSG_UI_CFG_WAIT, 0, 0);
    for (;;) {
        msgq_message m{};
        if (msgq_recv(&m, MSGQ_SYSTEM, 0) <= 0) continue;
        log_line("cfg " + std::to_string(m.id) + " " + std::to_string(m.value));
        if (m.id == MSG_UI_CFG_COMPLETE) break;
    }
    MSGQ_POST(MSGQ_UI, MSG_UI_RECORDER_INITIALIZE, 0, 0);
    MSGQ_POST(MSGQ_UI, MSG_UI_REC_READY, 0, 0);
    MSGQ_POST(MSGQ_UI, MSG_UI_SWITCH_NOR_CFM, 0, 0);

    double seconds = 2;
    int status = 3;
    std::string plan;
    if (bfs::read_file("/var/fake_recorder", plan) == 0) std::sscanf(plan.c_str(), "%lf %d", &seconds, &status);
    // Until the planned end, answer a power-off as the recorder does: close
    // and say so.
    const int64_t end = bclock::mono_ms() + static_cast<int64_t>(seconds * 1000);
    while (bclock::mono_ms() < end) {
        msgq_message m{};
        if (msgq_recv(&m, MSGQ_SYSTEM, 1) > 0) {
            log_line("cmd " + std::to_string(m.id) + " " + std::to_string(m.value));
            if (m.id == MSG_POWER_OFF_ALL_INSTANTLY) {
                MSGQ_POST(MSGQ_UI, MSG_UI_CLOSED_VEXTOR, 0, 0);
                log_line("exit 0");
                return 0;
            }
            continue;
        }
        bclock::sleep_ms(20);
    }
    log_line("exit " + std::to_string(status));
    return status;
}
