// The start-up repair of one recording whose writer never closed it: the plan
// (what the file holds, read without writing a byte) and its completion (the
// index behind the kept chunks, the header, the end of the file).
//
// A damaged part costs only what it damages. A header size that leads out of
// its list is replaced by the size the recorder itself writes there; a header
// value out of range by the recorder's own value. A chunk whose header is
// damaged is skipped: the scan goes on at the next intact chunk header of a
// declared stream (an even offset, a length that fits, its successor intact
// too) and keeps every intact chunk after it. A long run of bytes that holds
// no chunk ends the data, so the cost of a file is bounded by what it holds.
#pragma once

#include "recorder/record/record.avi.h"

#include <cstdint>
#include <string>
#include <vector>

// A stretch of bytes without an intact chunk header this long ends the data.
inline constexpr int64_t DISK_REPAIR_MAX_RUN = 16 * 1024 * 1024;

// Behind a damaged stretch, the first frame header of each camera must carry
// a unit time from the last kept one of that camera up to this much later;
// else the data ends before the stretch. A stretch the scan skips within one
// recording is a few damaged sectors or clusters: a 64 KiB cluster holds well
// under a tenth of a second of the recorder's two streams, and a second of
// footage is over a megabyte. Clusters that continue the file's name with
// another moment are the card's older footage.
inline constexpr int64_t DISK_REPAIR_MAX_GAP_MS = 1000;

struct disk_repair_plan {
    avi_state s;                         // tracks and counts of the repaired file
    std::vector<avi_index_entry> index;  // every chunk kept, in file order
    std::string refused;                 // why the file stays as it is; "" when it can be repaired
    int header_fallbacks = 0;            // header fields taken from the recorder's own layout
    int damaged = 0;                     // damaged stretches skipped in the data
    int64_t skipped_bytes = 0;           // bytes in those stretches
    std::vector<std::pair<int64_t, int64_t>> stretches;  // [from, to) of each stretch before the end
};

// Reads the file on fd (size bytes; the data up to limit) and plans its repair.
// text_value is the text format value the file's kind writes (0 normal, 1
// event), for a header whose own value is damaged. Never writes.
void disk_repair_plan_file(int fd, int64_t size, int64_t limit, int text_value, disk_repair_plan& plan);

// The end of the index when the header says the file was completed (a repair
// cut short before the file got its closed name), else -1.
int64_t disk_repair_completed_end(int fd, int64_t size);

// Completes a planned file: each damaged stretch becomes a "JUNK" chunk, so
// that readers going through the data skip it; the index goes behind the last
// kept chunk, the header is rewritten and the file ends behind the index.
// Takes fd over and closes it. Returns 0, or -1 with the AVI error set.
int disk_repair_complete(int fd, disk_repair_plan& plan);
