#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ModelTestSupport.h"
#include "TestSupport.h"
#include "ZorvSkyBodiesDraw.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// A square view centred on a body, with a scale that gives it RadiusPx pixels of radius.
TZorvSkyView ViewOn(const TZorvBodyPos& b, double radiusPx, int32_t size, double pa) {
    TZorvSkyView v = DefaultSkyView();
    v.RA = b.RA;
    v.Dec = b.Dec;
    v.PA = pa;
    v.Width = v.Height = size;
    const double scale = b.SemiDiamArcsec / radiusPx;
    v.FocalMm = 206.264806 * v.PixelUm / scale;
    return v;
}

TZorvBodyPos Body(TZorvBody kind, double phase, double limb, double semi, double mag) {
    TZorvBodyPos b;
    b.Body = kind;
    b.RA = 1.0;
    b.Dec = 0.3;
    b.PhaseAngle = phase;
    b.LimbAngle = limb;
    b.SemiDiamArcsec = semi;
    b.Mag = mag;
    return b;
}

// Body records filled from ephem for a table of dates: RA, Dec, phase angle from the distances,
// bright-limb angle towards the Sun, semi-diameter, magnitude, illuminated percentage, ring tilt.
struct TEphemBody {
    TZorvBodyPos Pos;
    double PhasePct;
};

std::vector<TEphemBody> EphemBodies() {
    const auto r = zorvtest::RunPython(R"PY(
import math, ephem
def pa(a1, d1, a2, d2):
    return math.degrees(math.atan2(math.sin(a2 - a1) * math.cos(d2),
                                   math.cos(d1) * math.sin(d2) - math.sin(d1) * math.cos(d2) * math.cos(a2 - a1))) % 360
names = ["Mercury", "Venus", "Mars", "Jupiter", "Saturn", "Moon"]
ids = [0, 1, 2, 3, 4, 7]
for date in ["2024/01/15", "2024/06/01 06:00", "2025/03/10", "2025/08/20 18:00", "2026/02/01", "2026/11/11 03:00", "2027/05/05"]:
    sun = ephem.Sun(date)
    R = sun.earth_distance
    for n, i in zip(names, ids):
        b = getattr(ephem, n)(date)
        d = b.earth_distance
        if n == "Moon":
            psi = float(b.elong)
            ph = math.degrees(math.atan2(R * math.sin(abs(psi)), d - R * math.cos(psi)))
        else:
            r = b.sun_distance
            ph = math.degrees(math.acos(max(-1, min(1, (r * r + d * d - R * R) / (2 * r * d)))))
        tilt = math.degrees(float(b.earth_tilt)) if n == "Saturn" else 0.0
        print(i, float(b.a_ra), float(b.a_dec), ph, pa(float(b.a_ra), float(b.a_dec), float(sun.a_ra), float(sun.a_dec)),
              math.degrees(float(b.radius)) * 3600, b.mag, b.phase, tilt)
)PY");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<TEphemBody> list;
    std::istringstream in(r.output);
    int id;
    while (in >> id) {
        TEphemBody e;
        e.Pos.Body = TZorvBody(id);
        in >> e.Pos.RA >> e.Pos.Dec >> e.Pos.PhaseAngle >> e.Pos.LimbAngle >> e.Pos.SemiDiamArcsec >>
            e.Pos.Mag >> e.PhasePct >> e.Pos.RingTilt;
        list.push_back(e);
    }
    return list;
}

} // namespace

