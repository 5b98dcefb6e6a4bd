// The stream queue (rtsp_data_queue, module "encoder/encoder.data_queue"):
// in network mode 1 the recorder copies every video unit it pops from the
// encoder frame ring into a System V segment (layout and writer protocol in
// encoder_stream_queue_layout.h) that the outside streaming server reads.
// The recorder creates the segment, starts the server and is the only
// writer; each unit gets a freshly built FSH.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "common/shm.h"

// Access mode of the segment: the server runs as the recorder's own user.
inline constexpr int STREAM_QUEUE_SHM_MODE = 0600;

// Creates (or takes over) the segment of the key, zeroes and initialises it.
// Returns 1 with the queue ready, 0 without one (logged; the recorder goes
// on without a stream queue).
int rtsp_data_queue_init(key_t key = SHM_KEY_RTSP);
// Starts the outside streaming server ("/nand1/rtsp_server_korin &"). Called
// once the segment is ready, so the server never finds it missing.
void rtsp_data_queue_start_server();
// Creation and server start together, as start-up runs them in network mode 1.
void rtsp_data_queue_start();
// Detaches the segment; it stays in the system for the server unless remove
// is set (tests).
void rtsp_data_queue_release(bool remove = false);

// Copies one unit: payload is the video behind the source FSH (vl bytes).
// Returns 1 when copied, 0 when there is no payload, no stream queue or the
// unit does not fit an FSH.
int rtsp_data_queue_push(const uint8_t* payload, uint32_t vl, int ch, int codectype, int vop, int res, int fps,
                         uint32_t sec, uint32_t usec);
// The copy into the further queue of network mode 2, which no start-up path
// creates: copies nothing, returns 0.
int net_data_queue_push(const uint8_t* payload, uint32_t vl, int ch, int codectype, int vop, int res, int fps,
                        uint32_t sec, uint32_t usec);

// The attached segment and its id, or nullptr / -1 (tests and tools).
void* rtsp_data_queue_base();
int rtsp_data_queue_shmid();
// The area-wrap count: 0 before the first wrap of the write offset, then 1
// and 2 by turns.
int rtsp_data_queue_area_wraps();
