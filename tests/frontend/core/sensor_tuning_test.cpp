// Image-sensor tuning: the front presets and the two tuning-file readers,
// checked at the /dev/fio and /dev/rio stand-ins.
#include "board/sensor/sensor_regs.h"
#include "frontend/core/SensorTuning.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

using board_sensor::Write;
using sensor_tuning::Line;
using Writes = std::vector<Write>;

// Both devices are emptied and marked present before each test and again after it. A test that
// takes a device away would otherwise leave it missing for the next one.
class SensorTuningTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"/dev/fio", "/dev/rio"}) {
            board_sensor::clear(d);
            board_sensor::set_present(d, true);
        }
    }
    void TearDown() override { SetUp(); }
    testing_board::BoardRoot board;
};

// The three rows give each argument every level from 0 to 2 once. One preset is always the same
// six registers in the same order, and only the values change.
TEST_F(SensorTuningTest, PresetsByLevel) {
    struct Case {
        int sharp, shade, bright;
        Writes writes;
    };
    const Case cases[] = {
        {1, 1, 1, {{0x0374, 91}, {0x05B0, 5}, {0x04B0, 83}, {0x04B6, 34}, {0x04BD, 0}, {0x04C0, 0}}},
        {0, 2, 0, {{0x0374, 40}, {0x05B0, 0}, {0x04B0, 134}, {0x04B6, 30}, {0x04BD, 204}, {0x04C0, 135}}},
        {2, 0, 2, {{0x0374, 106}, {0x05B0, 10}, {0x04B0, 62}, {0x04B6, 64}, {0x04BD, 49}, {0x04C0, 7}}},
    };
    for (const Case& c : cases) {
        // The list is emptied for each row so that it holds one preset only. The log file is not,
        // so it ends with 3 times 6, that is 18 lines.
        board_sensor::clear("/dev/fio");
        EXPECT_TRUE(set_hm1375(c.sharp, c.shade, c.bright));
        EXPECT_EQ(board_sensor::writes("/dev/fio"), c.writes);
    }
    EXPECT_TRUE(board_sensor::writes("/dev/rio").empty());
    // The board's record of the writes, as another program of the board sees it.
    std::vector<std::string> log = board.log_lines("fio.log");
    ASSERT_EQ(log.size(), 18u);
    // The first value of the first row, 91, is 0x5B in the log.
    EXPECT_EQ(log[0], "0x0374 0x5B");
    EXPECT_EQ(log[17], "0x04C0 0x07");
}

TEST_F(SensorTuningTest, PresetLevelOutOfRangeWritesNothing) {
    // Each row puts one bad level in a different position. Even with the bad one last nothing is
    // written, so the levels are checked before the first register is touched and no half-set
    // preset is left.
    for (auto [a, b, c] : {std::tuple{3, 1, 1}, {1, -1, 1}, {1, 1, 7}}) {
        EXPECT_FALSE(set_hm1375(a, b, c));
    }
    EXPECT_TRUE(board_sensor::writes("/dev/fio").empty());
}

TEST_F(SensorTuningTest, PresetWriteFailureIsReported) {
    // The levels are valid here, so the false can only come from the failed write.
    board_sensor::set_present("/dev/fio", false);
    EXPECT_FALSE(set_hm1375(1, 1, 1));
    EXPECT_TRUE(board_sensor::writes("/dev/fio").empty());
}

