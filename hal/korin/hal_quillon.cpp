/*
 * Converts the program's stream settings into the recorder's parameter tables and passes them to
 * the shared encoder and capture code, and sets the composite standard and the view layout. The
 * two init functions fill the table differently: the encoder gets the records packed in order,
 * while capture gets sub-streams at fixed entries 2 and 3. The composite standard is remembered
 * under g_mutex, because the view layout later needs it to size the composite window.
 */
#include "hal/korin/hal_quillon.h"

#include "common/device.h"
#include "common/log.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_encoder.h"
#include "hal/korin/korin_ioctl.h"
#include "hal/korin/rsc.h"

#include <cstring>
#include <mutex>

using namespace korin;

namespace {

std::mutex g_mutex;
int g_pal = 0;  // composite standard last set

void to_param(const bitstream_settings& b, hal_encoder_param& e) {
    // Fields without a counterpart in the settings stay zero.
    std::memset(&e, 0, sizeof e);
    // Only resolution code 2, which exists in a 480-line and a 576-line form, carries the PAL flag
    // in the mode.
    e.mode = b.resolution == 2 ? static_cast<uint32_t>(b.isPal) : 0;
    e.fps = e.fps2 = static_cast<uint32_t>(b.frameRate);
    e.resolution = static_cast<uint32_t>(b.resolution);
    e.pal = static_cast<uint32_t>(b.isPal);
    e.substream = static_cast<uint32_t>(b.subStream);
    e.bitrate = static_cast<uint32_t>(b.bitRate);
    // A zero destination size means the source size is kept; width and height fall back
    // separately.
    e.width = e.width2 = b.dest.w ? b.dest.w : b.src.w;
    e.height = e.height2 = b.dest.h ? b.dest.h : b.src.h;
    e.init_quant = static_cast<uint32_t>(b.init_quant);
    e.min_quant = static_cast<uint32_t>(b.min_quant);
    e.max_quant = static_cast<uint32_t>(b.max_quant);
}

bool valid_pairs(int pair_count, const bitstream_settings* bs) { return bs && pair_count >= 1 && pair_count <= 2; }

}  // namespace

void hal_bitstream_to_params(int pair_count, const bitstream_settings* bs, hal_encoder_param table[4]) {
    // Cleared before the check, so a refused call still leaves the caller a zeroed table.
    for (int i = 0; i < 4; ++i) std::memset(&table[i], 0, sizeof table[i]);
    if (!valid_pairs(pair_count, bs)) return;
    for (int i = 0; i < pair_count; ++i) {
        to_param(bs[i], table[i]);
        // With one pair, record 1 lands in entry 2 and entry 1 stays zero; with two pairs, records
        // 2 and 3 land in entries 2 and 3.
        to_param(bs[pair_count + i], table[i + 2]);
    }
}

int hal_encoder_init(int pair_count, const bitstream_settings* bs) {
    if (!valid_pairs(pair_count, bs)) {
        VPRINT("%s:%d:: get_default_encoder_parameter() fail.\n", __func__, __LINE__);
        return 0;
    }
    // The encoder takes main entry i and sub-stream entry pair_count + i.
    hal_encoder_param table[4];
    std::memset(table, 0, sizeof table);
    // With one pair the sub-stream is entry 1 here, not entry 2 as in the capture table.
    for (int i = 0; i < 2 * pair_count; ++i) to_param(bs[i], table[i]);
    return hal_encoder_set_config(pair_count, table);
}

int hal_encoder_debug(int on) {
    VPRINT("[%s:%d][..... encoder debug message : %s .....\n", __func__, __LINE__, on ? "ON" : "OFF");
    return hal_encoder_set_debug(on);
}

int hal_capture_init(int pair_count, const bitstream_settings* bs) {
    if (!valid_pairs(pair_count, bs)) return -1;
    hal_encoder_param table[4];
    hal_bitstream_to_params(pair_count, bs, table);
    // The table argument selects the shared overload, so this is not a recursive call.
    return hal_capture_init(pair_count, table);
}

int hal_capture_debug(int on) { return hal_capture_set_debug(on); }

int hal_capture_set_cvbs(int is_pal) {
    {
        std::lock_guard lock(g_mutex);
        g_pal = is_pal;
    }
    return hal_display_set_cvbs(is_pal);
}

int hal_mux_set_view_mode(int output, int layout) {
    mux_layout_record r{};
    switch (layout) {
        case 0: r.show_sub = 0; r.first = 2; r.second = 3; break;
        case 1: r.show_sub = 0; r.first = 3; r.second = 2; break;
        case 2: r.show_sub = 1; r.first = 2; r.second = 3; break;
        case 3: r.show_sub = 1; r.first = 3; r.second = 2; break;
        // An unknown layout is refused before a request reaches the device.
        default: return -1;
    }
    int w = 0, h = 0;
    if (output == 0) {
        hal_display_get_lcd_size(&w, &h);
    } else {
        std::lock_guard lock(g_mutex);
        w = 720;
        h = g_pal ? 576 : 480;
    }
    r.main_width = 480;
    r.main_height = 240;
    r.sub_width = 320;
    r.sub_height = 240;
    const int fd = hal_mux_fd();
    if (fd < 0) return -1;
    int rc = dev::ioctl(fd, MUX_VIEW_LAYOUT, &r);
    mux_window_record win{0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
    // Sent even when the layout request failed; a failure of either gives -1.
    if (dev::ioctl(fd, MUX_SUB_WINDOW, &win) < 0) rc = -1;
    return rc < 0 ? -1 : 0;
}
