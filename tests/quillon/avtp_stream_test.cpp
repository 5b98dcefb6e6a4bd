// The AVTP sender's cutting of a unit into frames: sizes, piece flags,
// lengths, channel byte, sequence numbers, and the bytes behind a short piece.
#include "quillon/avtp_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One captured frame with its fields at fixed offsets. The payload starts at byte 54 and has room
// for 992 bytes, which gives the constant frame size of 1,046. The sequence number is carried
// twice, at bytes 16 and 41.
struct Frame {
    std::vector<uint8_t> bytes;
    uint8_t seq() const { return bytes[16]; }
    uint8_t cip_seq() const { return bytes[41]; }
    uint8_t piece() const { return bytes[17]; }
    // High byte first: a full piece of 992 is stored as 0x03, 0xE0.
    uint16_t length() const { return static_cast<uint16_t>(bytes[34] << 8 | bytes[35]); }
    uint8_t source_last() const { return bytes[11]; }
    const uint8_t* payload() const { return bytes.data() + 54; }
};

class AvtpSender : public ::testing::Test {
protected:
    void SetUp() override {
        // Takes the place of real sending. The bytes are copied into a frame of its own, and
        // returning n reports that everything was sent.
        avtp_stream_set_sink([this](const uint8_t* f, size_t n) {
            frames.push_back(Frame{std::vector<uint8_t>(f, f + n)});
            return static_cast<long>(n);
        });
        avtp_stream_open("lo");
    }
    void TearDown() override {
        // The sink captured this fixture, so it is removed before the fixture goes away.
        avtp_stream_set_sink({});
        avtp_stream_close();
    }
    // The step of 13 makes pieces distinguishable: 992 * 13 leaves 96 modulo 256, so each piece
    // starts 96 further on than the one before, and a wrong offset shows up in the comparison.
    static std::vector<uint8_t> unit(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
        return v;
    }
    std::vector<Frame> frames;
};

TEST_F(AvtpSender, CutsUnitsIntoPieces) {
    struct Case {
        // In flags, 1 is a first piece, 2 a middle one and 3 the last, which is also the mark of a
        // piece that stands alone. For 2,977 bytes that is three full pieces and one of 1 byte: 1,
        // 2, 2, 3.
        size_t length;
        std::vector<uint8_t> flags;
        std::vector<uint16_t> lengths;
    };
    const Case cases[] = {
        {1000, {1, 3}, {992, 8}},
        {500, {3}, {500}},
        {1, {3}, {1}},
        {992, {3}, {992}},                       // an exact multiple still ends with a last piece
        {1984, {1, 3}, {992, 992}},
        {2976, {1, 2, 3}, {992, 992, 992}},
        {2977, {1, 2, 2, 3}, {992, 992, 992, 1}},
    };
    // Declared outside the loop because numbering runs on from unit to unit; clearing the frames
    // does not reset the sender's counter.
    uint8_t next_seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        frames.clear();
        const auto data = unit(c.length, static_cast<uint8_t>(c.length));
        avtp_stream_send(0, data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_EQ(frames.size(), c.flags.size());
        size_t offset = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            // The frame keeps its full size however short the piece is; only the length field
            // tells how much of it counts.
            EXPECT_EQ(f.bytes.size(), 1046u);
            EXPECT_EQ(f.piece(), c.flags[i]);
            EXPECT_EQ(f.length(), c.lengths[i]);
            EXPECT_EQ(f.seq(), next_seq);
            EXPECT_EQ(f.cip_seq(), next_seq);
            ++next_seq;
            EXPECT_EQ(std::memcmp(f.payload(), data.data() + offset, f.length()), 0);
            // Nothing of an earlier piece behind a short one.
            for (size_t k = f.length(); k < 992; ++k) ASSERT_EQ(f.payload()[k], 0) << "byte " << k;
            offset += f.length();
        }
        EXPECT_EQ(offset, c.length);
    }
}

