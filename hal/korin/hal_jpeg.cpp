/*
 * Compresses planar YUV frames to JPEG with libjpeg and decodes JPEG files back to planar 4:2:0.
 * encode_planar hands the library rows of the caller's frame, and the destination callbacks gather
 * the result in g_out, from which hal_jpeg_write_file writes it to disk. g_out holds one result at
 * a time, so the output must be used before the next encode replaces it. Library errors jump back
 * into the calling function through error_jump, which then cleans up and reports failure.
 */
#include "hal/korin/hal_jpeg.h"

#include "common/board_fs.h"
#include "common/log.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

namespace {

// The output buffer and what the last encode left in it.
struct jpeg_output {
    // Allocated once and not enlarged; a picture that needs more than HAL_JPEG_OUTPUT_SIZE bytes
    // fails to encode.
    std::unique_ptr<uint8_t[]> data{new uint8_t[HAL_JPEG_OUTPUT_SIZE]};
    size_t length = 0;
    int chunks = 0;
    bool overflow = false;
};

std::mutex g_mutex;  // one encode at a time: the buffer is shared
jpeg_output g_out;

// Library errors end the call through a jump instead of ending the program.
struct error_jump {
    // Must stay the first member: on_error gets a pointer to mgr and casts it to the whole
    // error_jump.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so this leaves by longjmp. The value 1 makes the
// matching setjmp take its clean-up branch.
void on_error(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    VPRINT_ERR("[%s:%d] jpeg: %s\n", __func__, __LINE__, text);
    longjmp(reinterpret_cast<error_jump*>(cinfo->err)->jump, 1);
}

// The memory destination: a 4096-byte working buffer from the library's
// image pool, appended to the output buffer whenever it is full, never
// beyond the output buffer.
struct mem_destination {
    // Must stay first, since the callbacks cast cinfo->dest back to mem_destination.
    jpeg_destination_mgr pub;
    JOCTET* work;
};

// length does not exceed the buffer size, so the subtraction cannot wrap. With 100 bytes left, a
// 4096-byte chunk is refused whole and nothing is copied.
bool append(const JOCTET* bytes, size_t n) {
    if (n > HAL_JPEG_OUTPUT_SIZE - g_out.length) {
        g_out.overflow = true;
        return false;
    }
    std::memcpy(g_out.data.get() + g_out.length, bytes, n);
    g_out.length += n;
    ++g_out.chunks;
    return true;
}

// Called by the library from jpeg_start_compress. The working buffer lives in the image pool and
// is freed with the image, so it is allocated anew here, and the previous result is discarded at
// the same point.
void init_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<mem_destination*>(cinfo->dest);
    d->work = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, HAL_JPEG_CHUNK));
    d->pub.next_output_byte = d->work;
    d->pub.free_in_buffer = HAL_JPEG_CHUNK;
    g_out.length = 0;
    g_out.chunks = 0;
    g_out.overflow = false;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<mem_destination*>(cinfo->dest);
    // The whole chunk is stored without looking at free_in_buffer, because the library calls this
    // when the buffer is full. ERREXIT ends in on_error and does not return.
    if (!append(d->work, HAL_JPEG_CHUNK)) ERREXIT(cinfo, JERR_FILE_WRITE);
    sched_yield();
    d->pub.next_output_byte = d->work;
    d->pub.free_in_buffer = HAL_JPEG_CHUNK;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<mem_destination*>(cinfo->dest);
    // The rest of the last chunk: with 4000 bytes still free, 4096 - 4000 = 96 bytes are appended.
    const size_t n = HAL_JPEG_CHUNK - d->pub.free_in_buffer;
    if (!append(d->work, n)) ERREXIT(cinfo, JERR_FILE_WRITE);
    VPRINT("[%s:%d] OK. jpeg encoding end : %d\n", "jdatadst.c", 153, g_out.chunks);
}

// Our destination manager; libjpeg-turbo has its own jpeg_mem_dest.
void hal_jpeg_mem_dest(j_compress_ptr cinfo) {
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(mem_destination)));
    auto* d = reinterpret_cast<mem_destination*>(cinfo->dest);
    d->pub.init_destination = init_destination;
    d->pub.empty_output_buffer = empty_output_buffer;
    d->pub.term_destination = term_destination;
}

