/*
 * Checks how deep-sky objects become labelled ellipses on a plate-solved picture, from label text
 * and selection through projection and pixel drawing to the exported PNG and TIFF. A solution from
 * Field() and objects from Dso() go into BuildAnnotations, whose list DrawAnnotations paints on an
 * 8-bit RGB buffer; ExportAnnotated is compared with that same chain. Two tests pass their input
 * to a Python script, one using astropy and one drawing with numpy alone, and compare the results.
 * Units change along the way: TZorvDso holds radians, TTanSolution degrees, and the Solution
 * functions use hours and count pixels from 0 where CrPix counts from 1.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "TestSupport.h"
#include "ZorvAnnotate.h"
#include "uAstroMath.h"
#include "uImageExport.h"
#include "uPlateSolve.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// 2"/px, north up, east left, 400 x 300, centred on RA 10 h, Dec +20.
TTanSolution Field(double Scale = 2.0 / 3600, double Ra = 150, double Dec = 20) {
    // The reference pixel is the middle of the image counted from 1: (400 + 1) / 2 = 200.5 and
    // (300 + 1) / 2 = 150.5. The negative first CD term makes RA fall as x grows, which puts east
    // on the left.
    return {200.5, 150.5, Ra, Dec, -Scale, 0, 0, Scale};
}

// Positions come in degrees and are stored in radians. The axes are full diameters in arcminutes
// and the position angle is in degrees; both are stored as given, so NaN, infinite or negative
// values reach BuildAnnotations unchanged.
TZorvDso Dso(const std::string& Name, double RaDeg, double DecDeg, double Maj, double Min, double Pa,
             const std::string& Messier = "") {
    TZorvDso d;
    d.Name = Name;
    d.Messier = Messier;
    d.Kind = zdkGalaxy;
    d.RA = RaDeg * kDeg;
    d.Dec = DecDeg * kDeg;
    d.MajAx = Maj;
    d.MinAx = Min;
    d.PosAng = Pa;
    return d;
}

// The sky position of a 1-based pixel of Field().
void Sky(const TTanSolution& S, double X, double Y, double& RaDeg, double& DecDeg) {
    TSolveResult r;
    r.CrPix1 = S.CrPix1, r.CrPix2 = S.CrPix2, r.CrVal1 = S.CrVal1, r.CrVal2 = S.CrVal2;
    r.Cd11 = S.Cd11, r.Cd12 = S.Cd12, r.Cd21 = S.Cd21, r.Cd22 = S.Cd22;
    // SolutionPixelToSky counts pixels from 0 and returns RA in hours, hence the -1 on both
    // coordinates here and the factor 15 below.
    SolutionPixelToSky(r, X - 1, Y - 1, RaDeg, DecDeg);
    RaDeg *= 15;
}

// Returns the rows one after another with no libpng transforms, so the bytes compare directly with
// an RGB buffer only when the file holds 8-bit RGB; callers check the channel count first. A file
// that cannot be opened gives an empty vector and leaves w, h and channels as they were.
std::vector<uint8_t> ReadPng8(const std::string& name, int& w, int& h, int& channels) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point with a non-zero value. Both branches
    // then run on to the same cleanup, so the read structs and the file are released after a
    // failed read too.
    if (setjmp(png_jmpbuf(png))) {
        out.clear();
    } else {
        png_init_io(png, f);
        png_read_info(png, info);
        w = int(png_get_image_width(png, info));
        h = int(png_get_image_height(png, info));
        channels = png_get_channels(png, info);
        std::vector<uint8_t> row(png_get_rowbytes(png, info));
        for (int y = 0; y < h; ++y) {
            png_read_row(png, row.data(), nullptr);
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return out;
}

} // namespace

TEST(Annotate, LabelsFollowTheCatalogueNames) {
    const struct {
        const char *Name, *Messier, *Label;
    } cases[] = {
        {"NGC0224", "m31", "M31"},    {"NGC0224", "", "NGC 224"},
        {"IC0010", "", "IC 10"},      {"NGC0000", "", "NGC 0"},
        {"NGC", "", "NGC"},           {"IC0342a", "", "IC 342A"},
        {"Sh2_155", "", "SH2 155"},   {"Abell_426", "", "ABELL 426"},
        {"ngc06543", "", "NGC 6543"}, {"NGC0", "", "NGC 0"},
    };
    // A Messier number wins over the name. Otherwise NGC and IC numbers lose their leading zeros
    // but keep one digit, so NGC0000 gives "NGC 0", while other names just get blanks for
    // underscores and capitals.
    for (const auto& c : cases) {
        TZorvDso d;
        d.Name = c.Name;
        d.Messier = c.Messier;
        EXPECT_EQ(AnnotationLabel(d), c.Label) << c.Name;
    }
    // The four results fit a division by 800, rounded and held between 1 and 8: 4000 gives 5, 640
    // gives 0.8 and so 1, and 20000 gives 25, cut to 8.
    EXPECT_EQ(AnnotationScale(4000, 3000), 5);
    EXPECT_EQ(AnnotationScale(640, 480), 1);
    EXPECT_EQ(AnnotationScale(20000, 100), 8);
    EXPECT_EQ(AnnotationScale(1200, 10), 2); // 1.5 rounds to even
    // A character cell is 6 dots wide including a one-dot gap, and the last gap is not counted: 3
    // * 6 * 2 - 2 = 34.
    EXPECT_EQ(LabelTextWidth("M31", 2), 34);
}

TEST(Annotate, SelectionSizesAndOrder) {
    const TTanSolution s = Field();
    double ra, dec;
    Sky(s, 200.5, 150.5, ra, dec);
    // At 2"/px one arcminute is 30 px: 0.15' across is 4.5 px, below the 6 px minimum.
    TZorvDsos list = {Dso("NGC0001", ra, dec, 0.15, 0.1, 0), Dso("NGC0002", ra, dec, 0.15, 0.1, 0, "M2")};
    TZorvAnnotations a = BuildAnnotations(s, 400, 300, list, 60, 6);
    // Both objects are equally small, but the one with a Messier number is exempt from the minimum
    // size.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Label, "M2");
    // Annotation centres count from 0, so reference pixel 200.5 becomes 199.5.
    EXPECT_NEAR(a[0].X, 199.5, 1e-9);
    EXPECT_NEAR(a[0].Y, 149.5, 1e-9);
    // The radius is half the catalogue diameter: 0.15 * 0.5 * 30 = 2.25 px. It stays at its true
    // size here; raising small ellipses to a visible size is left to the drawing.
    EXPECT_NEAR(a[0].RadiusA, 0.15 * 0.5 * 30, 1e-6);
    // Position angle 90 (east): the major axis points to -x on a sky seen with east left.
    list = {Dso("NGC0003", ra, dec, 2, 1, 90)};
    a = BuildAnnotations(s, 400, 300, list, 60, 6);
    ASSERT_EQ(a.size(), 1u);
    // The direction -x is both +pi and -pi, and rounding decides which one comes out, so the sign
    // is dropped.
    EXPECT_NEAR(std::fabs(a[0].Angle), kPi, 1e-3);
    EXPECT_NEAR(a[0].RadiusB, 15, 1e-3);
    // Centre 10 px left of the image with a 30 px radius: still in; 40 px left with 30: out.
    double ra2, dec2, ra3, dec3;
    // Counted from 0 these centres are x = -10 and x = -41. With a radius of 30 px the first
    // object reaches x = 20, inside the image, while the second ends at x = -11.
    Sky(s, -9, 150.5, ra2, dec2);
    Sky(s, -40, 150.5, ra3, dec3);
    list = {Dso("NGC0004", ra2, dec2, 2, 2, 0), Dso("NGC0005", ra3, dec3, 2, 2, 0)};
    a = BuildAnnotations(s, 400, 300, list, 60, 6);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Label, "NGC 4");
    // 100 candidates, 60 kept, largest first, equal sizes in list order.
    list.clear();
    // Sizes run from 1' to 5.9' and repeat after 50 objects, so each size occurs twice. The
    // largest are i = 49 and i = 99, named NGC 59 and NGC 109, and the tie must keep the earlier
    // one first.
    for (int i = 0; i < 100; ++i)
        list.push_back(Dso("NGC" + std::to_string(i + 10), ra, dec, 1 + (i % 50) * 0.1, 1, 0));
    a = BuildAnnotations(s, 400, 300, list, 60, 6);
    ASSERT_EQ(a.size(), 60u);
    EXPECT_EQ(a[0].Label, "NGC 59");
    EXPECT_EQ(a[1].Label, "NGC 109");
    for (size_t i = 1; i < a.size(); ++i)
        EXPECT_GE(a[i - 1].RadiusA, a[i].RadiusA);
    // A maximum of 0 means no limit.
    EXPECT_EQ(BuildAnnotations(s, 400, 300, list, 0, 6).size(), 100u);
}

TEST(Annotate, BrokenRowsAndSolutionsGiveNoLabel) {
    const TTanSolution s = Field();
    double ra, dec;
    Sky(s, 100, 100, ra, dec);
    // The rows marked M1 and M3 show that a Messier number, which lifts the minimum size, does not
    // let a NaN or infinite axis through.
    TZorvDsos list = {
        Dso("NGC0010", NAN, dec, 2, 1, 0),        Dso("NGC0011", ra, NAN, 2, 1, 0),
        Dso("NGC0012", ra, dec, NAN, 1, 0, "M1"), Dso("NGC0013", ra, dec, 2, 1, NAN),
        Dso("NGC0014", ra, dec, -5, -1, 0),       Dso("NGC0015", ra, dec, INFINITY, 1, 0, "M3"),
        Dso("NGC0016", ra, dec, 2, 1, 1e300),     Dso("NGC0017", ra, dec, 1e12, 1e12, 0, "M5"),
    };
    TZorvAnnotations a = BuildAnnotations(s, 400, 300, list, 60, 6);
    // The huge but finite object (its centre is inside the image) and the one whose angle is
    // merely large remain; NaN positions, sizes and angles and negative sizes give no label.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].Label, "M5");
    EXPECT_EQ(a[1].Label, "NGC 16");
    std::vector<uint8_t> rgb(400 * 300 * 3, 7);
    // The M5 ellipse has a radius of 1e12 * 0.5 * 30 = 1.5e13 px. Walking its outline pixel by
    // pixel would practically never end, so the time limit demands that the drawing cuts such
    // lines short.
    const auto t0 = std::chrono::steady_clock::now();
    DrawAnnotations(rgb, 400, 300, a, 255, 210, 60, 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    // A singular CD matrix or a field of size 0 marks nothing.
    TTanSolution bad = s;
    // The off-diagonal terms are already 0, so this makes the determinant 0 and the matrix has no
    // inverse.
    bad.Cd11 = bad.Cd22 = 0;
    EXPECT_TRUE(BuildAnnotations(bad, 400, 300, list, 60, 6).empty());
    double x, y;
    EXPECT_FALSE(ProjectTan(bad, ra * kDeg, dec * kDeg, x, y));
    // x and y had no value before the call, so ProjectTan itself must set them to NaN when it
    // refuses a point.
    EXPECT_TRUE(std::isnan(x) && std::isnan(y));
    EXPECT_TRUE(BuildAnnotations(s, 0, 0, {Dso("NGC0020", ra, dec, 2, 1, 0)}, 60, 6).empty());
    // A buffer shorter than the image is left untouched.
    std::vector<uint8_t> shortBuf(400 * 300 * 3 - 1, 7);
    DrawAnnotations(shortBuf, 400, 300, {TZorvAnnotation{"M1", 100, 100, 20, 10, 0, zdkGalaxy}}, 255, 0, 0,
                    1);
    EXPECT_EQ(std::count(shortBuf.begin(), shortBuf.end(), 7), std::ptrdiff_t(shortBuf.size()));
}

TEST(Annotate, TextAndLabelPlacement) {
    std::vector<uint8_t> a(60 * 20 * 3, 0), b(60 * 20 * 3, 0), c(60 * 20 * 3, 0);
    // These views hold bare pointers into the vectors, so the vectors must not be resized while a
    // view is in use.
    const TAnnotImage ia{a.data(), 60, 20}, ib{b.data(), 60, 20}, ic{c.data(), 60, 20};
    DrawLabelText(ia, 2, 2, "ngc", 1, {255, 255, 255}, false);
    DrawLabelText(ib, 2, 2, "NGC", 1, {255, 255, 255}, false);
    EXPECT_EQ(a, b);
    // "#" has no glyph and takes the place of a blank, so no pixel may become non-zero.
    DrawLabelText(ic, 2, 2, "#", 1, {255, 255, 255}, true);
    EXPECT_EQ(std::count(c.begin(), c.end(), 0), std::ptrdiff_t(c.size()));
    // An object near the top-left corner: its label starts at 2 px from both edges.
    std::vector<uint8_t> img(200 * 100 * 3, 0);
    // The ellipse ends at -10 and never enters the picture, so every coloured pixel belongs to the
    // label. Its wanted start is x = -20 + 0.75 * 10 + 2 = -10.5 and y = -20 + 0.75 * 10 = -12.5,
    // and both are moved to 2.
    DrawAnnotations(img, 200, 100, {TZorvAnnotation{"M1", -20, -20, 10, 10, 0, zdkGalaxy}}, 255, 0, 0, 1);
    bool leftOrTop = false;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            const uint8_t* p = &img[(size_t(y) * 200 + x) * 3];
            if (p[0] == 255 && p[1] == 0 && (x < 2 || y < 2) && x > 10) leftOrTop = true;
        }
    EXPECT_FALSE(leftOrTop);
    EXPECT_EQ(img[(2 * 200 + 2) * 3], 255); // "M" has its first column full
}

TEST(AnnotateInterop, ProjectionAgreesWithAstropyWcs) {
    ZORV_REQUIRE_PYTHON("astropy", "numpy");
    // The fixed seed gives the same fields and points on each run, so a failure can be repeated.
    std::mt19937 rng(4711);
    std::uniform_real_distribution<double> u(0, 1);
    struct TField {
        TTanSolution S;
    };
    std::vector<TTanSolution> fields;
    for (int i = 0; i < 24; ++i) {
        const double scale = (0.5 + u(rng) * 59.5) / 3600;
        // Odd fields are mirrored. The determinant of the CD matrix below is -mir * scale * scale:
        // negative for even i, as in Field(), and positive for odd i.
        const double rot = u(rng) * 2 * kPi, mir = i % 2 ? -1 : 1;
        double dec = -89 + u(rng) * 178;
        double ra = u(rng) * 360;
        if (i == 3) dec = 89.99;  // near the pole
        if (i == 4) ra = 359.999; // across RA 0
        if (i == 5) ra = 0.001;
        fields.push_back({u(rng) * 4000, u(rng) * 3000, ra, dec, mir * -scale * std::cos(rot),
                          scale * std::sin(rot), mir * scale * std::sin(rot), scale * std::cos(rot)});
    }
    // Positions around each reference point up to 88 degrees away (80 degrees and more off axis).
    std::ostringstream args, pts;
    // 17 significant digits carry a double through text without loss, so both sides compute from
    // identical numbers.
    args.precision(17);
    pts.precision(17);
    std::vector<std::vector<std::pair<double, double>>> sky(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto& s = fields[i];
        args << s.CrPix1 << " " << s.CrPix2 << " " << s.CrVal1 << " " << s.CrVal2 << " " << s.Cd11 << " "
             << s.Cd12 << " " << s.Cd21 << " " << s.Cd22 << ";";
        // 88 degrees has a cosine of 0.035 and must still project. 89.8 degrees (0.0035) and 120
        // degrees (-0.5, behind the tangent plane) must be refused.
        for (double off : {0.0, 0.01, 0.5, 5.0, 30.0, 80.0, 88.0, 89.8, 120.0}) {
            const double pa = u(rng) * 2 * kPi;
            // A point at distance off along pa from the reference point (spherical offsets).
            const double d0 = s.CrVal2 * kDeg, r = off * kDeg;
            const double dec =
                std::asin(std::sin(d0) * std::cos(r) + std::cos(d0) * std::sin(r) * std::cos(pa));
            // The sum is not brought back to 0..2 pi, so fields near RA 0 also test right
            // ascensions below 0 or above a full turn.
            const double ra = s.CrVal1 * kDeg + std::atan2(std::sin(pa) * std::sin(r) * std::cos(d0),
                                                           std::cos(r) - std::sin(d0) * std::sin(dec));
            sky[i].push_back({ra, dec});
            pts << ra / kDeg << " " << dec / kDeg << ",";
        }
        pts << ";";
    }
    // Fields are separated by ";" and points by ",". The script prints one row per point in the
    // order sent, with the pixel counted from 1 and then from 0, and the loop below relies on that
    // order.
    const auto r = zorvtest::RunPython("import sys\n"
                                       "import numpy as np\n"
                                       "from astropy.wcs import WCS\n"
                                       "fields = sys.argv[1].strip(';').split(';')\n"
                                       "pts = sys.argv[2].strip(';').split(';')\n"
                                       "for c, p in zip(fields, pts):\n"
                                       "    v = list(map(float, c.split()))\n"
                                       "    w = WCS(naxis=2)\n"
                                       "    w.wcs.ctype = ['RA---TAN', 'DEC--TAN']\n"
                                       "    w.wcs.crpix = v[0:2]; w.wcs.crval = v[2:4]\n"
                                       "    w.wcs.cd = np.array(v[4:8]).reshape(2, 2)\n"
                                       "    for q in p.strip(',').split(','):\n"
                                       "        ra, dec = map(float, q.split())\n"
                                       "        x1, y1 = w.wcs_world2pix([[ra, dec]], 1)[0]\n"
                                       "        x0, y0 = w.wcs_world2pix([[ra, dec]], 0)[0]\n"
                                       "        print('%.17g %.17g %.17g %.17g' % (x1, y1, x0, y0))\n",
                                       {args.str(), pts.str()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    for (size_t i = 0; i < fields.size(); ++i) {
        TSolveResult res;
        const auto& s = fields[i];
        res.CrPix1 = s.CrPix1, res.CrPix2 = s.CrPix2, res.CrVal1 = s.CrVal1, res.CrVal2 = s.CrVal2;
        res.Cd11 = s.Cd11, res.Cd12 = s.Cd12, res.Cd21 = s.Cd21, res.Cd22 = s.Cd22;
        for (const auto& [ra, dec] : sky[i]) {
            std::string l1, l2, l3, l4;
            // Read as text first because std::stod accepts "nan" and "inf", which >> into a double
            // does not. A point without a finite pixel therefore cannot upset the rows after it.
            ASSERT_TRUE(in >> l1 >> l2 >> l3 >> l4);
            const double x1 = std::stod(l1), y1 = std::stod(l2), x0 = std::stod(l3), y0 = std::stod(l4);
            double x, y, sx, sy;
            // Both projections get the same point in their own units: ProjectTan takes radians and
            // counts pixels from 1, SolutionSkyToPixel takes hours and degrees and counts from 0.
            // They must also agree on which points they refuse.
            const bool ok = ProjectTan(s, ra, dec, x, y);
            const bool ok0 = SolutionSkyToPixel(res, ra / kDeg / 15, dec / kDeg, sx, sy);
            const double cosDist =
                std::cos(AngularSeparation(ra / kDeg / 15, dec / kDeg, s.CrVal1 / 15, s.CrVal2) * kDeg);
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(cosDist));
            EXPECT_EQ(ok, ok0);
            if (cosDist <= 0.0101 && cosDist >= 0.0099) continue; // at the refusal limit itself
            // The limit of 0.01 lies about 89.43 degrees from the reference point.
            EXPECT_EQ(ok, cosDist > 0.01);
            if (!ok) continue;
            // 1e-8 px, relative for the far points where the pixel numbers themselves are huge.
            const double tol = 1e-8 * std::max(1.0, std::hypot(x1 - s.CrPix1, y1 - s.CrPix2) / 1e4);
            EXPECT_NEAR(x, x1, tol);
            EXPECT_NEAR(y, y1, tol);
            EXPECT_NEAR(sx, x0, tol);
            EXPECT_NEAR(sy, y0, tol);
        }
    }
    // BuildAnnotations' centres are the panel's 0-based projection of the same objects.
    TSolveResult res;
    const TTanSolution s = Field(1.0 / 3600, 10.68, 41.27);
    res.CrPix1 = s.CrPix1, res.CrPix2 = s.CrPix2, res.CrVal1 = s.CrVal1, res.CrVal2 = s.CrVal2;
    res.Cd11 = s.Cd11, res.Cd12 = s.Cd12, res.Cd21 = s.Cd21, res.Cd22 = s.Cd22;
    TZorvDsos list;
    // At 1"/px the offsets stay within about 135 px in x and 144 px in y of the centre, so the
    // centres fall inside the 400 x 300 image. The Messier text carries the list index.
    for (int i = 0; i < 20; ++i)
        list.push_back(Dso("NGC" + std::to_string(100 + i), 10.68 + (u(rng) - 0.5) * 0.1,
                           41.27 + (u(rng) - 0.5) * 0.08, 1, 0.5, u(rng) * 180, "M" + std::to_string(i)));
    const TZorvAnnotations a = BuildAnnotations(TanParams(res), 400, 300, list, 0, 6);
    ASSERT_FALSE(a.empty());
    for (const auto& an : a) {
        // The label leads back to the source object, "M7" to list[7], so the check does not depend
        // on the order BuildAnnotations returns.
        const TZorvDso& d = list[size_t(std::stoi(an.Label.substr(1)))];
        double x, y;
        ASSERT_TRUE(SolutionSkyToPixel(res, d.RA / kDeg / 15, d.Dec / kDeg, x, y));
        EXPECT_NEAR(an.X, x, 1e-9);
        EXPECT_NEAR(an.Y, y, 1e-9);
    }
}

TEST(AnnotateInterop, DrawingMatchesAPlainTranscription) {
    ZORV_REQUIRE_PYTHON("numpy");
    zorvtest::TempDir dir;
    const int w = 320, h = 200;
    // Each entry aims at a branch of the drawing: radii of 60 and 90 px exceed a quarter of the
    // short side (50 px) and put the label beside the centre, 12 by 30 has its minor axis longer
    // than the major, -15 lies outside the image, and 200.49999 with 150.5 tests rounding. Lower
    // case and "#" test the font lookup.
    const TZorvAnnotations list = {
        {"M31", 160.3, 100.7, 60, 20, 0.4, zdkGalaxy},
        {"ngc 7331", 30.5, 20.2, 4, 1, -1.2, zdkGalaxy},
        {"IC 10#", 310, 190, 12, 30, 2.0, zdkNebula},
        {"SH2 155", -15, 60, 25, 25, 0, zdkNebula},
        {"(A+B)/1.5:", 200.49999, 150.5, 3, 0.5, 3.1, zdkOther},
        {"BIG", 100, 100, 90, 70, 0.7, zdkGalaxy},
    };
    std::ostringstream args;
    args.precision(17);
    // The label comes last because it may contain blanks; the script splits off five numbers and
    // keeps the rest whole. A label must not contain ";", which ends an entry.
    for (const auto& a : list)
        args << a.X << " " << a.Y << " " << a.RadiusA << " " << a.RadiusB << " " << a.Angle << " " << a.Label
             << ";";
    for (int scale : {1, 2, 3}) {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        // A varied background shows a pixel painted in the wrong place, which a flat one could
        // hide. The script builds the same pattern from the same formula, so both must change
        // together.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = uint8_t(i * 7 % 251);
        const std::vector<uint8_t> start = rgb;
        DrawAnnotations(rgb, w, h, list, 255, 210, 60, scale);
        const std::string out = dir.file("ref" + std::to_string(scale) + ".raw");
        // The reference draws each ellipse as 72 straight segments and then its label, object by
        // object, so later ones cover earlier ones. A label's dots are collected first, ringed in
        // black and coloured last, which keeps one letter's ring from cutting into its neighbour.
        // np.rint sends halves to the even number (150.5 to 150), and the float32 step copies a
        // single-precision ratio. Example at scale 2: "IC 10#" is 6 * 12 - 2 = 70 px wide, so its
        // wanted x of 323 is held at 320 - 70 - 2 = 248.
        const auto r = zorvtest::RunPython(
            "import sys, math\n"
            "import numpy as np\n"
            "W, H, S = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])\n"
            "img = (np.arange(W * H * 3, dtype=np.int64) * 7 % 251).astype(np.uint8).reshape(H, W, 3)\n"
            "chars = ' ()+-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZ'\n"
            "font = bytes.fromhex('"
            "0000000000001C2241000041221C0008083E08080808080808006060000020100804023E5149453E"
            "00427F400042615149462141454B311814127F1027454545393C4A49493001710905033649494936"
            "064949291E00363600007E1111117E7F494949363E414141227F4141221C7F494949417F09090101"
            "3E414151327F0808087F00417F41002040413F017F081422417F404040407F0204027F7F0408107F"
            "3E4141413E7F090909063E4151215E7F09192946464949493101017F01013F4040403F1F2040201F"
            "7F2018207F631408146303047804036151494543"
            "')\n"
            "def put(x, y, c):\n"
            "    if 0 <= x < W and 0 <= y < H: img[y, x] = c\n"
            "def block(x, y, s, c):\n"
            "    for dy in range(s):\n"
            "        for dx in range(s): put(x + dx - s // 2, y + dy - s // 2, c)\n"
            "def line(x0, y0, x1, y1, t, c):\n"
            "    n = max(math.ceil(max(abs(x1 - x0), abs(y1 - y0))), 1)\n"
            "    for i in range(n + 1):\n"
            "        block(int(np.rint(x0 + i * (x1 - x0) / n)), int(np.rint(y0 + i * (y1 - y0) / n)), t, "
            "c)\n"
            "def text(x, y, s_, txt, c):\n"
            "    cov = []\n"
            "    for j, ch in enumerate(txt):\n"
            "        k0 = chars.find(ch.upper()); k0 = 0 if k0 < 0 else k0\n"
            "        g = font[k0 * 5:k0 * 5 + 5]\n"
            "        for k in range(5):\n"
            "            for r in range(7):\n"
            "                if g[k] >> r & 1:\n"
            "                    for py in range(s_):\n"
            "                        for px in range(s_): cov.append((x + s_ * (6 * j + k) + px, y + s_ * r "
            "+ py))\n"
            "    for (px, py) in cov:\n"
            "        for dy in (-1, 0, 1):\n"
            "            for dx in (-1, 0, 1):\n"
            "                if dx or dy: put(px + dx, py + dy, (0, 0, 0))\n"
            "    for (px, py) in cov: put(px, py, c)\n"
            "col = (255, 210, 60)\n"
            "for a in sys.argv[1].strip(';').split(';'):\n"
            "    f = a.split(' ', 5)\n"
            "    X, Y, RA, RB, ang = map(float, f[:5]); lab = f[5]\n"
            "    A = max(RA, 6 * S)\n"
            "    ratio = float(np.float32(min(RB / max(RA, 1e-9), 1.0)))\n"
            "    B = max(RB, ratio * 6 * S, 3 * S)\n"
            "    cf, sf = math.cos(ang), math.sin(ang)\n"
            "    pts = []\n"
            "    for j in range(73):\n"
            "        t = j * 2 * math.pi / 72\n"
            "        pts.append((X + A * math.cos(t) * cf - B * math.sin(t) * sf, "
            "Y + A * math.cos(t) * sf + B * math.sin(t) * cf))\n"
            "    for j in range(72): line(pts[j][0], pts[j][1], pts[j + 1][0], pts[j + 1][1], S, col)\n"
            "    w_ = len(lab) * 6 * S - S\n"
            "    lx, ly = X + 0.75 * A + 2 * S, Y + 0.75 * A\n"
            "    if A > min(W, H) * 0.25: lx, ly = X + 4 * S, Y + 4 * S\n"
            "    lx = min(max(np.rint(lx), 2), max(W - w_ - 2, 2))\n"
            "    ly = min(max(np.rint(ly), 2), max(H - 7 * S - 2, 2))\n"
            "    text(int(lx), int(ly), S, lab, col)\n"
            "open(sys.argv[5], 'wb').write(img.tobytes())\n",
            {args.str(), std::to_string(w), std::to_string(h), std::to_string(scale), out});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string ref = zorvtest::ReadFileBytes(out);
        ASSERT_EQ(ref.size(), rgb.size());
        // Without this, two sides that both drew nothing would pass as equal.
        EXPECT_NE(rgb, start);
        size_t diff = 0;
        // Counting differences keeps a failure message short; comparing the 192000 bytes as
        // vectors would print a long dump.
        for (size_t i = 0; i < rgb.size(); ++i)
            diff += uint8_t(ref[i]) != rgb[i];
        EXPECT_EQ(diff, 0u) << "scale " << scale;
    }
}

TEST(Annotate, ExportWritesPngAndTiff) {
    zorvtest::TempDir dir;
    TQXFrame f;
    f.SetSize(400, 300, 1);
    for (size_t i = 0; i < f.Data.size() && i < 400u * 300; ++i)
        f.Data[i] = uint16_t(i % 4096);
    TRgbLUT luts;
    // Each table maps the 4096 input levels to 0..255 in steps of 16, so the three equal channels
    // give grey and the expected picture can be worked out by hand.
    for (auto& l : luts) {
        l.resize(4096);
        for (size_t k = 0; k < l.size(); ++k)
            l[k] = uint8_t(k / 16);
    }
    TSolveResult sol;
    const TTanSolution s = Field();
    sol.CrPix1 = s.CrPix1, sol.CrPix2 = s.CrPix2, sol.CrVal1 = s.CrVal1, sol.CrVal2 = s.CrVal2;
    sol.Cd11 = s.Cd11, sol.Cd12 = s.Cd12, sol.Cd21 = s.Cd21, sol.Cd22 = s.Cd22;
    double ra, dec;
    Sky(s, 200, 150, ra, dec);
    // The field is only 400 * 2" = 0.22 degrees wide, so the second object, 5 degrees away in RA,
    // is outside and the export must report 1.
    const TZorvDsos objs = {Dso("NGC0100", ra, dec, 3, 2, 30), Dso("NGC0101", ra + 5, dec, 3, 2, 30)};
    EXPECT_EQ(ExportAnnotated(f, luts, sol, objs, false, dir.file("a.png")), 1);
    int w = 0, h = 0, c = 0;
    const std::vector<uint8_t> png = ReadPng8(dir.file("a.png"), w, h, c);
    ASSERT_EQ(w, 400);
    ASSERT_EQ(h, 300);
    ASSERT_EQ(c, 3);
    std::vector<uint8_t> expect(400 * 300 * 3);
    for (size_t i = 0; i < 400u * 300; ++i)
        expect[i * 3] = expect[i * 3 + 1] = expect[i * 3 + 2] = uint8_t((i % 4096) / 16);
    // The export is rebuilt from its parts, which pins the settings it uses: at most 60 objects, a
    // 6 px minimum and the colour 255, 210, 60. Changing one of them in ExportAnnotated breaks
    // this comparison.
    DrawAnnotations(expect, 400, 300, BuildAnnotations(s, 400, 300, objs, 60, 6), 255, 210, 60, 0);
    EXPECT_EQ(png, expect);
    // Nothing in the field: 0, and the stretched image is still written.
    EXPECT_EQ(ExportAnnotated(f, luts, sol, {}, true, dir.file("b.tif")), 0);
    TIFF* t = TIFFOpen(dir.file("b.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t tw = 0, th = 0;
    uint16_t spp = 0, bps = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &th);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    EXPECT_EQ(tw, 400u);
    EXPECT_EQ(th, 300u);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(bps, 16);
    // The scanline size is in bytes, and a 16-bit sample takes two.
    std::vector<uint16_t> row(TIFFScanlineSize(t) / 2);
    ASSERT_EQ(TIFFReadScanline(t, row.data(), 1), 1);
    // Row 1 starts at pixel 400, whose level is 400 / 16 = 25. The factor 257 spreads 8 bits over
    // 16, so 255 becomes 65535; here 25 becomes 6425.
    EXPECT_EQ(row[0], uint16_t(((400 % 4096) / 16) * 257));
    TIFFClose(t);
    // Bad input raises the export's texts.
    TRgbLUT none;
    // Three inputs must raise Exception: tables without entries, a frame that was never given a
    // size, and a buffer of 10 bytes where 4 x 4 RGB pixels need 48.
    EXPECT_THROW(ExportAnnotated(f, none, sol, objs, false, dir.file("c.png")), Exception);
    TQXFrame empty;
    EXPECT_THROW(ExportAnnotated(empty, luts, sol, objs, false, dir.file("d.png")), Exception);
    EXPECT_THROW(SavePngRgb8(std::vector<uint8_t>(10), 4, 4, dir.file("e.png")), Exception);
}
