# A star field for the solver tests: Tycho-2 stars of astrometry.net's index around a position,
# projected through a TAN WCS of the given rotation and handedness by astropy.wcs (0-based
# pixels). Arguments: ra dec rotation_deg sign width height arcsec_per_pixel index_file.
# Prints the WCS ("wcs crpix1 crpix2 crval1 crval2 cd11 cd12 cd21 cd22"), then "star x y mag ra dec".
import math
import subprocess
import sys

import numpy as np
from astropy.wcs import WCS

ra, dec, rot, sign, w, h, scale = (float(a) for a in sys.argv[1:8])
index = sys.argv[8]
s = scale / 3600.0
r = math.radians(rot)
# sign < 0: east to the left of north (the sky as seen, negative determinant).
if sign < 0:
    cd = np.array([[-math.cos(r), math.sin(r)], [math.sin(r), math.cos(r)]]) * s
else:
    cd = np.array([[math.cos(r), -math.sin(r)], [math.sin(r), math.cos(r)]]) * s
wcs = WCS(naxis=2)
wcs.wcs.ctype = ["RA---TAN", "DEC--TAN"]
wcs.wcs.crpix = [(w + 1) / 2.0, (h + 1) / 2.0]
wcs.wcs.crval = [ra, dec]
wcs.wcs.cd = cd
radius = math.hypot(w, h) * s / 2 * 1.05
out = subprocess.run(["query-starkd", "-r", str(ra), "-d", str(dec), "-R", str(radius), "-T", index],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
stars = []
for line in out.splitlines():
    parts = line.replace(",", " ").split()
    if len(parts) >= 3 and not line.startswith("#"):
        try:
            stars.append([float(parts[0]), float(parts[1]), float(parts[2])])
        except ValueError:
            pass
print("wcs", *wcs.wcs.crpix, *wcs.wcs.crval, *cd.flatten())
if stars:
    st = np.array(stars)
    px = wcs.all_world2pix(st[:, 0], st[:, 1], 0)
    for (x, y), (sra, sdec, mag) in zip(np.array(px).T, st):
        if 5 <= x < w - 5 and 5 <= y < h - 5:
            print("star %.6f %.6f %.3f %.9f %.9f" % (x, y, mag, sra, sdec))