// Raw-data compression; v_chroma is 2 for 4:2:0 (chroma rows halved) and 1
// for 4:2:2. The planes lie at the caller's full width; rows past the frame
// repeat its last row.
int encode_planar(const uint8_t* frame, int width, int height, int quality, int v_chroma) {
    if (!frame || width <= 0 || height <= 0) return 0;
    // Rounds down to whole 16-pixel blocks, so the library does not read past the end of a row. A
    // width of 1928 becomes 1920 and loses its 8 right-hand columns; a width below 16 becomes 0
    // and is refused.
    const int enc_width = width & ~15;
    if (enc_width <= 0) return 0;
    const int stride = width;
    const int cstride = width / 2;
    // An odd height rounds up for 4:2:0: 1081 luma rows go with 541 chroma rows. The frame must
    // hold all three planes at these sizes, as no length is passed in.
    const int cheight = v_chroma == 2 ? (height + 1) / 2 : height;
    const uint8_t* y_plane = frame;
    const uint8_t* u_plane = frame + static_cast<size_t>(width) * height;
    const uint8_t* v_plane = u_plane + static_cast<size_t>(cstride) * cheight;
    const int strip = 8 * v_chroma;  // luma rows of one iMCU row

    std::lock_guard lock(g_mutex);
    jpeg_compress_struct cinfo;
    error_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    // Built before setjmp, like the lock, so that a longjmp does not skip their destructors.
    std::vector<JSAMPROW> rows_y(static_cast<size_t>(strip)), rows_u(8), rows_v(8);
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        g_out.length = 0;
        return 0;
    }
    jpeg_create_compress(&cinfo);
    hal_jpeg_mem_dest(&cinfo);
    cinfo.image_width = static_cast<JDIMENSION>(enc_width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // This and the sampling factors must follow jpeg_set_defaults, which would overwrite them.
    cinfo.raw_data_in = TRUE;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = v_chroma;
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPARRAY planes[3] = {rows_y.data(), rows_u.data(), rows_v.data()};
    // Each pass hands over one strip and moves next_scanline on by it. For 1080 rows in 4:2:0 the
    // 68th pass starts at row 1072; luma rows 1080 to 1087 then repeat row 1079, and chroma rows
    // past 539 repeat row 539.
    while (cinfo.next_scanline < cinfo.image_height) {
        const int top = static_cast<int>(cinfo.next_scanline);
        for (int i = 0; i < strip; ++i) {
            const int r = std::min(top + i, height - 1);
            rows_y[static_cast<size_t>(i)] = const_cast<JSAMPROW>(y_plane + static_cast<size_t>(r) * stride);
        }
        for (int i = 0; i < 8; ++i) {
            const int r = std::min(top / v_chroma + i, cheight - 1);
            rows_u[static_cast<size_t>(i)] = const_cast<JSAMPROW>(u_plane + static_cast<size_t>(r) * cstride);
            rows_v[static_cast<size_t>(i)] = const_cast<JSAMPROW>(v_plane + static_cast<size_t>(r) * cstride);
        }
        jpeg_write_raw_data(&cinfo, planes, static_cast<JDIMENSION>(strip));
        sched_yield();
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 1;
}

}  // namespace

int hal_jpeg_encode_yuv420(const uint8_t* frame, int width, int height, int quality) {
    return encode_planar(frame, width, height, quality, 2);
}

int hal_jpeg_encode_yuv422(const uint8_t* frame, int width, int height, int quality) {
    return encode_planar(frame, width, height, quality, 1);
}

size_t hal_jpeg_output_length() { return g_out.length; }
int hal_jpeg_output_chunks() { return g_out.chunks; }

