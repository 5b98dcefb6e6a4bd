// Layout of the encoder frame ring: the memory the video encoder driver shares
// with the recorder through a mapping of the encoder device. The driver is the
// only writer; the recorder maps it and only reads it.
//
//   0x0000000  unit area, 0x2C00000 bytes: units (FSH + payload)
//   0x2C00000  control words (EncQueueControl, six 32-bit words)
//   0x2C00018  QUnit index, 10000 entries of 20 bytes, ends at 0x2C30D58
//
// All words are little-endian. This header is shared by the reader
// (encoder.data_queue.cpp) and by any producer that fills the ring.
//
// Producer protocol (what a reader relies on):
//  - A unit is an FSH followed by vl bytes of H.264 and al bytes of PCM; its
//    FSH len, its QUnit data_size and 72 + vl + al are the same number, at most
//    ENC_QUEUE_UNIT_MAX. A unit lies wholly inside the unit area:
//    data_offset + data_size <= ENC_QUEUE_BUFF_SIZE (no unit straddles the end).
//  - Units are placed at the write offset; when the next unit would pass the
//    wrap threshold the write offset goes back to 0 first.
//  - Before the producer writes any byte of the unit area that belongs to an
//    entry still in the valid range [valid end, push index), it advances the
//    valid end past that entry. It also keeps at most ENC_QUEUE_QUNIT_COUNT - 1
//    entries valid: before filling entry p it moves the valid end off p + 1.
//    The valid-end store is made visible before the unit bytes are changed
//    (release fence between them).
//  - Order of one push: unit bytes, then the QUnit entry (loop = the loop tag
//    in force), then (release) the push index. When the push index wraps from
//    9999 to 0 the loop tag flips between 1 and 2, stored before the push index.
//  - A reader that copied a unit re-reads the entry and the control words
//    afterwards (acquire); if the entry changed or fell out of the valid range
//    during the copy, the copy is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fsh.h"

inline constexpr uint32_t ENC_QUEUE_MMAP_SIZE = 0x2D00000;   // whole mapping
inline constexpr uint32_t ENC_QUEUE_BUFF_SIZE = 0x2C00000;   // unit area
inline constexpr uint32_t ENC_QUEUE_CTRL_OFFSET = 0x2C00000; // control words
inline constexpr uint32_t ENC_QUEUE_QUNIT_OFFSET = 0x2C00018;
inline constexpr uint32_t ENC_QUEUE_QUNIT_COUNT = 10000;     // entries 0..9999
inline constexpr uint32_t ENC_QUEUE_QUNIT_END = 0x2C30D58;
inline constexpr uint32_t ENC_QUEUE_UNIT_MAX = 0xFFFFF;      // 20-bit FSH len
inline constexpr uint32_t ENC_QUEUE_LOOP_FIRST = 1;          // loop tags
inline constexpr uint32_t ENC_QUEUE_LOOP_SECOND = 2;

// One index entry.
struct QUnit {
    uint32_t vop;          // frame kind (1 = I frame)
    uint32_t gop;
    uint32_t loop;         // loop tag in force when written (16 bits compared)
    uint32_t data_offset;  // offset of the unit's FSH from the mapping's start
    uint32_t data_size;    // total unit length, FSH included
};
static_assert(sizeof(QUnit) == 20);
static_assert(offsetof(QUnit, vop) == 0);
static_assert(offsetof(QUnit, gop) == 4);
static_assert(offsetof(QUnit, loop) == 8);
static_assert(offsetof(QUnit, data_offset) == 12);
static_assert(offsetof(QUnit, data_size) == 16);

// The control words at ENC_QUEUE_CTRL_OFFSET.
struct EncQueueControl {
    uint32_t write_offset;    // where the next unit goes in the unit area
    uint32_t push_index;      // next entry to fill, 0..9999 (low 16 bits read)
    uint32_t reserved;        // not read
    uint32_t valid_end;       // oldest entry whose unit is intact
    uint32_t wrap_threshold;  // producer's limit for the write offset
    uint32_t loop_tag;        // 1 or 2 (low 16 bits read)
};
static_assert(sizeof(EncQueueControl) == 24);
static_assert(offsetof(EncQueueControl, push_index) == 4);
static_assert(offsetof(EncQueueControl, valid_end) == 12);
static_assert(offsetof(EncQueueControl, wrap_threshold) == 16);
static_assert(offsetof(EncQueueControl, loop_tag) == 20);
static_assert(ENC_QUEUE_CTRL_OFFSET + sizeof(EncQueueControl) == ENC_QUEUE_QUNIT_OFFSET);
static_assert(ENC_QUEUE_QUNIT_OFFSET + ENC_QUEUE_QUNIT_COUNT * sizeof(QUnit) ==
              ENC_QUEUE_QUNIT_END);
static_assert(ENC_QUEUE_QUNIT_END <= ENC_QUEUE_MMAP_SIZE);

inline EncQueueControl* enc_queue_control(void* base) {
    return reinterpret_cast<EncQueueControl*>(static_cast<uint8_t*>(base) + ENC_QUEUE_CTRL_OFFSET);
}
inline QUnit* enc_queue_qunits(void* base) {
    return reinterpret_cast<QUnit*>(static_cast<uint8_t*>(base) + ENC_QUEUE_QUNIT_OFFSET);
}