TEST(SkyBodiesDrawTest, ShadingAlbedoAndRings) {
    TZorvBodyPos full = Body(zbyMars, 0, 0, 5, 0);
    EXPECT_EQ(DiscShading(full, 0, 0), 1);
    EXPECT_EQ(DiscShading(full, 0.8, 0.7), 0); // outside the disc
    EXPECT_NEAR(DiscShading(full, 0.6, 0), 0.8, 1e-12);
    TZorvBodyPos merc = full;
    merc.Body = zbyMercury;
    EXPECT_NEAR(DiscShading(merc, 0, 0), 0.5, 1e-12);   // Lommel-Seeliger
    TZorvBodyPos half = Body(zbyJupiter, 90, 90, 5, 0); // lit towards the east
    EXPECT_GT(DiscShading(half, 0.5, 0), 0);
    EXPECT_EQ(DiscShading(half, -0.5, 0), 0);
    for (double e = -0.9; e < 0.9; e += 0.1)
        for (double n = -0.9; n < 0.9; n += 0.1) {
            const double a = MoonAlbedo(e, n);
            EXPECT_GE(a, 0.55);
            EXPECT_LE(a, 1);
        }
    EXPECT_EQ(LatticeHash(3, 4, 17), LatticeHash(3, 4, 17));
    EXPECT_NE(LatticeHash(3, 4, 17), LatticeHash(4, 3, 17));
    EXPECT_EQ(ValueNoise2D(5, 6, 29), LatticeHash(5, 6, 29)); // on a lattice point
    // Rings: edge-on none; the Cassini division is nearly clear.
    TZorvBodyPos sat = Body(zbySaturn, 5, 0, 9, 0);
    sat.RingTilt = 0.2; // |sin B| < 0.005
    bool front;
    EXPECT_EQ(SaturnRingOpacity(sat, 1.5, 0, front), 0);
    sat.RingTilt = 20;
    EXPECT_EQ(SaturnRingOpacity(sat, 1.99, 0, front), 0.03);
    EXPECT_EQ(SaturnRingOpacity(sat, 1.3, 0, front), 0.08);
    EXPECT_EQ(SaturnRingOpacity(sat, 1.7, 0, front), 0.65);
    EXPECT_EQ(SaturnRingOpacity(sat, 2.1, 0, front), 0.4);
    EXPECT_EQ(SaturnRingOpacity(sat, 2.3, 0, front), 0);
    EXPECT_EQ(SaturnRingOpacity(sat, 1.1, 0, front), 0);
    SaturnRingOpacity(sat, 0, -0.5, front);
    EXPECT_TRUE(front); // the southern half of the ring ellipse passes in front when B > 0
    SaturnRingOpacity(sat, 0, 0.5, front);
    EXPECT_FALSE(front);
}

TEST(SkyBodiesDrawTest, DrawnElectronsAreTheBodysFlux) {
    TZorvSkyRender render = DefaultSkyRender();
    render.Exposure = 2;
    for (double radius : {12.0, 45.0}) { // 16 samples per pixel, and one
        for (TZorvBody kind : {zbyMars, zbyJupiter, zbyMercury, zbyMoon}) {
            const TZorvBodyPos b = Body(kind, 50, 120, 20, 1.5);
            const TZorvSkyView v = ViewOn(b, radius, 160, 30);
            std::vector<float> img(160 * 160, 0.0f);
            ASSERT_EQ(DrawBodies(v, render, {b}, img), 1);
            EXPECT_NEAR(Sum(img), BodyElectronRate(render, 1.5, 0.8) * 2,
                        0.01 * BodyElectronRate(render, 1.5, 0.8) * 2)
                << radius << " " << kind;
        }
    }
    // A new Moon has no lit point and is not drawn; nor is a body behind the view or a wrong image.
    TZorvBodyPos moon = Body(zbyMoon, 180, 0, 900, -3);
    const TZorvSkyView v = ViewOn(moon, 40, 120, 0);
    std::vector<float> img(120 * 120, 0.0f);
    EXPECT_EQ(DrawBodies(v, render, {moon}, img), 0);
    EXPECT_EQ(Sum(img), 0);
    TZorvBodyPos behind = Body(zbyVenus, 40, 0, 10, -4);
    behind.RA += kPi;
    behind.Dec = -behind.Dec;
    EXPECT_EQ(DrawBodies(v, render, {behind}, img), 0);
    std::vector<float> wrong(10, 0.0f);
    EXPECT_EQ(DrawBodies(v, render, {Body(zbyMars, 0, 0, 900, 0)}, wrong), 0);
    // A body beside the frame, its square just outside, is skipped; one overlapping by its edge
    // lands only in the edge columns.
    TZorvBodyPos side = Body(zbyMars, 0, 0, 900, 0);
    const double scale = PlateScale(v);
    side.RA =
        v.RA - (60 + 40 * 1.05 + 2 + 1.5) * scale * kRadPerArcsec / std::cos(v.Dec); // west: to the right
    EXPECT_EQ(DrawBodies(v, render, {side}, img), 0);
    side.RA = v.RA - (60 + 40 * 1.05 + 2 - 1.5) * scale * kRadPerArcsec / std::cos(v.Dec);
    std::fill(img.begin(), img.end(), 0.0f);
    EXPECT_EQ(DrawBodies(v, render, {side}, img), 1);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 117; ++x)
            ASSERT_EQ(img[size_t(y) * 120 + x], 0);
}

