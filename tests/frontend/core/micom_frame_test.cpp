/*
 * Checks the microcontroller's frames as plain bytes and numbers, with no port involved: 4-byte
 * commands going out and 7-byte status frames coming in. Raw fields turn into degrees and measured
 * volts, and a table turns measured volts into the shown value; micomDecodeStatus does all of this
 * for one frame after checking it. The reader tests push chunks in with append() and take frames
 * out with extract(), which hands each one to a callback and keeps an unfinished frame for the
 * next append().
 */
#include "frontend/core/MicomFrame.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Copies the struct's memory as it stands, which gives the wire bytes only while the struct has no
// padding and keeps its fields in wire order. The golden frame test compares the result with fixed
// bytes.
std::vector<uint8_t> bytes(const MicomStatusFrame& f) {
    const auto* b = reinterpret_cast<const uint8_t*>(&f);
    return {b, b + sizeof f};
}

}  // namespace

TEST(MicomFrame, CommandFramesMatchTheFixedBytes) {
    // The last byte is the sum of the three before it, as in 0x32 + 0x01 + 0x00 = 0x33 for the
    // poll.
    struct Case {
        uint8_t command;
        uint8_t expected[4];
    } cases[] = {
        {MICOM_CMD_POLL, {0x32, 0x01, 0x00, 0x33}},
        {MICOM_CMD_RESET, {0x32, 0x02, 0x00, 0x34}},
        {MICOM_CMD_POWEROFF, {0x32, 0x03, 0x00, 0x35}},
        {MICOM_CMD_TEMP_POWEROFF, {0x32, 0x05, 0x00, 0x37}},
    };
    for (const auto& c : cases) {
        MicomCommandFrame f = micomCommandFrame(c.command);
        EXPECT_EQ(0, std::memcmp(&f, c.expected, 4)) << int(c.command);
        EXPECT_TRUE(micomCommandValid(f));
    }
    // The sum is 0x142, more than a byte holds, so the checksum keeps the low byte 0x42.
    MicomCommandFrame wrapped = micomCommandFrame(0xF0, 0x20);
    EXPECT_EQ(wrapped.checksum, static_cast<uint8_t>(0x32 + 0xF0 + 0x20));
    wrapped.checksum ^= 1;
    EXPECT_FALSE(micomCommandValid(wrapped));
}

TEST(MicomFrame, GoldenStatusFrameDecodes) {
    // Two-byte values travel high byte first: 0x00C8 is the temperature and 0x0190 = 400 the
    // voltage. The first six bytes add up to 0x25C, hence the checksum 0x5C.
    const uint8_t golden[7] = {0x43, 0xC0, 0x00, 0xC8, 0x01, 0x90, 0x5C};
    MicomStatusFrame f;
    std::memcpy(&f, golden, 7);
    EXPECT_EQ(micomStatusChecksum(f), 0x5C);
    EXPECT_EQ(bytes(micomStatusFrame(0xC0, 0x00C8, 400)), std::vector<uint8_t>(golden, golden + 7));
    EXPECT_TRUE(f.status & MICOM_STATUS_ACC);
    EXPECT_TRUE(f.status & MICOM_STATUS_EXTPOWER);
    EXPECT_FALSE(f.status & MICOM_STATUS_POWERKEY);
    // 0x00C8 is 200; shifted right by 3 it is 25, and 25 * 0.03125 = 0.78125.
    EXPECT_DOUBLE_EQ(micomTemperature(micomRawTemperature(f)), 0.78125);
    EXPECT_NEAR(micomSupplyVoltage(micomRawVoltage(f)), 12.716, 1e-4);
    MicomShownVoltage s = micomShownVoltage(micomSupplyVoltage(400));
    EXPECT_FALSE(s.outOfRange);
    EXPECT_NEAR(s.shown, 12.8, 1e-9);
}

