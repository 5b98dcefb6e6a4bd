// The AVTP stream sender of the streaming test program: every encoded unit
// goes out as a run of raw Ethernet frames in the IEEE 1722 framing
// (EtherType 0x22F0): 14-byte Ethernet header, 40-byte stream header, up to
// 992 bytes of the unit, always 1046 bytes on the wire. Per channel an 8-bit
// sequence number counts the frames; a piece flag marks the first (1),
// following (2) and last (3) piece of a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

inline constexpr size_t AVTP_ETH_HEADER = 14;
inline constexpr size_t AVTP_STREAM_HEADER = 40;
inline constexpr size_t AVTP_PIECE = 992;
inline constexpr size_t AVTP_FRAME = AVTP_ETH_HEADER + AVTP_STREAM_HEADER + AVTP_PIECE;  // 1046
inline constexpr size_t AVTP_BUFFER = 4096;
inline constexpr int AVTP_CHANNELS = 4;
inline constexpr uint16_t AVTP_ETHERTYPE = 0x22F0;
inline constexpr uint8_t AVTP_FIRST = 1, AVTP_MIDDLE = 2, AVTP_LAST = 3;

// Settings of this implementation: the destination station (an AVTP
// multicast address) and the 5-byte source prefix; byte 6 of the source is
// '0' + channel.
inline constexpr uint8_t AVTP_DEST_ADDR[6] = {0x91, 0xE0, 0xF0, 0x00, 0xFE, 0x00};
inline constexpr uint8_t AVTP_SRC_PREFIX[5] = {0x02, 0x4B, 0x52, 0x35, 0x35};

// Opens the packet socket on the interface and prepares the headers.
// Returns 0 (errors are printed; every send then fails).
int avtp_stream_open(const char* ifname);
// Sends one unit on channel 0..3.
void avtp_stream_send(int channel, const uint8_t* data, uint32_t length);
// Closes the socket and resets the counters (tests).
void avtp_stream_close();

// Where frames go instead of the socket (tests); an empty function restores
// the socket. The sink returns the bytes sent or -1.
void avtp_stream_set_sink(std::function<long(const uint8_t* frame, size_t length)> sink);
// Next sequence number of a channel.
uint8_t avtp_stream_sequence(int channel);
