#!/usr/bin/python3
# Writes deep_sky.csv, the object name list that ZorvCapture reads beside its plate solver, from
# the OpenNGC catalogue that KStars installs (kstars-data: an SQLite table, positions in degrees).
#
# One line per object: RA in tenths of a second of time, Dec in arc-seconds, the names joined by
# '/' with '_' for blanks ("M13/NGC6205/Hercules_Globular_Cluster"), the major and minor axes in
# tenths of an arc-minute (0 when unknown) and the position angle in degrees. The first two lines
# are a header, as in ASTAP's own list. The bright stars that have a proper name in KStars' star
# list follow ("Vega/alp_Lyr", size 0), so that the search finds them too.
#
# Arguments: the output file, optionally the catalogue and the star list (default KStars'
# copies). When the catalogue is missing, the output is removed and the build goes on: the
# object search then says that no catalogue was built.
import os
import re
import sqlite3
import sys

KSCAT = "/usr/share/kstars/OpenNGC.kscat"
STARS = "/usr/share/kstars/stars.dat"


def designation(ident):
    """OpenNGC's identifier as ASTAP writes it: NGC0224 -> NGC224, "M 45" -> M45."""
    m = re.match(r"^(NGC|IC)0*(\d.*)$", ident)
    return m.group(1) + m.group(2) if m else ident.replace(" ", "")


def aliases(name, long_name, ident):
    out = []

    def add(text):
        text = text.strip()
        if not text:
            return
        key = text.replace(" ", "").upper()
        if all(a.replace("_", "").upper() != key for a in out):
            out.append(text.replace(" ", "_") if not re.match(r"^[A-Za-z]+ ?\d", text) else text.replace(" ", ""))

    if name and re.match(r"^M \d+$", name):
        add("M" + name[2:])
    add(designation(ident))
    for part in (long_name or "").split(","):
        add(part)
    return [a.replace("/", "-") for a in out]


def sexagesimal(text):
    """HHMMSS.ss or +DDMMSS.s as a number of hours or degrees."""
    t = text.strip()
    sign = -1 if t.startswith("-") else 1
    t = t.lstrip("+-")
    return sign * (int(t[0:2]) + int(t[2:4]) / 60.0 + float(t[4:]) / 3600.0)


def named_stars(path):
    """(RA hours, Dec degrees, aliases) of the stars with a proper name, J2000."""
    stars = []
    if not os.path.isfile(path):
        return stars
    with open(path, encoding="latin-1") as f:
        for line in f:
            parts = line.rstrip("\n").split(",")
            if line.startswith("#") or len(parts) < 3 or not parts[2].strip() or len(line) < 20:
                continue
            try:
                ra, dec = sexagesimal(line[0:9]), sexagesimal(line[10:19])
            except ValueError:
                continue
            names = [parts[2].strip().replace(" ", "_").replace("/", "-")]
            if parts[1].strip():
                names.append(parts[1].strip().replace(" ", "_"))
            stars.append((ra, dec, names))
    return stars


def main():
    out = sys.argv[1]
    kscat = sys.argv[2] if len(sys.argv) > 2 else KSCAT
    star_list = sys.argv[3] if len(sys.argv) > 3 else STARS
    if not os.path.isfile(kscat):
        if os.path.exists(out):
            os.remove(out)
        print("deep_sky.csv not written: %s is missing (install kstars-data)" % kscat)
        return 0
    db = sqlite3.connect("file:%s?mode=ro" % kscat, uri=True)
    rows = db.execute("select ra, dec, name, long_name, catalog_identifier, major_axis, minor_axis,"
                      " position_angle from cat order by catalog_identifier").fetchall()
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write("RA[0.1s],DEC[\"],name,length[0.1'],width[0.1'],pa\n")
        f.write("written from KStars' OpenNGC catalogue when the suite was built\n")
        for ra, dec, name, long_name, ident, maj, mnr, pa in rows:
            if ra is None or dec is None or not ident:
                continue
            f.write("%d,%d,%s,%d,%d,%d\n" % (round(ra / 15 * 36000) % 864000, round(dec * 3600),
                                             "/".join(aliases(name, long_name, ident)), round((maj or 0) * 10),
                                             round((mnr or 0) * 10), round(pa or 0)))
        stars = named_stars(star_list)
        for ra, dec, names in stars:
            f.write("%d,%d,%s,0,0,0\n" % (round(ra * 36000) % 864000, round(dec * 3600), "/".join(names)))
    os.replace(tmp, out)
    print("deep_sky.csv: %d objects from %s, %d named stars" % (len(rows), kscat, len(stars)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
