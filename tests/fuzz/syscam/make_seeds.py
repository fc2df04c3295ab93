# Writes seeds of fuzz_v4l2_frames into the folder given: one real picture of Debian's
# stellarium-data, made by Debian's ffmpeg into the frames of each pixel family a Video4Linux2
# camera delivers (packed RGB and YUV, NV12, grey, 16-bit grey, motion JPEG), behind the header
# the target reads (family, flags, width, height, row padding, region).
import os
import struct
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
PICTURE = "/usr/share/stellarium/skycultures/romanian/scorpia.png"
W, H = 64, 48
# family of the target: ffmpeg's pixel format
FAMILIES = {1: "bgr0", 2: "bgr24", 3: "rgb24", 4: "yuyv422", 5: "uyvy422", 6: "nv12", 7: "gray", 8: "gray16le"}


def ffmpeg(args):
    return subprocess.run(["ffmpeg", "-v", "quiet", "-i", PICTURE, "-vf", "scale=%d:%d" % (W, H), "-frames:v", "1"]
                          + args + ["-"], stdout=subprocess.PIPE, check=True).stdout


def head(family, flags, w, h, pad=0, region=(0, 0, 0, 0)):
    return bytes([family, flags]) + struct.pack("<HH", w, h) + bytes([pad]) + bytes(region)


if os.path.exists(PICTURE):
    for family, fmt in FAMILIES.items():
        frame = ffmpeg(["-f", "rawvideo", "-pix_fmt", fmt])
        with open(os.path.join(out, fmt), "wb") as f:
            f.write(head(family, 0, W, H) + frame)
        with open(os.path.join(out, fmt + "-mono-region"), "wb") as f:
            f.write(head(family, 1, W, H, 0, (30, 40, 200, 220)) + frame)
    jpeg = ffmpeg(["-f", "mjpeg", "-q:v", "5"])
    with open(os.path.join(out, "mjpeg"), "wb") as f:
        f.write(head(9, 0, W, H) + jpeg)
