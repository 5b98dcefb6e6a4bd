// board-net-capture --root DIR [--interface NAME]: records every frame seen
// on the capture end of the board's veth pair into BOARD_ROOT/var/net/
// capture.pcap (libpcap format, Ethernet link type), until SIGTERM. Prints
// "ready" once it listens.
#include "board/net/board_net.h"
#include "common/board_fs.h"
#include "common/log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Written to the file as raw bytes in the host's byte order; readers tell that order from the
// magic, which also stands for microsecond time stamps. Padding would break the layout, hence the
// size check below.
struct pcap_file_header {
    uint32_t magic = 0xA1B2C3D4;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t sigfigs = 0;
    uint32_t snaplen = 65535;
    uint32_t linktype = 1;  // Ethernet
};
static_assert(sizeof(pcap_file_header) == 24);

// caplen is the number of bytes stored after this header, len the frame's full length.
struct pcap_record_header {
    uint32_t sec, usec, caplen, len;
};
static_assert(sizeof(pcap_record_header) == 16);

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    std::string root, ifname = board_net::CAPTURE_IF;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
        else if (std::strcmp(argv[i], "--interface") == 0) ifname = argv[i + 1];
    }
    // Must come before mkdirs and host_path below, which place the capture file under the board
    // root.
    if (!root.empty()) {
        ::setenv("BOARD_ROOT", root.c_str(), 1);
        bfs::reload_root();
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (sock < 0) {
        std::perror("board-net-capture: socket");
        return 1;
    }
    // The sender bursts a unit's frames at once: room for many of them.
    const int rcvbuf = 64 << 20;
    // The forced form may exceed the system's limit but needs network administration rights;
    // without them the plain option asks for the same 64 MiB and the kernel caps it.
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0) {
        std::fprintf(stderr, "board-net-capture: no interface %s\n", ifname.c_str());
        return 1;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(index);
    // Binding to the index narrows the socket to this one interface; unbound, a packet socket
    // receives from all of them in the namespace.
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("board-net-capture: bind");
        return 1;
    }
    bfs::mkdirs("/var/net");
    const std::string path = bfs::host_path(board_net::PCAP_FILE);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "board-net-capture: cannot write %s\n", path.c_str());
        return 1;
    }
    pcap_file_header fh;
    std::fwrite(&fh, sizeof fh, 1, out);
    // Flushed before "ready" is printed, so whoever waits for that word finds a file that already
    // has its header.
    std::fflush(out);
    std::printf("ready\n");
    std::fflush(stdout);

    static uint8_t buf[65536];
    unsigned long frames = 0;
    while (!g_stop.load()) {
        pollfd p{sock, POLLIN, 0};
        // The 200 ms limit covers a signal that lands between the loop's test and poll, which
        // would otherwise sleep until the next frame. Timeouts and interrupted calls just go back
        // to the test.
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        // With MSG_TRUNC the return value is the frame's real length even if buf held less of it,
        // so len can report the true size while caplen is cut to what was stored.
        const ssize_t n = ::recvfrom(sock, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // only what arrives from the device
        // This is the time of reading, not of arrival, so frames of a burst that waited in the
        // socket buffer are stamped slightly late.
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        const uint32_t caplen = static_cast<uint32_t>(n < static_cast<ssize_t>(sizeof buf) ? n : sizeof buf);
        pcap_record_header rh{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), caplen,
                              static_cast<uint32_t>(n)};
        std::fwrite(&rh, sizeof rh, 1, out);
        std::fwrite(buf, 1, caplen, out);
        ++frames;
    }
    // Records are not flushed one by one, so the file is complete only after this close; leaving
    // the loop through g_stop is what gets here.
    std::fclose(out);
    // Zeroed first, so a failed query prints 0 drops. tp_drops counts frames the kernel discarded
    // because the receive buffer was full.
    tpacket_stats st{};
    socklen_t sl = sizeof st;
    ::getsockopt(sock, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    std::fprintf(stderr, "board-net-capture: %lu frames, %u dropped\n", frames, st.tp_drops);
    return 0;
}
