// What outside tools and a plain reading make of a recording on the host.
#pragma once

#include "common/fsh.h"

#include <string>
#include <vector>

namespace testing_board {

// ffprobe's value of one stream entry ("codec_name", "nb_read_frames",
// "duration", ...) of the selected stream ("v:0", "a:0"), or "".
std::string probe_stream(const std::string& host_file, const std::string& select, const std::string& entry,
                         bool count_frames = false);

// The error lines of the plain decode, `ffmpeg -v error -i FILE -f null -`.
std::string decode_errors(const std::string& host_file);

// The warning and error lines of GStreamer demuxing the file and decoding
// its first video_tracks video tracks; "" when it read the file cleanly.
std::string gst_warnings(const std::string& host_file, int video_tracks);

// The frame headers of a recording's text chunks, in file order: the chunks
// of the data list are walked from byte 2048 to the index or the end.
std::vector<FSH> frame_headers(const std::string& host_file);

}  // namespace testing_board
