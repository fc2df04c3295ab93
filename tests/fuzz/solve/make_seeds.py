# Writes seeds of fuzz_solve_args into the folder given: the command lines ZorvCapture gives its
# solver (file, field, hint, radius, downsampling, update, output), wrong ones, and as image a
# small FITS file of Debian's astropy and a PNG of Debian's stellarium-data.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
SEP = b"\n====\n"
fits = "/usr/lib/python3/dist-packages/astropy/io/fits/tests/data/test0.fits"
png = "/usr/share/pixmaps/debian-logo.png"
image = open(fits, "rb").read() if os.path.exists(fits) else b"SIMPLE  =                    T"
picture = open(png, "rb").read() if os.path.exists(png) else b"\x89PNG\r\n\x1a\n"
lines = {
    "preview": "-f\n/tmp/ZorvCapture-1000-0a1b2c3d/solve.fits\n-fov\n1.2500\n-ra\n5.583333\n-spd\n84.600000\n-r\n30.0"
               "\n-o\n/tmp/ZorvCapture-1000-0a1b2c3d/solve",
    "file": "-f\n/home/me/Downloads/x`touch${IFS}PWNED`.fits\n-fov\n0\n-r\n180.0\n-o\n/tmp/solvefile",
    "wcs": "-f\n/data/M42_00001.fits\n-fov\n0.9\n-r\n180.0\n-z\n2\n-update\n-o\n/tmp/wcs1",
    "bad": "-f\nx.fits\n-ra\nabc\n-z\n1e400\n-fov\nx",
}
for name, text in lines.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(text.encode() + SEP + (picture if name == "file" else image))
