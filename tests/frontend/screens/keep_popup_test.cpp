// The keep sequence with the popup service: a copy that fails shows the
// card-check popup and leaves the card as it was; one that works shows none;
// a full MYFOLDER asks what to do, the touch on the answer decides what the
// folder keeps, and the texts say so.
#include "framework/ui_thread.h"
#include "frontend/screens/KeepCtrl.h"
#include "tests/frontend/menus/page_screen.h"
#include "tests/support/dialog_screen.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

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

// The lines the image tool drew into an image, in their order.
std::vector<std::string> drawnLines(const std::string& image) {
    std::vector<std::string> out;
    std::ifstream in(IMAGE_TEXTS_FILE);
    for (std::string line; std::getline(in, line);) {
        std::stringstream ss(line);
        std::string name, cx, size, text;
        if (std::getline(ss, name, '\t') && name == image && std::getline(ss, cx, '\t') &&
            std::getline(ss, size, '\t') && std::getline(ss, text))
            out.push_back(text);
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : " / ") + l;
    return s;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::vector<const char*>& words) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::all_of(words.begin(), words.end(), [&](const char* w) { return l.find(w) != std::string::npos; });
    });
}

std::vector<std::string> keptFiles(const testing_board::BoardRoot& board) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(board.host(keep::kFolder))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// MYFOLDER full: the question says what each answer does, the driver's touch
// on it decides, the folder keeps what the answer said, and the notice that
// follows says what was done.
TEST_F(KeepPopup, AFullFolderAsksAndTheTouchedAnswerDecidesWhatItKeeps) {
    const std::string src = "/mnt/SD0/NORMAL/20260101_120000_N1.avi";
    const std::string kept = "20260101_120000_M1.avi";
    struct Case {
        const char* what;
        const char* button;
        keep::Result result;
        std::vector<std::string> left;
        // The notice the player shows for the result, and the words each of
        // some of its lines holds.
        const char* notice;
        std::vector<std::vector<const char*>> noticeSays;
    };
    const Case cases[] = {
        {"yes empties MYFOLDER", "popup_yes", keep::kCopiedAfterEmpty, {kept}, "popup_keep_empty",
         {{"MYFOLDER", "empt"}, {"kept"}}},
        {"no replaces the oldest", "popup_no", keep::kCopiedAfterReplace, {"20250102_000000_M1.avi", kept},
         "popup_keep_replace", {{"oldest"}}},
    };
    testing_screen::Dialog frame, question;
    ASSERT_TRUE(testing_screen::read_dialog("share/script/popup_main.xml", 0, 0, &frame));
    ASSERT_TRUE(testing_screen::read_dialog("share/script/popup_keep_full.xml", frame.window.rect.x,
                                            frame.window.rect.y, &question));
    const std::vector<std::string> asked = drawnLines("share/images/popup/popup_keep_full.png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(board.host(keep::kFolder));
        board.write(src, std::string(3000, 'v'));
        board.write(std::string(keep::kFolder) + "/20250101_000000_M1.avi", std::string(4000, 'k'));
        board.write(std::string(keep::kFolder) + "/20250102_000000_M1.avi", std::string(4000, 'k'));
        // 10000 bytes of area with 8000 used: 3000 do not fit.
        auto run = std::async(std::launch::async, [&] { return keepWithPopups(src, 10000, popup); });
        std::string background;
        ASSERT_TRUE(page_screen::wait_for([&] { return popupShown(&background) == "popup_keep_full_window"; }))
            << "no question shown";
        EXPECT_EQ(background, "share/images/popup/popup_keep_full.png");
        // Each answer says what it does: yes deletes every kept file, no
        // replaces the oldest.
        EXPECT_TRUE(anyLineHas(asked, {"YES", "all"})) << joined(asked);
        EXPECT_TRUE(anyLineHas(asked, {"NO", "oldest"})) << joined(asked);
        EXPECT_FALSE(anyLineHas(asked, {"YES", "oldest"})) << joined(asked);
        const testing_screen::Piece* answer = question.find(c.button);
        ASSERT_NE(answer, nullptr);
        page_screen::touch(MMSINPUT_BUTTONPRESS, answer->rect.cx(), answer->rect.cy());
        page_screen::touch(MMSINPUT_BUTTONRELEASE, answer->rect.cx(), answer->rect.cy());
        ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(run.get(), c.result);
        EXPECT_EQ(keptFiles(board), c.left);
        EXPECT_EQ(board.read(std::string(keep::kFolder) + "/" + kept), std::string(3000, 'v'));
        const std::vector<std::string> told = drawnLines(std::string("share/images/popup/") + c.notice + ".png");
        for (const auto& words : c.noticeSays)
            EXPECT_TRUE(anyLineHas(told, words)) << c.notice << " lacks \"" << words.front() << "\": " << joined(told);
        // After yes the copy was made: no notice says there was nothing to keep.
        EXPECT_FALSE(anyLineHas(told, {"No file"})) << c.notice << ": " << joined(told);
        popup->showWindow(false, true);
    }
}

}  // namespace
