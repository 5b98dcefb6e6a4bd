/*
 * Cuts data units into fixed-size Ethernet frames and sends them through a raw packet socket or a
 * caller's sink. avtp_stream_open prepares one frame buffer with the constant header fields, and
 * avtp_stream_send rewrites only the changing fields and the payload for each piece. It must
 * therefore run before the first send, even when a sink is used. Buffer, socket and counters are
 * global and have no lock, so calls must not overlap.
 */
#include "quillon/avtp_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Offsets in the frame.
constexpr size_t kSrc = 6, kType = 12, kSubtype = 14, kValid = 15, kSeq = 16, kPiece = 17, kStreamId = 18,
                 kDataLen = 34, kTag = 36, kTcode = 37, kCip = 38, kPattern = 50, kPayload = 54;

struct avtp_sender {
    int sock = -1;
    char ifname[IFNAMSIZ] = {};
    sockaddr_ll dest{};
    uint8_t buffer[AVTP_BUFFER] = {};
    size_t packet_length = AVTP_FRAME;
    // The number the next frame of each channel will carry; it wraps from 255 to 0.
    uint8_t seq[AVTP_CHANNELS] = {};
    uint32_t failures = 0;
    std::function<long(const uint8_t*, size_t)> sink;
};

avtp_sender g_tx;

void prepare_headers(avtp_sender& s) {
    std::memset(s.buffer, 0, sizeof s.buffer);
    uint8_t* b = s.buffer;
    std::memcpy(b, AVTP_DEST_ADDR, 6);
    std::memcpy(b + kSrc, AVTP_SRC_PREFIX, 5);
    // A starting value; avtp_stream_send replaces it with the digit of the channel, for example
    // '2' for channel 2.
    b[kSrc + 5] = '1';
    // Two-byte fields are stored high byte first, as is the data length below.
    b[kType] = AVTP_ETHERTYPE >> 8;
    b[kType + 1] = AVTP_ETHERTYPE & 0xFF;
    b[kSubtype] = 0x00;
    b[kValid] = 0x80;
    b[kSeq] = s.seq[0];
    b[kPiece] = 0;
    std::memcpy(b + kStreamId, AVTP_SRC_PREFIX, 5);
    b[kStreamId + 5] = 0x31;
    b[kStreamId + 6] = 0x33;
    b[kStreamId + 7] = 0x52;
    b[kDataLen] = AVTP_PIECE >> 8;
    b[kDataLen + 1] = AVTP_PIECE & 0xFF;
    b[kTag] = 0x5F;
    b[kTcode] = 0xA0;
    b[kCip] = 0x3F;
    b[kCip + 1] = 0x06;
    b[kCip + 2] = 0x00;
    b[kCip + 3] = s.seq[0];
    b[kCip + 4] = 0xBE;
    const uint8_t pattern[4] = {0x10, 0x20, 0x30, 0x40};
    std::memcpy(b + kPattern, pattern, 4);
}

// Sends packet_length bytes whatever the piece holds, so frames have the same size. A negative
// result from the sink counts as a failed send, just as one from sendto does.
long send_frame(avtp_sender& s) {
    if (s.sink) return s.sink(s.buffer, s.packet_length);
    if (s.sock < 0) {
        errno = EBADF;
        return -1;
    }
    return ::sendto(s.sock, s.buffer, s.packet_length, 0, reinterpret_cast<const sockaddr*>(&s.dest), sizeof s.dest);
}

}  // namespace

