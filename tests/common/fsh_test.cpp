/*
 * Checks the bit layout of FSH by setting fields to telling bit patterns and comparing raw bytes,
 * then the getters, then changing one field beside another.
 */
#include "common/fsh.h"

#include <gtest/gtest.h>

TEST(Fsh, PackedFieldsLandOnTheirBits) {
    FSH f = FSH::make();
    f.set_channel(3);
    f.set_res(6);
    f.set_len(0xABCDE);
    f.set_vl(0x7FFFF);
    f.set_al(0x1FFF);
    f.set_vop_fps(1, 30);
    f.set_blank_fc(true, 63);
    f.set_codectype(1);
    const auto* b = reinterpret_cast<const uint8_t*>(&f);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[4], 0x0A);
    EXPECT_EQ(b[5], 0x26);
    EXPECT_EQ(b[6], 0x03);
    EXPECT_EQ(b[8], 0x03);
    // len sits above the four bits of res: 0xABCDE shifted left by 4, plus 6, is 0xABCDE6, stored
    // low byte first.
    EXPECT_EQ(b[9], 0xE6);
    EXPECT_EQ(b[10], 0xCD);
    EXPECT_EQ(b[11], 0xAB);
    EXPECT_EQ(b[18], 0x20);
    // The 19 bits of vl and 13 bits of al fill these 32 bits exactly.
    EXPECT_EQ(b[20], 0xFF);
    EXPECT_EQ(b[21], 0xFF);
    EXPECT_EQ(b[22], 0xFF);
    EXPECT_EQ(b[23], 0xFF);
    EXPECT_EQ(b[28], (30 << 2) | 1);
    EXPECT_EQ(b[29], (63 << 2) | 1);
    EXPECT_EQ(b[30], 0x02);
    EXPECT_EQ(f.len(), 0xABCDEu);
    EXPECT_EQ(f.vl(), 0x7FFFFu);
    EXPECT_EQ(f.al(), 0x1FFFu);
    EXPECT_EQ(f.res(), 6u);

    // Neighbouring fields do not disturb each other.
    f.set_vl(5);
    EXPECT_EQ(f.al(), 0x1FFFu);
    f.set_al(7);
    EXPECT_EQ(f.vl(), 5u);
    f.set_res(1);
    EXPECT_EQ(f.len(), 0xABCDEu);
}
