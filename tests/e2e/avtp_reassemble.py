#!/usr/bin/env python3
"""Reassembles the H.264 units that quillon sent as IEEE 1722 frames.

usage: avtp_reassemble.py CAPTURE.pcap RING OUT.h264 [CHANNEL]

Reads the board's capture, takes the frames of EtherType 0x22F0 of one
channel (the last byte of the source address is '0' + channel), checks that
their sequence numbers follow each other, joins the pieces of each unit by
their piece flags (1 first, 2 following, 3 last) and puts back the first 8
bytes of every unit, which the sender leaves out, from the encoder's frame
ring (the board's dev/vpu_enc.ring). Writes the elementary stream and prints
its counts as key=value lines; exits 1 when a check fails.
"""
import struct
import sys

RING_CTRL = 0x2C00000
RING_QUNITS = 0x2C00018
FSH_SIZE = 72


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic != 0xA1B2C3D4:
        raise SystemExit("not a little-endian pcap file")
    pos = 24
    while pos + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from("<IIII", data, pos)
        pos += 16
        yield data[pos:pos + caplen]
        pos += caplen


def ring_units(path, channel):
    """The ring's video units of the channel: {body: first 8 bytes}."""
    with open(path, "rb") as f:
        ring = f.read()
    push = struct.unpack_from("<I", ring, RING_CTRL + 4)[0]
    loop = struct.unpack_from("<I", ring, RING_CTRL + 20)[0]
    valid_end = struct.unpack_from("<I", ring, RING_CTRL + 12)[0]
    heads = {}
    if loop != 1 or valid_end != 0:
        return heads, False
    for i in range(push):
        _, _, _, off, size = struct.unpack_from("<5I", ring, RING_QUNITS + 20 * i)
        fsh = ring[off:off + FSH_SIZE]
        if struct.unpack_from("<I", fsh, 0)[0] != 0x1FF or (fsh[8] & 0x0F) != channel:
            continue
        vl = fsh[20] | fsh[21] << 8 | (fsh[22] & 7) << 16
        es = ring[off + FSH_SIZE:off + FSH_SIZE + vl]
        if vl > 8:
            heads[es[8:]] = es[:8]
    return heads, True


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    pcap, ring, out = sys.argv[1:4]
    channel = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    heads, whole = ring_units(ring, channel)
    avtp = seq_errors = flag_errors = 0
    last_seq = None
    units, current = [], None
    for f in frames(pcap):
        if len(f) < 54 or f[12:14] != b"\x22\xf0":
            continue
        avtp += 1
        if f[11] != 0x30 + channel:
            continue
        seq, piece = f[16], f[17]
        length = f[34] << 8 | f[35]
        if len(f) != 1046 or length > 992 or f[41] != seq:
            flag_errors += 1
            continue
        if last_seq is not None and seq != (last_seq + 1) & 0xFF:
            seq_errors += 1
        last_seq = seq
        payload = f[54:54 + length]
        if piece == 1:
            if current is not None:
                flag_errors += 1
            current = bytearray(payload)
        elif piece == 2:
            if current is None:
                flag_errors += 1
                continue
            current += payload
        elif piece == 3:
            units.append(bytes((current or b"") + payload))
            current = None
        else:
            flag_errors += 1
    unmatched = 0
    with open(out, "wb") as o:
        for u in units:
            head = heads.get(u)
            if head is None:
                unmatched += 1
                continue
            o.write(head + u)
    print(f"avtp_frames={avtp}")
    print(f"units={len(units)}")
    print(f"seq_errors={seq_errors}")
    print(f"flag_errors={flag_errors}")
    print(f"unmatched={unmatched}")
    print(f"ring_whole={int(whole)}")
    print(f"ring_units={len(heads)}")
    ok = units and not seq_errors and not flag_errors and not unmatched and whole
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
