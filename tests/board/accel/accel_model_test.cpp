/*
 * Turns scenario text into an accelerometer model, samples it at chosen times in seconds and
 * checks the values and their byte encoding. On each axis 1024 stands for zero and 512 counts for
 * one g.
 */
#include "board/accel/accel_model.h"

#include <cstdlib>
#include <gtest/gtest.h>

using board_accel::Model;

namespace {
Model model_of(const char* text) { return Model(board_scenario::parse(text)); }
}  // namespace

TEST(AccelModel, RestReadsGravityOnZWithLittleNoise) {
    Model m = model_of("0 gsensor rest\n");
    for (double t = 0; t < 2; t += 0.05) {
        auto s = m.at(t);
        EXPECT_NEAR(s.x, 1024, 2);
        EXPECT_NEAR(s.y, 1024, 2);
        EXPECT_NEAR(s.z, 1024 + 512, 2);
    }
}

TEST(AccelModel, ImpactLastsAboutOneHundredMillisecondsOnItsAxis) {
    Model m = model_of("0 gsensor rest\n5 gsensor impact 2.5 y\n");
    // An impact of 2.5 adds 2.5 * 512 = 1280 to the named axis; samples just before and well after
    // it show rest again.
    EXPECT_NEAR(m.at(4.99).y, 1024, 2);
    EXPECT_NEAR(m.at(5.02).y, 1024 + 1280, 2);
    EXPECT_NEAR(m.at(5.08).y, 1024 + 1280, 2);
    EXPECT_NEAR(m.at(5.15).y, 1024, 2);
    EXPECT_NEAR(m.at(5.02).x, 1024, 2);
}

TEST(AccelModel, EncodingIsLittleEndianWithTwoUnusedBytes) {
    // -2 is 0xFFFE in 16 bits, so FE comes before FF.
    auto b = Model::encode({0x0400, -2, 0x1234});
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x04);
    EXPECT_EQ(b[2], 0xFE);
    EXPECT_EQ(b[3], 0xFF);
    EXPECT_EQ(b[4], 0x34);
    EXPECT_EQ(b[5], 0x12);
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(b[7], 0);
}

TEST(AccelModel, StrongImpactSaturatesInsteadOfWrapping) {
    Model m = model_of("0 gsensor impact 100\n");
    // Unclamped, this would be 1024 + 100 * 512 = 52224, more than a signed 16-bit value holds.
    EXPECT_EQ(m.at(0.01).x, 32767);
}
