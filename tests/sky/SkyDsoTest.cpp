/*
 * These tests pin down how deep-sky catalogues become a list of objects: how a kind is chosen, how
 * angles and rows are read, which file wins among several folders, and which objects lie near a
 * position. The first group feeds small hand-written files through the readers, so each dropped or
 * repaired row can be traced. The second group works on a real catalogue that a Python script
 * exports once into a shared temporary folder, and takes sqlite and astropy as independent
 * references. The last test covers the list cached for the whole process. It changes global state
 * (catalogue mode, path and an environment variable), so it counts loads relative to a starting
 * value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "ZorvSkyDso.h"
#include "uObjectCatalog.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

const char* kNgcHeader = "Name;Type;RA;Dec;Const;MajAx;MinAx;PosAng;B-Mag;V-Mag;SurfBr;Hubble;M\n";

// Matches the catalogue name or the Messier name, and the first hit in list order wins. The result
// points into List, so it is valid while that list lives and is not resized; null means no match.
const TZorvDso* Find(const TZorvDsos& List, const std::string& Name) {
    for (const auto& d : List)
        if (d.Name == Name || d.Messier == Name) return &d;
    return nullptr;
}

// Points the configuration folder at a test folder for the lifetime of the object.
class ConfigDirScope {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes.
    explicit ConfigDirScope(const std::string& Dir) {
        const char* old = std::getenv("ZORV_CONFIG_DIR");
        // Kept apart from the text, since a variable set to an empty string must come back empty
        // while an unset one must be unset again.
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("ZORV_CONFIG_DIR", Dir.c_str(), 1);
    }
    ~ConfigDirScope() {
        if (had_)
            setenv("ZORV_CONFIG_DIR", old_.c_str(), 1);
        else
            unsetenv("ZORV_CONFIG_DIR");
    }

private:
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(SkyDsoTest, KindsFromTypesAndNames) {
    TZorvDsoKind k;
    // False means that the row is no object to draw, and the readers drop it. That differs from an
    // unknown code such as "g" below, which is accepted as zdkOther; the match is case-sensitive,
    // as "G" is a galaxy.
    EXPECT_FALSE(DsoKindOfType("Dup", k));
    EXPECT_FALSE(DsoKindOfType("**", k));
    struct {
        const char* Type;
        TZorvDsoKind Kind;
    } types[] = {{"GPair", zdkGalaxy}, {"GCl", zdkGlobular}, {"*Ass", zdkOpenCluster}, {"PN", zdkPlanetary},
                 {"Cl+N", zdkNebula},  {"DrkN", zdkOther},   {"g", zdkOther}};
    for (const auto& t : types) {
        ASSERT_TRUE(DsoKindOfType(t.Type, k)) << t.Type;
        EXPECT_EQ(k, t.Kind) << t.Type;
    }
    // One '-' or '_' may stand between prefix and digits, and a '.' ends the number, so "M31.5"
    // gives 31. A blank, a letter before or after the digits, no digits at all, or a value too
    // large for int32_t gives -1.
    struct {
        const char* Alias;
        int32_t Number;
    } numbers[] = {{"M31", 31},  {"M-31", 31}, {"M31.5", 31}, {"M_7", 7}, {"M 31", -1},
                   {"MX31", -1}, {"M", -1},    {"M31A", -1},  {"M-", -1}, {"M99999999999", -1}};
    for (const auto& n : numbers)
        EXPECT_EQ(DsoCatalogNumber(n.Alias, "M"), n.Number) << n.Alias;
    // The names cover several ways to a kind: a Messier number (M13 is globular though its NGC
    // name says nothing), known NGC, IC or Pal entries, catalogue prefixes such as Sh2 and PK, and
    // words such as Nebula. NGC891 has none of these hints and comes out as a galaxy.
    struct {
        const char* Names;
        TZorvDsoKind Kind;
    } names[] = {{"M13/NGC6205", zdkGlobular},
                 {"M42", zdkNebula},
                 {"m57/Ring", zdkPlanetary},
                 {"M45/Pleiades", zdkOpenCluster},
                 {"M40", zdkOther},
                 {"M31/NGC224", zdkGalaxy},
                 {"NGC104/47_Tuc", zdkGlobular},
                 {"IC4499", zdkGlobular},
                 {"Pal5", zdkGlobular},
                 {"Sh2-155/Cave", zdkNebula},
                 {"NGC7000/North_America_Nebula", zdkNebula},
                 {"PK064+05.1", zdkPlanetary},
                 {"Mel20/Alpha_Per_Cluster", zdkOpenCluster},
                 {"B33/Horsehead", zdkOther},
                 {"NGC891", zdkGalaxy},
                 {"M 31/Andromeda_Galaxy", zdkGalaxy}, // no Messier number with a blank
                 {"M 42/Orion_Nebula", zdkNebula}};
    for (const auto& n : names)
        EXPECT_EQ(DsoKindOfNames(n.Names), n.Kind) << n.Names;
}

TEST(SkyDsoTest, ParsesAngles) {
    // With true the first part counts hours, so the sum is multiplied by 15: 42/60 + 44.35/3600 =
    // 0.71232 hours, which is 10.6848 degrees, returned in radians.
    EXPECT_NEAR(ParseDsoAngle("00:42:44.35", true), (42 / 60.0 + 44.35 / 3600) * 15 * kDeg, 1e-12);
    // The sign has to come from the text, because -00 as a number is plain zero and the angle
    // would turn into +0.5 degrees.
    EXPECT_NEAR(ParseDsoAngle("-00:30:00", false), -0.5 * kDeg, 1e-12);
    EXPECT_NEAR(ParseDsoAngle(" +41:16:09 ", false), (41 + 16 / 60.0 + 9 / 3600.0) * kDeg, 1e-12);
    // Fewer than three parts gives NaN, which lets the row readers tell a missing position from a
    // true zero.
    EXPECT_TRUE(std::isnan(ParseDsoAngle("00:42", true)));
    EXPECT_TRUE(std::isnan(ParseDsoAngle("", true)));
    EXPECT_NEAR(ParseDsoAngle("1:x:0", true), 15 * kDeg, 1e-12); // a malformed part counts 0
}

TEST(SkyDsoTest, ReadsOpenNgcRows) {
    zorvtest::TempDir dir;
    const std::string file = dir.file("NGC.csv");
    // Nine rows go in and six come out: NGC0002 (Dup), NGC0006 (two-part RA) and NGC0008 (no Dec)
    // fall away, so list[1] is NGC0003 and list[5] is NGC0009. The last row ends after Dec and
    // still counts, as the columns behind it are optional. The first row ends in CR LF, which must
    // not disturb its fields.
    zorvtest::WriteFileBytes(file,
                             std::string(kNgcHeader) +
                                 "NGC0001;G;00:07:15.84;+27:42:29.1;Peg;1.57;1.07;112;13.69;;23.13;Sb;\r\n"
                                 "NGC0002;Dup;00:07:17.10;+27:40:42.0;Peg;;;;;;;;\n"
                                 "NGC0003;Neb;00:07:16.80;+08:18:05.9;Psc;2;0;;10.0;;;;\n"
                                 "NGC0004;G;00:07:24.43;+08:22:26.0;Psc;;;;10.0;;;E3;031\n"
                                 "NGC0005;Xyz;00:07:48.87;+35:21:44.2;And;;;;;9.5;;S0-a;\n"
                                 "NGC0006;G;00:09;+33:18:32.3;And;;;;;;;SB0;\n"
                                 "NGC0007;G;\"00:08:20.96\";-29:54:54.0;Scl;;;;;;;;\n"
                                 "NGC0008;G;00:08:45.30\n"
                                 "NGC0009;OCl;00:08:54.71;+23:49:01.1\n");
    TZorvDsos list;
    std::string err;
    ASSERT_TRUE(LoadOpenNgcCsv(file, list, err, false)) << err;
    // Short rows, Dup and two-part angles are dropped; a quoted part reads as 0 (no quoting rules).
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].Name, "NGC0001");
    EXPECT_DOUBLE_EQ(list[0].MajAx, 1.57);
    EXPECT_DOUBLE_EQ(list[0].PosAng, 112);
    // V is empty in this row, so the magnitude is estimated from B: 13.69 - 0.8 = 12.89. Where V
    // is given, as for NGC0005 below, it is taken unchanged.
    EXPECT_DOUBLE_EQ(list[0].Mag, 13.69 - 0.8); // galaxy: B - 0.8
    EXPECT_DOUBLE_EQ(list[0].SurfBr, 23.13);
    EXPECT_FALSE(list[0].Smooth);
    EXPECT_EQ(list[1].Kind, zdkNebula);
    EXPECT_DOUBLE_EQ(list[1].MinAx, 2); // minor 0: the major axis
    EXPECT_DOUBLE_EQ(list[1].Mag, 9.7); // other kinds: B - 0.3
    EXPECT_TRUE(std::isnan(list[1].SurfBr));
    // The M column holds "031"; the leading zeros go, so that the name matches what a user would
    // type.
    EXPECT_EQ(list[2].Messier, "M31");
    // Smooth follows from the Hubble type: E3 here and S0-a in the next row set it, while the
    // spiral Sb in the first row does not.
    EXPECT_TRUE(list[2].Smooth);
    EXPECT_DOUBLE_EQ(list[2].MajAx, 0);
    // The unknown type code Xyz keeps its row, with the catch-all kind.
    EXPECT_EQ(list[3].Kind, zdkOther);
    EXPECT_TRUE(list[3].Smooth);
    EXPECT_DOUBLE_EQ(list[3].Mag, 9.5);
    EXPECT_EQ(list[4].Name, "NGC0007");
    // The quote before 00 makes the hours 0, and the one after 20.96 makes the seconds 0 too. What
    // remains is 8 minutes, or 8/60 * 15 = 2 degrees.
    EXPECT_NEAR(list[4].RA, 8 / 60.0 * 15 * kDeg, 1e-12);
    EXPECT_EQ(list[5].Name, "NGC0009");
    // Without B and V the magnitude is NaN and not 0, which would pass for a very bright object.
    EXPECT_TRUE(std::isnan(list[5].Mag));

    // Each failure has its own message: no file, a header without rows, a header lacking a
    // required column (Typ instead of Type), and rows of which none is kept. The same err is
    // reused throughout, so each call has to replace the text of the one before.
    EXPECT_FALSE(LoadOpenNgcCsv(dir.file("none.csv"), list, err, false));
    EXPECT_EQ(err, "not found: " + dir.file("none.csv"));
    zorvtest::WriteFileBytes(file, kNgcHeader);
    EXPECT_FALSE(LoadOpenNgcCsv(file, list, err, false));
    EXPECT_EQ(err, "empty catalogue");
    zorvtest::WriteFileBytes(file, "Name;Typ;RA;Dec\nX;G;00:00:00;+00:00:00\n");
    EXPECT_FALSE(LoadOpenNgcCsv(file, list, err, false));
    EXPECT_EQ(err, "not an OpenNGC file (columns Name, Type, RA, Dec)");
    zorvtest::WriteFileBytes(file, std::string(kNgcHeader) + "X;Dup;00:00:00;+00:00:00\n");
    EXPECT_FALSE(LoadOpenNgcCsv(file, list, err, false));
    EXPECT_EQ(err, "no object in " + file);
}

TEST(SkyDsoTest, ReadsAstapRows) {
    zorvtest::TempDir dir;
    const std::string file = dir.file("deep_sky.csv");
    // The first two lines are skipped whatever they hold, even when the first looks like data. Of
    // the rest, an unreadable or negative RA, a missing size and a size of 0 drop the row. The M42
    // row stays although its Dec and position angle are unreadable, as both fall back to 0.
    zorvtest::WriteFileBytes(file, "25644,148876,M99/skipped_header,100\n"
                                   "second header line\n"
                                   "25644,148876,M31/NGC224/Andromeda_Galaxy,1780,700,35\n"
                                   "x,1,M1,10\n"
                                   "-5,1,NGC1,10\n"
                                   "1,1,NGC2\n"
                                   "1,1,NGC3,0\n"
                                   "1,y,M42/Orion_Nebula,10,0,z\r\n"
                                   "1,1\n");
    TZorvDsos list;
    std::string err;
    ASSERT_TRUE(LoadAstapDeepSkyCsv(file, list, err));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "M31");
    EXPECT_EQ(list[0].Messier, "M31");
    EXPECT_EQ(list[0].Kind, zdkGalaxy);
    // RA is stored in tenths of a second of time, 864000 to the full circle, so 25644 is 10.685
    // degrees. Dec is in arcseconds, so 148876 is 41.354 degrees.
    EXPECT_NEAR(list[0].RA, 25644 / 864000.0 * 2 * kPi, 1e-15);
    EXPECT_NEAR(list[0].Dec, 148876 / 3600.0 * kDeg, 1e-15);
    // Sizes are stored in tenths of an arcminute: 1780 becomes 178 and 700 becomes 70.
    EXPECT_DOUBLE_EQ(list[0].MajAx, 178);
    EXPECT_DOUBLE_EQ(list[0].MinAx, 70);
    EXPECT_TRUE(std::isnan(list[0].Mag));
    EXPECT_EQ(list[1].Kind, zdkNebula);
    EXPECT_DOUBLE_EQ(list[1].Dec, 0);
    // A minor axis of 0 takes the major one, here 10 tenths = 1 arcminute.
    EXPECT_DOUBLE_EQ(list[1].MinAx, 1);
    EXPECT_DOUBLE_EQ(list[1].PosAng, 0);
    zorvtest::WriteFileBytes(file, "a\nb\n1,1,X,0\n");
    // The one row after the two header lines has size 0, so nothing is left. This reader then
    // reports failure by its return value alone and leaves the message empty.
    EXPECT_FALSE(LoadAstapDeepSkyCsv(file, list, err));
    EXPECT_EQ(err, "");
}

TEST(SkyDsoTest, FindsTheCatalogueAmongFolders) {
    zorvtest::TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    for (const auto& p : {a, b, c / "OpenNGC"})
        fs::create_directories(p);
    // The files are empty, so the search is tested on names and folders alone; contents play no
    // part in the choice.
    zorvtest::WriteFileBytes((a / "deep_sky.csv").string(), "");
    // The empty folder name at the front is passed over and does not end the search.
    EXPECT_EQ(FindDsoCatalogFile({"", a.string(), b.string()}), (a / "deep_sky.csv").string());
    zorvtest::WriteFileBytes((c / "OpenNGC" / "NGC.csv").string(), "");
    // A later folder's NGC.csv beats an earlier folder's deep_sky.csv.
    EXPECT_EQ(FindDsoCatalogFile({a.string(), b.string(), c.string()}), (c / "OpenNGC" / "NGC.csv").string());
    zorvtest::WriteFileBytes((a / "NGC.csv").string(), "");
    // Once both folders hold an NGC.csv, the order of the folders decides again.
    EXPECT_EQ(FindDsoCatalogFile({a.string(), c.string()}), (a / "NGC.csv").string());
    EXPECT_EQ(FindDsoCatalogFile({b.string()}), "");

    TZorvDsos list;
    std::string err;
    EXPECT_FALSE(LoadDsoCatalog(b.string(), list, err));
    EXPECT_EQ(err, "no nebula catalogue of Cartes du Ciel in " + b.string());
}

// An object counts as near when its separation is less than the radius plus its whole major axis,
// MajAx / 60 degrees. The three objects sit at 0, 0.6 and 2 degrees from the test position.
TEST(SkyDsoTest, ObjectsNearAPosition) {
    TZorvDsos list(3);
    list[0].RA = 1.0, list[0].Dec = 0.5, list[0].MajAx = 0;
    // Dividing by cos(Dec) turns 0.6 degrees on the sky into the larger step in RA. With an axis
    // of 60 arcminutes the limit at radius 0 is 1 degree, so 0.6 is inside.
    list[1].RA = 1.0 + 0.6 * kDeg / std::cos(0.5), list[1].Dec = 0.5, list[1].MajAx = 60; // 1 deg across
    list[2].RA = 1.0, list[2].Dec = 0.5 + 2 * kDeg, list[2].MajAx = 10;
    // Radius 0 still finds an object whose centre lies within its own major axis.
    const TZorvDsos near0 = DsosNear(list, 1.0, 0.5, 0);
    // The object at the very centre has no size, and 0 < 0 is false, so it is left out until the
    // radius grows to 1e-9 in the next check.
    ASSERT_EQ(near0.size(), 1u);
    EXPECT_DOUBLE_EQ(near0[0].MajAx, 60);
    EXPECT_EQ(DsosNear(list, 1.0, 0.5, 1e-9).size(), 2u);
    EXPECT_EQ(DsosNear(list, 1.0, 0.5, 2 * kDeg).size(), 3u);
    EXPECT_NEAR(DsoSeparation(0, 0, 0, 1), 1, 1e-6);
    // Opposite points have the largest separation there is; the result must reach pi and not
    // become NaN through rounding.
    EXPECT_NEAR(DsoSeparation(0, 0, kPi, 0), kPi, 1e-6);
}

// ---- against the real OpenNGC catalogue that KStars installs -----------------------------------

class SkyDsoInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists("/usr/share/kstars/OpenNGC.kscat")) return;
        dir_ = new zorvtest::TempDir();
        const auto r = zorvtest::RunPython(
            zorvtest::ReadFileBytes(ZORV_SOURCE_DIR "/tests/sky/openngc_export.py"), {dir_->path().string()});
        rows_ = r.exitCode == 0 ? std::atoi(r.output.c_str()) : -1;
        exportLog_ = r.output;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // This check has to come first: without the KStars file dir_ is null and rows_ is 0, so
        // the count below would fail for the wrong reason and File() would dereference null.
        ZORV_REQUIRE_PROGRAM("/usr/share/kstars/OpenNGC.kscat");
        ASSERT_GT(rows_, 13000) << exportLog_;
    }
    static std::string File(const std::string& Name) { return dir_->file(Name); }
    static zorvtest::TempDir* dir_;
    static int rows_;
    static std::string exportLog_;
};
zorvtest::TempDir* SkyDsoInterop::dir_ = nullptr;
int SkyDsoInterop::rows_ = 0;
std::string SkyDsoInterop::exportLog_;

TEST_F(SkyDsoInterop, ReadsOpenNgcWithItsAddendum) {
    EXPECT_EQ(rows_, 13960);
    TZorvDsos list;
    std::string err;
    ASSERT_TRUE(LoadDsoCatalog(File("NGC.csv"), list, err)) << err;
    // Stars, double stars and "other" rows are not drawn.
    const auto r =
        zorvtest::RunPython("import sqlite3\n"
                            "c=sqlite3.connect('/usr/share/kstars/OpenNGC.kscat')\n"
                            "print(c.execute('select count(*) from cat where type not in (0,17,255)')"
                            ".fetchone()[0])\n");
    // The expected number is counted in the source database itself, so it checks the export and
    // the reader together.
    EXPECT_EQ(int(list.size()), std::atoi(r.output.c_str()));
    const TZorvDso* m31 = Find(list, "M31");
    ASSERT_NE(m31, nullptr);
    EXPECT_EQ(m31->Name, "NGC0224");
    EXPECT_EQ(m31->Kind, zdkGalaxy);
    // The tolerance is 0.1 arcsecond, written in degrees.
    EXPECT_NEAR(m31->RA / kDeg, 10.684791666666664, 0.1 / 3600);
    EXPECT_NEAR(m31->Dec / kDeg, 41.26905555555555, 0.1 / 3600);
    EXPECT_NEAR(m31->MajAx, 177.83, 1e-9);
    EXPECT_EQ(Find(list, "M13")->Kind, zdkGlobular);
    EXPECT_EQ(Find(list, "M42")->Kind, zdkNebula);
    EXPECT_EQ(Find(list, "M57")->Kind, zdkPlanetary);
    ASSERT_NE(Find(list, "M45"), nullptr); // from the addendum
    EXPECT_EQ(Find(list, "M45")->Kind, zdkOpenCluster);
    EXPECT_EQ(Find(list, "M40"), nullptr); // a double star
    // A set counts each Messier number once, even if several rows carry it.
    std::set<std::string> messier;
    for (const auto& d : list)
        if (!d.Messier.empty()) messier.insert(d.Messier);
    EXPECT_EQ(messier.size(), 107u); // 109 Messier objects less M40 and the star cloud M24 ("*Ass" stays)
}

TEST_F(SkyDsoInterop, ReadsTheAstapListAndRanksNames) {
    TZorvDsos list;
    std::string err;
    ASSERT_TRUE(LoadDsoCatalog(File("deep_sky.csv"), list, err)) << err;
    EXPECT_GT(list.size(), 10000u);
    const TZorvDso* m31 = Find(list, "M31");
    ASSERT_NE(m31, nullptr);
    EXPECT_EQ(m31->Kind, zdkGalaxy);
    EXPECT_EQ(Find(list, "M13")->Kind, zdkGlobular);
    EXPECT_EQ(Find(list, "M57")->Kind, zdkPlanetary);

    TObjectCatalog cat;
    ASSERT_GT(cat.Load(File("deep_sky.csv")), 10000);
    // A fixed time replaces the real clock, so the searches do not depend on when the test runs.
    // The clock is global and is put back at the end for the tests that follow.
    CatalogClock = [] { return 45000.0; };
    auto first = [&](const char* q, size_t n) {
        std::vector<std::string> r;
        for (const auto& o : cat.Search(q, int32_t(n)))
            r.push_back(FirstAlias(o.Name));
        return r;
    };
    // The query is in lower case and still finds M31. In the next checks an exact name ranks
    // before longer names that begin with the query, so NGC70 precedes NGC700.
    EXPECT_EQ(first("m31", 1), std::vector<std::string>{"M31"});
    // Equal scores keep the file's order, where M32 (NGC 221) comes before M30 (NGC 7099).
    EXPECT_EQ(first("M3", 2), (std::vector<std::string>{"M3", "M32"}));
    EXPECT_EQ(first("NGC70", 2), (std::vector<std::string>{"NGC70", "NGC700"}));
    const auto ring = cat.Search("ring", 5);
    ASSERT_FALSE(ring.empty());
    bool hasRingNebula = false;
    for (const auto& o : ring)
        hasRingNebula |= o.Name.find("Ring Nebula") != std::string::npos;
    EXPECT_TRUE(hasRingNebula);
    CatalogClock = [] { return NowUTC(); };
}

TEST_F(SkyDsoInterop, NearbyObjectsAgreeWithAstropy) {
    ZORV_REQUIRE_PYTHON("astropy");
    TZorvDsos list;
    std::string err;
    ASSERT_TRUE(LoadDsoCatalog(File("NGC.csv"), list, err));
    const std::string table = File("objects.txt");
    {
        // The inner block closes the file, which flushes it before Python opens it. Lines follow
        // list order, so the row numbers that Python prints are indices into list, and 17 digits
        // bring each double back unchanged.
        std::ofstream out(table);
        out.precision(17);
        for (const auto& d : list)
            out << d.RA << " " << d.Dec << " " << d.MajAx << "\n";
    }
    struct {
        double RA, Dec, R;
    } fields[] = {
        {0.186, 0.720, 2 * kDeg}, {3.3, -0.2, 5 * kDeg}, {4.9, 1.5, 3 * kDeg}, {0.01, 0.1, 4 * kDeg}};
    std::ostringstream args;
    args.precision(17);
    for (const auto& f : fields)
        args << f.RA << "," << f.Dec << "," << f.R << ";";
    // Python sorts the objects of each field into two groups: clearly inside the limit, and within
    // 1e-6 radian (about 0.2 arcsecond) of it. Rounding may put the second group on either side,
    // so it is kept out of the strict comparison.
    const auto r = zorvtest::RunPython("import sys, numpy as np\n"
                                       "from astropy.coordinates import SkyCoord\n"
                                       "import astropy.units as u\n"
                                       "t = np.loadtxt(sys.argv[1])\n"
                                       "objs = SkyCoord(t[:,0]*u.rad, t[:,1]*u.rad)\n"
                                       "for f in sys.argv[2].strip(';').split(';'):\n"
                                       "    ra, dec, r = map(float, f.split(','))\n"
                                       "    sep = objs.separation(SkyCoord(ra*u.rad, dec*u.rad)).rad\n"
                                       "    lim = r + np.radians(t[:,2]/60)\n"
                                       "    sure = np.where(sep < lim - 1e-6)[0]\n"
                                       "    near = np.where(np.abs(sep - lim) <= 1e-6)[0]\n"
                                       "    print(' '.join(map(str, sure)), '|', ' '.join(map(str, near)))\n",
                                       {table, args.str()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    size_t total = 0;
    for (const auto& f : fields) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        const size_t bar = line.find('|');
        std::set<size_t> sure, border;
        std::istringstream a(line.substr(0, bar)), b(line.substr(bar + 1));
        for (size_t i; a >> i;)
            sure.insert(i);
        for (size_t i; b >> i;)
            border.insert(i);
        total += sure.size();
        std::set<size_t> ours;
        // A full scan with DsoSeparation gives the indices, which DsosNear does not return.
        // DsosNear must match its count exactly, border cases included, as both use the same
        // separation; after the border cases are removed, the scan must equal astropy's set.
        for (size_t i = 0; i < list.size(); ++i)
            if (DsoSeparation(f.RA, f.Dec, list[i].RA, list[i].Dec) < f.R + list[i].MajAx / 60 * kDeg)
                ours.insert(i);
        const TZorvDsos near = DsosNear(list, f.RA, f.Dec, f.R);
        EXPECT_EQ(near.size(), ours.size());
        for (size_t i : border)
            ours.erase(i);
        EXPECT_EQ(ours, sure);
    }
    // Guards against a pass in which both sides agree merely because the fields are empty.
    EXPECT_GT(total, 40u);
}

TEST_F(SkyDsoInterop, CachedListIsLoadedOncePerPath) {
    zorvtest::TempDir config;
    ConfigDirScope scope(config.path().string() + "/");
    fs::create_directories(config.path() / "OpenNGC");
    fs::copy_file(File("deep_sky.csv"), config.path() / "deep_sky.csv");
    SetCatalogMode(cmCapture);
    CatalogPath = dir_->path().string() + "/deep_sky.csv"; // its folder also holds NGC.csv
    // The counter runs for the whole process and other tests may have raised it, so the checks
    // below use differences.
    const int32_t loads = DsoCatalogueLoads();
    const TZorvDsos a = GetDsoCatalogue();
    EXPECT_GT(a.size(), 12000u); // NGC.csv beats the configuration folder's deep_sky.csv
    // The first name shows which file was read as well, since the ASTAP list names objects by
    // their first alias.
    EXPECT_EQ(a[0].Name.substr(0, 2), "IC");
    EXPECT_EQ(GetDsoCatalogue().size(), a.size());
    EXPECT_EQ(DsoCatalogueLoads(), loads + 1);
    // This folder does not exist, so the search falls back to the configuration folder, where the
    // OpenNGC subfolder is empty and deep_sky.csv is the one candidate.
    CatalogPath = config.path().string() + "/nothing/deep_sky.csv";
    const TZorvDsos b = GetDsoCatalogue();
    EXPECT_LT(b.size(), a.size()); // the configuration folder's ASTAP list
    EXPECT_GT(b.size(), 10000u);
    EXPECT_EQ(DsoCatalogueLoads(), loads + 2);

    // The simulator's threads ask at the same time: one loads, all get the whole list.
    SetCatalogMode(cmSimulator);
    // The path differs from the previous one, so 24 requests from eight threads must cost exactly
    // one load. Plain assignment is used while no other thread runs; once threads are reading, the
    // path is changed through SetCatalogPath.
    CatalogPath = File("NGC.csv");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k)
                if (GetDsoCatalogue().size() != a.size()) ++wrong;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(DsoCatalogueLoads(), loads + 3);
    // The path may change while renderers ask; each gets one whole list or the other.
    const size_t astapCount = b.size();
    // Either size is right here, as timing decides which path a thread sees. A third size would
    // mean a list caught half loaded. Loads are not counted, because their number depends on
    // timing too.
    std::atomic<int> odd{0};
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                const size_t n = GetDsoCatalogue().size();
                if (n != a.size() && n != astapCount) ++odd;
            }
        });
    for (int k = 0; k < 3; ++k) {
        SetCatalogPath(config.path().string() + "/deep_sky.csv");
        SetCatalogPath(File("NGC.csv"));
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(odd.load(), 0);
    SetCatalogMode(cmCapture);
    CatalogPath.clear();
}
