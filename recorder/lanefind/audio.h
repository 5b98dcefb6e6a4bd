// Warning-sound player of the lane warning (module "lanefind/audio").
//
// t_play_audio_manager waits on mailbox MSGQ_PROMPT (1900) and plays the
// warning clips through the speaker output, one request after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The three clips: raw signed 16-bit little-endian mono PCM at 22,050 Hz.
enum class prompt_clip { A, B, C };
inline constexpr size_t PROMPT_CLIP_A_BYTES = 65084;
inline constexpr size_t PROMPT_CLIP_B_BYTES = 75776;
inline constexpr size_t PROMPT_CLIP_C_BYTES = 69212;

std::span<const int16_t> prompt_clip_samples(prompt_clip clip);
// The clips a request plays, in order (empty for requests that play
// nothing).
std::vector<prompt_clip> prompt_clips_for(int32_t id, int32_t value);

// Creates t_play_audio_manager. Returns 1, or the error number.
int play_audio_manager_start();
// Sends MSG_PROMPT_QUIT to the player. Returns 1.
int play_audio_manager_quit();
// The player thread. Returns 0 after MSG_PROMPT_QUIT, -1 when the queue is
// gone.
int t_play_audio_manager();
// Waits for a player thread started by play_audio_manager_start to end
// (bounded; the programs' exit sequences and the tests use it). True when it
// ended in time.
bool play_audio_manager_join(int timeout_ms);