TEST(MicomFrame, VoltageTableLookups) {
    // Inside the range the table shifts the measured value, as from 12.716 to 12.8. Outside it the
    // measured value is passed on unchanged and flagged.
    struct Case {
        uint16_t raw;
        double linear;
        double shown;
        bool outOfRange;
    } cases[] = {
        {400, 12.716, 12.8, false},
        {376, 12.0094, 12.1, false},
        {783, 23.9915, 24.3, false},
        {1000, 30.38, 30.38, true},
        {300, 9.772, 9.772, true},  // below 10.1 V: shown as measured
    };
    for (const auto& c : cases) {
        double v = micomSupplyVoltage(c.raw);
        EXPECT_NEAR(v, c.linear, 1e-3) << c.raw;
        MicomShownVoltage s = micomShownVoltage(v);
        EXPECT_EQ(s.outOfRange, c.outOfRange) << c.raw;
        EXPECT_NEAR(s.shown, c.shown, 1e-3) << c.raw;
    }
    // The ends of the range: 10.1 V is the first row, 30.0 V lies past the
    // last threshold and shows the last row.
    EXPECT_NEAR(micomShownVoltage(10.1).shown, 10.1, 1e-9);
    EXPECT_NEAR(micomShownVoltage(30.0).shown, 30.0, 1e-9);
}

TEST(MicomFrame, TemperatureSignAndScale) {
    // Negative values are inverted, shifted, increased by one and scaled by 0.03124, not the
    // 0.03125 of positive ones. The tolerance of 1e-9 is tight enough to tell the two scales
    // apart.
    struct Case {
        uint16_t raw;
        double celsius;
    } cases[] = {
        {0x0000, 0.0},
        {0x0320, 100 * 0.03125},      // 0x320 >> 3 = 100
        {0xFFF8, -1 * 0.03124},       // ~0xFFF8 = 7 >> 3 = 0, + 1
        {0xFF38, -25 * 0.03124},      // ~0xFF38 = 0xC7 >> 3 = 24, + 1
        {0x8000, -4096 * 0.03124},    // most negative
    };
    for (const auto& c : cases) EXPECT_NEAR(micomTemperature(c.raw), c.celsius, 1e-9) << c.raw;
}

