/*
 * Checks that dev calls on a registered path go to the driver object its factory returns, and that
 * other paths open files of the board. Registration must come before the open; the descriptor then
 * carries ioctl and mmap to that driver.
 */
#include "common/device.h"
#include "tests/support/board_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

using testing_board::BoardRoot;

namespace {

// Counts constructions through a pointer, so the test can tell how many drivers were built.
struct EchoDriver : dev::Driver {
    int* opens;
    explicit EchoDriver(int* o) : opens(o) { ++*opens; }
    int ioctl(unsigned long req, void* arg) override {
        if (req != 0x1234) {
            errno = ENOTTY;
            return -1;
        }
        *static_cast<int*>(arg) *= 2;
        return 0;
    }
    void* mmap(size_t len, int prot, int flags, off_t) override {
        // An anonymous mapping has no file behind it, hence descriptor -1 and offset 0; the
        // caller's flags are kept.
        return ::mmap(nullptr, len, prot, flags | MAP_ANONYMOUS, -1, 0);
    }
};

}  // namespace

TEST(Device, SimulatedPathsReachTheirDriverOthersAreBoardFiles) {
    BoardRoot board;
    int opens = 0;
    dev::register_driver("/dev/test_echo", [&](const std::string&, int) {
        return std::make_unique<EchoDriver>(&opens);
    });
    // The trailing star lets this one entry serve /dev/test_many3 below.
    dev::register_driver("/dev/test_many*", [&](const std::string&, int) {
        return std::make_unique<EchoDriver>(&opens);
    });

    int fd = dev::open("/dev/test_echo", O_RDWR);
    ASSERT_GE(fd, 0);
    int v = 21;
    EXPECT_EQ(dev::ioctl(fd, 0x1234, &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(dev::ioctl(fd, 0x9999, &v), -1);
    void* p = dev::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<char*>(p)[0] = 1;
    EXPECT_EQ(dev::munmap(p, 4096), 0);
    EXPECT_EQ(dev::close(fd), 0);

    int fd2 = dev::open("/dev/test_many3", O_RDWR);
    EXPECT_GE(fd2, 0);
    dev::close(fd2);
    // One driver per successful open so far; registering a path builds none.
    EXPECT_EQ(opens, 2);

    // A device without a driver is a board file: here a plain file.
    board.write("/dev/input/event1", "x");
    int f = dev::open("/dev/input/event1", O_RDONLY);
    ASSERT_GE(f, 0);
    char c = 0;
    EXPECT_EQ(dev::read(f, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    dev::close(f);
    EXPECT_EQ(dev::open("/dev/missing", O_RDONLY), -1);
}
