/*
 * Tests the clip player against scripts that log their calls instead of making sound. Clips are
 * queued from the test thread and played one after another by a worker, so the tests wait on the
 * log and on isPlaying rather than on return values alone.
 */
#include "frontend/core/AudioPlayCtrl.h"
#include "tests/frontend/core/wait_until.h"
#include "tests/support/board_root.h"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using frontend_test::waitUntil;

namespace {


// An aplay that logs its clip and takes a moment to play it.
void slowAplay(const testing_board::BoardRoot& board, int ms) {
    // The script logs its last argument, the clip, before it sleeps. A line in the log therefore
    // means that the clip has started, not that it has finished. With 300 ms it sleeps 0.3 s.
    std::string p = board.host("/bin/aplay");
    std::ofstream(p) << "#!/bin/sh\n"
                        "for a; do last=\"$a\"; done\n"
                        "echo \"$last\" >> \"$BOARD_ROOT/log/played.log\"\n"
                        "sleep " << ms / 1000.0 << "\n";
    ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(AudioPlayCtrl, ClipsPlayInOrderWithTheRawFormat) {
    testing_board::BoardRoot board({"aplay"});
    // The command is a list of arguments with the clip as one element, so a space or a semicolon
    // in the name can't split it.
    EXPECT_EQ(AudioPlayCtrl::commandFor("share/a b;rm.pcm"),
              (std::vector<std::string>{"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE",
                                        "-q", "-M", "share/a b;rm.pcm"}));
    AudioPlayCtrl p;
    // Queued right after the start, the clips do not wait for the worker's
    // idle time-out: here an hour, so that only the queue can wake it. The
    // 30 s only tell that wait from a slow machine.
    p.setIdleWait(std::chrono::hours(1));
    p.start();
    ASSERT_TRUE(waitUntil([&] { return p.isRunning(); }));
    EXPECT_TRUE(p.enqueue("share/themes/default/sound/001.pcm"));
    EXPECT_TRUE(p.enqueue("share/it's a \"clip\".pcm"));  // never seen by a shell
    // True straight after queueing, so clips still waiting count as playing.
    EXPECT_TRUE(p.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return board.log_lines("standins.log").size() == 2 && !p.isPlaying(); }, 30000));
    auto lines = board.log_lines("standins.log");
    EXPECT_EQ(lines[0], "aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M share/themes/default/sound/001.pcm");
    EXPECT_EQ(lines[1], "aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M share/it's a \"clip\".pcm");
    // A null clip is accepted without an error.
    EXPECT_TRUE(p.enqueue(nullptr));
    EXPECT_TRUE(board.refused().empty());
}

TEST(AudioPlayCtrl, TryEnqueueDropsWhileAClipWaitsAndLoudClipRestoresTheLevel) {
    testing_board::BoardRoot board;
    slowAplay(board, 300);
    AudioPlayCtrl p;
    std::mutex m;
    std::vector<int> levels;
    // The levels are guarded by a mutex because the hook can be called from the worker.
    p.setSpeakerVolumeHook([&](int l) {
        std::lock_guard g(m);
        levels.push_back(l);
    });
    p.setVolumeLevel(2);
    p.start();
    ASSERT_TRUE(waitUntil([&] { return p.isRunning(); }));
    p.enqueue("share/sound/011.pcm");
    ASSERT_TRUE(waitUntil([&] { return board.log_lines("played.log").size() == 1; }));  // playing, queue empty
    EXPECT_TRUE(p.tryEnqueue("share/sound/a.pcm"));  // queued behind the playing clip
    // True here does not mean the clip will play: it is also the answer for a dropped one.
    EXPECT_TRUE(p.tryEnqueue("share/sound/b.pcm"));  // a clip waits: dropped
    ASSERT_TRUE(waitUntil([&] { return !p.isPlaying() && board.log_lines("played.log").size() >= 2; }));
    // Longer than the 300 ms of a clip, so a wrongly queued b.pcm would have had time to appear in
    // the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(board.log_lines("played.log"),
              (std::vector<std::string>{"share/sound/011.pcm", "share/sound/a.pcm"}));
    std::lock_guard g(m);
    // The level goes to 4 for 011.pcm and back to the 2 set above; a.pcm adds no change.
    EXPECT_EQ(levels, (std::vector<int>{4, 2}));
}

TEST(AudioPlayCtrl, AfterStopOnlyEnqueueAlwaysPlays) {
    testing_board::BoardRoot board({"aplay"});
    AudioPlayCtrl p;
    p.start();
    ASSERT_TRUE(waitUntil([&] { return p.isRunning(); }));
    p.stop();
    EXPECT_FALSE(p.enqueue("share/sound/x.pcm"));
    EXPECT_FALSE(p.tryEnqueue("share/sound/y.pcm"));
    EXPECT_TRUE(p.enqueueAlways("share/sound/final.pcm"));
    // Exactly one line shows that the two refused clips were not kept and played later.
    ASSERT_TRUE(waitUntil([&] { return board.log_lines("standins.log").size() == 1 && !p.isPlaying(); }));
    EXPECT_NE(board.log_lines("standins.log")[0].find("final.pcm"), std::string::npos);
}

// Codes without a folder of their own, such as 0 and 99, fall back to the default one. The slash
// at the end lets a file name be appended directly.
TEST(AudioPlayCtrl, RegionFolders) {
    struct Case {
        int lang;
        const char* folder;
    } cases[] = {{1, "Korea/"}, {3, "Japan/"}, {12, "China/"}, {16, "Russia/"}, {2, "default/"}, {0, "default/"}, {99, "default/"}};
    for (const auto& c : cases) EXPECT_EQ(regionFolder(c.lang), c.folder) << c.lang;
}
