# Writes seeds of fuzz_starsrc into the folder given (the first byte of each picks the reader):
# Stellarium's own star catalogue of Debian's stellarium-data, a star list of real Tycho-2 stars
# (from astrometry.net's index, read by query-starkd) for the text import, and that list into the
# file given second, for starsrc_seed, which writes it as an own star file. Sources that are not
# installed are left out.
import os
import subprocess
import sys

out, listfile = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)


def seed(name, kind, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([kind]) + data)


stel = "/usr/share/stellarium/stars/default/stars_0_0v0_8.cat"
if os.path.exists(stel):
    seed("stellarium", 0, open(stel, "rb").read())

index = "/usr/share/astrometry/index-tycho2-12.littleendian.fits"
rows = []
try:
    text = subprocess.run(["query-starkd", "-r", "83.8", "-d", "-5.4", "-R", "2", "-T", index],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    for line in text.splitlines():
        parts = line.replace(",", " ").split()
        if len(parts) >= 3 and not line.startswith("#"):
            try:
                rows.append([float(p) for p in parts[:3]])
            except ValueError:
                pass
except (OSError, subprocess.CalledProcessError):
    pass
if rows:
    csv = "ra,dec,mag,bv\n" + "".join("%.6f,%.6f,%.2f,\n" % tuple(r) for r in rows[:200])
    seed("tycho-list", 2, csv.encode())
    with open(listfile, "w") as f:
        f.write(csv)
