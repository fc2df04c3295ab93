/*
 * Deep-sky objects are drawn into a zeroed float image and checked by electron sum, by single
 * pixels or by image moments. Dso makes the object, ViewAt centres a view on it, and DrawDsos
 * returns how many objects it drew and adds their light to the image. Its normalisation cache is
 * shared by the whole process under the key from DsoNormKey, so object names matter across tests,
 * and the cache test leaves a nearly empty cache behind. The last test hands a drawn frame to
 * Python and measures it with astropy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "ModelTestSupport.h"
#include "TestSupport.h"
#include "ZorvSkyBodiesDraw.h"
#include "ZorvSkyDsoDraw.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Axes are in arcminutes, RA and Dec in radians, PosAng in degrees. SurfBr starts as NaN, meaning
// unknown, so a test that needs it sets it afterwards.
TZorvDso Dso(const std::string& name, TZorvDsoKind kind, double maj, double min, double pa, double mag = 10) {
    TZorvDso d;
    d.Name = name;
    d.Kind = kind;
    d.RA = 1.2;
    d.Dec = 0.5;
    d.MajAx = maj;
    d.MinAx = min;
    d.PosAng = pa;
    d.Mag = mag;
    d.SurfBr = std::nan("");
    return d;
}

TZorvSkyView ViewAt(const TZorvDso& d, int32_t w, int32_t h, double pa) {
    TZorvSkyView v = DefaultSkyView();
    v.RA = d.RA;
    v.Dec = d.Dec;
    v.Width = w;
    v.Height = h;
    v.PA = pa;
    return v;
}

} // namespace

TEST(SkyDsoDrawTest, TotalMagnitudeProfileAndTexture) {
    TZorvDso g = Dso("NGC1", zdkGalaxy, 10, 5, 0, std::nan(""));
    // With neither magnitude nor surface brightness a galaxy counts as 22.5 per square arcsecond.
    // Its 10' x 5' ellipse covers about 141372 square arcseconds, so the total is 22.5 - 12.88 =
    // 9.62.
    EXPECT_NEAR(DsoTotalMagnitude(g), 22.5 - 2.5 * std::log10(10 * 5 * kPi / 4 * 3600), 1e-12);
    g.SurfBr = 21;
    EXPECT_NEAR(DsoTotalMagnitude(g), 21 - 2.5 * std::log10(10 * 5 * kPi / 4 * 3600), 1e-12);
    // A known magnitude wins over the surface brightness, which is still set here.
    g.Mag = 8.7;
    EXPECT_EQ(DsoTotalMagnitude(g), 8.7);
    const TZorvDso other = Dso("X", zdkOther, 0, 0, 0, std::nan(""));
    // Zero axes are taken as 0.05', which keeps the logarithm finite: about 7.07 square arcseconds
    // give 24 - 2.12 = 21.88.
    EXPECT_NEAR(DsoTotalMagnitude(other), 24 - 2.5 * std::log10(0.05 * 0.05 * kPi / 4 * 3600), 1e-12);
    EXPECT_EQ(DsoProfile(Dso("C", zdkOpenCluster, 5, 5, 0), 0, 0), 0);
    EXPECT_GT(DsoProfile(Dso("G", zdkGlobular, 5, 5, 0), 0, 0),
              DsoProfile(Dso("G", zdkGlobular, 5, 5, 0), 50, 0));
    // A planetary nebula is brightest on its ring.
    const TZorvDso pn = Dso("PN", zdkPlanetary, 2, 2, 0);
    // Profile offsets are in arcseconds: a nebula 2' across has a radius of 60", and the ring is
    // sampled at 0.7 of it, 42" from the centre.
    EXPECT_GT(DsoProfile(pn, 0.7 * 60, 0), DsoProfile(pn, 0, 0));
    // The nebula texture belongs to its name.
    const TZorvDso a = Dso("IC1805", zdkNebula, 60, 60, 0), b = Dso("NGC7000", zdkNebula, 60, 60, 0);
    EXPECT_EQ(NebulaTexture(a, 0.3, -0.2), NebulaTexture(a, 0.3, -0.2));
    int differ = 0;
    for (int i = 0; i < 20; ++i) {
        const double t = NebulaTexture(a, i * 0.05, 0.1);
        EXPECT_GE(t, 0.3);
        EXPECT_LE(t, 3.1);
        differ += t != NebulaTexture(b, i * 0.05, 0.1);
    }
    EXPECT_GT(differ, 15);
    // The key holds the axes and the angle beside the name, so a resized object gets its own
    // normalisation. The magnitude of 10 is not part of it.
    EXPECT_EQ(DsoNormKey(Dso("M 31", zdkGalaxy, 178, 63, 35)), "M 31|0|0|178|63|35");
}

// An object of magnitude 10 puts the same electrons into the frame whatever its size and kind,
// within 2 %. Only objects of a few pixels lose more: pixel-centre sampling misses part of the
// cusp of a galaxy's bulge below 1' (up to 6 %) and of a globular cluster's core at 0.1'.
TEST(SkyDsoDrawTest, TheDrawnFluxIsTheObjectsWhateverItsSize) {
    TZorvSkyRender r = DefaultSkyRender();
    r.Exposure = 3;
    const double F = BodyElectronRate(r, 10, 0.8) * 3;
    for (TZorvDsoKind kind : {zdkGalaxy, zdkGlobular, zdkPlanetary, zdkNebula})
        for (double maj : {0.1, 0.8, 4.0, 9.5})
            for (double pa : {0.0, 30.0}) {
                // The size goes into the name as tenths of an arcminute, 0.8 giving OBJ8; the
                // angle differs only in the key.
                TZorvDso d = Dso("OBJ" + std::to_string(int(maj * 10)), kind, maj, maj * 0.6, pa);
                d.Smooth = maj == 4.0;
                const TZorvSkyView v = ViewAt(d, 1200, 1200, 0);
                for (bool fast : {false, true}) {
                    TZorvSkyRender rr = r;
                    rr.FastExtended = fast;
                    std::vector<float> img(1200 * 1200, 0.0f);
                    ASSERT_EQ(DrawDsos(v, rr, {d}, img), 1);
                    // A globular cluster is expected to put only 0.6 of its magnitude's flux into
                    // the image.
                    const double want = F * (kind == zdkGlobular ? 0.6 : 1);
                    const double tol = kind == zdkGalaxy && maj < 1       ? 0.07
                                       : kind == zdkGlobular && maj < 0.5 ? 0.03
                                                                          : 0.02;
                    EXPECT_NEAR(Sum(img), want, tol * want) << kind << " " << maj << " " << pa << " " << fast;
                }
            }
}

TEST(SkyDsoDrawTest, WhatIsNotDrawn) {
    const TZorvDso g = Dso("NGC891", zdkGalaxy, 13, 2.5, 22);
    const TZorvSkyView v = ViewAt(g, 300, 200, 0);
    const TZorvSkyRender r = DefaultSkyRender();
    std::vector<float> img(300 * 200, 0.0f);
    TZorvDso cluster = g, other = g, flat = g, nan = g;
    cluster.Kind = zdkOpenCluster;
    other.Kind = zdkOther;
    // Zero and NaN sizes must be refused before any pixel is touched: one NaN added to the image
    // would spoil the zero sum checked below.
    flat.MajAx = 0;
    nan.MajAx = std::nan("");
    TZorvDso behind = g;
    // Half a turn in RA with the declination negated is the exact opposite point of the sky, which
    // has no place in the view's projection.
    behind.RA += kPi;
    behind.Dec = -behind.Dec;
    // 13' galaxy: reach 1.6 x 390" = 624" = 600 px; its centre 700 px left of the frame's edge
    TZorvDso left = g, overlap = g;
    const double scale = PlateScale(v);
    // The frame's centre is at x = 149.5, so this offset puts the object about 1300 px left of the
    // first column, well beyond its reach of 600 px. The overlapping one is 400 px out and still
    // reaches in. Dividing by cos(Dec) turns a distance on the sky into a difference of RA.
    left.RA = v.RA + (149.5 + 1300) * scale * kRadPerArcsec / std::cos(v.Dec); // east is to the left
    overlap.RA = v.RA + (149.5 + 400) * scale * kRadPerArcsec / std::cos(v.Dec);
    EXPECT_EQ(DrawDsos(v, r, {cluster, other, flat, nan, behind, left}, img), 0);
    EXPECT_EQ(Sum(img), 0);
    EXPECT_EQ(DrawDsos(v, r, {overlap}, img), 1);
    EXPECT_GT(Sum(img), 0);
    EXPECT_GT(img[100 * 300 + 0], img[100 * 300 + 299]);
    std::vector<float> wrong(5, 0.0f);
    EXPECT_EQ(DrawDsos(v, r, {g}, wrong), 0);
    TZorvSkyView noScale = v;
    noScale.FocalMm = 0;
    EXPECT_EQ(DrawDsos(noScale, r, {g}, img), 0);
}

// The coarse grid of FastExtended stays within 1 % of the exact evaluation.
TEST(SkyDsoDrawTest, FastExtendedAgreesWithTheExactEvaluation) {
    for (TZorvDsoKind kind : {zdkGalaxy, zdkNebula, zdkGlobular}) {
        const TZorvDso d = Dso("BIG" + std::to_string(int(kind)), kind, 40, 25, 60, 5);
        const TZorvSkyView v = ViewAt(d, 1000, 800, 15);
        TZorvSkyRender exact = DefaultSkyRender(), fast = exact;
        fast.FastExtended = true;
        std::vector<float> a(1000 * 800, 0.0f), b(a.size(), 0.0f);
        DrawDsos(v, exact, {d}, a);
        DrawDsos(v, fast, {d}, b);
        double top = 0, worst = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            top = std::max(top, double(a[i]));
            worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
        }
        EXPECT_NEAR(Sum(b), Sum(a), 0.01 * Sum(a)) << kind;
        // The worst pixel is measured against the brightest one, not against its own value, so
        // faint outer pixels may differ by more than 1 % of themselves.
        EXPECT_LT(worst, 0.01 * top) << kind;
    }
}

TEST(SkyDsoDrawTest, NormalisationIsCachedOncePerObjectAndStartsAgainAt20000) {
    const TZorvDso d = Dso("CACHE-ONE", zdkGalaxy, 3, 1, 10);
    const TZorvSkyView v = ViewAt(d, 200, 200, 0);
    std::vector<float> img(200 * 200, 0.0f);
    // Earlier tests in the same process may have filled the cache, so counts are compared with
    // this one. The object's name must stay unique, or the lookup below would already find it.
    const size_t before = DsoNormCount();
    double value = 0;
    EXPECT_FALSE(DsoNormLookup(DsoNormKey(d), value));
    DrawDsos(v, DefaultSkyRender(), {d}, img);
    EXPECT_EQ(DsoNormCount(), before + 1);
    ASSERT_TRUE(DsoNormLookup(DsoNormKey(d), value));
    EXPECT_GT(value, 0);
    // A stored value is used as it stands: a changed one changes the drawing in proportion.
    const double first = Sum(img);
    // The profile is divided by the stored value, so doubling it halves the sum. Storing under a
    // known key replaces the value and leaves the count alone.
    DsoNormStore(DsoNormKey(d), value * 2);
    std::fill(img.begin(), img.end(), 0.0f);
    DrawDsos(v, DefaultSkyRender(), {d}, img);
    EXPECT_NEAR(Sum(img), first / 2, first * 1e-6);
    EXPECT_EQ(DsoNormCount(), before + 1);
    // The loop ends on the count, not on i, because the number of entries already present varies.
    for (int i = 0; DsoNormCount() < 20000; ++i)
        DsoNormStore("filler" + std::to_string(i), 1);
    EXPECT_EQ(DsoNormCount(), 20000u);
    DsoNormStore("filler0", 2); // a key that is there already: no reset
    EXPECT_EQ(DsoNormCount(), 20000u);
    // A new key arriving at 20000 entries empties the cache first and is then stored alone, so the
    // galaxy's entry is gone too.
    DsoNormStore("one more", 1);
    EXPECT_EQ(DsoNormCount(), 1u);
    EXPECT_FALSE(DsoNormLookup(DsoNormKey(d), value));
}

// Several renderers draw at once; only the cache is shared.
TEST(SkyDsoDrawTest, TwoThreadsDrawTheSameAsOne) {
    TZorvDsos list;
    for (int i = 0; i < 12; ++i) {
        TZorvDso d =
            Dso("T" + std::to_string(i), TZorvDsoKind(i % 5), 0.5 + i * 0.3, 0.4 + i * 0.1, i * 15.0);
        // Each step in RA is about 87 px, with object 6 at the view's centre; the outer ones have
        // their centres beyond the 600 px frame.
        d.RA += (i - 6) * 0.0005;
        list.push_back(d);
    }
    const TZorvSkyView v = ViewAt(list[6], 600, 400, 10);
    TZorvSkyRender r = DefaultSkyRender();
    r.FastExtended = true;
    std::vector<float> one(600 * 400, 0.0f);
    DrawDsos(v, r, list, one);
    std::vector<float> a(one.size()), b(one.size());
    // DrawDsos adds to what the image holds, so each round must clear it or the last result would
    // be a multiple of the reference.
    auto work = [&](std::vector<float>& img) {
        for (int k = 0; k < 5; ++k) {
            std::fill(img.begin(), img.end(), 0.0f);
            DrawDsos(v, r, list, img);
        }
    };
    // std::thread copies its arguments; std::ref makes each thread fill its own image out here,
    // which may be read only after the joins.
    std::thread t1(work, std::ref(a)), t2(work, std::ref(b));
    t1.join();
    t2.join();
    // The comparison is exact, so each pixel must get the same float additions in the same order
    // in every run.
    EXPECT_EQ(a, one);
    EXPECT_EQ(b, one);
}

// The major axis of a drawn galaxy, from its image moments through astropy's WCS of the frame,
// points at its position angle.
TEST(SkyDsoDrawInterop, MajorAxisLiesAtThePositionAngle) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    // The cases cover both senses of Flip, with view angles on and off the axes.
    struct {
        double PosAng, ViewPA;
        bool Flip;
    } cases[] = {{35, 20, false}, {120, 0, true}, {170, 271, false}, {80, 45, true}};
    int k = 0;
    for (const auto& c : cases) {
        const TZorvDso d = Dso("MOM" + std::to_string(k), zdkGalaxy, 6, 2, c.PosAng);
        TZorvSkyView v = ViewAt(d, 500, 500, c.ViewPA);
        v.Flip = c.Flip;
        std::vector<float> img(500 * 500, 0.0f);
        ASSERT_EQ(DrawDsos(v, DefaultSkyRender(), {d}, img), 1);
        const std::string raw = dir.file("img" + std::to_string(k) + ".f32");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python reads it as 4-byte floats.
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), img.size() * 4);
        zorvtest::WriteFileBytes(dir.file("cards.txt"), WcsCards(v, 0, 0));
        // The eigenvector of the larger second moment is the major axis, since eigh sorts its
        // values upwards. A step of 20 px along it is turned into a sky angle, taken modulo 180
        // because the vector's sign is arbitrary.
        const auto r = zorvtest::RunPython(R"PY(
import sys, warnings
import numpy as np
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter("ignore")
img = np.fromfile(sys.argv[1], dtype=np.float32).reshape(500, 500)
w = WCS(fits.Header.fromstring(open(sys.argv[2]).read()))
y, x = np.mgrid[0:500, 0:500]
s = img.sum(); cx = (img * x).sum() / s; cy = (img * y).sum() / s
mxx = (img * (x - cx) ** 2).sum() / s; myy = (img * (y - cy) ** 2).sum() / s; mxy = (img * (x - cx) * (y - cy)).sum() / s
ev, evec = np.linalg.eigh([[mxx, mxy], [mxy, myy]])
ax = evec[:, 1]
c = w.pixel_to_world(cx, cy)
e = w.pixel_to_world(cx + 20 * ax[0], cy + 20 * ax[1])
print("%.6f" % (c.position_angle(e).deg % 180))
)PY",
                                           {raw, dir.file("cards.txt")});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const double pa = std::stod(r.output);
        // An axis has no direction, so angles are compared modulo 180: 179.5 against 0.5 counts as
        // 1 degree apart, not 179.
        EXPECT_NEAR(std::remainder(pa - c.PosAng, 180.0), 0, 2.0)
            << c.PosAng << " " << c.ViewPA << " " << c.Flip;
        ++k;
    }
}
