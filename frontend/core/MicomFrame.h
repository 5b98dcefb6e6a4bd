// Frames of the microcontroller link on /dev/ttyTCC2 (19200 baud 8N1).
//
// Host to microcontroller: 4-byte command frames. Microcontroller to host:
// 7-byte status frames. The upgrade program speaks the same two formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <termios.h>

inline constexpr uint8_t MICOM_CMD_HEAD = 0x32;     // '2'
inline constexpr uint8_t MICOM_STATUS_HEAD = 0x43;  // 'C'

inline constexpr uint8_t MICOM_CMD_POLL = 1;
inline constexpr uint8_t MICOM_CMD_RESET = 2;
inline constexpr uint8_t MICOM_CMD_POWEROFF = 3;
inline constexpr uint8_t MICOM_CMD_TEMP_POWEROFF = 5;

// Status bits of byte 1.
inline constexpr uint8_t MICOM_STATUS_ACC = 0x80;       // ignition on
inline constexpr uint8_t MICOM_STATUS_EXTPOWER = 0x40;  // DC jack present
inline constexpr uint8_t MICOM_STATUS_POWERKEY = 0x10;  // power key pressed
inline constexpr uint8_t MICOM_STATUS_ERROR = 0xFF;     // error frame

// The link's port on both programs: 19200 baud, 8 data bits, no parity,
// one stop bit, raw; a read is complete with vmin bytes. The queues named
// (TCIFLUSH, TCIOFLUSH) are flushed before the settings apply. 0 or -1.
int micomPortSetup(int fd, uint8_t vmin, int flushQueues);
// Gives the port back its saved settings (when there are any), closes it
// and logs it as serial_close under the program's tag: the close's result.
int micomPortClose(int fd, const struct termios* saved, const char* tag);

struct MicomCommandFrame {
    uint8_t head;
    uint8_t command;
    uint8_t parameter;
    uint8_t checksum;
};
static_assert(sizeof(MicomCommandFrame) == 4);
static_assert(offsetof(MicomCommandFrame, checksum) == 3);

struct MicomStatusFrame {
    uint8_t head;
    uint8_t status;
    uint8_t temperature[2];  // big-endian two's complement, top 13 bits in 1/32 degC
    uint8_t voltage[2];      // big-endian raw value
    uint8_t checksum;        // sum of bytes 0..5
};
static_assert(sizeof(MicomStatusFrame) == 7);
static_assert(offsetof(MicomStatusFrame, temperature) == 2);
static_assert(offsetof(MicomStatusFrame, voltage) == 4);
static_assert(offsetof(MicomStatusFrame, checksum) == 6);

// A command frame with its checksum (0x32 + command + parameter) mod 256.
MicomCommandFrame micomCommandFrame(uint8_t command, uint8_t parameter = 0);
// True when the frame starts with 0x32 and its checksum matches.
bool micomCommandValid(const MicomCommandFrame& f);

// Sum of bytes 0..5 modulo 256.
uint8_t micomStatusChecksum(const MicomStatusFrame& f);
// A status frame with head and checksum filled in.
MicomStatusFrame micomStatusFrame(uint8_t status, uint16_t rawTemperature, uint16_t rawVoltage);

uint16_t micomRawTemperature(const MicomStatusFrame& f);
uint16_t micomRawVoltage(const MicomStatusFrame& f);

// Degrees Celsius as the board reads them: negative values use 0.03124 per
// step, positive ones 0.03125.
double micomTemperature(uint16_t raw);
// Supply voltage by the linear conversion raw * 0.02944 + 0.94 (single precision).
double micomSupplyVoltage(uint16_t raw);

// The supply voltage as shown. Below 10.1 V or above 30.0 V the value is out
// of range and shown as it is; otherwise it comes from the voltage table.
struct MicomShownVoltage {
    double shown;
    bool outOfRange;
};
MicomShownVoltage micomShownVoltage(double v);

// One status frame, checked and converted.
struct MicomStatus {
    bool valid = false;        // checksum, head and status byte all good
    bool acc = false;          // ignition on
    bool extPower = false;     // DC jack present
    bool powerKey = false;     // power key pressed
    double temperature = 0;    // degrees Celsius
    double rawVoltage = 0;     // linear conversion, V
    double voltage = 0;        // as shown, V
    bool voltageOutOfRange = false;
};
// Checks the frame (logging a bad checksum, head or error status with the
// frame's bytes) and converts it.
MicomStatus micomDecodeStatus(const MicomStatusFrame& f, const char* tag = "SysCtrl");

// The video overlay's text for a shown voltage: "V1.125   12.8V MIC ON".
// Writes at most size bytes with the terminator.
void micomOverlayText(double shownVoltage, bool micOff, char* out, size_t size);

// The receive side of the link: a 1024-byte buffer that collects the bytes
// read from the port and cuts status frames out of it.
class MicomFrameReader {
public:
    static constexpr size_t kCapacity = 1024;

    // Appends bytes. False (nothing appended) when they would overflow.
    bool append(std::span<const uint8_t> bytes);

    // Cuts frames while more than 6 bytes are held and hands each to eval.
    // A buffer without any frame start is dropped and counts as a framing
    // error. Returns the result of the last evaluation, or -1 when none ran.
    template <class Eval>
    int extract(Eval&& eval) {
        int last = -1;
        MicomStatusFrame frame;
        while (cutFrame(frame)) last = eval(frame);
        return last;
    }

    size_t held() const { return fill_; }
    // Buffers dropped in a row without a frame start.
    int framingErrors() const { return framingErrors_; }

private:
    bool cutFrame(MicomStatusFrame& out);

    uint8_t buf_[kCapacity];
    size_t fill_ = 0;
    int framingErrors_ = 0;
};
