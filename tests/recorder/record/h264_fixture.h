// Real H.264 for the recording tests: a short clip made by ffmpeg from its
// test pattern, split into access units (key units begin with the sequence
// parameter set behind a four-byte start code, as the encoder delivers them).
#pragma once

#include "common/fsh.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct Unit {
    std::vector<uint8_t> data;
    bool key = false;
};

// Units of a clip of the given size, rate and length (GOP = rate, no B
// frames). Made once per process and kept.
const std::vector<Unit>& h264_clip(int width, int height, int fps, int frames);

// 16-bit mono PCM: a tone of n samples.
std::vector<uint8_t> pcm_tone(size_t samples, int rate, double freq, size_t offset = 0);

// One unit as the encoder ring holds it: FSH, video bytes, sound bytes.
struct RingUnit {
    std::vector<uint8_t> bytes;
    const FSH* fsh() const { return reinterpret_cast<const FSH*>(bytes.data()); }
};
// A unit of channel ch at t_ms (FSH sec and msec) with the video of unit
// video (none when null), frame counter fc of a fps stream, and sound_bytes
// of a tone behind the video.
RingUnit ring_unit(uint32_t ch, uint64_t t_ms, const Unit* video, uint32_t fc, int fps, size_t sound_bytes = 0);

// The outside tools' view of a file (tests/support).
using testing_board::decode_errors;
using testing_board::gst_warnings;
using testing_board::probe_stream;
using testing_board::run_capture;

}  // namespace fixture
