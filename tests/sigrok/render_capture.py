#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Renders a capture written by zeldtu-spy --pcap into the two wires of the
line, as a logic analyser would sample them: a sigrok session file whose
channel tx is the application's line to the DTU and rx the DTU's, 8N1 at
the link's 230400 baud, each record's bytes back to back and ending when the
capture says they were passed on (or as soon after as the wire allows).

usage: render_capture.py CAPTURE.pcap OUT.sr [SAMPLES-PER-BIT [FROM-S LENGTH-S]]

With FROM-S and LENGTH-S only that stretch is written (seconds from the
start), begun where both wires are idle.
"""
import struct
import sys
import zipfile

BAUD = 230400
USER0 = 147
LEAD_S, TAIL_S = 0.01, 0.3


def records(path):
    """(seconds, to_host, bytes) of every record of a capture."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit("%s: not a little-endian pcap capture" % path)
    fraction = 1e-6 if magic == 0xA1B2C3D4 else 1e-9
    if struct.unpack_from("<I", data, 20)[0] != USER0:
        raise SystemExit("%s: not a capture of the tap (link type USER0)" % path)
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack_from("<IIII", data, off)
        body = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if body:
            yield sec + frac * fraction, bool(body[0] & 0x01), body[1:]


def byte_waves(spb, level):
    """The samples of each byte value, 8N1, with `level` for a high line."""
    waves = []
    for v in range(256):
        bits = [0] + [(v >> i) & 1 for i in range(8)] + [1]
        waves.append(bytes(level if bit else 0 for bit in bits for _ in range(spb)))
    return waves


def idle_before(placed, at, byte_samples):
    """The latest sample at or before `at` that no byte on either wire spans."""
    moved = True
    while moved:
        moved = False
        for starts in placed.values():
            for start, b in starts:
                if start <= at < start + len(b) * byte_samples:
                    at, moved = start - 1, True
    return max(at, 0)


def render(path, spb, window=None):
    rate = BAUD * spb
    byte_samples = 10 * spb
    recs = list(records(path))
    if not recs:
        raise SystemExit("%s: no records" % path)
    # Each channel's bytes placed at sample positions: a record ends at its
    # time, unless the wire was still busy with the one before.
    t0 = min(t - len(b) * 10.0 / BAUD for t, _, b in recs) - LEAD_S
    placed = {False: [], True: []}
    free = {False: 0, True: 0}
    for t, to_host, b in recs:
        start = max(free[to_host], int(round((t - t0) * rate)) - len(b) * byte_samples)
        placed[to_host].append((start, b))
        free[to_host] = start + len(b) * byte_samples
    total = max(free.values()) + int(TAIL_S * rate)
    lines = []
    for to_host, level in ((False, 0x01), (True, 0x02)):
        wave = bytearray([level]) * total
        waves = byte_waves(spb, level)
        for start, b in placed[to_host]:
            for i, v in enumerate(b):
                p = start + i * byte_samples
                wave[p:p + byte_samples] = waves[v]
        lines.append(int.from_bytes(wave, "little"))
    samples = (lines[0] | lines[1]).to_bytes(total, "little")
    if window is not None:
        first = idle_before(placed, int(window[0] * rate), byte_samples)
        samples = samples[first:first + int(window[1] * rate)]
    return rate, samples


def main():
    if len(sys.argv) not in (3, 4, 6):
        raise SystemExit(__doc__)
    spb = int(sys.argv[3]) if len(sys.argv) >= 4 else 4
    window = (float(sys.argv[4]), float(sys.argv[5])) if len(sys.argv) == 6 else None
    rate, samples = render(sys.argv[1], spb, window)
    with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("version", "2")
        z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
                               "total probes=2\nsamplerate=%d Hz\ntotal analog=0\nprobe1=tx\nprobe2=rx\n"
                               "unitsize=1\n" % rate)
        z.writestr("logic-1-1", samples)
    print("%s: %d samples at %d Hz (%.2f s)" % (sys.argv[2], len(samples), rate, len(samples) / rate))


if __name__ == "__main__":
    main()
