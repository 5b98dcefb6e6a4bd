// Software JPEG of the streaming test program ("hal/korin/hal_capture"):
// planar 4:2:0 and 4:2:2 frames compressed with libjpeg-turbo in raw-data
// mode into one 3-MiB output buffer, written to files and snapshot files,
// and JPEG files decoded back to planar 4:2:0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr size_t HAL_JPEG_OUTPUT_SIZE = 3 * 1024 * 1024;
inline constexpr size_t HAL_JPEG_CHUNK = 4096;

// Compresses a planar 4:2:0 frame (Y of width x height, then U and V of a
// quarter each) into the output buffer. The width is cut to a multiple of
// 16; rows are read only from the frame itself. 1, or 0 on failure (no
// frame, a size of 0 or less, a library error, or output beyond the buffer).
int hal_jpeg_encode_yuv420(const uint8_t* frame, int width, int height, int quality);
// The same for 4:2:2 (U and V of width x height / 2 each).
int hal_jpeg_encode_yuv422(const uint8_t* frame, int width, int height, int quality);
// The output of the last successful encode.
size_t hal_jpeg_output_length();
// Chunks of 4096 bytes the last encode appended.
int hal_jpeg_output_chunks();

// Encodes with quality 50 (format 0 4:2:0, 1 4:2:2) and writes the JPEG to
// the board path. 0 written, 1 when the file does not open, -1 for another
// format or when the encoding failed (no file is left then).
int hal_jpeg_write_file(const uint8_t* frame, int width, int height, const char* path, int format);

// Decodes a JPEG file (board path) to planar 4:2:0: U and V taken from
// every second pixel of every second row. Empty when the file does not open
// or does not decode.
std::vector<uint8_t> hal_jpeg_decode_file(const char* path, int* width, int* height);

// Writes a 4:2:0 frame of a channel as
// /mnt/SD0/snapshot/ch<channel+1>_0000_YYYYMMDD_HHMMSS_000_0_S.jpg (UTC),
// making the folder when missing. The result of hal_jpeg_write_file.
int hal_jpeg_snapshot_file(const uint8_t* frame, int channel, int width, int height, time_t when);
std::string hal_jpeg_snapshot_name(int channel, time_t when);
