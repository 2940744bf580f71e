"""Fills a bench working directory with a tile store and a terrain tree of
realistic sizes, and writes the request paths the load scripts rotate over.

Tiles: several thousand over a few zoom levels, sizes drawn log-normally
around a median of ~15 KB, between 4 KB and 60 KB, like rendered PNG and
JPEG map tiles; terrain files between 3 KB and 100 KB. Bodies are random
bytes behind the format's signature, so nothing compresses them (real
PNG/JPEG/gzip data does not compress either).

Usage: make_tiles.py WORKDIR  (prints a one-line summary of what it made)"""
import math
import os
import random
import statistics
import sys

work = sys.argv[1]
rng = random.Random(20261218)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GZIP_SIGNATURE = b"\x1f\x8b\x08\x00"

# zoom -> (first column, first row, side): a square block of each level, as a
# city-sized region shows at those zooms.
TILE_LEVELS = {12: (3370, 1550, 40), 13: (6740, 3100, 40), 14: (13480, 6200, 40)}
TERRAIN_LEVELS = {10: (840, 300, 30), 11: (1680, 600, 30)}


def size(median, low, high):
    return int(min(high, max(low, rng.lognormvariate(math.log(median), 0.55))))


def write(path, signature, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(signature + rng.randbytes(n - len(signature)))


tile_paths, tile_sizes = [], []
for z, (x0, y0, side) in TILE_LEVELS.items():
    for x in range(x0, x0 + side):
        for y in range(y0, y0 + side):
            n = size(15000, 4000, 60000)
            write(os.path.join(work, "tiles", "osm", "tiles_v1", str(z), str(x), "%d.png" % y), PNG_SIGNATURE, n)
            tile_paths.append("/wmts/osm?x=%d&y=%d&z=%d" % (x, y, z))
            tile_sizes.append(n)

terrain_paths, terrain_sizes = [], []
for z, (x0, y0, side) in TERRAIN_LEVELS.items():
    for x in range(x0, x0 + side):
        for y in range(y0, y0 + side):
            n = size(25000, 3000, 100000)
            write(os.path.join(work, "tiles", "tilesterrain", str(z), str(x), "%d.terrain" % y), GZIP_SIGNATURE, n)
            terrain_paths.append("/terrain/tilesterrain/%d/%d/%d.terrain" % (z, x, y))
            terrain_sizes.append(n)

# The upstream of the miss benchmark answers every tile with one median-sized tile.
write(os.path.join(work, "mirror-tile.png"), PNG_SIGNATURE, 15000)

# A map client asks for tiles in no particular order across the view.
rng.shuffle(tile_paths)
rng.shuffle(terrain_paths)
for name, paths in (("tile-paths.txt", tile_paths), ("terrain-paths.txt", terrain_paths)):
    with open(os.path.join(work, name), "w") as f:
        f.write("\n".join(paths) + "\n")


def describe(sizes):
    q = statistics.quantiles(sizes, n=10)
    return "%d files, %d-%d bytes, median %d, p10 %d, p90 %d" % (
        len(sizes), min(sizes), max(sizes), statistics.median(sizes), q[0], q[-1])


print("tiles:   " + describe(tile_sizes) + ", zooms " + ",".join(map(str, TILE_LEVELS)))
print("terrain: " + describe(terrain_sizes))