// Returns 0 once the file is written, 1 when it cannot be opened, and -1 for an unknown format, a
// failed encode or an incomplete write. Format 0 takes a 4:2:0 frame, 1 a 4:2:2 frame.
int hal_jpeg_write_file(const uint8_t* frame, int width, int height, const char* path, int format) {
    if (format != 0 && format != 1) return -1;
    VPRINT("[%s:%d] Start JPEG encoding\n", __func__, __LINE__);
    const int ok = format == 0 ? hal_jpeg_encode_yuv420(frame, width, height, 50)
                               : hal_jpeg_encode_yuv422(frame, width, height, 50);
    if (!ok) {
        VPRINT_ERR("%s.create JPEG. %s\n", "FAIL", path);
        return -1;
    }
    int fd = bfs::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        VPRINT("[%s:%d] FALSE. file open : %s \n", __func__, __LINE__, path);
        return 1;
    }
    VPRINT("CREATE JPEG FILE : %s\n", path);
    // Taken after the encode has returned, because encode_planar locks the same non-recursive
    // mutex itself.
    std::lock_guard lock(g_mutex);
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from done. An error or a zero
    // result ends it, and the incomplete file is removed below.
    while (done < g_out.length) {
        const ssize_t n = ::write(fd, g_out.data.get() + done, g_out.length - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != g_out.length) {
        VPRINT_ERR("%s.create JPEG. %s\n", "FAIL", path);
        bfs::unlink(path);
        return -1;
    }
    VPRINT("%s.create JPEG. %s\n", "OK", path);
    return 0;
}

// An empty vector means failure, and width and height are then left untouched. On success the
// result holds the luma plane, then the two chroma planes at half width and height.
std::vector<uint8_t> hal_jpeg_decode_file(const char* path, int* width, int* height) {
    const std::string host = bfs::host_path(path);
    FILE* f = std::fopen(host.c_str(), "rb");
    if (!f) {
        VPRINT("can't open %s\n", path);
        return {};
    }
    jpeg_decompress_struct cinfo;
    error_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    std::vector<uint8_t> out;
    std::vector<uint8_t> row;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    const size_t luma = static_cast<size_t>(w) * h;
    // Odd sizes round down: a 641 x 361 picture keeps its full luma plane but gets chroma planes
    // of 320 x 180.
    const int cw = w / 2, ch = h / 2;
    out.assign(luma + 2 * static_cast<size_t>(cw) * ch, 0);
    row.resize(static_cast<size_t>(w) * 3);
    uint8_t* u = out.data() + luma;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    while (cinfo.output_scanline < cinfo.output_height) {
        const int y = static_cast<int>(cinfo.output_scanline);
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = row[static_cast<size_t>(x) * 3];
        // Chroma is picked from even rows and even columns without averaging. The second test
        // protects odd heights: with 361 rows, row 360 would map to chroma row 180, one past the
        // last.
        if (y % 2 == 0 && y / 2 < ch) {
            for (int x = 0; x < cw; ++x) {
                u[static_cast<size_t>(y / 2) * cw + x] = row[static_cast<size_t>(2 * x) * 3 + 1];
                v[static_cast<size_t>(y / 2) * cw + x] = row[static_cast<size_t>(2 * x) * 3 + 2];
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    if (width) *width = w;
    if (height) *height = h;
    return out;
}

// The time is split with gmtime_r, so no time zone is applied to when. Channel 0 at time 0 gives
// "/mnt/SD0/snapshot/ch1_0000_19700101_000000_000_0_S.jpg".
std::string hal_jpeg_snapshot_name(int channel, time_t when) {
    struct tm tm;
    gmtime_r(&when, &tm);
    char name[96];
    std::snprintf(name, sizeof name, "/mnt/SD0/snapshot/ch%d_0000_%04d%02d%02d_%02d%02d%02d_000_0_S.jpg", channel + 1,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

// The frame must be 4:2:0, as format 0 is fixed here. mkdir makes just the last directory and its
// result is not checked; if the directory is still absent, the file open fails and the call
// returns 1.
int hal_jpeg_snapshot_file(const uint8_t* frame, int channel, int width, int height, time_t when) {
    struct stat st;
    if (bfs::stat("/mnt/SD0/snapshot", &st) != 0) bfs::mkdir("/mnt/SD0/snapshot", 0755);
    return hal_jpeg_write_file(frame, width, height, hal_jpeg_snapshot_name(channel, when).c_str(), 0);
}
