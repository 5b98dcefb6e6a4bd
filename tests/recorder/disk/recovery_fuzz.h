// The start-up repair's fuzz harness, shared by the libFuzzer target and the
// short run of the disk tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Repairs the input as an open recording and checks the outcome; aborts on a
// broken rule. Returns the bytes the repair read.
int64_t recovery_fuzz_one(const uint8_t* data, size_t size);
// A small recording left open (one or two cameras, sound, text).
std::vector<uint8_t> recovery_fuzz_seed(bool two_cameras);
