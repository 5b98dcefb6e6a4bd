// The keep sequence with the popup service: a copy that fails shows the
// card-check popup and leaves the card as it was; one that works shows none.
#include "framework/ui_thread.h"
#include "frontend/screens/KeepCtrl.h"
#include "tests/frontend/menus/page_screen.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

namespace {

// Every path under the card, with its size (folders -1).
std::set<std::pair<std::string, long>> cardTree(const std::string& card) {
    std::set<std::pair<std::string, long>> out;
    for (const auto& e : fs::recursive_directory_iterator(card))
        out.insert({e.path().string(), e.is_regular_file() ? static_cast<long>(e.file_size()) : -1});
    return out;
}

class KeepPopup : public ::testing::Test, protected page_screen::Screen {
protected:
    void SetUp() override { attach(board); }
    void TearDown() override { detach(); }
    // The popup's dialog shown now, read on the UI thread.
    std::string shownDialog() {
        std::string n;
        gui::invoke([&] {
            if (gui::Window* c = popup->childWindow.load(); c && popup->isShown()) n = c->getName();
        });
        return n;
    }

    testing_board::BoardRoot board;
};

TEST_F(KeepPopup, AFailedCopyShowsTheCardCheckAndChangesNothing) {
    const std::string src = "/mnt/SD0/NORMAL/20260101_120000_N1.avi";
    board.write(src, std::string(5000, 'v'));
    // A file stands where MYFOLDER should be: the copy cannot be made, also
    // for root.
    board.write(keep::kFolder, "not a folder");
    const auto before = cardTree(board.host("/mnt/SD0"));
    EXPECT_EQ(keepWithPopups(src, 100000, popup), keep::kError);
    EXPECT_EQ(shownDialog(), "popup_check_mmc_window");
    EXPECT_EQ(cardTree(board.host("/mnt/SD0")), before);
    EXPECT_EQ(board.read(keep::kFolder), "not a folder");
}

TEST_F(KeepPopup, AKeptCopyShowsNoError) {
    const std::string src = "/mnt/SD0/NORMAL/20260101_120000_N1.avi";
    board.write(src, std::string(5000, 'v'));
    board.write(std::string(keep::kFolder) + "/.keep", "");
    EXPECT_EQ(keepWithPopups(src, 100000, popup), keep::kCopied);
    EXPECT_EQ(board.read("/mnt/SD0/MYFOLDER/20260101_120000_M1.avi"), std::string(5000, 'v'));
    EXPECT_NE(shownDialog(), "popup_check_mmc_window");
}

}  // namespace
