/*
 * Examines a recording in two ways: by running ffprobe, ffmpeg and GStreamer through run_capture
 * and returning their text, and by walking the file's chunks directly to copy out frame headers.
 */
#include "media_probe.h"

#include "files.h"
#include "process.h"

#include <cstring>

namespace testing_board {

std::string probe_stream(const std::string& host_file, const std::string& select, const std::string& entry,
                         bool count_frames) {
    return trimmed(run_capture("ffprobe -v error " + std::string(count_frames ? "-count_frames " : "") +
                               "-select_streams " + select + " -show_entries stream=" + entry +
                               " -of default=nw=1:nk=1 '" + host_file + "' 2>/dev/null"));
}

std::string decode_errors(const std::string& host_file) {
    // The null muxer discards the decoded output, and 2>&1 brings the error lines into the
    // captured pipe.
    return run_capture("ffmpeg -nostdin -v error -i '" + host_file + "' -f null - 2>&1");
}

std::string gst_warnings(const std::string& host_file, int video_tracks) {
    std::string cmd = "GST_DEBUG='*:2' GST_DEBUG_NO_COLOR=1 gst-launch-1.0 -q filesrc location='" + host_file +
                      "' ! avidemux name=d";
    // Each track gets its own queue and decoder branch off the one demuxer; two tracks use
    // d.video_0 and d.video_1.
    for (int i = 0; i < video_tracks; ++i)
        cmd += " d.video_" + std::to_string(i) +
               " ! queue ! video/x-h264,stream-format=byte-stream ! h264parse ! avdec_h264 ! fakesink sync=false";
    cmd += " 2>&1";
    int status = 0;
    const std::string all = run_capture(cmd, &status);
    // Lines of the demuxer and the decoders; gst-launch's own start-up note
    // about the file source is not about the file.
    std::string out;
    // Each line keeps its newline; a last line without one is taken up to the end of the text.
    for (size_t at = 0; at < all.size();) {
        const size_t nl = all.find('\n', at);
        const std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        at = nl == std::string::npos ? all.size() : nl + 1;
        if (line.find("pad not activated yet") == std::string::npos) out += line;
    }
    if (status != 0) out += "gst-launch-1.0 ended with status " + std::to_string(status) + "\n";
    return out;
}

std::vector<FSH> frame_headers(const std::string& host_file) {
    const std::string d = slurp(host_file);
    std::vector<FSH> out;
    auto le32 = [&](size_t o) {
        return static_cast<uint32_t>(static_cast<uint8_t>(d[o])) | static_cast<uint32_t>(static_cast<uint8_t>(d[o + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(d[o + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(d[o + 3])) << 24;
    };
    // A chunk is a 4-byte id, a little-endian 4-byte length and the payload, so at least 8 bytes
    // must remain.
    for (size_t p = 2048; p + 8 <= d.size();) {
        if (d.compare(p, 4, "idx1") == 0) break;
        const uint32_t len = le32(p + 4);
        // A payload running past the end of the file ends the walk, keeping the headers found so
        // far.
        if (p + 8 + len > d.size()) break;
        if (d.compare(p + 2, 2, "tx") == 0 && len >= sizeof(FSH)) {
            FSH h;
            std::memcpy(&h, d.data() + p + 8, sizeof h);
            out.push_back(h);
        }
        // Payloads are padded to an even size: a chunk at 2048 with length 5 is followed by one at
        // 2062.
        p += 8 + len + (len & 1);
    }
    return out;
}

}  // namespace testing_board
