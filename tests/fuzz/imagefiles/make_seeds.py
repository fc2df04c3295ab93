# Writes seeds of fuzz_fits and fuzz_xisf into the two folders given, and of fuzz_pictures into a
# third when given.
# FITS: the small FITS files that Debian's astropy installs (images, tables, random groups,
# compressed and scaled ones), each behind the selector byte of the target (0 seekable, 1 pipe).
# XISF: Debian installs no XISF file, so the seeds carry the pixels of one of those FITS images in
# the layouts of XISF 1.0 (attached, inline and embedded blocks, byte order, zlib compression
# with and without byte shuffling, a float image with bounds).
import base64
import glob
import os
import struct
import subprocess
import sys
import zlib

fits_out, xisf_out = sys.argv[1], sys.argv[2]
pictures_out = sys.argv[3] if len(sys.argv) > 3 else None
for d in (fits_out, xisf_out) + ((pictures_out,) if pictures_out else ()):
    os.makedirs(d, exist_ok=True)

DATA = "/usr/lib/python3/dist-packages/astropy/io/fits/tests/data"
files = sorted(f for f in glob.glob(DATA + "/*.fits") if os.path.getsize(f) <= 300000)
for f in files:
    data = open(f, "rb").read()
    name = os.path.basename(f)
    for sel in (0, 1):
        with open(os.path.join(fits_out, "%s.%d" % (name, sel)), "wb") as out:
            out.write(bytes([sel]) + data)


def fits_image(path):
    """The first 2-D 16-bit primary image of a FITS file: width, height, big-endian samples."""
    data = open(path, "rb").read()
    cards, pos = {}, 0
    while pos + 80 <= len(data):
        c = data[pos:pos + 80].decode("ascii", "replace")
        pos += 80
        if c.startswith("END") and not c[3:].strip():
            break
        if c[8:10] == "= ":
            cards[c[:8].strip()] = c[10:].split("/")[0].strip()
    start = (pos + 2879) // 2880 * 2880
    if cards.get("BITPIX") != "16" or cards.get("NAXIS") != "2":
        return None
    w, h = int(cards["NAXIS1"]), int(cards["NAXIS2"])
    return w, h, data[start:start + 2 * w * h]


image = None
for f in files:
    image = fits_image(f)
    if image and image[0] * image[1] >= 16:
        break
w, h, be = image
# XISF stores the FITS 16-bit signed samples as unsigned ones: the offset of BZERO 32768.
samples = struct.unpack(">%dh" % (w * h), be)
u16le = struct.pack("<%dH" % (w * h), *[(v + 32768) & 0xFFFF for v in samples])
u16be = struct.pack(">%dH" % (w * h), *[(v + 32768) & 0xFFFF for v in samples])
f32 = struct.pack("<%df" % (w * h), *[(v + 32768) / 65535.0 for v in samples])


def shuffle(data, size):
    n = len(data) // size
    return bytes(data[i * size + b] for b in range(size) for i in range(n)) + data[n * size:]


def xisf(image_attrs, block=b"", children=""):
    """An XISF file whose one attached block (if any) follows the header at offset 'OFFSET'."""
    def build(offset):
        attrs = image_attrs.replace("OFFSET", str(offset))
        xml = ('<?xml version="1.0" encoding="UTF-8"?><xisf version="1.0" '
               'xmlns="http://www.pixinsight.com/xisf"><Image %s>%s</Image></xisf>' % (attrs, children))
        return xml.encode("utf-8")
    xml = build(0)
    offset = 16 + len(xml) + 64
    xml = build(offset)
    head = b"XISF0100" + struct.pack("<II", len(xml), 0) + xml
    head += b"\0" * (offset - len(head))
    return head + block


geometry = 'geometry="%d:%d:1" ' % (w, h)
seeds = {
    "attached-u16": xisf(geometry + 'sampleFormat="UInt16" location="attachment:OFFSET:%d"' % len(u16le), u16le),
    "attached-big": xisf(geometry + 'sampleFormat="UInt16" byteOrder="big" location="attachment:OFFSET:%d"'
                         % len(u16be), u16be),
    "float-bounds": xisf(geometry + 'sampleFormat="Float32" bounds="0:1" location="attachment:OFFSET:%d"'
                         % len(f32), f32),
    "zlib": xisf(geometry + 'sampleFormat="UInt16" compression="zlib:%d" location="attachment:OFFSET:%d"'
                 % (len(u16le), len(zlib.compress(u16le))), zlib.compress(u16le)),
    "zlib-shuffled": xisf(geometry + 'sampleFormat="UInt16" compression="zlib+sh:%d:2" '
                          'location="attachment:OFFSET:%d"' % (len(u16le), len(zlib.compress(shuffle(u16le, 2)))),
                          zlib.compress(shuffle(u16le, 2))),
    "inline-base64": xisf(geometry + 'sampleFormat="UInt16" location="inline:base64"',
                          children=base64.b64encode(u16le[:64]).decode()
                          ).replace(b'geometry="%d:%d:1"' % (w, h), b'geometry="32:1:1"'),
    "embedded-hex": xisf('geometry="4:2:1" sampleFormat="UInt8" location="embedded"',
                         children='<Data encoding="hex">%s</Data>' % u16le[:8].hex()),
}
for name, data in seeds.items():
    with open(os.path.join(xisf_out, name), "wb") as out:
        out.write(data)

# fuzz_pictures: pictures Debian installs (PNG, JPEG, BMP), and the PNG made by Debian's ffmpeg
# into a TIFF and into 16-bit grey PNG and TIFF; behind the selector (0 png, 1 jpg, 2 bmp, 3 tif).
if pictures_out:
    PNG = "/usr/share/stellarium/skycultures/romanian/scorpia.png"
    found = [(0, "/usr/share/pixmaps/debian-logo.png"), (0, PNG),
             (1, "/usr/share/stellarium/skycultures/greek_leidenAratea/descr_pics/aratea_small_aql.jpg"),
             (2, "/usr/share/doc/fp-compiler/3.2.2/palmos/pilrc.bmp")]
    for sel, path in found:
        if os.path.exists(path):
            with open(os.path.join(pictures_out, os.path.basename(path)), "wb") as out:
                out.write(bytes([sel]) + open(path, "rb").read())
    if os.path.exists(PNG):
        for sel, fmt, codec, name in ((3, "rgb24", "tiff", "rgb.tif"), (3, "gray16le", "tiff", "grey16.tif"),
                                      (0, "gray16be", "png", "grey16.png")):
            data = subprocess.run(["ffmpeg", "-v", "quiet", "-i", PNG, "-vf", "scale=48:36", "-pix_fmt", fmt,
                                   "-f", "image2pipe", "-c:v", codec, "-"], stdout=subprocess.PIPE).stdout
            if data:
                with open(os.path.join(pictures_out, name), "wb") as out:
                    out.write(bytes([sel]) + data)
