"""Fills a bench working directory with tiles for the store and the terrain route."""
import gzip
import os
import sys
import zlib
import struct

work, count = sys.argv[1], int(sys.argv[2])
side = int(count ** 0.5)


def png(seed):
    # A 256x256 greyscale PNG of about 20 KB, different for every tile.
    raw = b"".join(b"\x00" + bytes(((x * seed + y) * 7) & 0xFF for x in range(256)) for y in range(256))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


for x in range(side):
    for y in range(side):
        d = os.path.join(work, "tiles", "osm", "tiles_v1", "8", str(x))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "%d.png" % y), "wb") as f:
            f.write(png(x * side + y + 1))
        t = os.path.join(work, "tiles", "tilesterrain", "8", str(x))
        os.makedirs(t, exist_ok=True)
        with open(os.path.join(t, "%d.terrain" % y), "wb") as f:
            f.write(gzip.compress(struct.pack("<4225H", *([x + y] * 4225)) + b"\x0f\x00", mtime=0))
