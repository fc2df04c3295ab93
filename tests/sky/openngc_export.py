# Exports KStars' copy of OpenNGC (an SQLite table, positions in degrees, KStars type codes)
# into the files the deep-sky readers take: NGC.csv and addendum.csv in OpenNGC's own layout,
# and deep_sky.csv in ASTAP's. Argument: the output folder. Prints the number of rows written.
import os
import re
import sqlite3
import sys

KSCAT = "/usr/share/kstars/OpenNGC.kscat"
TYPES = {0: "*", 3: "OCl", 4: "GCl", 5: "Neb", 6: "PN", 7: "SNR", 8: "G", 13: "*Ass", 14: "GGroup", 17: "**"}
out = sys.argv[1]


def sexa(value, hours):
    v = value / 15.0 if hours else value
    sign = "-" if v < 0 else ("" if hours else "+")
    v = abs(v)
    d = int(v)
    m = int((v - d) * 60)
    s = (v - d - m / 60.0) * 3600
    if hours:
        return "%s%02d:%02d:%06.3f" % (sign, d, m, s)
    return "%s%02d:%02d:%05.2f" % (sign, d, m, s)


def num(v, fmt="%.2f"):
    return "" if v is None else fmt % v


db = sqlite3.connect(KSCAT)
rows = db.execute(
    "select type, ra, dec, magnitude, name, long_name, catalog_identifier, major_axis, minor_axis,"
    " position_angle from cat order by catalog_identifier").fetchall()
head = "Name;Type;RA;Dec;Const;MajAx;MinAx;PosAng;B-Mag;V-Mag;J-Mag;H-Mag;K-Mag;SurfBr;Hubble;M;NGC;IC\n"
ngc = open(os.path.join(out, "NGC.csv"), "w")
add = open(os.path.join(out, "addendum.csv"), "w")
astap = open(os.path.join(out, "deep_sky.csv"), "w")
ngc.write(head)
add.write(head)
astap.write("RA[0.1s],DEC[\"],name,length[0.1'],width[0.1'],pa\n")
astap.write("exported from OpenNGC for the tests\n")
written = 0
for typ, ra, dec, mag, name, long_name, ident, maj, mnr, pa in rows:
    t = TYPES.get(typ, "Other")
    messier = ""
    if name and re.match(r"^M \d+$", name):
        messier = "%03d" % int(name[2:])
    line = ";".join([ident, t, sexa(ra, True), sexa(dec, False), "", num(maj), num(mnr), num(pa, "%.0f"), "",
                     num(mag), "", "", "", "", "", messier, "", ""]) + "\n"
    (add if ident.startswith("M ") else ngc).write(line)
    written += 1
    # ASTAP's list: Messier name, the identifier without leading zeros, then the common names.
    aliases = []
    if messier:
        aliases.append("M%d" % int(messier))
    m = re.match(r"^(NGC|IC)0*(\d+.*)$", ident)
    aliases.append(m.group(1) + m.group(2) if m else ident.replace(" ", ""))
    for part in (long_name or "").split(", "):
        part = part.strip().replace(" ", "_")
        if part and part not in aliases:
            aliases.append(part)
    if maj:
        astap.write("%d,%d,%s,%d,%d,%d\n" % (round(ra / 15 * 36000), round(dec * 3600), "/".join(aliases),
                                             round(maj * 10), round((mnr or 0) * 10), round(pa or 0)))
print(written)
