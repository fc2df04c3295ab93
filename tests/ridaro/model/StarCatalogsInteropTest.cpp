// xplanet's Bright Star Catalogue imported into an own star file, queried against a numpy brute
// force over the same stars rounded as the file stores them.
#include "RidAroCatalogs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <tuple>

namespace {

// Imports a whitespace-separated star list through ImportStarCsv, opens the result with
// CreateStarSource and checks QueryStars cone by cone. The same list goes to a Python script that
// tests every star against each cone, and both answers are compared as whole numbers:
// milliarcseconds for RA and Dec, thousandths for magnitude. The script answers the cones in the
// order they were passed, so its output has to be read in step with them.
const char* kBsc = "/usr/share/xplanet/stars/BSC";

// Prints "ra_mas dec_mas mag_milli" of every star within each cone, one cone per block ending in "end".
const char* kBrute = R"PY(
import sys, numpy as np
rows = []
for line in open(sys.argv[1], encoding='latin-1'):
    if not line.strip() or line[0] in '!#;':
        continue
    f = line.split()
    rows.append((float(f[0]), float(f[1]), float(f[2])))
a = np.array(rows)
mas = 4.8481368110953594e-9
ra = np.rint(np.deg2rad(a[:, 1] * 15) / mas)
dec = np.rint(np.deg2rad(a[:, 0]) / mas)
mag = np.rint(a[:, 2] * 1000)
r, d = ra * mas, dec * mas
v = np.stack([np.cos(d) * np.cos(r), np.cos(d) * np.sin(r), np.sin(d)], 1)
print(len(a))
for cone in sys.argv[2:]:
    cra, cdec, rad, lim = map(float, cone.split(','))
    c = np.array([np.cos(cdec) * np.cos(cra), np.cos(cdec) * np.sin(cra), np.sin(cdec)])
    ang = np.arccos(np.clip(v @ c, -1, 1))
    sel = (ang <= rad) & (mag / 1000 <= lim)
    for i in np.nonzero(sel)[0]:
        print(int(ra[i]), int(dec[i]), int(mag[i]))
    print('end')
)PY";

} // namespace

TEST(StarCatalogsInterop, BrightStarCatalogueAgainstBruteForce) {
    ZORV_REQUIRE_PROGRAM(kBsc);
    ZORV_REQUIRE_PYTHON("numpy");
    zorvtest::TempDir d;
    const std::string out = d.file("bsc.zorvstars");
    TStarCsvSpec spec;
    // This list has declination first and right ascension second, in hours: the script multiplies
    // that column by 15 before converting it to radians, and RaUnit 1 makes the import do the
    // same. Separator 0 splits at runs of blanks.
    spec.Sep = 0;
    spec.RaCol = 2;
    spec.RaUnit = 1;
    spec.DecCol = 1;
    spec.MagCol = 3;
    int32_t written = 0, skipped = 0;
    std::string err;
    ASSERT_TRUE(ImportStarCsv(kBsc, out, spec, written, skipped, err)) << err;
    EXPECT_EQ(written, 9096);
    EXPECT_EQ(skipped, 0);
    auto src = CreateStarSource(2, out);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->Description, "bsc.zorvstars  9096 stars");

    const double deg = M_PI / 180;
    struct Cone {
        double ra, dec, radius, lim;
    };
    // The cones cover both poles, RA 0 crossed from either side, and a wide field with a magnitude
    // limit. The last is centred 5 degrees from the pole with a radius of 8, so it contains the
    // pole and can hold stars of any right ascension.
    const std::vector<Cone> cones = {{0, 90 * deg, 10 * deg, 30},
                                     {3, -90 * deg, 25 * deg, 30},
                                     {0, 0, 5 * deg, 30},
                                     {359.5 * deg, 10 * deg, 3 * deg, 30},
                                     {1 * deg, -20 * deg, 0.5 * deg, 30},
                                     {100 * deg, 40 * deg, 60 * deg, 4.5},
                                     {200 * deg, -60 * deg, 12 * deg, 6},
                                     {2 * M_PI - 0.001, 85 * deg, 8 * deg, 30}};
    std::vector<std::string> args = {kBsc};
    for (const Cone& c : cones) {
        std::ostringstream s;
        // Seventeen significant digits carry a double through text unchanged; the default of six
        // would give the script a slightly different cone.
        s.precision(17);
        s << c.ra << ',' << c.dec << ',' << c.radius << ',' << c.lim;
        args.push_back(s.str());
    }
    const auto r = zorvtest::RunPython(kBrute, args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    int total = 0;
    in >> total;
    EXPECT_EQ(total, 9096);
    for (const Cone& c : cones) {
        std::multiset<std::tuple<long, long, long>> expected, got;
        std::string tok;
        // The first token is read as text because it may be a star's RA or the closing word of the
        // block.
        while (in >> tok && tok != "end") {
            long dec = 0, mag = 0;
            in >> dec >> mag;
            expected.insert({std::stol(tok), dec, mag});
        }
        TZorvDbStars stars;
        src->QueryStars(c.ra, c.dec, c.radius, c.lim, stars);
        EXPECT_TRUE(src->Complete);
        for (const TZorvDbStar& s : stars)
            got.insert(
                {std::lround(s.RA / kZorvMas), std::lround(s.Dec / kZorvMas), std::lround(s.Mag * 1000.0)});
        // Two empty sets would compare equal, so the wider cones must hold stars; the half-degree
        // one may be empty.
        if (c.radius >= 3 * deg) {
            EXPECT_FALSE(expected.empty());
        }
        EXPECT_EQ(got, expected) << "cone " << c.ra << " " << c.dec << " " << c.radius;
    }
}
