// Sample data of the warning clips.
#pragma once

#include <cstddef>
#include <cstdint>

// Clip B's spoken phrase, made at build time (raw S16_LE, 22,050 Hz, mono,
// 0.25 s of silence first).
extern const uint8_t prompt_clip_b_data[];
extern const size_t prompt_clip_b_size;
