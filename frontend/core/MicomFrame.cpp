/*
 * Sets up the serial line to the microcontroller and converts between its frames and usable
 * values. Commands go out as four-byte frames with a checksum. Received bytes are gathered by
 * MicomFrameReader, which cuts status frames at their head byte; the raw readings in them are then
 * converted to temperature and voltage.
 */
#include "MicomFrame.h"

#include "common/device.h"
#include "common/log.h"

#include <cerrno>

#include <cstring>

int micomPortSetup(int fd, uint8_t vmin, int flushQueues) {
    struct termios tio {};
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = B19200 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    // With VTIME 0 a blocking read waits for vmin bytes without a time limit; with vmin 0 it
    // returns at once.
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = 0;
    ::tcflush(fd, flushQueues);
    return ::tcsetattr(fd, TCSANOW, &tio);
}

int micomPortClose(int fd, const struct termios* saved, const char* tag) {
    // The saved settings can only be put back while the descriptor is still open.
    if (saved) ::tcsetattr(fd, TCSANOW, saved);
    ::dlog::ui_printf(tag, "serial_close", __LINE__, "Handle = %d", fd);
    int rc = dev::close(fd);
    if (rc == 0)
        ::dlog::ui_printf(tag, "serial_close", __LINE__, "Close Success");
    else
        ::dlog::ui_printf(tag, "serial_close", __LINE__, "Error Closing M3 Serial : %s\n", std::strerror(errno));
    return rc;
}

MicomCommandFrame micomCommandFrame(uint8_t command, uint8_t parameter) {
    MicomCommandFrame f;
    f.head = MICOM_CMD_HEAD;
    f.command = command;
    f.parameter = parameter;
    // Only the low byte of the sum is kept: 0x1A5 becomes 0xA5.
    f.checksum = static_cast<uint8_t>(MICOM_CMD_HEAD + command + parameter);
    return f;
}

bool micomCommandValid(const MicomCommandFrame& f) {
    return f.head == MICOM_CMD_HEAD && f.checksum == static_cast<uint8_t>(f.head + f.command + f.parameter);
}

uint8_t micomStatusChecksum(const MicomStatusFrame& f) {
    const auto* b = reinterpret_cast<const uint8_t*>(&f);
    unsigned sum = 0;
    for (size_t i = 0; i < offsetof(MicomStatusFrame, checksum); ++i) sum += b[i];
    return static_cast<uint8_t>(sum);
}

MicomStatusFrame micomStatusFrame(uint8_t status, uint16_t rawTemperature, uint16_t rawVoltage) {
    MicomStatusFrame f;
    f.head = MICOM_STATUS_HEAD;
    f.status = status;
    f.temperature[0] = static_cast<uint8_t>(rawTemperature >> 8);
    f.temperature[1] = static_cast<uint8_t>(rawTemperature);
    f.voltage[0] = static_cast<uint8_t>(rawVoltage >> 8);
    f.voltage[1] = static_cast<uint8_t>(rawVoltage);
    // Computed last, because it sums the fields filled above.
    f.checksum = micomStatusChecksum(f);
    return f;
}

uint16_t micomRawTemperature(const MicomStatusFrame& f) {
    // High byte first: 0x01 and 0x90 give 400.
    return static_cast<uint16_t>(f.temperature[0] << 8 | f.temperature[1]);
}

uint16_t micomRawVoltage(const MicomStatusFrame& f) {
    return static_cast<uint16_t>(f.voltage[0] << 8 | f.voltage[1]);
}

double micomTemperature(uint16_t raw) {
    // The top bit marks a two's complement negative. 0xFF38 inverts to 199, shifted to 24, plus 1
    // is 25, giving about -0.78; a positive 400 gives 50 steps, 1.5625.
    if (raw & 0x8000) {
        unsigned magnitude = ((~static_cast<unsigned>(raw)) & 0xFFFFu) >> 3;
        return -static_cast<double>(magnitude + 1) * 0.03124;
    }
    return static_cast<double>(raw >> 3) * 0.03125;
}

double micomSupplyVoltage(uint16_t raw) {
    // A raw 400 gives 11.776 + 0.94, about 12.72.
    float v = static_cast<float>(raw) * 0.02944f + 0.94f;
    return static_cast<double>(v);
}

bool MicomFrameReader::append(std::span<const uint8_t> bytes) {
    // All or nothing: bytes that do not fit leave the buffer as it was.
    if (fill_ + bytes.size() > kCapacity) return false;
    std::memcpy(buf_ + fill_, bytes.data(), bytes.size());
    fill_ += bytes.size();
    return true;
}

bool MicomFrameReader::cutFrame(MicomStatusFrame& out) {
    if (fill_ <= 6) return false;
    const void* start = std::memchr(buf_, MICOM_STATUS_HEAD, fill_);
    if (!start) {
        // No head anywhere, so nothing held can start a frame and all of it is dropped.
        ++framingErrors_;
        fill_ = 0;
        return false;
    }
    size_t at = static_cast<const uint8_t*>(start) - buf_;
    if (at == 0) {
        // A head at the very front means the stream is in step, so the error count starts over.
        framingErrors_ = 0;
    } else {
        std::memmove(buf_, buf_ + at, fill_ - at);
        fill_ -= at;
        // Dropping the bytes ahead of the head may leave a partial frame; it stays at the front
        // for the next append to complete.
        if (fill_ < sizeof(MicomStatusFrame)) return false;
    }
    std::memcpy(&out, buf_, sizeof out);
    // Bytes after the frame move to the front, so further calls can cut frames that arrived
    // together.
    std::memmove(buf_, buf_ + sizeof out, fill_ - sizeof out);
    fill_ -= sizeof out;
    return true;
}
