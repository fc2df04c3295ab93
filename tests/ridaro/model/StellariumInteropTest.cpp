// Stellarium catalogues written by a numpy script that places every star in its zone by its own
// descent through the subdivided icosahedron; queries must equal the script's brute force (zone
// skipping loses nothing), with proper motion at a fixed clock. And Debian's older-format
// catalogue files, which must all be rejected.
#include "RidAroCatalogs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

namespace {

// Builds binary star catalogues with known contents and checks that the Stellarium source finds
// exactly the right stars in them and refuses damaged or foreign ones. The script writes one file
// per record type and gives each star a tag, which it prints for every cone that holds the star.
// The tag is hidden in the stored colour, and for the faintest type in the magnitude too, so the
// test can rebuild it from a query result without comparing positions. The remaining tests open
// single files, made up byte by byte or installed on the system.
const char* kWriter = R"PY(
import sys, struct, numpy as np
out, dyr = sys.argv[1], float(sys.argv[2])
cones = [tuple(map(float, c.split(','))) for c in sys.argv[3:]]
G = 1.618033988749895; b = 1 / np.sqrt(1 + G * G); a = b * G
C = np.array([(a,-b,0),(a,b,0),(-a,b,0),(-a,-b,0),(0,a,-b),(0,a,b),(0,-a,b),(0,-a,-b),(-b,0,a),(b,0,a),(b,0,-a),(-b,0,-a)])
F = [(1,0,10),(0,1,9),(0,9,6),(9,8,6),(0,7,10),(6,7,0),(7,6,3),(6,8,3),(11,10,7),(7,3,11),(3,2,11),(2,3,8),(10,11,4),(2,4,11),(5,4,2),(2,8,5),(4,1,10),(4,5,1),(5,9,1),(8,9,5)]
nrm = lambda v: v / np.linalg.norm(v)
def inside(p, t):
    s = np.sign(np.dot(t[0], np.cross(t[1], t[2])))
    return all(s * np.dot(p, np.cross(t[i], t[(i + 1) % 3])) >= -1e-15 for i in range(3))
def zone(p, level):
    for f, (i, j, k) in enumerate(F):
        t = (C[i], C[j], C[k])
        if inside(p, t): break
    idx = f
    for _ in range(level):
        c0, c1, c2 = t
        m0, m1, m2 = nrm(c1 + c2), nrm(c2 + c0), nrm(c0 + c1)
        kids = [(c0, m2, m1), (m2, c1, m0), (m1, m0, c2), (m0, m1, m2)]
        for q, kt in enumerate(kids):
            if inside(p, kt): break
        idx, t = 4 * idx + q, kt
    return idx
rng = np.random.default_rng(7)
mas = 4.8481368110953594e-9
stars = []  # (tag, ra, dec, mag)
def write(name, magic, typ, level, recs):
    Z = 20 * 4 ** level + 1
    zones = [[] for _ in range(Z)]
    for z, r in recs: zones[z].append(r)
    with open(out + '/' + name, 'wb') as fh:
        fh.write(struct.pack('<Iiiiiif', magic, typ, 0, 0, level, MAGMIN[typ], 2457389.0))
        fh.write(struct.pack('<%dI' % Z, *[len(z) for z in zones]))
        for z in zones:
            for r in z: fh.write(r)
MAGMIN = {0: -1500, 1: 6000, 2: 16000}
def sphere(n):
    v = rng.normal(size=(n, 3)); return v / np.linalg.norm(v, axis=1)[:, None]
pts = list(sphere(1500)) + [np.array([0, 0, 1.0]), np.array([0, 0, -1.0]) * 0.999999 + [1e-3, 0, 0]]
# type 0, level 0: unit vectors times 2e9 with motion; a few with X2 = dX2 = 0 (RA, Dec in radians)
recs = []
for i, p in enumerate(pts[:500]):
    p = nrm(p); X = np.round(p * 2e9).astype(np.int64); dX = rng.integers(-50, 50, 3)
    flat = i < 20
    if flat:
        ra, dec = rng.uniform(0, 1.07), rng.uniform(-1.07, 1.07)
        X = np.array([round(ra * 2e9), round(dec * 2e9), 0]); dX = np.array([dX[0], dX[1], 0])
        q = np.array([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])
    mag = int(rng.integers(-1500, 6000))
    x = X / 2e9 + dX * dyr / 1000 * mas
    if flat: sra, sdec = x[0] % (2 * np.pi), x[1]
    else: sra, sdec = np.arctan2(x[1], x[0]) % (2 * np.pi), np.arctan2(x[2], np.hypot(x[0], x[1]))
    stars.append(('0:%d' % i, sra, sdec, mag / 1000))
    rec = struct.pack('<8x3i3ihh12x', *X.tolist(), *dX.tolist(), i, mag)
    recs.append((zone(q if flat else p, 0), rec))
write('stars_0_0v0_8.cat', 0x835F040A, 0, 0, recs)
# type 1, level 2: milliarcseconds with motion in microarcseconds per year
recs = []
for i, p in enumerate(pts[500:1100]):
    p = nrm(p); ra = np.arctan2(p[1], p[0]) % (2 * np.pi); dec = np.arcsin(p[2])
    R, D = int(round(ra / mas)), int(round(dec / mas)); mr, md = (int(v) for v in rng.integers(-40000, 40000, 2))
    mag = int(rng.integers(6000, 12000))
    sra = ((R + mr * dyr / 1000) * mas) % (2 * np.pi); sdec = (D + md * dyr / 1000) * mas
    stars.append(('1:%d' % i, sra, sdec, mag / 1000))
    recs.append((zone(p, 2), struct.pack('<8x4ihh4x', R, D, mr, md, i, mag)))
recs.append((20 * 16, struct.pack('<8x4ihh4x', 0, int(round(np.pi / 2 / mas)) - 1000, 0, 0, 9999, 7000)))
stars.append(('1:9999', 0.0, (int(round(np.pi / 2 / mas)) - 1000) * mas, 7.0))  # in the last count entry
write('stars_1_1v0_4.cat', 0x835F040B, 1, 2, recs)
# type 2, level 3: 24-bit positions, magnitude and colour bytes
recs = []
for i, p in enumerate(pts[1100:]):
    p = nrm(p); ra = np.arctan2(p[1], p[0]) % (2 * np.pi); dec = np.arcsin(p[2])
    R = int(ra / mas / 100) % 12960000; D = int(round(dec / mas / 100)) + 3240000
    R = min(R, 2**24 - 1); mb, cb = i % 200, (i // 200) * 7 % 256
    q = np.array([np.cos((D - 3240000) * 100 * mas) * np.cos(R * 100 * mas), np.cos((D - 3240000) * 100 * mas) * np.sin(R * 100 * mas), np.sin((D - 3240000) * 100 * mas)])
    stars.append(('2:%d:%d' % (mb, cb), (R * 100 * mas) % (2 * np.pi), (D - 3240000) * 100 * mas, (mb * 20 + 16000) / 1000))
    recs.append((zone(q, 3), struct.pack('<8x3B3BBB', R & 255, R >> 8 & 255, R >> 16, D & 255, D >> 8 & 255, D >> 16, cb, mb)))
write('stars_2_2v0_7.cat', 0x835F040A, 2, 3, recs)
# a species file and files that must be rejected
open(out + '/stars_hip_sp_0.cat', 'wb').write(b'x' * 40)
open(out + '/stars_9_bad.cat', 'wb').write(struct.pack('<Iiiiiif', 0x835F040A, 1, 0, 0, 1, 0, 2457390.5) + b'\0' * 400)
v = np.array([[np.cos(d) * np.cos(r), np.cos(d) * np.sin(r), np.sin(d)] for _, r, d, _ in stars])
for ra, dec, rad, lim in cones:
    c = np.array([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])
    ang = np.arccos(np.clip(v @ c, -1, 1))
    print(' '.join(s[0] for s, a_, in zip(stars, ang) if a_ <= rad and s[3] <= lim) + ' end')
)PY";

} // namespace

