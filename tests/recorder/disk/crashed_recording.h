// A recording whose writer died, as the recovery finds it on the card.
#pragma once

#include "recorder/record/record.avi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// Writes a recording of two cameras (1280 x 720 H.264), sound on every third
// frame and the text chunks of both cameras, with the header refreshed on
// each front key frame and no index, at board path p. The times in the text
// chunks begin at first_sec. Returns every chunk written, in file order.
std::vector<avi_index_entry> crashed_recording(const std::string& p, int frames, int text_value = 0,
                                               uint32_t first_sec = 1767225600);

// The whole file at a board path.
std::vector<uint8_t> file_bytes(const std::string& p);
void put_file_bytes(const std::string& p, const std::vector<uint8_t>& b);

}  // namespace fixture
