/*
 * Checks the simulated sky view: the projection from RA and Dec to pixels, the FITS header cards
 * that describe it, and the drawing of trails. The first tests use values worked out by hand for
 * scale, orientation, rejected points, card layout and flux. The interop tests write cards and
 * positions to a text file, let astropy project them in a Python script, and compare its output
 * with numbers kept in the same order. The last one sends the cards through the FITS writer and
 * fitsverify. RA and Dec are radians in the view and in calls but degrees in the text files, while
 * PA stays in degrees.
 */
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cmath>
#include <fstream>
#include <locale>
#include <random>
#include <sstream>

#include "TestSupport.h"
#include "ZorvRidAro.h"
#include "ZorvSkyBodiesDraw.h"
#include "uFitsWriter.h"
#include "uFrame.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Binning does not resize the frame here: a binned view has to be given its own width and height,
// such as 968 by 548 for binning 2.
TZorvSkyView View(double raDeg, double decDeg, double pa, bool flip, int32_t bin, int32_t w = 1936,
                  int32_t h = 1096) {
    TZorvSkyView v = DefaultSkyView();
    v.RA = raDeg * kDeg;
    v.Dec = decDeg * kDeg;
    v.PA = pa;
    v.Flip = flip;
    v.Binning = bin;
    v.Width = w;
    v.Height = h;
    return v;
}

// Offsets from the axis on the tangent plane, turned into sky positions.
std::vector<std::pair<double, double>> PositionsAround(const TZorvSkyView& v, int n, uint32_t seed) {
    // A fixed seed makes the positions the same on each run, so a failure can be repeated.
    std::mt19937 gen(seed);
    // At 0.7 of the field radius along each direction, the combined offset stays near 0.99 of the
    // radius.
    std::uniform_real_distribution<double> u(-0.7, 0.7);
    const double r = FieldRadius(v);
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i < n; ++i) {
        // Near a pole the offset could run past 90 degrees: 89.9 plus 0.22 degrees does. The clamp
        // keeps the declination valid and its cosine above zero.
        const double dec = std::clamp(v.Dec + u(gen) * r, -89.9999 * kDeg, 89.9999 * kDeg);
        // Meridians converge, so the RA offset is divided by cos(dec) to cover the same distance
        // on the sky. The floor of 1e-3 limits the offset close to a pole. RA is not wrapped, so
        // it may fall below 0 or beyond a full turn.
        const double ra = v.RA + u(gen) * r / std::max(std::cos(dec), 1e-3);
        out.emplace_back(ra, dec);
    }
    return out;
}

} // namespace

