// V4L2 set-up of one capture descriptor ("hal/korin/v4l2").
#pragma once

#include <linux/videodev2.h>

// Sets the YV12 capture format width x height. 0 or -1 (logged).
int _camif_init_format(int fd, int width, int height, struct v4l2_format* fmt);
// Requests the capture buffers and queues them all, then streams on.
// 0; -1 when a query, queue or stream-on fails (logged); a failed or empty
// buffer request ends the program with status 1.
int _camif_init_buffer(int fd, int id, struct v4l2_requestbuffers* req);
// Streams off. 0 or -1.
int _camif_stream_off(int fd);
// VIDIOC_G_FMT: the size the device reports. 0 or -1.
int _camif_get_format(int fd, int* width, int* height);
