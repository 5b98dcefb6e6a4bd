// FSH: the 72-byte frame header in front of every unit of the encoder frame
// ring, every unit of the stream queue and every text chunk of a recording.
// Little-endian; the packed fields are reached through the accessors below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint32_t FSH_START_CODE = 0x000001FF;
inline constexpr size_t FSH_SIZE = 72;

struct FSH_GSENSOR {
    float x, y, z;
};
static_assert(sizeof(FSH_GSENSOR) == 12);

struct FSH_GPS {
    uint8_t dir;        // bits 0-1 dir_lati, 2-3 dir_long, 4-7 low status bits
    uint8_t status_hi;  // with bits 4-7 of dir: 12 reserved bits
    uint8_t reserved[2];
    float speed;  // km/h
    float lati;
    float longi;
    uint32_t time;
};
static_assert(sizeof(FSH_GPS) == 20);

struct FSH {
    uint32_t start_code;
    uint8_t fixed[3];  // 0x0A, 0x26, 0x03
    uint8_t seqnum;
    uint8_t ch;        // bits 0-3 channel
    uint8_t res_len;   // bits 0-3 resolution, 4-7 len bits 0-3
    uint8_t len_hi[2]; // len bits 4-19
    uint32_t sec;
    uint8_t reserved16[2];
    uint8_t codec;     // bits 5-6 codectype
    uint8_t reserved19;
    uint8_t vl_al[4];  // vl 19 bits, al 13 bits
    uint8_t reserved24[2];
    uint16_t msec;
    uint8_t vop_fps;   // bits 0-1 vop, 2-6 fps
    uint8_t blank_fc;  // bit 0 blank, 2-7 fc
    uint8_t marks30;   // bit 1 always set, bit 7 audio passed while waiting for I
    uint8_t marks31;
    uint8_t reserved32[8];
    FSH_GSENSOR gsensor;
    FSH_GPS gps;

    uint32_t channel() const { return ch & 0x0F; }
    void set_channel(uint32_t c) { ch = static_cast<uint8_t>(c & 0x0F); }
    uint32_t res() const { return res_len & 0x0F; }
    void set_res(uint32_t r) { res_len = static_cast<uint8_t>((res_len & 0xF0) | (r & 0x0F)); }
    uint32_t len() const {
        return static_cast<uint32_t>(res_len >> 4) | (static_cast<uint32_t>(len_hi[0]) << 4) |
               (static_cast<uint32_t>(len_hi[1]) << 12);
    }
    void set_len(uint32_t l) {
        res_len = static_cast<uint8_t>((res_len & 0x0F) | ((l & 0x0F) << 4));
        len_hi[0] = static_cast<uint8_t>((l >> 4) & 0xFF);
        len_hi[1] = static_cast<uint8_t>((l >> 12) & 0xFF);
    }
    uint32_t codectype() const { return (codec >> 5) & 0x03; }
    void set_codectype(uint32_t c) { codec = static_cast<uint8_t>((c & 0x03) << 5); }
    uint32_t vl() const {
        return static_cast<uint32_t>(vl_al[0]) | (static_cast<uint32_t>(vl_al[1]) << 8) |
               (static_cast<uint32_t>(vl_al[2] & 0x07) << 16);
    }
    void set_vl(uint32_t v) {
        vl_al[0] = static_cast<uint8_t>(v & 0xFF);
        vl_al[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        vl_al[2] = static_cast<uint8_t>((vl_al[2] & 0xF8) | ((v >> 16) & 0x07));
    }
    uint32_t al() const {
        return static_cast<uint32_t>(vl_al[2] >> 3) | (static_cast<uint32_t>(vl_al[3]) << 5);
    }
    void set_al(uint32_t a) {
        vl_al[2] = static_cast<uint8_t>((vl_al[2] & 0x07) | ((a & 0x1F) << 3));
        vl_al[3] = static_cast<uint8_t>((a >> 5) & 0xFF);
    }
    uint32_t vop() const { return vop_fps & 0x03; }
    uint32_t fps() const { return (vop_fps >> 2) & 0x1F; }
    void set_vop_fps(uint32_t vop, uint32_t fps) {
        vop_fps = static_cast<uint8_t>((vop & 0x03) | ((fps & 0x1F) << 2));
    }
    bool blank() const { return blank_fc & 0x01; }
    uint32_t fc() const { return (blank_fc >> 2) & 0x3F; }
    void set_blank_fc(bool blank, uint32_t fc) {
        blank_fc = static_cast<uint8_t>((blank ? 1 : 0) | ((fc & 0x3F) << 2));
    }
    bool waited_audio() const { return marks30 & 0x80; }

    // A header as the recorder builds it: start code, fixed bytes, mark bit.
    static FSH make() {
        FSH f;
        std::memset(&f, 0, sizeof f);
        f.start_code = FSH_START_CODE;
        f.fixed[0] = 0x0A;
        f.fixed[1] = 0x26;
        f.fixed[2] = 0x03;
        f.marks30 = 0x02;
        return f;
    }
};
static_assert(sizeof(FSH) == FSH_SIZE);
static_assert(offsetof(FSH, seqnum) == 7);
static_assert(offsetof(FSH, ch) == 8);
static_assert(offsetof(FSH, sec) == 12);
static_assert(offsetof(FSH, codec) == 18);
static_assert(offsetof(FSH, vl_al) == 20);
static_assert(offsetof(FSH, msec) == 26);
static_assert(offsetof(FSH, vop_fps) == 28);
static_assert(offsetof(FSH, blank_fc) == 29);
static_assert(offsetof(FSH, marks30) == 30);
static_assert(offsetof(FSH, gsensor) == 40);
static_assert(offsetof(FSH, gps) == 52);
static_assert(offsetof(FSH, gps) + offsetof(FSH_GPS, speed) == 56);
static_assert(offsetof(FSH, gps) + offsetof(FSH_GPS, time) == 68);
