// A short fuzz run of the start-up repair on damaged recordings (the
// libFuzzer target takes the same harness for long runs).
#include "recovery_fuzz.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// The damage of a card and of a fuzzer: fields set to edge values, runs of
// garbage or zeros, cuts, removed and repeated ranges, identifiers in the
// wrong place.
void damage(std::vector<uint8_t>& b, std::mt19937& rng) {
    auto at = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    static const uint32_t values[] = {0, 1, 3, 56, 64, 2028, 0x7FFFFFF0, 0xFFFFFF00, 0xFFFFFFFF, 0x80000000};
    static const char* ids[] = {"LIST", "hdrl", "movi", "idx1", "strl", "strh", "strf", "JUNK",
                                "00dc", "01dc", "02wb", "03tx", "04tx", "RIFF"};
    switch (at(7)) {
        case 0:  // a 32-bit field, often in the header
            if (b.size() >= 8) {
                size_t p = (rng() % 2 ? at(std::min<size_t>(b.size() - 4, 2048)) : at(b.size() - 4)) & ~size_t{3};
                uint32_t v = values[at(std::size(values))];
                for (int k = 0; k < 4; ++k) b[p + k] = static_cast<uint8_t>(v >> (8 * k));
            }
            break;
        case 1:  // garbage or zeros over a stretch
            if (!b.empty()) {
                size_t p = at(b.size()), n = std::min(b.size() - p, 1 + at(4096));
                const bool zeros = rng() % 2;
                for (size_t i = 0; i < n; ++i) b[p + i] = zeros ? 0 : static_cast<uint8_t>(rng());
            }
            break;
        case 2:  // the power goes
            b.resize(at(b.size() + 1));
            break;
        case 3:  // a range lost
            if (b.size() > 16) {
                size_t p = at(b.size() - 8), n = at(std::min<size_t>(512, b.size() - p));
                b.erase(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n));
            }
            break;
        case 4:  // a range written twice
            if (b.size() > 16) {
                size_t p = at(b.size() - 8), n = at(std::min<size_t>(512, b.size() - p));
                std::vector<uint8_t> r(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n));
                b.insert(b.begin() + static_cast<long>(at(b.size())), r.begin(), r.end());
            }
            break;
        case 5:  // an identifier in the wrong place
            if (b.size() >= 4) std::memcpy(&b[at(b.size() - 3)], ids[at(std::size(ids))], 4);
            break;
        default:  // single bits
            for (int i = 0; i < 4 && !b.empty(); ++i) b[at(b.size())] ^= static_cast<uint8_t>(1u << at(8));
            break;
    }
}

TEST(RecoveryFuzz, EveryDamagedInputIsRepairedOrLeftAsItWasWithinItsBound) {
    testing_board::BoardRoot board;
    const std::vector<uint8_t> seeds[] = {recovery_fuzz_seed(false), recovery_fuzz_seed(true)};
    // The seeds themselves are repaired with every frame.
    for (const auto& s : seeds) recovery_fuzz_one(s.data(), s.size());
    std::mt19937 rng(20261227);
    int64_t most = 0;
    for (int i = 0; i < 4000; ++i) {
        std::vector<uint8_t> b = seeds[i & 1];
        for (int r = 0, n = 1 + i % 4; r < n; ++r) damage(b, rng);
        most = std::max(most, recovery_fuzz_one(b.data(), b.size()));
    }
    // The harness itself aborts a repair above its bound.
    std::printf("most read by the repair of a damaged input: %lld bytes\n", static_cast<long long>(most));
}

}  // namespace