TEST(SkyBodiesDrawTest, SatelliteTrails) {
    TZorvSkyView v = DefaultSkyView();
    TZorvSkyRender r = DefaultSkyRender();
    r.Exposure = 300;
    EXPECT_TRUE(MakeSatelliteTrails(v, r, 0, 1).empty());
    EXPECT_TRUE(MakeSatelliteTrails(v, r, -3, 1).empty());
    TZorvSkyRender zero = r;
    zero.Exposure = 0;
    EXPECT_TRUE(MakeSatelliteTrails(v, zero, 50, 1).empty());
    EXPECT_EQ(MakeSatelliteTrails(v, r, 1e9, 1).size(), 50u);
    // The count follows the rate: lambda = rate x field (deg^2) x hours.
    const double scale = PlateScale(v);
    const double rate = 40;
    const double lambda = rate * (scale / 3600) * (scale / 3600) * 1936.0 * 1096 * 300 / 3600;
    double n = 0;
    const int seeds = 2000;
    for (int s = 0; s < seeds; ++s) {
        const TZorvSkyTrails t = MakeSatelliteTrails(v, r, rate, s);
        n += double(t.size());
        for (const TZorvSkyTrail& tr : t) {
            EXPECT_NEAR(std::hypot(tr.X2 - tr.X1, tr.Y2 - tr.Y1), 2 * (1936 + 1096), 1e-6);
            EXPECT_GE(tr.WidthPx, 1.2);
            const double perPixel = BodyElectronRate(r, 3, 0.7) * scale / (0.3 * 3600);
            EXPECT_LE(tr.LineFlux, perPixel * 1.0000001);
            EXPECT_GE(tr.LineFlux, BodyElectronRate(r, 7, 0.7) * scale / (1.2 * 3600) * 0.9999999);
        }
    }
    EXPECT_NEAR(n / seeds, lambda, 5 * std::sqrt(lambda / seeds));
    // The same seed, the same trails.
    const TZorvSkyTrails a = MakeSatelliteTrails(v, r, rate * 20, 77),
                         b = MakeSatelliteTrails(v, r, rate * 20, 77);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].X1, b[i].X1);
    uint32_t s = 1;
    const double u = NextUniformOpen(s);
    EXPECT_GT(u, 0);
    EXPECT_LT(u, 1);
}