TEST(MicomFrameReader, TwoFramesBehindGarbageAreCutInOnePass) {
    MicomFrameReader r;
    std::vector<uint8_t> in = {0x55};
    for (uint16_t v : {400, 376}) {
        auto b = bytes(micomStatusFrame(0xC0, 0x00C8, v));
        in.insert(in.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(r.append(in));
    std::vector<uint16_t> seen;
    // extract returns what the callback returned for the last frame. One garbage byte ahead of a
    // frame start is dropped without counting as a framing error.
    int last = r.extract([&](const MicomStatusFrame& f) {
        seen.push_back(micomRawVoltage(f));
        return 1;
    });
    EXPECT_EQ(last, 1);
    EXPECT_EQ(seen, (std::vector<uint16_t>{400, 376}));
    EXPECT_EQ(r.framingErrors(), 0);
    EXPECT_EQ(r.held(), 0u);
}

TEST(MicomFrameReader, BuffersWithoutFrameStartCountAndResetAtAHeadFrame) {
    MicomFrameReader r;
    const std::vector<uint8_t> junk(9, 0x11);
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(r.append(junk));
        // With no start byte in the buffer the callback is not run, the result is -1 and all 9
        // bytes are dropped. That counts as one error per pass, not one per byte.
        EXPECT_EQ(r.extract([](const MicomStatusFrame&) { return 1; }), -1);
        EXPECT_EQ(r.framingErrors(), i);
        EXPECT_EQ(r.held(), 0u);
    }
    ASSERT_TRUE(r.append(bytes(micomStatusFrame(0x80, 0, 400))));
    // The callback returns 0 here so that its result can be told from the -1 of a pass without a
    // frame.
    EXPECT_EQ(r.extract([](const MicomStatusFrame&) { return 0; }), 0);
    EXPECT_EQ(r.framingErrors(), 0);
}

TEST(MicomFrameReader, PartialFramesWaitForTheirRestAndOverflowIsRefused) {
    MicomFrameReader r;
    auto f = bytes(micomStatusFrame(0xC0, 0, 500));
    ASSERT_TRUE(r.append(std::span(f).first(5)));
    int calls = 0;
    // Five of seven bytes with a valid start are kept and not counted as a frame; the two appended
    // next complete it, so the callback runs once in all.
    EXPECT_EQ(r.extract([&](const MicomStatusFrame&) { return ++calls; }), -1);
    EXPECT_EQ(r.held(), 5u);
    ASSERT_TRUE(r.append(std::span(f).subspan(5)));
    EXPECT_EQ(r.extract([&](const MicomStatusFrame&) { return ++calls; }), 1);
    // Garbage in front of a head that has fewer than 7 bytes behind it: the
    // garbage goes, the start stays.
    std::vector<uint8_t> tail = {0x01, 0x02, 0x03, 0x04, 0x05, 0x43, 0xC0};
    ASSERT_TRUE(r.append(tail));
    EXPECT_EQ(r.extract([&](const MicomStatusFrame&) { return ++calls; }), -1);
    EXPECT_EQ(r.held(), 2u);
    // Two bytes are still held, so this chunk is one byte too long. It is refused as a whole and
    // the held bytes stay as they were.
    std::vector<uint8_t> big(MicomFrameReader::kCapacity - 1, 0x43);
    EXPECT_FALSE(r.append(big));
    EXPECT_EQ(r.held(), 2u);
}

TEST(MicomFrame, DecodeRefusesBadFramesAndKeepsGoodOnes) {
    // 0xD0 is the golden frame's 0xC0 with bit 0x10 added, and that bit is the power key.
    MicomStatusFrame good = micomStatusFrame(0xD0, 0x00C8, 400);
    MicomStatus s = micomDecodeStatus(good);
    ASSERT_TRUE(s.valid);
    EXPECT_TRUE(s.acc);
    EXPECT_TRUE(s.extPower);
    EXPECT_TRUE(s.powerKey);
    EXPECT_NEAR(s.voltage, 12.8, 1e-9);
    EXPECT_NEAR(s.temperature, 0.78125, 1e-9);

    MicomStatusFrame badSum = good;
    badSum.checksum ^= 0x01;
    MicomStatusFrame badHead = good;
    badHead.head = 0x44;
    // The checksum is made right again so that only the wrong head can cause the refusal. The
    // error frame likewise has a correct sum and is refused for its status 0xFF.
    badHead.checksum = micomStatusChecksum(badHead);
    MicomStatusFrame errorFrame = micomStatusFrame(0xFF, 0x00C8, 400);
    for (const auto& f : {badSum, badHead, errorFrame}) {
        MicomStatus b = micomDecodeStatus(f);
        EXPECT_FALSE(b.valid);
        EXPECT_EQ(b.voltage, 0.0);
    }
    MicomStatus jackLost = micomDecodeStatus(micomStatusFrame(0x80, 0, 400));
    ASSERT_TRUE(jackLost.valid);
    EXPECT_FALSE(jackLost.extPower);
}

TEST(MicomFrame, OverlayText) {
    char text[32];
    micomOverlayText(micomShownVoltage(micomSupplyVoltage(400)).shown, false, text, sizeof text);
    EXPECT_STREQ(text, "V1.125   12.8V MIC ON");
    micomOverlayText(30.38, true, text, sizeof text);
    EXPECT_STREQ(text, "V1.125   30.4V MIC OFF");
    char tiny[8];
    micomOverlayText(12.8, false, tiny, sizeof tiny);
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_STREQ(tiny, "V1.125 ");  // cut, never past the buffer
}
