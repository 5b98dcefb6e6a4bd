/*
 * Takes one capture descriptor from format to running stream through V4L2 requests. The format has
 * to be set first with _camif_init_format, because _camif_init_buffer has the driver allocate
 * buffers for it, queues them and starts streaming. The functions keep no state of their own: the
 * descriptor and the filled format and buffer request belong to the caller.
 */
#include "hal/korin/hal_exit.h"
#include "hal/korin/v4l2.h"

#include "common/device.h"
#include "common/log.h"
#include "hal/korin/korin_ioctl.h"

#include <cstdlib>
#include <cstring>

int _camif_init_format(int fd, int width, int height, struct v4l2_format* fmt) {
    std::memset(fmt, 0, sizeof *fmt);
    fmt->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt->fmt.pix.width = static_cast<__u32>(width);
    fmt->fmt.pix.height = static_cast<__u32>(height);
    fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    fmt->fmt.pix.field = static_cast<__u32>(4);
    // YV12 has a full brightness plane and two quarter-size colour planes, hence 3/2 bytes per
    // pixel: 640 x 480 gives 460800.
    fmt->fmt.pix.sizeimage = static_cast<__u32>(width * height * 3 / 2);
    if (dev::ioctl(fd, VIDIOC_S_FMT, fmt) < 0) {
        VPRINT_ERR(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", __func__, __LINE__);
        return -1;
    }
    // The driver may adjust the format and writes its choice back into fmt, so this logs the
    // granted size, not the requested one.
    VPRINT(">>>>> [%s:%d] VIDIOC_S_FMT: get self[%d]->vid_fmt.fmt.pix info, %d x %d\n", __func__, __LINE__, fd,
           static_cast<int>(fmt->fmt.pix.width), static_cast<int>(fmt->fmt.pix.height));
    return 0;
}

int _camif_init_buffer(int fd, int id, struct v4l2_requestbuffers* req) {
    std::memset(req, 0, sizeof *req);
    req->count = korin::CAPTURE_BUFFERS;
    req->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req->memory = V4L2_MEMORY_MMAP;
    if (dev::ioctl(fd, VIDIOC_REQBUFS, req) < 0) {
        VPRINT_ERR(" ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!\n");
        hal_fatal_exit(1);
    }
    if (req->count < 1) {
        VPRINT_ERR("ERROR :: Insufficient buffer memory on camera\n");
        hal_fatal_exit(1);
    }
    VPRINT(">>>>> [%s:%d] ID(%d) Buffer Count : %d \n", __func__, __LINE__, id, static_cast<int>(req->count));
    VPRINT(">>>>> app[%s:%d]end \n", __func__, __LINE__);
    // The driver may grant another number of buffers than requested, so the loop follows the count
    // it wrote back. The buffers are queued before stream-on so that capture has somewhere to
    // write.
    for (__u32 i = 0; i < req->count; ++i) {
        struct v4l2_buffer buf;
        // Cleared for each index, because the query fills the structure with the previous buffer's
        // data.
        std::memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (dev::ioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) {
            VPRINT_ERR(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!\n", __func__, __LINE__);
            return -1;
        }
        if (dev::ioctl(fd, VIDIOC_QBUF, &buf) < 0) {
            VPRINT_ERR(">>>>> [%s:%d] VIDIOC_QBUF\n", __func__, __LINE__);
            return -1;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev::ioctl(fd, VIDIOC_STREAMON, &type) < 0) {
        VPRINT_ERR(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMON\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

// Stream-off also takes the buffers out of the driver's queues, so they must be queued again
// before a new stream-on.
int _camif_stream_off(int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return dev::ioctl(fd, VIDIOC_STREAMOFF, &type) < 0 ? -1 : 0;
}

int _camif_get_format(int fd, int* width, int* height) {
    struct v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // On failure width and height are left untouched; either pointer may be null.
    if (dev::ioctl(fd, VIDIOC_G_FMT, &fmt) < 0) return -1;
    if (width) *width = static_cast<int>(fmt.fmt.pix.width);
    if (height) *height = static_cast<int>(fmt.fmt.pix.height);
    return 0;
}
