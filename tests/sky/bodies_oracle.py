# Reference positions of the planets and the Moon from ephem (astrometric J2000, geocentric)
# and astropy's built-in ephemeris (geocentric and at the site), one line per case and body.
# Arguments: "jd lat lon" triples; lat and lon "nan" for the Earth's centre.
import math
import sys
import warnings

import ephem
from astropy import units as u
from astropy.coordinates import EarthLocation, get_body, solar_system_ephemeris
from astropy.time import Time
from astropy.utils import iers

warnings.simplefilter("ignore")
iers.conf.auto_download = False
try:
    iers.conf.iers_degraded_accuracy = "warn"
except Exception:
    pass

BODIES = ["Mercury", "Venus", "Mars", "Jupiter", "Saturn", "Uranus", "Neptune", "Moon"]
args = sys.argv[1:]
solar_system_ephemeris.set("builtin")
for k in range(0, len(args), 3):
    jd, lat, lon = float(args[k]), float(args[k + 1]), float(args[k + 2])
    date = ephem.Date(jd - 2415020.0)
    topo = not (math.isnan(lat) or math.isnan(lon))
    t = Time(jd, format="jd", scale="utc")
    loc = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, 0 * u.m) if topo else None
    sun = get_body("sun", t, loc)
    for i, name in enumerate(BODIES):
        b = getattr(ephem, name)()
        b.compute(date, epoch=ephem.J2000)
        geo = get_body(name.lower(), t)
        site = get_body(name.lower(), t, loc) if topo else geo
        pa = site.position_angle(sun).deg
        tilt = math.degrees(float(b.earth_tilt)) if name == "Saturn" else 0.0
        print(k // 3, i, math.degrees(b.a_ra), math.degrees(b.a_dec), b.earth_distance, b.sun_distance,
              b.phase, float(b.elong), b.size, b.mag, tilt, geo.ra.deg, geo.dec.deg, site.ra.deg,
              site.dec.deg, pa)
