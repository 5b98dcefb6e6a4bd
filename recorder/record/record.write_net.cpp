/*
 * Hands driving footage to the streaming queue one unit at a time: the video behind the unit's
 * header is pushed along with its channel, resolution, rate and time. The result steers the
 * calling thread, 0 meaning pause and 1 meaning come straight back.
 */
#include "recorder/record/record.write_net.h"

#include "common/fsh.h"
#include "common/log.h"
#include "hal/korin/hal_encoder.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/encoder/encoder_stream_queue.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.device.h"

namespace {

constexpr const char* kModule = "record/record.write_avi1";

// Gives 0 without a table or for a channel beyond it, so a unit's channel number never indexes
// outside the table.
int resolution_of(uint32_t ch) {
    const hal_encoder_param* table = encoder_param_table();
    if (!table || ch >= static_cast<uint32_t>(HAL_ENCODER_PARAMS)) return 0;
    return static_cast<int>(table[ch].resolution);
}

}  // namespace

bool record_write_net_streams() {
    // Excluding three modes instead of testing for 1 lets an unlisted value such as 7 stream too.
    const int mode = device_get_network_enable();
    return mode != 0 && mode != 2 && mode != 3;
}

int record_write_net_pass() {
    record_pop_guard pop(0);
    if (pop.id() < 0) return 0;
    const FSH* unit = nullptr;
    if (pop_queue_pop(pop.id(), &unit) == 0) return 0;
    if (!unit) {
        VPRINT("%s:%d >>pdata is NULL!\n", kModule, __LINE__);
        return 0;
    }
    // A unit that carries only sound has nothing for the stream; the next
    // unit follows at once.
    const uint32_t vl = unit->vl();
    if (vl == 0) return 1;
    const auto* payload = reinterpret_cast<const uint8_t*>(unit) + FSH_SIZE;
    const uint32_t ch = unit->channel();
    // Milliseconds go out as microseconds: 250 becomes 250000.
    return rtsp_data_queue_push(payload, vl, static_cast<int>(ch), 1, static_cast<int>(unit->vop()),
                                resolution_of(ch), static_cast<int>(unit->fps()), unit->sec,
                                static_cast<uint32_t>(unit->msec) * 1000);
}
