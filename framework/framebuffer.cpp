/*
 * Maps the frame buffer device into memory and copies finished pictures into it row by row. open
 * settles the geometry that write relies on, and close undoes the mapping and the descriptor. open
 * closes first, so an object can be opened again.
 */
#include "framework/framebuffer.h"

#include "common/device.h"

#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>

namespace gui {

FrameBuffer::~FrameBuffer() { close(); }

bool FrameBuffer::open(const std::string& device, int width, int height) {
    close();
    int fd = dev::open(device.c_str(), O_RDWR);
    if (fd < 0) return false;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    width_ = width;
    height_ = height;
    bpp_ = 32;
    line_ = static_cast<size_t>(width) * 4;
    if (dev::ioctl(fd, FBIOGET_VSCREENINFO, &var) == 0 && var.xres > 0 && var.yres > 0) {
        width_ = static_cast<int>(var.xres);
        height_ = static_cast<int>(var.yres);
        bpp_ = var.bits_per_pixel == 16 ? 16 : 32;
        line_ = static_cast<size_t>(width_) * (bpp_ / 8);
        // A driver may pad its lines, so a longer value wins: 480 pixels at 16 bits need 960
        // bytes, and a reported 1024 is taken while 0 is ignored.
        if (dev::ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0 && fix.line_length >= line_) line_ = fix.line_length;
    }
    size_ = line_ * static_cast<size_t>(height_);
    void* p = dev::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        dev::close(fd);
        return false;
    }
    // Set after both steps worked, so a failed open leaves the object closed.
    fd_ = fd;
    mem_ = static_cast<uint8_t*>(p);
    return true;
}

void FrameBuffer::close() {
    // Needs the size_ of this mapping, which is why open closes before it works out a new one.
    if (mem_) dev::munmap(mem_, size_);
    mem_ = nullptr;
    if (fd_ >= 0) dev::close(fd_);
    fd_ = -1;
}

void FrameBuffer::write(const uint32_t* argb, int stride_words) {
    if (!mem_) return;
    for (int y = 0; y < height_; ++y) {
        const uint32_t* src = argb + static_cast<size_t>(y) * stride_words;
        uint8_t* dst = mem_ + static_cast<size_t>(y) * line_;
        if (bpp_ == 32) {
            std::memcpy(dst, src, static_cast<size_t>(width_) * 4);
        } else {
            auto* d16 = reinterpret_cast<uint16_t*>(dst);
            for (int x = 0; x < width_; ++x) {
                uint32_t p = src[x];
                // Keeps the top 5 bits of red, 6 of green and 5 of blue and drops alpha:
                // 0xFFFF8000 gives 0xF800 | 0x0400 | 0, which is 0xFC00.
                d16[x] = static_cast<uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
            }
        }
    }
}

int FrameBuffer::ioctl(unsigned long request, unsigned long arg) {
    if (fd_ < 0) return -1;
    return dev::ioctl(fd_, request, reinterpret_cast<void*>(arg));
}

}  // namespace gui