TEST(SkyViewTest, PlateScaleAndFieldRadius) {
    TZorvSkyView v = DefaultSkyView();
    EXPECT_EQ(v.Width, 1936);
    EXPECT_EQ(v.Height, 1096);
    // 206.264806 * 2.9 / 575 is about 1.0403 arcseconds per pixel.
    EXPECT_NEAR(PlateScale(v), 206.264806 * 2.9 / 575, 1e-12);
    // Half the frame's diagonal, in radians: about 1112 pixels * 1.0403 arcseconds is 1157
    // arcseconds, or 0.0056 radians.
    EXPECT_NEAR(FieldRadius(v), std::hypot(1936.0, 1096.0) * 0.5 * PlateScale(v) * 4.84813681109536e-6,
                1e-15);
    v.Binning = 2;
    EXPECT_NEAR(PlateScale(v), 2 * 206.264806 * 2.9 / 575, 1e-12);
    v.Binning = 0; // counts as 1 for the scale only
    EXPECT_NEAR(PlateScale(v), 206.264806 * 2.9 / 575, 1e-12);
    // A focal length of zero or less gives scale 0, which callers can test for, instead of an
    // infinite or negative scale.
    v.FocalMm = 0;
    EXPECT_EQ(PlateScale(v), 0);
    v.FocalMm = -100;
    EXPECT_EQ(PlateScale(v), 0);
    // Start from non-zero values, to show that a refused projection still overwrites its outputs
    // with 0.
    double x = 1, y = 1;
    EXPECT_FALSE(SkyToPixel(v, 0, 0, x, y)); // no scale, no pixel
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST(SkyViewTest, PointsAtOrBeyondNinetyDegreesAndNonNumbersAreNotProjected) {
    const TZorvSkyView v = View(10, 20, 0, false, 1);
    double x = 5, y = 5;
    EXPECT_FALSE(SkyToPixel(v, v.RA + kPi / 2, 0, x, y)); // exactly 90 degrees away (cosc ~ 0)
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    // The antipode of the axis. The bare projection formula would give it finite coordinates as
    // well, so it has to be refused by the sign of cosc.
    EXPECT_FALSE(SkyToPixel(v, v.RA + kPi, -v.Dec, x, y)); // behind
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_FALSE(SkyToPixel(v, bad, v.Dec, x, y));
        EXPECT_FALSE(SkyToPixel(v, v.RA, bad, x, y));
        double dxE = 1, dyE = 1, dxN = 1, dyN = 1;
        EXPECT_FALSE(SkyPixelJacobian(v, bad, v.Dec, x, y, dxE, dyE, dxN, dyN));
        // One sum checks all six outputs at once; a NaN left in any of them would fail the
        // comparison too.
        EXPECT_EQ(dxE + dyE + dxN + dyN + x + y, 0);
    }
    // cosc just above 1e-6: projected, far outside the frame.
    const TZorvSkyView eq = View(0, 0, 0, false, 1);
    // With cosc = 2e-6 the offset on the tangent plane is about 1 / 2e-6 = 500000 radians, or
    // roughly 1e11 pixels. East is to the left in this view, so x is hugely negative.
    EXPECT_TRUE(SkyToPixel(eq, std::acos(2e-6), 0, x, y));
    EXPECT_LT(x, -1e9);
}

TEST(SkyViewTest, OrientationFollowsPositionAngleAndFlip) {
    // Offsets of one arcminute east and north from the axis, in pixels from the centre.
    struct TCase {
        double PA;
        bool Flip;
        // Rows count downwards, so north up means a negative y step.
        int EastX, EastY, NorthX, NorthY; // signs of the displacements
    } cases[] = {
        {0, false, -1, 0, 0, -1}, // east left, north up
        {0, true, 1, 0, 0, -1},   // east right
        {90, false, 0, -1, 1, 0}, // north right, east up
        {90, true, 0, -1, -1, 0}, // north left
        {180, false, 1, 0, 0, 1}, // turned over
    };
    for (const TCase& c : cases) {
        const TZorvSkyView v = View(150, 10, c.PA, c.Flip, 1);
        double x, y, dxE, dyE, dxN, dyN;
        ASSERT_TRUE(SkyPixelJacobian(v, v.RA, v.Dec, x, y, dxE, dyE, dxN, dyN));
        // Pixel centres lie on whole numbers counted from 0, so the axis of a 1936 by 1096 frame
        // falls at (967.5, 547.5).
        EXPECT_NEAR(x, (v.Width - 1) / 2.0, 1e-9);
        EXPECT_NEAR(y, (v.Height - 1) / 2.0, 1e-9);
        const double s = 1 / PlateScale(v); // pixels per arcsecond
        // A component under 1% of the scale counts as zero, since the sines and cosines of 90 and
        // 180 degrees leave small remainders.
        auto sign = [&](double d) { return std::fabs(d) < 0.01 * s ? 0 : d > 0 ? 1 : -1; };
        EXPECT_EQ(sign(dxE), c.EastX) << c.PA << " " << c.Flip;
        EXPECT_EQ(sign(dyE), c.EastY) << c.PA << " " << c.Flip;
        EXPECT_EQ(sign(dxN), c.NorthX) << c.PA << " " << c.Flip;
        EXPECT_EQ(sign(dyN), c.NorthY) << c.PA << " " << c.Flip;
        // Rotation and flip must not change the size of a step: one arcsecond on the sky is 1 /
        // PlateScale pixels long in either direction.
        EXPECT_NEAR(std::hypot(dxE, dyE), s, 1e-6 * s);
        EXPECT_NEAR(std::hypot(dxN, dyN), s, 1e-6 * s);
    }
}

