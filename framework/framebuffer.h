// The Linux frame buffer of the LCD, opened through the device seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gui {

class FrameBuffer {
public:
    FrameBuffer() = default;
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // Opens and maps the device. The geometry comes from the driver; a device
    // that does not report it (a plain board file) is taken as width x height
    // at 32 bits per pixel.
    bool open(const std::string& device, int width, int height);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int bitsPerPixel() const { return bpp_; }
    size_t lineLength() const { return line_; }

    // Writes a picture of 0xAARRGGBB words (premultiplied, width x height).
    void write(const uint32_t* argb, int stride_words);
    // Frame-buffer request with an argument (the panel refresh uses 9, 0).
    int ioctl(unsigned long request, unsigned long arg);

private:
    int fd_ = -1;
    int width_ = 0, height_ = 0, bpp_ = 32;
    size_t line_ = 0;
    size_t size_ = 0;
    uint8_t* mem_ = nullptr;
};

}  // namespace gui
