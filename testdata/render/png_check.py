"""Checks a PNG written by the render command against the RGBA bytes it was made from.

Usage: png_check.py IMAGE.png RAW.rgba WIDTH HEIGHT [--filters]
Prints "ok" when Pillow decodes the file to exactly those bytes as 8-bit RGBA and the file holds
only the chunks IHDR, IDAT (one or more) and IEND; otherwise a line saying what differs. With
--filters, "ok" is followed by the filter type of each row, from the inflated IDAT stream (0
None, 1 Sub, 2 Up, 3 Average, 4 Paeth), e.g. "ok 0 0 4 1".
"""
import struct
import sys
import zlib

from PIL import Image


def chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, "bad CRC in " + kind.decode()
        yield kind.decode(), body
        pos += 12 + length


def main():
    path, raw_path, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = open(path, "rb").read()
    kinds = [k for k, _ in chunks(data)]
    squeezed = [k for i, k in enumerate(kinds) if i == 0 or k != kinds[i - 1]]
    if squeezed != ["IHDR", "IDAT", "IEND"]:
        print("chunks", " ".join(kinds))
        return
    ihdr = dict(chunks(data))["IHDR"]
    w, h, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", ihdr)
    if (w, h, depth, colour, comp, filt, interlace) != (width, height, 8, 6, 0, 0, 0):
        print("ihdr", w, h, depth, colour, comp, filt, interlace)
        return
    img = Image.open(path)
    if img.mode != "RGBA" or img.size != (width, height):
        print("pillow", img.mode, img.size)
        return
    raw = open(raw_path, "rb").read()
    if img.tobytes() != raw:
        print("pixels differ")
        return
    if "--filters" in sys.argv[5:]:
        rows = zlib.decompress(b"".join(body for k, body in chunks(data) if k == "IDAT"))
        stride = 1 + width * 4
        print("ok", " ".join(str(rows[y * stride]) for y in range(height)))
        return
    print("ok")


main()
