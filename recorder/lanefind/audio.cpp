// Warning-sound player.
#include "recorder/lanefind/audio.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "hal/korin/audio/hal_audio.h"
#include "recorder/lanefind/prompt_clips.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

namespace {

// Plays lane-warning clips on a detached thread fed by the MSGQ_PROMPT mailbox. The player takes
// one message at a time, turns it into a list of clips through prompt_clips_for and plays them in
// order, until a quit message arrives or the queue is gone. g_running ties the calls together:
// start claims it, the ending thread clears it, and play_audio_manager_join watches it. Quit just
// posts a message, so a caller that needs the thread gone must join afterwards.
constexpr const char* kModule = "lanefind/audio.c";

std::atomic<bool> g_running{false};

void play(prompt_clip clip) {
    auto s = prompt_clip_samples(clip);
    hal_audio_output_play(s.data(), s.size_bytes());
}

}  // namespace

std::vector<prompt_clip> prompt_clips_for(int32_t id, int32_t value) {
    if (id == MSG_PROMPT_PLAY2) return {prompt_clip::C};
    if (id != MSG_PROMPT_PLAY) return {};
    switch (value) {
    case 0:
        return {prompt_clip::A};
    case 1:
        return {prompt_clip::A, prompt_clip::B};
    case 2:
        return {prompt_clip::B};
    default:
        return {};
    }
}

int t_play_audio_manager() {
    dlog::thread_start(kModule, "t_play_audio_manager");
    for (;;) {
        msgq_message msg{};
        int n = msgq_recv(&msg, MSGQ_PROMPT, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EIDRM || errno == EINVAL)) {
                // The queue is gone: nothing can reach the player any more.
                VPRINT_ERR("%s:%d:: t_play_audio_manager: queue removed\n", kModule, __LINE__);
                return -1;
            }
            // An empty or otherwise failed receive is tried again after 10 ms, so a lasting error
            // does not keep the processor busy.
            bclock::sleep_ms(10);
            continue;
        }
        if (msg.id == MSG_PROMPT_QUIT) return 0;
        for (prompt_clip c : prompt_clips_for(msg.id, msg.value)) play(c);
    }
}

int play_audio_manager_start() {
    bool expected = false;
    // The exchange lets one caller through; a second start while a player runs returns 1 without
    // creating a thread.
    if (!g_running.compare_exchange_strong(expected, true)) return 1;
    try {
        std::thread([] {
            t_play_audio_manager();
            g_running = false;
        }).detach();
    } catch (const std::system_error& e) {
        // Gives the claim back, so a later start can try again and a join does not wait for a
        // thread that was not created.
        g_running = false;
        VPRINT("%s:%d:: ERROR. t_play_audio_manager Loop : TH_CREATE\n", kModule, 119);
        return e.code().value();
    }
    return 1;
}

int play_audio_manager_quit() {
    msgq_message msg{};
    msg.mtype = MSGQ_PROMPT;
    msg.id = MSG_PROMPT_QUIT;
    if (msgq_send(&msg) < 0) VPRINT_ERR("%s:%d::msgsnd error : \n", kModule, 51);
    return 1;
}

bool play_audio_manager_join(int timeout_ms) {
    int64_t end = bclock::mono_ms() + timeout_ms;
    while (g_running.load()) {
        if (bclock::mono_ms() >= end) return false;
        bclock::sleep_ms(5);
    }
    return true;
}