TEST_F(SensorTuningTest, LineGrammar) {
    using F = const sensor_tuning::Format&;
    F hm = sensor_tuning::kHm1375;
    F nt = sensor_tuning::kNt142;
    struct Case {
        F format;
        const char* line;
        Line result;
        // The two numbers are compared only for Register rows; the other rows leave them at 0.
        uint32_t address = 0, value = 0;
    };
    // The front format needs at least six tokens, with the address third and the value fourth; the
    // rear one takes the address and value as the first two comma-separated fields. Numbers are
    // hexadecimal with or without 0x. 1FF is cut to FF and FFFFFF00 to 00, while 123456789 has
    // nine digits, does not fit in 32 bits and refuses the whole line.
    const Case cases[] = {
        {hm, "w 24 0374 1A 1 1", Line::Register, 0x374, 0x1A},
        {hm, "w 24 0374 1A", Line::Skipped},  // fewer than six tokens
        {hm, "  w 24 0374 1A 1 1", Line::Skipped},
        {hm, "w  24   0x0374 0X1a 1 1 ", Line::Register, 0x374, 0x1A},  // runs of separators
        {hm, "w 24 0374 1A 1 1\r", Line::Register, 0x374, 0x1A},       // CRLF file
        {hm, "w 24 0374 1A\r 1 1", Line::Register, 0x374, 0x1A},
        {hm, "w 24 0374 1A1\r", Line::Skipped},
        {hm, "w 24 zz 1A 1 1", Line::Skipped},  // not a number
        // The value is cut to its low 8 bits, the address is written as read;
        // only a number wider than the record's 32-bit words is refused.
        {hm, "w 24 0374 1FF 1 1", Line::Register, 0x374, 0xFF},
        {hm, "W 24 0x0377 0x1FF 8 0", Line::Register, 0x377, 0xFF},
        {hm, "w 24 0374 FFFFFF00 1 1", Line::Register, 0x374, 0x00},
        {hm, "w 24 10000 1A 1 1", Line::Register, 0x10000, 0x1A},
        {hm, "w 24 FFFFFFFF 1A 1 1", Line::Register, 0xFFFFFFFF, 0x1A},
        {hm, "w 24 123456789 1A 1 1", Line::Refused},
        {hm, "w 24 0374 100000000 1 1", Line::Refused},
        {hm, "w 24 FFFF FF 1 1", Line::Register, 0xFFFF, 0xFF},
        {hm, "w,24,0374,1A,1,1", Line::Skipped},
        {nt, "10,FF", Line::Register, 0x10, 0xFF},
        {nt, "10,FF\r", Line::Register, 0x10, 0xFF},
        {nt, ",,10,,0x3f,,extra", Line::Register, 0x10, 0x3F},
        {nt, "10,1FF", Line::Register, 0x10, 0xFF},
        {nt, "11,1FF", Line::Register, 0x11, 0xFF},
        {nt, "12345,0x100", Line::Register, 0x12345, 0x00},
        {nt, "10", Line::Skipped},
        {nt, "10 FF", Line::Skipped},
        {nt, "10, 7", Line::Register, 0x10, 0x7},  // white space before a number is skipped
        {nt, "10G,5", Line::Register, 0x10, 0x5},  // reading stops at the first other character
    };
    // The first character decides: a comment sign, a bracket or white space there skips the line
    // in both formats, even when a valid pair follows.
    for (const char* skipped : {"", "\r", "#10,FF", ";10,FF", " 10,FF", "[10,FF]", "/10,FF", "\t10,FF"}) {
        SensorRegister r{};
        std::string why;
        EXPECT_EQ(sensor_tuning::parseLine(skipped, nt, r, why), Line::Skipped) << skipped;
        EXPECT_EQ(sensor_tuning::parseLine(skipped, hm, r, why), Line::Skipped) << skipped;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SensorRegister r{};
        std::string why;
        EXPECT_EQ(sensor_tuning::parseLine(c.line, c.format, r, why), c.result);
        if (c.result == Line::Register) {
            EXPECT_EQ(r.address, c.address);
            EXPECT_EQ(r.value, c.value);
        }
        if (c.result == Line::Refused) {
            // A refusal needs a reason, because the file readers print it on the console.
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST_F(SensorTuningTest, FrontTuningFile) {
    board.write("/mnt/SD0/HM1375.cfg",
                "; HM1375 tuning\r\n"
                "[init]\r\n"
                "w 24 0374 1A 8 8\r\n"
                "\r\n"
                "\tw 24 0375 1B 8 8\r\n"
                "w 24 05B0 1FF 8 8\r\n"
                "w 24 1000005B0 1F 8 \x1b[2J\r\n"
                "w 24 0022 01 8 8\r\n"
                "w 24 0023 02\r\n");
    testing::internal::CaptureStdout();
    // A refused line does not make the reader fail, and the valid line behind it is still written.
    EXPECT_TRUE(tunning_hm1375());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(board_sensor::writes("/dev/fio"), (Writes{{0x374, 0x1A}, {0x5B0, 0xFF}, {0x22, 0x01}}));
    EXPECT_TRUE(board_sensor::writes("/dev/rio").empty());
    EXPECT_NE(out.find("Open Success :/mnt/SD0/HM1375.cfg\n"), std::string::npos) << out;
    // The refused line is named by its number, its control characters
    // escaped: it cannot clear the console or start a line of its own.
    EXPECT_NE(out.find("/mnt/SD0/HM1375.cfg line 7: address 1000005B0 wider than 32 bits, not written: "
                       "w 24 1000005B0 1F 8 \\x1b[2J\n"),
              std::string::npos)
        << out;
    // The raw escape byte must not appear anywhere in the output, not only in the refused line.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST_F(SensorTuningTest, RearTuningFile) {
    // The line \"12\" has no value and is skipped. A third field is ignored, and the last line
    // counts although no line feed ends it.
    board.write("/mnt/SD0/NT142.cfg", "// NT142\n10,FF\n\n0x3012,0x40,comment\n12\n3012,40");  // no final line feed
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tunning_nt142());
    std::string out = testing::internal::GetCapturedStdout();
    // The same register is written twice: equal lines are not merged, and the writes keep the
    // order of the file.
    EXPECT_EQ(board_sensor::writes("/dev/rio"), (Writes{{0x10, 0xFF}, {0x3012, 0x40}, {0x3012, 0x40}}));
    EXPECT_TRUE(board_sensor::writes("/dev/fio").empty());
    // The whole output is compared, so skipped lines must not print anything.
    EXPECT_EQ(out, "Open Success :/mnt/SD0/NT142.cfg\n");
    EXPECT_EQ(board.log_lines("rio.log"), (std::vector<std::string>{"0x0010 0xFF", "0x3012 0x40", "0x3012 0x40"}));
}

TEST_F(SensorTuningTest, CommentsOnlyWritesNothing) {
    // A file without a single register line still counts as read successfully.
    board.write("/mnt/SD0/NT142.cfg", "# a\n; b\n[c]\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tunning_nt142());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open Success :/mnt/SD0/NT142.cfg\n");
    EXPECT_TRUE(board_sensor::writes("/dev/rio").empty());
}

// A file is read as far as it can mean something to the sensor: at most one
// write per register the sensor has, lines of a register line's size, and
// no more bytes than such a file holds. Each bound is said on the console.
TEST_F(SensorTuningTest, FilesAreReadToWhatTheSensorCanTake) {
    constexpr unsigned kMaxRegisters = 0x10000;  // registers 0 to 0xFFFF
    constexpr size_t kMaxLineBytes = 1024;
    constexpr long kMaxFileBytes = 8L << 20;
    {
        std::string text = "# more lines than the sensor has registers\n";
        for (unsigned i = 0; i < kMaxRegisters + 5; ++i) text += std::to_string(i % 7) + ",1\n";
        board.write("/mnt/SD0/NT142.cfg", text);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tunning_nt142());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(board_sensor::writes("/dev/rio").size(), kMaxRegisters);
        EXPECT_NE(out.find("/mnt/SD0/NT142.cfg: more than 65536 register lines, read no further than line 65537\n"),
                  std::string::npos)
            << out.substr(0, 400);
    }
    {
        board_sensor::clear("/dev/fio");
        const std::string padding(kMaxLineBytes, 'x');
        board.write("/mnt/SD0/HM1375.cfg", "w 24 0374 1A 8 8\n"
                                           "# " + padding + "\n"
                                           "w 24 0375 1B 8 8 " + padding + "\n"
                                           "w 24 0376 1C 8 8\n" +
                                           std::string(3 * kMaxLineBytes, 'w'));  // no line feed at the end
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tunning_hm1375());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(board_sensor::writes("/dev/fio"), (Writes{{0x374, 0x1A}, {0x376, 0x1C}}));
        EXPECT_EQ(out, "Open Success :/mnt/SD0/HM1375.cfg\n"
                       "/mnt/SD0/HM1375.cfg line 3: longer than 1024 bytes, not written\n"
                       "/mnt/SD0/HM1375.cfg line 5: longer than 1024 bytes, not written\n");
    }
    {
        // The first block left its 65536 writes on this device, so they are cleared before the
        // comparison.
        board_sensor::clear("/dev/rio");
        std::string text = "10,1\n";
        // Two characters, 97 dashes and the line feed make 100 bytes. The loop runs until the text
        // is longer than 8 MiB, so the 11,2 added after it lies behind the limit and must not be
        // written.
        const std::string comment = "; " + std::string(97, '-') + "\n";  // 100 bytes
        while (text.size() <= static_cast<size_t>(kMaxFileBytes)) text += comment;
        text += "11,2\n";
        board.write("/mnt/SD0/NT142.cfg", text);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(tunning_nt142());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(board_sensor::writes("/dev/rio"), (Writes{{0x10, 0x1}}));
        // The match ends before the line number, so the test does not depend on the exact line
        // where reading stops.
        EXPECT_NE(out.find("/mnt/SD0/NT142.cfg: longer than 8388608 bytes, read no further than line "),
                  std::string::npos)
            << out;
    }
}