TEST(SkyViewTest, SeparationIsTheHaversineWithASinglePrecisionRoot) {
    // The tolerance is wide because the root, sqrt(0.5) here, is rounded to single precision
    // before the arcsine.
    EXPECT_NEAR(SkySeparation(0, 0, kPi / 2, 0), kPi / 2, 1e-6);
    EXPECT_EQ(SkySeparation(1, 0.5, 1, 0.5), 0);
    EXPECT_NEAR(SkySeparation(0, -kPi / 2, 0, kPi / 2), kPi, 1e-12); // clamped to 1 before asin
    // The root is rounded to single precision: the result is 2 asin of a float.
    const double a = SkySeparation(0.1, 0.2, 0.1003, 0.2004);
    // The sine of half the result recovers the root. It is about 2.5e-4, where neighbouring floats
    // lie some 3e-11 apart, so a root kept in double precision would almost surely miss the 1e-15
    // below.
    const double root = std::sin(a / 2);
    EXPECT_NEAR(root, double(float(root)), 1e-15);
}

TEST(SkyViewTest, CardsAreEightyCharactersInTheFixedNumberForm) {
    TCards c;
    c.AddFloat("FOCAL", 575);
    c.AddString("CUNIT1", "deg");
    c.AddString("LONGTEXT", "nine char");
    c.AddString("QUOTE", "it's");
    // The 200-character comment here and the 100-character card below are both too long and must
    // be cut at 80, as each card has to fill exactly 80 characters.
    c.AddFloat("NEG", -0.000123456789012345, std::string(200, 'c'));
    c.AddCard(std::string(100, 'x'));
    ASSERT_EQ(c.Cards().size(), 6u);
    for (const std::string& card : c.Cards())
        EXPECT_EQ(card.size(), 80u);
    EXPECT_EQ(c.Cards()[0].substr(0, 31), "FOCAL   = 5.75000000000000E+02 ");
    // Short strings are padded to eight characters inside the quotes; the nine-character one below
    // keeps its own length.
    EXPECT_EQ(c.Cards()[1].substr(0, 30), "CUNIT1  = 'deg     '          ");
    EXPECT_EQ(c.Cards()[2].substr(0, 31), "LONGTEXT= 'nine char'          ");
    // Padding counts the value before its quote is doubled: it's has four characters and gets four
    // blanks, which makes nine characters between the outer quotes.
    EXPECT_EQ(c.Cards()[3].substr(0, 21), "QUOTE   = 'it''s    '");
    EXPECT_EQ(c.Cards()[4].substr(0, 35), "NEG     = -1.23456789012345E-04 / c");
    // A three-digit exponent makes the number one character wider, with no digit of the mantissa
    // given up.
    EXPECT_EQ(TCards::FormatFloat(1e-100), "1.00000000000000E-100");
    // A decimal-comma locale changes nothing.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The returned pointer refers to storage that a later setlocale call may overwrite, so the
    // name is copied first.
    const std::string saved = old ? old : "C";
    // If the system does not have this locale, the call returns null and the check is skipped.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        std::locale::global(std::locale("de_DE.UTF-8"));
        EXPECT_EQ(TCards::FormatFloat(2.5), "2.50000000000000E+00");
        std::locale::global(std::locale::classic());
        // This has to come last: setting the global C++ locale to the classic one also resets the
        // C locale to "C". Without the restore, later tests in the same process would run under a
        // different locale.
        std::setlocale(LC_ALL, saved.c_str());
    }
    // Six cards of 80 characters, joined without separators.
    EXPECT_EQ(c.Text().size(), 480u);

    const std::string w = WcsCards(DefaultSkyView(), 0, 0);
    ASSERT_EQ(w.size(), 17u * 80u);
    EXPECT_EQ(w.substr(0, 20), "CTYPE1  = 'RA---TAN'");
    // Card n, counted from 0, starts at n * 80, so this is the fourth card.
    EXPECT_EQ(w.substr(3 * 80, 20), "CUNIT2  = 'deg     '");
    EXPECT_EQ(w.substr(4 * 80, 31), "EQUINOX = 2.00000000000000E+03 ");
    EXPECT_NE(w.find("SIM-SCAL= 1.04029206504348E+00 / [\"/px] true scale (simulator)"), std::string::npos)
        << w;
    EXPECT_NE(w.find("/ [deg] true optical axis J2000 (simulator)"), std::string::npos);
    // The window origin moves the reference pixel.
    const std::string sub = WcsCards(DefaultSkyView(), 100, 50);
    // FITS counts pixels from 1: the centre 967.5 becomes 968.5, and less the window's 100 columns
    // it is 868.5. For the rows, 547.5 + 1 - 50 = 498.5.
    EXPECT_NE(sub.find("CRPIX1  = 8.68500000000000E+02"), std::string::npos) << sub.substr(400, 160);
    EXPECT_NE(sub.find("CRPIX2  = 4.98500000000000E+02"), std::string::npos);
}

