// The file CRC check against an independent bit-at-a-time CRC in Python.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <sys/wait.h>
#include <algorithm>

#include "frontend/product/FileCrc.h"

namespace {

// CRC-32/CD-ROM-EDC computed bit by bit from the polynomial, outside our code.
// Prints the CRC of the file zero-padded to the header length, with bytes
// 12..15 counted as zeros.
const char* kPython = R"PY(
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
hdr = int(sys.argv[2])
if len(data) < hdr: data += bytes(hdr - len(data))
data[12:16] = bytes(4)
poly = 0x8001801B
rev = int('{:032b}'.format(poly)[::-1], 2)
crc = 0
for b in data:
    crc ^= b
    for _ in range(8):
        crc = (crc >> 1) ^ rev if crc & 1 else crc >> 1
print(crc)
)PY";

uint32_t pythonCrc(const std::string& path, size_t header) {
    std::string script = ::testing::TempDir() + "/crc_ref.py";
    FILE* s = std::fopen(script.c_str(), "w");
    std::fputs(kPython, s);
    std::fclose(s);
    std::string cmd = "python3 " + script + " " + path + " " + std::to_string(header);
    FILE* p = ::popen(cmd.c_str(), "r");
    unsigned long v = 0;
    EXPECT_EQ(std::fscanf(p, "%lu", &v), 1);
    EXPECT_EQ(::pclose(p), 0);
    return static_cast<uint32_t>(v);
}

class FileCrcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("BOARD_ROOT");
        path_ = ::testing::TempDir() + "/crc_" + std::to_string(::getpid()) + ".bin";
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    void write(const std::vector<uint8_t>& d) {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!d.empty()) std::fwrite(d.data(), 1, d.size(), f);
        std::fclose(f);
    }
    static void store(std::vector<uint8_t>& d, uint32_t crc) {
        for (int i = 0; i < 4; ++i) d[12 + i] = uint8_t(crc >> (8 * i));
    }
    bool check(size_t header, uint32_t expected) {
        int fd = ::open(path_.c_str(), O_RDONLY);
        bool ok = filecrc::checkCRCFile(fd, header, expected);
        ::close(fd);
        return ok;
    }
    std::string path_;
};

TEST_F(FileCrcTest, CheckValue) {
    const char* s = "123456789";
    EXPECT_EQ(filecrc::updateCRC(reinterpret_cast<const uint8_t*>(s), 9, 0), 0x6EC2EDC4u);
    // Running the CRC in pieces gives the same value.
    uint32_t c = filecrc::updateCRC(reinterpret_cast<const uint8_t*>(s), 4, 0);
    EXPECT_EQ(filecrc::updateCRC(reinterpret_cast<const uint8_t*>(s) + 4, 5, c), 0x6EC2EDC4u);
}

// Random files of several sizes and header lengths: our CRC agrees with the
// independent one, a file holding its own CRC passes, a wrong expectation or
// a flipped body byte fails.
TEST_F(FileCrcTest, RandomFilesAgreeWithIndependentCrc) {
    std::mt19937 rng(19);
    struct Case { size_t size; size_t header; };
    const Case cases[] = {{640, 640}, {5000, 640}, {1024, 1024}, {70000, 16}, {2049, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " header " + std::to_string(c.header));
        std::vector<uint8_t> d(c.size);
        for (auto& b : d) b = uint8_t(rng());
        write(d);
        uint32_t ref = pythonCrc(path_, c.header);
        store(d, ref);
        write(d);
        EXPECT_TRUE(check(c.header, ref));
        EXPECT_FALSE(check(c.header, ref ^ 1));
        d.back() ^= 0x40;
        write(d);
        EXPECT_FALSE(check(c.header, ref));
    }
}

TEST_F(FileCrcTest, ShortFilesCountAsZeroFilledHeader) {
    // Empty file: stored and computed CRC are both 0.
    write({});
    EXPECT_TRUE(check(640, 0));
    EXPECT_FALSE(check(640, 1));
    // 100 bytes read as if zero-filled to 640.
    std::vector<uint8_t> d(100);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 7 + 3);
    write(d);
    uint32_t ref = pythonCrc(path_, 640);
    store(d, ref);
    write(d);
    EXPECT_TRUE(check(640, ref));
    EXPECT_TRUE(filecrc::verifyKeyFile(path_.c_str(), ref));
    EXPECT_FALSE(filecrc::verifyKeyFile(path_.c_str(), ref + 1));
}

TEST_F(FileCrcTest, HeaderLengthOutsideBoundsIsRefused) {
    write(std::vector<uint8_t>(2048, 0));
    for (size_t h : {size_t(0), size_t(15), size_t(1025), size_t(1u << 20)}) EXPECT_FALSE(check(h, 0)) << h;
    EXPECT_TRUE(check(16, 0));
    EXPECT_TRUE(check(1024, 0));
}

// The header arrives in pieces (a pipe written a few bytes at a time): the
// check reads on until the header is whole instead of counting zeros.
TEST_F(FileCrcTest, HeaderReadInPieces) {
    std::vector<uint8_t> d(900);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i ^ 0x5A);
    write(d);
    uint32_t ref = pythonCrc(path_, 640);
    store(d, ref);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        for (size_t off = 0; off < d.size(); off += 50) {
            (void)!::write(p[1], d.data() + off, std::min<size_t>(50, d.size() - off));
            ::usleep(2000);
        }
        ::_exit(0);
    }
    ::close(p[1]);
    EXPECT_TRUE(filecrc::checkCRCFile(p[0], 640, ref));
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

TEST_F(FileCrcTest, MissingFileFails) {
    EXPECT_FALSE(filecrc::verifyKeyFile((path_ + ".none").c_str(), 0));
}

}  // namespace
