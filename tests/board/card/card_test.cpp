/*
 * Writes a region layout and files to a test board, opens the card's mount folder as a device and
 * reads the region table through ioctl. The layout sets each region's cluster range, while the
 * free counts come from the files in the region's folder at the time of the request. A descriptor
 * therefore shows later changes until it is released.
 */
#include "board/card/card_regions.h"

#include "common/board_fs.h"
#include "common/device.h"
#include "recorder/disk/disk_ffat.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

namespace {

class CardTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    // A failed request is recorded but does not stop the test; the caller then gets a table of
    // zeros.
    ffat_region_table table(int fd) {
        ffat_region_table t{};
        EXPECT_EQ(dev::ioctl(fd, FFAT_IOCTL_REGION_TABLE, &t), 0);
        return t;
    }
};

TEST_F(CardTest, RegionsFollowTheLayoutInTableOrder) {
    board_card::Layout l;
    l.cluster = 32768;
    // Sizes in KiB, all multiples of the 32 KiB cluster, so no rounding disturbs the expected
    // ranges.
    const uint64_t kib[7] = {1024, 300 * 1024, 200 * 1024, 150 * 1024, 120 * 1024, 110 * 1024, 1024};
    for (int i = 0; i < 7; ++i) l.kib[i] = kib[i];
    ASSERT_EQ(board_card::write_layout(l), 0);
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    ASSERT_GE(fd, 0);
    auto t = table(fd);
    EXPECT_EQ(t.cluster_size, 32768u);
    // FAT numbers its data clusters from 2. The first region, 1024 KiB or 32 clusters, is thus 2
    // to 33, and the next starts at 34.
    uint32_t next = 2;
    for (int i = 0; i < 7; ++i) {
        const uint32_t clusters = static_cast<uint32_t>(kib[i] * 1024 / 32768);
        EXPECT_EQ(t.region[i].first_cluster, next) << i;
        EXPECT_EQ(t.region[i].last_cluster, next + clusters - 1) << i;
        EXPECT_EQ(t.region[i].free_clusters, clusters) << i;  // empty folders
        next += clusters;
    }
    dev::close(fd);
}

TEST_F(CardTest, FreeClustersFollowTheFolderContents) {
    board_card::Layout l = board_card::default_layout();
    l.kib[PARTS_NOR] = 200 * 1024;
    ASSERT_EQ(board_card::write_layout(l), 0);
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    ASSERT_GE(fd, 0);
    const uint32_t all = table(fd).region[PARTS_NOR].free_clusters;
    board.write("/mnt/SD0/NORMAL/a.avi", std::string(100000, 'x'));  // 4 clusters
    board.write("/mnt/SD0/NORMAL/b.avi", std::string(32768, 'x'));   // 1 cluster
    board.write("/mnt/SD0/PARK/c.avi", std::string(70000, 'x'));     // another region
    auto t = table(fd);
    EXPECT_EQ(t.region[PARTS_NOR].free_clusters, all - 5);
    // 70000 bytes need 3 clusters of 32768. last_cluster is inclusive, hence the + 1 for the
    // region's size.
    EXPECT_EQ(t.region[PARTS_PRK].free_clusters, t.region[PARTS_PRK].last_cluster - t.region[PARTS_PRK].first_cluster + 1 - 3);
    bfs::unlink("/mnt/SD0/NORMAL/a.avi");
    // Deleting a.avi gives back its 4 clusters; b.avi keeps its one.
    EXPECT_EQ(table(fd).region[PARTS_NOR].free_clusters, all - 1);
    // A full folder reports no free cluster, never a wrapped count.
    board.write("/mnt/SD0/NORMAL/big.avi", "");
    // Sets the length without writing data: 201 MiB in a region of 200 MiB.
    ASSERT_EQ(bfs::truncate("/mnt/SD0/NORMAL/big.avi", 201l * 1024 * 1024), 0);
    EXPECT_EQ(table(fd).region[PARTS_NOR].free_clusters, 0u);
    dev::close(fd);
}

TEST_F(CardTest, DefaultLayoutWithoutBoardFileAndRelease) {
    int fd = dev::open("/mnt/SD0", O_RDONLY);
    ASSERT_GE(fd, 0);
    auto t = table(fd);
    auto d = board_card::default_layout();
    // No layout was written, so the defaults apply, rounded down to whole clusters.
    EXPECT_EQ(static_cast<uint64_t>(t.region[PARTS_NOR].last_cluster - t.region[PARTS_NOR].first_cluster + 1) * t.cluster_size,
              d.kib[PARTS_NOR] * 1024 / t.cluster_size * t.cluster_size);
    EXPECT_EQ(dev::ioctl(fd, 0x12345, &t), -1);
    EXPECT_EQ(dev::ioctl(fd, FFAT_IOCTL_RELEASE, nullptr), 0);
    // After the release the descriptor is still open, but the table request has to fail.
    EXPECT_EQ(dev::ioctl(fd, FFAT_IOCTL_REGION_TABLE, &t), -1);
    dev::close(fd);
}

TEST_F(CardTest, DamagedLayoutFileKeepsSaneValues) {
    // Every line is judged by itself: the bad cluster size and the negative PRK fall back to
    // defaults, while NOR between them is kept.
    board.write(board_card::LAYOUT_FILE, "cluster 7\nNOR 1000\nPRK -5\ngarbage\n");
    auto l = board_card::read_layout();
    EXPECT_EQ(l.cluster, 32768u);  // 7 bytes is no cluster size
    EXPECT_EQ(l.kib[PARTS_NOR], 1000u);
    EXPECT_EQ(l.kib[PARTS_PRK], board_card::default_layout().kib[PARTS_PRK]);
}

}  // namespace