// F_GETFD changes nothing and fails on a number that is not open, so it can count the open
// descriptors among the first 1024.
int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

TEST_F(SensorTuningTest, MissingFile) {
    int before = openDescriptors();
    // Both readers fail twenty times, so a descriptor left open on the failure path would show
    // clearly in the count afterwards.
    for (int i = 0; i < 20; ++i) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(tunning_hm1375());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n/mnt/SD0/HM1375.cfg Open Failure\n\n");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(tunning_nt142());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n/mnt/SD0/NT142.cfg Open Failure\n\n");
    }
    // The devices are closed again on the way out.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(board_sensor::writes("/dev/fio").empty());
    EXPECT_TRUE(board_sensor::writes("/dev/rio").empty());
}

// The files exist but the devices do not. The front reader prints one error for each of its two
// register lines, so it goes on after a failed write; the rear reader prints none and shows the
// failure only in its result.
TEST_F(SensorTuningTest, MissingDevice) {
    board_sensor::set_present("/dev/fio", false);
    board_sensor::set_present("/dev/rio", false);
    board.write("/mnt/SD0/HM1375.cfg", "w 24 0374 1A 8 8\nw 24 0375 1B 8 8\n");
    board.write("/mnt/SD0/NT142.cfg", "10,FF\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tunning_hm1375());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Open Success :/mnt/SD0/HM1375.cfg\nWRITING :/mnt/SD0/HM1375.cfgError\n"
                   "WRITING :/mnt/SD0/HM1375.cfgError\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tunning_nt142());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open Success :/mnt/SD0/NT142.cfg\n");
}

}  // namespace