TEST(StellariumInterop, WrittenCataloguesAgainstBruteForce) {
    ZORV_REQUIRE_PYTHON("numpy");
    zorvtest::TempDir d;
    const std::string folder = d.file("stars/hip_gaia3");
    std::filesystem::create_directories(folder);
    using namespace std::chrono;
    // Both sides must move the stars over the same time span. From 1 January 2016 to this date are
    // 3804 days, so dyr is about 10.4148 years, and a type 1 star with a motion near 40000
    // microarcseconds per year shifts by about 417 milliarcseconds. With a running clock the two
    // would drift apart.
    const auto now = sys_days{year{2026} / June / 1};
    StarSourceClock() = [now] { return system_clock::time_point(now); };
    const double dyr = duration<double>(now - sys_days{year{2016} / January / 1}).count() / (365.25 * 86400);
    const double deg = M_PI / 180;
    struct Cone {
        double ra, dec, radius, lim;
    };
    // The one-degree cone at the north pole must return the star 1000 milliarcseconds from it,
    // which is filed under the extra last zone count rather than in a triangle. The cone at RA 359
    // crosses zero. Limit 10 shuts out type 2, which starts at magnitude 16, and limit 5 also
    // shuts out type 1, which starts at 6.
    const std::vector<Cone> cones = {
        {0, 90 * deg, 1 * deg, 30},          {0, 90 * deg, 20 * deg, 30},
        {1, -90 * deg, 25 * deg, 30},        {0, 0, 15 * deg, 30},
        {359 * deg, 5 * deg, 30 * deg, 30},  {100 * deg, 40 * deg, 60 * deg, 10},
        {200 * deg, -30 * deg, 45 * deg, 5}, {50 * deg, 10 * deg, 0.5 * deg, 30}};
    // The script takes the folder, then the years, then the cones. Six decimals from to_string are
    // enough: the error of at most 0.0000005 year moves the fastest type 1 star by about 0.00002
    // milliarcseconds.
    std::vector<std::string> args = {folder, std::to_string(dyr)};
    for (const Cone& c : cones) {
        std::ostringstream s;
        s.precision(17);
        s << c.ra << ',' << c.dec << ',' << c.radius << ',' << c.lim;
        args.push_back(s.str());
    }
    const auto r = zorvtest::RunPython(kWriter, args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Files taken: three; the species file and the bad epoch are passed over.
    TSkyStellariumSource src(d.file(""));
    ASSERT_TRUE(src.IsReady());
    // The file with the bad epoch has a valid magic, type and level, and enough bytes for the 81
    // zone counts of level 1, so its epoch alone can rule it out.
    ASSERT_EQ(src.Files.size(), 3u);
    // The script writes 500, 601 and 402 stars; 1503 is 0.0015 million, which shows as 0.00.
    EXPECT_EQ(src.Description, "Stellarium, 0.00 M stars  " + folder);
    EXPECT_EQ(FindStarCatalog(1, d.path().string()), folder);

    std::istringstream in(r.output);
    size_t matched = 0;
    for (const Cone& c : cones) {
        // Each star has its own tag, so a multiset reveals a star that is returned twice, for
        // instance from two zones; a plain set would hide it.
        std::multiset<std::string> expected, got;
        std::string tok;
        // A cone without stars still prints its closing word, which keeps the following lines
        // matched to their cones.
        while (in >> tok && tok != "end")
            expected.insert(tok);
        TZorvDbStars stars;
        src.QueryStars(c.ra, c.dec, c.radius, c.lim, stars);
        EXPECT_TRUE(src.Complete);
        for (const TZorvDbStar& s : stars) {
            // For types 0 and 1 the script stores the star's index in the colour field, in
            // thousandths: a colour of 9.999 is star 9999.
            const long colour = std::lround(s.Color * 1000);
            std::string t;
            // The magnitude tells the record type, as the ranges do not overlap: below 6, from 6
            // to under 12, and from 16 up. The limit of 15.99 leaves room for float rounding at
            // 16. For type 2 both bytes are recovered: magnitude 16.42 and colour -0.825 give 420
            // / 20 = 21 and 0.175 / 0.025 = 7, so the tag is 2:21:7.
            if (s.Mag >= 15.99)
                t = "2:" + std::to_string(std::lround((s.Mag * 1000 - 16000) / 20)) + ":" +
                    std::to_string(std::lround((s.Color + 1) / 0.025));
            else
                t = std::string(s.Mag < 6.0 ? "0:" : "1:") + std::to_string(colour);
            got.insert(t);
        }
        EXPECT_EQ(got, expected) << "cone " << c.ra << " " << c.dec << " " << c.radius;
        matched += expected.size();
    }
    // Guards against cones that match only because both sides are empty; a star counts once for
    // each cone that holds it.
    EXPECT_GT(matched, 500u);
    // The clock is shared by the whole process, so the real time is put back for tests that run
    // afterwards.
    StarSourceClock() = [] { return system_clock::now(); };
}

TEST(StellariumFiles, HeaderChecks) {
    zorvtest::TempDir d;
    // Only the four fields under test are filled in; the bytes at offsets 8, 12 and 20 stay zero.
    // The layout is the one the script packs.
    auto header = [](uint32_t magic, int32_t type, int32_t level, float epoch) {
        std::string h(28, '\0');
        std::memcpy(&h[0], &magic, 4);
        std::memcpy(&h[4], &type, 4);
        std::memcpy(&h[16], &level, 4);
        std::memcpy(&h[24], &epoch, 4);
        return h;
    };
    // There are 20 triangles at level 0 and four times as many at each further level, plus one
    // extra count: 21 entries for level 0, 321 for level 2. Only the first zone gets stars.
    auto zones = [](int level, uint32_t first) {
        std::string z(size_t(4 * (20 * (1 << (2 * level)) + 1)), '\0');
        std::memcpy(&z[0], &first, 4);
        return z;
    };
    // Size cases sit right at the limit. A type 1 record takes 32 bytes, so two records need 64
    // and 63 must fail. A level 3 header needs 1281 counts, but the table given has only the 321
    // of level 2. The huge count would need about 206 GB at 48 bytes per type 0 record, and would
    // turn into -1 if taken as a signed 32-bit number.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"epoch 2457388.5", header(0x835F040A, 1, 0, 2457388.5f) + zones(0, 0), true},
        {"epoch 2457390.5", header(0x835F040A, 1, 0, 2457390.5f) + zones(0, 0), false},
        {"NaN epoch", header(0x835F040A, 1, 0, NAN) + zones(0, 0), false},
        {"wrong magic", header(0x835F040C, 1, 0, 2457389) + zones(0, 0), false},
        {"type 3", header(0x835F040B, 3, 0, 2457389) + zones(0, 0), false},
        {"level 11", header(0x835F040B, 1, 11, 2457389) + zones(0, 0), false},
        {"level -1", header(0x835F040B, 1, -1, 2457389) + zones(0, 0), false},
        {"zone table past the end", header(0x835F040B, 1, 3, 2457389) + zones(2, 0), false},
        {"records past the end", header(0x835F040B, 1, 0, 2457389) + zones(0, 2) + std::string(63, 'x'),
         false},
        {"records fit", header(0x835F040B, 1, 0, 2457389) + zones(0, 2) + std::string(64, 'x'), true},
        {"huge count", header(0x835F040B, 0, 0, 2457389) + zones(0, 0xffffffffu), false},
        {"truncated header", header(0x835F040B, 0, 0, 2457389).substr(0, 27), false},
    };
    for (const Case& c : cases) {
        zorvtest::WriteFileBytes(d.file("stars_x.cat"), c.bytes);
        TStelFile f;
        EXPECT_EQ(StelFileOpen(d.file("stars_x.cat"), f), c.ok) << c.name;
    }
}

TEST(StellariumInterop, DebianOlderFormatIsRejected) {
    const std::string folder = "/usr/share/stellarium/stars/default";
    ZORV_REQUIRE_PROGRAM(folder);
    // Having star files and having usable ones are separate questions: this check accepts the
    // folder although each of its catalogues fails to open below, and creating a source from it
    // yields nothing.
    EXPECT_TRUE(HasStellariumStars(folder));
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("stars_", 0) != 0 || e.path().extension() != ".cat") continue;
        ++files;
        TStelFile f;
        EXPECT_FALSE(StelFileOpen(e.path().string(), f)) << n;
    }
    // Without a matching file the loop would check nothing and the test would pass for no reason.
    EXPECT_GT(files, 0);
    EXPECT_FALSE(CreateStarSource(1, folder));
    EXPECT_EQ(FindStellariumStars("/usr/share/stellarium"), "");
}