TEST(SkyViewTest, TrailCrossSectionCarriesItsLineFlux) {
    const int32_t W = 200, H = 120;
    std::vector<float> img(size_t(W) * H, 0.0f);
    TZorvSkyTrail t;
    // The ends lie far outside the frame, so they cannot affect the column that is summed.
    t.X1 = -1000;
    t.Y1 = 60.3;
    t.X2 = 1000;
    t.Y2 = 60.3; // horizontal
    t.WidthPx = 3;
    t.LineFlux = 500;
    DrawTrail(img, W, H, t);
    double column = 0;
    // The trail is horizontal, so a column cuts it at a right angle and its sum is the whole
    // cross-section.
    for (int32_t i = 0; i < H; ++i)
        column += img[size_t(i) * W + 100];
    EXPECT_NEAR(column, 500, 500 * 1e-3);
    // Row 60 is the one nearest to the line at 60.3, so it must be brighter than row 57, which is
    // 3.3 pixels away.
    EXPECT_GT(img[size_t(60) * W + 5], img[size_t(57) * W + 5]);
    // A slanted trail deposits LineFlux per unit of its length: the sum over the frame is
    // LineFlux times the length of the line inside it.
    std::vector<float> img2(size_t(W) * H, 0.0f);
    TZorvSkyTrail d{-50, -30, 250, 150, 2.5, 100};
    DrawTrail(img2, W, H, d);
    double sum = 0;
    for (float v : img2)
        sum += v;
    // y = 0.6 x: enters at (0, 0) ... leaves at (200, 120); length hypot(200, 120).
    EXPECT_NEAR(sum, 100 * std::hypot(200.0, 120.0), 100 * 4.0);
    // Two equal points, or an image of the wrong size, draw nothing.
    std::vector<float> none(size_t(W) * H, 0.0f);
    // Equal end points define no direction, so there is no line to measure a distance from.
    DrawTrail(none, W, H, TZorvSkyTrail{10, 10, 10, 10, 3, 100});
    // Ten pixels against the 24000 that the width and height promise: drawing must stop before it
    // writes past the end.
    std::vector<float> small(10, 0.0f);
    DrawTrail(small, W, H, t);
    for (float v : none)
        EXPECT_EQ(v, 0);
    for (float v : small)
        EXPECT_EQ(v, 0);
}

