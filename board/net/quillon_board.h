// The streaming test program on the simulated board: quillon runs from the
// install folder inside the board's network, with the capture on the far
// end of the veth pair, until the duration ends (it never stops by itself).
#pragma once

#include <atomic>
#include <string>

namespace board_net {

// Runs bin/quillon with args for duration_s seconds (0: until stop is set),
// with board-net-capture (capture_program) recording into the board's pcap
// file. Call after enter_board_network. Returns 0, or 1 when a program could
// not be started or quillon ended early with an error.
int run_quillon(const std::string& install, const std::string& capture_program, double duration_s,
                const std::atomic<bool>& stop);

}  // namespace board_net
