// Layout of the stream queue (rtsp_data_queue): the System V segment, key
// 1234, through which the recorder hands the encoded video to the outside
// streaming server. The recorder creates it and is its only writer; the
// server attaches it and reads.
//
//   0x0000000  untouched, 0x500000 bytes (zero)
//   0x0500000  unit area up to 0x1400000: units (FSH + H.264), from 0x500000 up
//   0x1400000  control words (six 32-bit words, as in the encoder frame ring)
//   0x1400018  index, 10000 QUnit entries of 20 bytes, ends at 0x1430D58
//
// All words are little-endian. Writer protocol (what a reader relies on):
//  - A unit is an FSH followed by vl bytes of H.264; its FSH len and its
//    QUnit data_size are 72 + vl. A unit starts below the wrap threshold and
//    ends at most at STREAM_QUEUE_AREA_END.
//  - The valid range is the entries [valid end, push index) in index order,
//    at most 9999 of them; every unit in it is intact.
//  - Before the writer changes any byte of a unit in the valid range, it
//    moves the valid end past that entry (release store, then a full fence).
//  - Order of one push: unit bytes, then the entry (loop = the loop tag in
//    force), then the loop tag when the push index wraps from 9999 to 0, then
//    the push index (release).
//  - A reader copies a unit, then (acquire) reads the valid end again; when
//    its entry has left the valid range meanwhile, the copy is dropped.
#pragma once

#include <cstdint>

#include "recorder/encoder/encoder_data_queue_layout.h"

inline constexpr uint32_t STREAM_QUEUE_SHM_SIZE = 21171544;
inline constexpr uint32_t STREAM_QUEUE_AREA_START = 0x500000;
inline constexpr uint32_t STREAM_QUEUE_AREA_END = 0x1400000;
inline constexpr uint32_t STREAM_QUEUE_CTRL_OFFSET = 0x1400000;
inline constexpr uint32_t STREAM_QUEUE_QUNIT_OFFSET = 0x1400018;
inline constexpr uint32_t STREAM_QUEUE_QUNIT_END = 0x1430D58;
inline constexpr uint32_t STREAM_QUEUE_WRAP_THRESHOLD = 0x1300000;
inline constexpr uint32_t STREAM_QUEUE_QUNIT_COUNT = ENC_QUEUE_QUNIT_COUNT;
// Longest unit: the 19-bit video length of the FSH plus the header. Shorter
// than the room above the wrap threshold, so no unit reaches the control words.
inline constexpr uint32_t STREAM_QUEUE_VIDEO_MAX = 0x7FFFF;
inline constexpr uint32_t STREAM_QUEUE_UNIT_MAX = STREAM_QUEUE_VIDEO_MAX + FSH_SIZE;

static_assert(STREAM_QUEUE_QUNIT_OFFSET == STREAM_QUEUE_CTRL_OFFSET + sizeof(EncQueueControl));
static_assert(STREAM_QUEUE_QUNIT_OFFSET + STREAM_QUEUE_QUNIT_COUNT * sizeof(QUnit) == STREAM_QUEUE_QUNIT_END);
static_assert(STREAM_QUEUE_QUNIT_END == STREAM_QUEUE_SHM_SIZE);
static_assert(STREAM_QUEUE_WRAP_THRESHOLD + STREAM_QUEUE_UNIT_MAX <= STREAM_QUEUE_AREA_END);

inline EncQueueControl* stream_queue_control(void* base) {
    return reinterpret_cast<EncQueueControl*>(static_cast<uint8_t*>(base) + STREAM_QUEUE_CTRL_OFFSET);
}
inline QUnit* stream_queue_qunits(void* base) {
    return reinterpret_cast<QUnit*>(static_cast<uint8_t*>(base) + STREAM_QUEUE_QUNIT_OFFSET);
}