// Returns 0 even without a socket or interface; those errors are only printed, and later sends
// then fail unless a sink is set. Opening again replaces the socket but lets the sequence numbers
// run on; avtp_stream_close resets them.
int avtp_stream_open(const char* ifname) {
    avtp_sender& s = g_tx;
    std::snprintf(s.ifname, sizeof s.ifname, "%s", ifname ? ifname : "");
    if (s.sock >= 0) ::close(s.sock);
    s.sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 255);
    if (s.sock < 0) std::perror("socket");
    ifreq ifr{};
    // The structure was zeroed, so the last byte remains as terminator.
    std::memcpy(ifr.ifr_name, s.ifname, IFNAMSIZ - 1);  // at most 15 characters
    int index = 0;
    if (s.sock >= 0) {
        if (::ioctl(s.sock, SIOCGIFINDEX, &ifr) < 0) std::perror("SIOCGIFINDEX");
        else index = ifr.ifr_ifindex;
    }
    prepare_headers(s);
    s.packet_length = AVTP_FRAME;
    std::printf("%d\n", static_cast<int>(s.packet_length));
    std::memset(&s.dest, 0, sizeof s.dest);
    s.dest.sll_family = AF_PACKET;
    s.dest.sll_ifindex = index;
    s.dest.sll_halen = 6;
    std::memcpy(s.dest.sll_addr, AVTP_DEST_ADDR, 6);
    return 0;
}

// The sink stays installed; only the socket, the sequence numbers and the failure count are reset.
void avtp_stream_close() {
    if (g_tx.sock >= 0) ::close(g_tx.sock);
    g_tx.sock = -1;
    std::memset(g_tx.seq, 0, sizeof g_tx.seq);
    g_tx.failures = 0;
}

void avtp_stream_set_sink(std::function<long(const uint8_t*, size_t)> sink) { g_tx.sink = std::move(sink); }

// Gives the number of the next frame, not of the last one sent. An unknown channel yields 0, the
// same as an unused one.
uint8_t avtp_stream_sequence(int channel) {
    return channel >= 0 && channel < AVTP_CHANNELS ? g_tx.seq[channel] : 0;
}

// A unit of two full pieces and one byte goes out as first, middle, last; one that fits in a
// single piece is marked last only. Length 0 sends no frame.
void avtp_stream_send(int channel, const uint8_t* data, uint32_t length) {
    avtp_sender& s = g_tx;
    if (channel >= 0 && channel < AVTP_CHANNELS) s.buffer[kSrc + 5] = static_cast<uint8_t>('0' + channel);
    // Counters exist for channels 0 to 3; any other channel uses channel 0's.
    uint8_t& seq = s.seq[channel >= 0 && channel < AVTP_CHANNELS ? channel : 0];
    uint32_t remaining = length, offset = 0;
    uint8_t* b = s.buffer;
    while (remaining != 0) {
        b[kSeq] = seq;
        b[kCip + 3] = seq;
        // Advanced before the send, so a failed frame uses up its number and leaves a gap in the
        // sequence.
        ++seq;
        const uint32_t piece = remaining > AVTP_PIECE ? static_cast<uint32_t>(AVTP_PIECE) : remaining;
        // The piece that ends the unit is marked last, also when it is full.
        if (piece == remaining) b[kPiece] = AVTP_LAST;
        else b[kPiece] = remaining == length ? AVTP_FIRST : AVTP_MIDDLE;
        std::memcpy(b + kPayload, data + offset, piece);
        // A short piece leaves nothing of the previous one behind it.
        if (piece < AVTP_PIECE) std::memset(b + kPayload + piece, 0, AVTP_PIECE - piece);
        // The real piece length, which tells data from zero padding in a short last frame.
        b[kDataLen] = static_cast<uint8_t>(piece >> 8);
        b[kDataLen + 1] = static_cast<uint8_t>(piece & 0xFF);
        offset += piece;
        remaining -= piece;
        // A failed frame is not repeated; the loop goes on with the next piece.
        if (send_frame(s) < 0) {
            // Limits the output: the first failure prints and leaves the counter at 2, the next
            // 998 are silent, and the one that finds it at 1000 prints again.
            if (s.failures % 1000 == 0) {
                std::printf("Send failed : sequence[ch:%d]->%d\n", channel, seq);
                s.failures = 1;
            }
            ++s.failures;
        }
    }
}