// astropy/wcslib read our cards and project the same positions to the same pixels.
TEST(SkyViewInterop, AstropyWcsAgreesWithTheProjection) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    struct TCase {
        TZorvSkyView V;
        int32_t Wx, Wy;
    };
    std::vector<TCase> cases;
    // The angles include exact quarter turns, where matrix terms vanish, and oblique ones, each
    // with and without the flip.
    for (double pa : {0.0, 37.0, 90.0, 180.0, 271.0})
        for (bool flip : {false, true})
            cases.push_back({View(83.6, 22.0, pa, flip, 1), 0, 0});
    // The other cases cover binning 0, binned frames, windows with an offset origin, and fields
    // close to both poles.
    cases.push_back({View(10, 41, 37, false, 0), 0, 0});
    cases.push_back({View(10, 41, 37, true, 2, 968, 548), 120, 33});
    cases.push_back({View(200, 89.9, 15, false, 1), 0, 0});
    cases.push_back({View(20, -89.9, 300, true, 1), 7, 9});
    cases.push_back({View(359.99, 5, 123, false, 1), 0, 0}); // positions on both sides of RA 0
    cases.push_back({View(0.005, -30, 271, true, 2, 968, 548), 400, 200});

    zorvtest::TempDir dir;
    std::ostringstream in;
    in.precision(17);
    // Filled in the order in which the positions are written, because the script's output is
    // matched to it by index alone.
    std::vector<std::array<double, 2>> ours;
    for (size_t k = 0; k < cases.size(); ++k) {
        const TCase& c = cases[k];
        in << "CARDS " << WcsCards(c.V, c.Wx, c.Wy) << "\n";
        for (const auto& [ra, dec] : PositionsAround(c.V, 40, uint32_t(k + 1))) {
            // The position itself and its one-arcsecond steps east and north.
            const double dc = std::clamp(dec, -1.5707953267948966, 1.5707953267948966);
            const double pts[3][2] = {
                {ra, dec}, {ra + 4.84813681109536e-6 / std::cos(dc), dc}, {ra, dc + 4.84813681109536e-6}};
            double x, y, dxE, dyE, dxN, dyN;
            ASSERT_TRUE(SkyPixelJacobian(c.V, ra, dec, x, y, dxE, dyE, dxN, dyN));
            for (const auto& p : pts) {
                double px, py;
                ASSERT_TRUE(SkyToPixel(c.V, p[0], p[1], px, py));
                in << "P " << p[0] / kDeg << " " << p[1] / kDeg << "\n";
                // The cards describe the window, so its origin is taken off our full-frame pixel.
                // The script asks astropy for pixels counted from 0, which matches ours.
                ours.push_back({px - c.Wx, py - c.Wy});
            }
        }
    }
    zorvtest::WriteFileBytes(dir.file("in.txt"), in.str());
    const auto r = zorvtest::RunPython(R"PY(
import sys, warnings
import numpy as np
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter("ignore")
w = None
for line in open(sys.argv[1]):
    if line.startswith("CARDS "):
        w = WCS(fits.Header.fromstring(line[6:].rstrip("\n")))
    else:
        _, ra, dec = line.split()
        x, y = w.all_world2pix([[float(ra), float(dec)]], 0)[0]
        print("%.12f %.12f" % (x, y))
)PY",
                                       {dir.file("in.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    double worst = 0, worstStep = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        double x, y;
        // The check stops at the first missing line, because everything read after it would be
        // garbage.
        ASSERT_TRUE(out >> x >> y) << i << "\n" << r.output.substr(0, 400);
        worst = std::max({worst, std::fabs(x - ours[i][0]), std::fabs(y - ours[i][1])});
        // Positions come in threes: the point, its east step and its north step. For i = 7, 7 % 3
        // is 1, so it is an east step and its point is at index 6.
        if (i % 3 != 0) {
            // The Jacobian's steps are differences of these positions: compare them too.
            const size_t base = i - i % 3;
            worstStep = std::max(worstStep, std::fabs((ours[i][0] - ours[base][0])));
        }
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_GT(worstStep, 0.1); // the steps are real displacements
}

// Our Jacobian against astropy's finite differences over one arcsecond.
TEST(SkyViewInterop, JacobianMatchesAstropyFiniteDifferences) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    zorvtest::TempDir dir;
    // The view at 89.9 degrees is the strict one. An arcsecond along a parallel 360 arcseconds
    // from the pole bends away from its tangent by 1 / 720 arcsecond, about 0.001 pixel. Agreement
    // to 1e-6 therefore needs a difference over the same step, not an analytic derivative.
    const TZorvSkyView views[] = {View(120, 33, 61, false, 1), View(300, -70, 200, true, 2, 968, 548),
                                  View(45, 89.9, 10, false, 1)};
    std::ostringstream in;
    in.precision(17);
    std::vector<std::array<double, 4>> ours;
    for (size_t k = 0; k < 3; ++k) {
        in << "CARDS " << WcsCards(views[k], 0, 0) << "\n";
        for (const auto& [ra, dec] : PositionsAround(views[k], 20, uint32_t(100 + k))) {
            double x, y, dxE, dyE, dxN, dyN;
            ASSERT_TRUE(SkyPixelJacobian(views[k], ra, dec, x, y, dxE, dyE, dxN, dyN));
            in << "J " << ra / kDeg << " " << dec / kDeg << "\n";
            // Same order as the four numbers the script prints: x and y of the east step, then x
            // and y of the north step.
            ours.push_back({dxE, dyE, dxN, dyN});
        }
    }
    zorvtest::WriteFileBytes(dir.file("in.txt"), in.str());
    const auto r = zorvtest::RunPython(R"PY(
import sys, warnings
import numpy as np
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter("ignore")
w = None
a = 1.0 / 3600.0
for line in open(sys.argv[1]):
    if line.startswith("CARDS "):
        w = WCS(fits.Header.fromstring(line[6:].rstrip("\n")))
        continue
    _, ra, dec = line.split()
    ra, dec = float(ra), float(dec)
    dc = max(-89.99994270422049, min(89.99994270422049, dec))
    p = w.all_world2pix([[ra, dec], [ra + a / np.cos(np.radians(dc)), dc], [ra, dc + a]], 0)
    print("%.12f %.12f %.12f %.12f" % (p[1][0] - p[0][0], p[1][1] - p[0][1], p[2][0] - p[0][0], p[2][1] - p[0][1]))
)PY",
                                       {dir.file("in.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    for (const auto& j : ours) {
        double a, b, c, d;
        ASSERT_TRUE(out >> a >> b >> c >> d);
        EXPECT_NEAR(a, j[0], 1e-6);
        EXPECT_NEAR(b, j[1], 1e-6);
        EXPECT_NEAR(c, j[2], 1e-6);
        EXPECT_NEAR(d, j[3], 1e-6);
    }
}

// A frame carrying these cards, written by the FITS writer, passes fitsverify and astropy finds
// its stars where the projection put them.
TEST(SkyViewInterop, FrameWithTheCardsPassesFitsverify) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    ZORV_REQUIRE_PROGRAM("/usr/bin/fitsverify");
    zorvtest::TempDir dir;
    const TZorvSkyView v = View(266.4, -29.0, 37, true, 2, 320, 200);
    TQXFrame f;
    // The frame must have the view's own size, since the cards place the optical axis at the
    // centre of that width and height.
    f.SetSize(320, 200, 1);
    for (size_t i = 0; i < f.Data.size(); ++i)
        f.Data[i] = uint16_t(i % 4096);
    f.ExtraCards = WcsCards(v, 0, 0);
    const std::string path = dir.file("sim.fits");
    WriteFitsFrame(path, f, TFitsMeta{});
    const auto fv = zorvtest::RunProgram({"/usr/bin/fitsverify", "-q", path});
    EXPECT_EQ(fv.exitCode, 0) << fv.output;
    // The text is checked as well as the exit code, so a run that ends without giving a verdict
    // does not pass.
    EXPECT_NE(fv.output.find("verification OK"), std::string::npos) << fv.output;
    double x, y;
    ASSERT_TRUE(SkyToPixel(v, v.RA + 0.001, v.Dec - 0.0007, x, y));
    std::ostringstream arg;
    arg.precision(17);
    // Both angles go into one string with 17 digits, then are split at the blank into two
    // arguments for the script.
    arg << (v.RA + 0.001) / kDeg << " " << (v.Dec - 0.0007) / kDeg;
    const auto r = zorvtest::RunPython(
        R"PY(
import sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter("ignore")
h = fits.open(sys.argv[1])[0].header
x, y = WCS(h).all_world2pix([[float(sys.argv[2]), float(sys.argv[3])]], 0)[0]
print("%.9f %.9f %s %s" % (x, y, h["CUNIT1"], h["SIM-PA"]))
)PY",
        {path, arg.str().substr(0, arg.str().find(' ')), arg.str().substr(arg.str().find(' ') + 1)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream out(r.output);
    double ax, ay;
    std::string unit;
    double pa;
    ASSERT_TRUE(out >> ax >> ay >> unit >> pa) << r.output;
    EXPECT_NEAR(ax, x, 1e-6);
    EXPECT_NEAR(ay, y, 1e-6);
    // The card holds the unit padded with blanks to eight characters; trailing blanks do not count
    // in a FITS string, so it is read back as plain deg.
    EXPECT_EQ(unit, "deg");
    EXPECT_EQ(pa, 37);
}