TEST_F(AvtpSender, HeaderFields) {
    const auto data = unit(300, 1);
    avtp_stream_send(2, data.data(), 300);
    ASSERT_EQ(frames.size(), 1u);
    const auto& b = frames[0].bytes;
    EXPECT_EQ(std::memcmp(b.data(), AVTP_DEST_ADDR, 6), 0);
    EXPECT_EQ(std::memcmp(b.data() + 6, AVTP_SRC_PREFIX, 5), 0);
    // The channel is written as an ASCII digit, here '2' for channel 2.
    EXPECT_EQ(b[11], '2');
    EXPECT_EQ(b[12], 0x22);
    EXPECT_EQ(b[13], 0xF0);
    EXPECT_EQ(b[14], 0x00);
    EXPECT_EQ(b[15], 0x80);
    // The stream identifier is the same for every channel.
    EXPECT_EQ(std::memcmp(b.data() + 18, AVTP_SRC_PREFIX, 5), 0);
    EXPECT_EQ(b[23], 0x31);
    EXPECT_EQ(b[24], 0x33);
    EXPECT_EQ(b[25], 0x52);
    for (int i = 26; i < 34; ++i) EXPECT_EQ(b[i], 0) << i;
    const uint8_t cip[] = {0x5F, 0xA0, 0x3F, 0x06, 0x00};
    EXPECT_EQ(std::memcmp(b.data() + 36, cip, 5), 0);
    // Byte 41 is passed over between the two checks because it holds the sequence number.
    EXPECT_EQ(b[42], 0xBE);
    const uint8_t pattern[] = {0x10, 0x20, 0x30, 0x40};
    EXPECT_EQ(std::memcmp(b.data() + 50, pattern, 4), 0);
    frames.clear();
    avtp_stream_send(1, data.data(), 300);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].source_last(), '1');
    EXPECT_EQ(std::memcmp(frames[0].bytes.data() + 18, AVTP_SRC_PREFIX, 5), 0);
}

TEST_F(AvtpSender, SequenceNumbersArePerChannelAndWrap) {
    const auto data = unit(100, 0);
    for (int i = 0; i < 255; ++i) avtp_stream_send(3, data.data(), 100);
    avtp_stream_send(1, data.data(), 100);
    // 255 sends used the numbers 0 to 254, so the function gives the next number to be used, not
    // the last one.
    EXPECT_EQ(avtp_stream_sequence(3), 255);
    EXPECT_EQ(avtp_stream_sequence(1), 1);
    frames.clear();
    const auto big = unit(2000, 0);
    avtp_stream_send(3, big.data(), 2000);  // three frames: 255, 0, 1
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].seq(), 255);
    EXPECT_EQ(frames[1].seq(), 0);
    EXPECT_EQ(frames[2].seq(), 1);
    // Channel 3 wrapped on its own: channel 1 is not touched by it, and channel 0, which sent
    // nothing, is still at 0.
    EXPECT_EQ(avtp_stream_sequence(3), 2);
    EXPECT_EQ(avtp_stream_sequence(0), 0);
}

TEST_F(AvtpSender, FailedSendsAreReportedOnceInAThousand) {
    int calls = 0;
    // Replaces the fixture's sink. The count shows that each send is still attempted after earlier
    // ones failed, although few are reported.
    avtp_stream_set_sink([&](const uint8_t*, size_t) {
        ++calls;
        return -1L;
    });
    const auto data = unit(100, 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2000; ++i) avtp_stream_send(0, data.data(), 100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 2000);
    size_t lines = 0;
    for (size_t p = out.find("Send failed"); p != std::string::npos; p = out.find("Send failed", p + 1)) ++lines;
    EXPECT_EQ(lines, 3u);  // the 1st, the 1000th and the 1999th failure
    EXPECT_NE(out.find("Send failed : sequence[ch:0]->1\n"), std::string::npos) << out;
    // The numbers went on as if sent.
    EXPECT_EQ(avtp_stream_sequence(0), static_cast<uint8_t>(2000 % 256));
}

}  // namespace
