// board-rtsp-server: the board's stand-in for the outside streaming server
// "/nand1/rtsp_server_korin" that the recorder starts in network mode 1.
//
// It attaches the stream queue (key 1234), reads it as a streaming server
// must (board_stream::StreamReader) and writes the elementary stream of each
// channel it reads to BOARD_ROOT/var/rtsp/ch<N>.h264, so that what went
// through the queue can be probed and decoded. Every unit is checked; a bad
// one is logged to log/standins.log. It ends with the recorder (its parent)
// or on SIGTERM and then writes its counts to var/rtsp/summary.
#include "board/streaming/stream_reader.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/shm.h"
#include "recorder/encoder/encoder_stream_queue_layout.h"
#include "common/log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Set by the signal handler and polled by attach() and the main loop, so a signal ends the program
// through its normal path and the summary still gets written.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

void log_line(const std::string& line) {
    std::string dir = bfs::host_path("/log");
    std::string path = dir + "/standins.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string l = "rtsp_server_korin: " + line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

// Tries every 50 ms, because the queue may not exist yet when this program starts. Returns null
// after the timeout or once a stop is asked for.
void* attach(int timeout_ms) {
    const int64_t end = bclock::mono_ms() + timeout_ms;
    while (!g_stop.load() && bclock::mono_ms() < end) {
        // Size 0 without IPC_CREAT only finds an existing segment and does not make one.
        int id = ::shmget(SHM_KEY_RTSP, 0, 0);
        if (id >= 0) {
            // Attached read-only: this process cannot change the queue, and a write through the
            // pointer would fault.
            void* p = ::shmat(id, nullptr, SHM_RDONLY);
            if (p != reinterpret_cast<void*>(-1)) return p;
        }
        bclock::sleep_ms(50);
    }
    return nullptr;
}

}  // namespace

int main() {
    dlog::line_buffered_output();
    // Kept for comparison in the loop: when the parent dies this process gets a new one and
    // getppid() changes. That also covers a parent that ends before the prctl below takes effect.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    void* base = attach(10000);
    if (!base) {
        log_line("stream queue (key 1234) not found");
        return 1;
    }
    bfs::mkdirs("/var/rtsp");
    FILE* out[4] = {};
    for (int ch = 0; ch < 4; ++ch) {
        std::string path = bfs::host_path("/var/rtsp/ch" + std::to_string(ch) + ".h264");
        // A file that cannot be opened stays null; the channel's units are still read and counted.
        out[ch] = std::fopen(path.c_str(), "wb");
    }
    log_line("attached the stream queue");

    board_stream::StreamReader reader(base);
    board_stream::Unit u;
    uint64_t per_channel[4] = {};
    int last_seq[4] = {-1, -1, -1, -1};
    uint64_t seq_gaps = 0;
    uint32_t first_sec = 0, first_msec = 0, last_sec = 0, last_msec = 0;
    while (!g_stop.load()) {
        const int r = reader.next(u);
        if (r == 0) {
            // Looked at only when the queue has nothing to give, so units still waiting are read
            // before the program ends this way. A signal ends the loop without that.
            if (::getppid() != parent) break;
            bclock::sleep_ms(5);
            continue;
        }
        if (r < 0) {
            log_line(std::string("bad unit: ") + reader.last_error());
            // The reader has already moved past the bad unit, so the next call goes on behind it.
            continue;
        }
        const uint32_t ch = u.fsh.channel();
        if (ch >= 4) continue;
        // Sequence numbers wrap at 8 bits: 255 is followed by 0. A jump from 5 to 9 counts as one
        // gap, not three, and -1 means no unit has been seen on the channel.
        if (last_seq[ch] >= 0 && ((last_seq[ch] + 1) & 0xFF) != u.fsh.seqnum) ++seq_gaps;
        last_seq[ch] = u.fsh.seqnum;
        if (ch == 0) {
            // Relies on the count still being 0 for the first unit, so this must stay ahead of the
            // increment below.
            if (per_channel[0] == 0) {
                first_sec = u.fsh.sec;
                first_msec = u.fsh.msec;
            }
            last_sec = u.fsh.sec;
            last_msec = u.fsh.msec;
        }
        ++per_channel[ch];
        if (out[ch]) {
            std::fwrite(u.video.data(), 1, u.video.size(), out[ch]);
            // Flushed after each unit, so the file can be read while the program runs.
            std::fflush(out[ch]);
        }
    }
    for (FILE* f : out)
        if (f) std::fclose(f);
    const auto& s = reader.stats();
    char text[512];
    // Milliseconds are padded to three digits: 12 s and 5 ms print as 12.005.
    std::snprintf(text, sizeof text,
                  "units=%llu\nbad=%llu\ndropped=%llu\nlapped=%llu\nseq_gaps=%llu\nch0=%llu\nch1=%llu\nch2=%llu\n"
                  "ch3=%llu\nch0_first=%u.%03u\nch0_last=%u.%03u\n",
                  static_cast<unsigned long long>(s.units), static_cast<unsigned long long>(s.bad),
                  static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.lapped),
                  static_cast<unsigned long long>(seq_gaps), static_cast<unsigned long long>(per_channel[0]),
                  static_cast<unsigned long long>(per_channel[1]), static_cast<unsigned long long>(per_channel[2]),
                  static_cast<unsigned long long>(per_channel[3]), first_sec, first_msec, last_sec, last_msec);
    bfs::write_file_atomic("/var/rtsp/summary", text);
    log_line("ended: " + std::to_string(s.units) + " units, " + std::to_string(s.bad) + " bad");
    ::shmdt(base);
    return 0;
}
