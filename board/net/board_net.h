// The board's own network for the streaming test program: the launcher
// moves itself (and so every program it starts) into a new network
// namespace, in which eth0 is one end of a veth pair and the board's
// capture listens on the other end. The host's interfaces are never touched.
#pragma once

#include <string>

namespace board_net {

inline constexpr const char* DEVICE_IF = "eth0";    // the device's interface
inline constexpr const char* CAPTURE_IF = "board0"; // the capture's end
inline constexpr const char* PCAP_FILE = "/var/net/capture.pcap";

// Enters a new network namespace (needs the rights the board's IPC
// namespace gave) and makes the veth pair, both ends and lo up. Returns 0,
// or -1 with the reason in err.
int enter_board_network(std::string& err);

}  // namespace board_net
