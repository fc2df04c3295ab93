#!/usr/bin/python3
"""Writes the seed corpus of fuzz_media: SER files as our writer lays them out (with and without
time-stamp trailer, cut short), hand-made uncompressed AVIs of the layouts the tests use, and small
compressed AVIs made by Debian's ffmpeg (MJPEG, MPEG-4 and H.264 with B-frames). Each seed is a
selector byte (0 SER, 1 AVI) followed by the file.
Usage: tests/fuzz/media/make_seeds.py <folder>"""
import os
import struct
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {}


def ser(color, w, h, depth, count, frames, stamps=True):
    head = b"LUCAM-RECORDER".ljust(18, b"\0")
    head += struct.pack("<7i", color, 0, w, h, depth, count, 0)
    head = head.ljust(178, b"\0")
    bps = 2 if depth > 8 else 1
    ch = 3 if color >= 100 else 1
    body = bytes((i * 37) & 0xFF for i in range(w * h * ch * bps * frames))
    trailer = b"".join(struct.pack("<q", 638000000000000000 + i * 100000) for i in range(frames)) if stamps else b""
    return head + body + trailer


seeds["ser_mono8"] = b"\0" + ser(0, 8, 6, 8, 3, 3)
seeds["ser_bayer12"] = b"\0" + ser(9, 6, 4, 12, 2, 2)
seeds["ser_bgr16"] = b"\0" + ser(101, 4, 3, 16, 2, 2, stamps=False)
seeds["ser_cut"] = b"\0" + ser(0, 20, 10, 8, 1000, 10)[: 178 + 200 * 10 + 100]


def chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")


def lst(cid, typ, body):
    return chunk(cid, typ + body)


def avi(w, h, bits, fourcc, frames, palette=b""):
    bi = struct.pack("<IiiHH4sIiiII", 40 + len(palette), w, h, 1, bits, fourcc, 0, 0, 0, len(palette) // 4, 0)
    strh = b"vids" + bytes(52)
    strl = lst(b"LIST", b"strl", chunk(b"strh", strh) + chunk(b"strf", bi + palette))
    hdrl = lst(b"LIST", b"hdrl", chunk(b"avih", bytes(56)) + strl)
    movi = lst(b"LIST", b"movi", b"".join(chunk(b"00db", f) for f in frames))
    return lst(b"RIFF", b"AVI ", hdrl + movi)


stride24 = (3 * 24 + 31) // 32 * 4
seeds["avi_24"] = b"\1" + avi(3, 2, 24, bytes(4), [bytes(range(stride24 * 2)), b"", bytes(stride24 * 2)])
pal = b"".join(bytes((i, 255 - i, i // 2, 0)) for i in range(256))
seeds["avi_pal8"] = b"\1" + avi(4, 2, 8, bytes(4), [bytes(range(8))], pal)
seeds["avi_y800"] = b"\1" + avi(5, -2, 8, b"Y800", [bytes(range(10)), bytes(10)])

if os.path.exists("/usr/bin/ffmpeg"):
    with tempfile.TemporaryDirectory() as tmp:
        for name, codec in [("mjpeg", ["-c:v", "mjpeg"]),
                            ("mpeg4", ["-c:v", "mpeg4", "-bf", "2", "-g", "4"]),
                            ("h264", ["-c:v", "libx264", "-bf", "2", "-g", "4", "-x264-params", "open-gop=1"])]:
            path = os.path.join(tmp, name + ".avi")
            subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=16x16:rate=25", "-frames:v", "8"] + codec + [path], check=True)
            with open(path, "rb") as f:
                seeds["avi_" + name] = b"\1" + f.read()

for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(len(seeds), "seeds in", out)