TEST(SkyBodiesDrawTest, AllBodiesOfAMoment) {
    const TZorvBodyPositions list = AllBodyPositions(2460500.5, 50, 15);
    ASSERT_EQ(list.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(list[size_t(i)].Body, TZorvBody(i));
}

// ephem's planets and Moon: the lit part of the disc, where Venus's light lies, Saturn's rings.
TEST(SkyBodiesDrawInterop, DiscsAgreeWithEphem) {
    ZORV_REQUIRE_PYTHON("ephem", "astropy", "numpy");
    const std::vector<TEphemBody> bodies = EphemBodies();
    ASSERT_EQ(bodies.size(), 42u);
    int venus = 0, saturn = 0;
    zorvtest::TempDir dir;
    for (const TEphemBody& eb : bodies) {
        const TZorvBodyPos& b = eb.Pos;
        // Lit fraction of the disc area against ephem's illuminated percentage.
        int lit = 0, inside = 0;
        for (int i = 0; i < 400; ++i)
            for (int j = 0; j < 400; ++j) {
                const double e = (i + 0.5) / 200 - 1, n = (j + 0.5) / 200 - 1;
                if (e * e + n * n >= 1) continue;
                ++inside;
                lit += DiscShading(b, e, n) > 0;
            }
        EXPECT_NEAR(double(lit) / inside, eb.PhasePct / 100, 0.01) << b.Body << " phase " << b.PhaseAngle;

        if (b.Body == zbyVenus && b.PhaseAngle > 20 && b.PhaseAngle < 160) {
            // Where the light of a drawn Venus lies, read through astropy's WCS of the frame.
            ++venus;
            const TZorvSkyView v = ViewOn(b, 40, 200, 37 + 50 * venus);
            std::vector<float> img(200 * 200, 0.0f);
            ASSERT_EQ(DrawBodies(v, DefaultSkyRender(), {b}, img), 1);
            double sx = 0, sy = 0, s = 0;
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 200; ++x) {
                    const double w = img[size_t(y) * 200 + x];
                    sx += w * x;
                    sy += w * y;
                    s += w;
                }
            std::ostringstream args;
            args.precision(12);
            args << sx / s << " " << sy / s;
            zorvtest::WriteFileBytes(dir.file("cards.txt"), WcsCards(v, 0, 0));
            const auto r =
                zorvtest::RunPython(R"PY(
import sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
from astropy.coordinates import SkyCoord
import astropy.units as u
warnings.simplefilter("ignore")
w = WCS(fits.Header.fromstring(open(sys.argv[1]).read()))
c = w.pixel_to_world(99.5, 99.5)
l = w.pixel_to_world(float(sys.argv[2]), float(sys.argv[3]))
print("%.6f" % c.position_angle(l).deg)
)PY",
                                    {dir.file("cards.txt"), args.str().substr(0, args.str().find(' ')),
                                     args.str().substr(args.str().find(' ') + 1)});
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const double pa = std::stod(r.output);
            EXPECT_NEAR(std::remainder(pa - b.LimbAngle, 360.0), 0, 2.0) << "Venus phase " << b.PhaseAngle;
        }
        if (b.Body == zbySaturn && std::fabs(b.RingTilt) > 3) {
            // The rings reach 2.27 radii along their major axis and open by sin B.
            ++saturn;
            TZorvBodyPos sb = b;
            sb.PoleAngle = 0; // ring major axis east-west
            const double radius = 40;
            const TZorvSkyView v = ViewOn(sb, radius, 240, 0);
            std::vector<float> img(240 * 240, 0.0f);
            ASSERT_EQ(DrawBodies(v, DefaultSkyRender(), {sb}, img), 1);
            const int cy = 120; // the centre lies between rows 119 and 120
            int xmin = 240, xmax = -1;
            for (int x = 0; x < 240; ++x)
                if (img[size_t(cy) * 240 + x] > 0) xmin = std::min(xmin, x), xmax = std::max(xmax, x);
            EXPECT_NEAR((xmax - xmin + 1) / 2.0, 2.27 * radius, 1.5);
            // The column 1.5 radii east of the centre cuts the ring ellipse over 2 sin B sqrt(2.27^2
            // - 1.5^2).
            const int col = int(std::lround(119.5 - 1.5 * radius)); // east is to the left
            int ymin = 240, ymax = -1;
            for (int y = 0; y < 240; ++y)
                if (img[size_t(y) * 240 + col] > 0) ymin = std::min(ymin, y), ymax = std::max(ymax, y);
            const double want =
                2 * std::fabs(std::sin(b.RingTilt * kDeg)) * std::sqrt(2.27 * 2.27 - 2.25) * radius;
            EXPECT_NEAR(ymax - ymin + 1, want, 2.5) << "tilt " << b.RingTilt;
        }
    }
    EXPECT_GE(venus, 2);
    EXPECT_GE(saturn, 3);
}
