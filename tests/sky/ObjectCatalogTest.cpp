/*
 * Tests the object catalogue: name and query parsing, reading the CSV, ranking of search hits,
 * solar system bodies and the shared instance that follows CatalogPath. The fixture writes a small
 * catalogue and loads it into its own object, while the shared one is loaded on demand through
 * LoadSharedCatalog. Clock, site, mode and path are globals, so SetUp fixes the first three before
 * a fixture test and TearDown restores the clock and drops the shared catalogue. The name and
 * outline tests need none of this and run without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "TestSupport.h"
#include "uObjectCatalog.h"

namespace {

// A small deep_sky.csv: the header lines, objects the ranking cases need, and lines the
// reader must skip.
const char* kCatalogue = "RA[0.1s],DEC[\"],name,length[0.1'],width,pa\n"
                         "ASTAP deep sky list\n"
                         "25644,148876,M31/NGC224/Andromeda_Galaxy,1780,700,35\n"
                         "492810,102810,M3/NGC5272,180\n"
                         "10800,108000,NGC70/UGC174,14,9\r\n"
                         "10900,108000,NGC700,5,5\n"
                         "11000,108000,HCG2_NGC70B,3\n"
                         "11100,108000,NP_NGC70\n"
                         "abc,108000,NGC7000\n"
                         "11200,108000\n"
                         "11300,108000,\"NGC71\",4\n"
                         "11400,108000,M31,10,10.04\n"
                         "11500,108000,M 31/NGC 224,4\n"
                         "800000,-300000,Sh2-155/Cave_Nebula,500\n";

// Holds a loaded catalogue for the tests that search, and puts the globals the searches depend on
// into a known state.
class ObjectCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.file("deep_sky.csv");
        zorvtest::WriteFileBytes(file_, kCatalogue);
        cat_.Load(file_);
        CatalogClock = [] { return 45000.0; }; // 2023-03-15
        SearchLatitude = SearchLongitude = std::nan("");
        // Set anew each time because the shared catalogue test ends in cmSimulator, which would
        // otherwise carry over to the next fixture test.
        SetCatalogMode(cmCapture);
    }
    // The clock hook and the shared catalogue outlive the fixture, so they are put back here for
    // whatever test runs next.
    void TearDown() override {
        CatalogClock = [] { return NowUTC(); };
        FreeSharedCatalog();
        CatalogPath.clear();
    }
    // Reduces hits to their names, so that one comparison checks both which objects were found and
    // their order.
    std::vector<std::string> Names(const TSkyObjectArray& a) {
        std::vector<std::string> r;
        for (const auto& o : a)
            r.push_back(o.Name);
        return r;
    }
    zorvtest::TempDir dir_;
    std::string file_;
    TObjectCatalog cat_;
};

} // namespace

TEST(ObjectNameTest, TextRoutines) {
    EXPECT_EQ(NormalizeObjectName("ngc-7000"), "NGC7000");
    EXPECT_EQ(NormalizeObjectName(" sh2_155\t"), "SH2155");
    std::string text, key;
    // The text is the first alias as typed, and the key lists the normalised aliases between bars.
    // A query with a single name gets no key.
    ParseObjectQuery("  M 31 / NGC 224 ", text, key);
    EXPECT_EQ(text, "M 31");
    EXPECT_EQ(key, "|M31|NGC224|");
    // Both strings still hold the last result, so the empty values also prove that the outputs are
    // cleared.
    ParseObjectQuery(" / - / ", text, key);
    EXPECT_EQ(text, "");
    EXPECT_EQ(key, "");
    ParseObjectQuery("  m31 ", text, key);
    EXPECT_EQ(text, "m31");
    EXPECT_EQ(key, "");
    EXPECT_EQ(FirstAlias("M 31 / NGC 224"), "M 31");
    EXPECT_EQ(ObjectLabel(TSkyObject{"M 31 / NGC 224", 0, 0, 0, 0, 0}), "M31");

    // Axes that are nearly equal print as one size, a missing second axis is left out, and with no
    // size at all only the name remains.
    struct {
        double A, B;
        const char* Text;
    } sizes[] = {{10, 10.04, "X, 10.0′"}, {10, 5, "X, 10.0′ × 5.0′"}, {0, 0, "X"}, {3.25, 0, "X, 3.2′"}};
    for (const auto& s : sizes)
        EXPECT_EQ(ObjectDisplayText(TSkyObject{"X", 0, 0, s.A, s.B, 0}), s.Text);

    const TSkyObject sh2{"Sh2-155 / Cave Nebula", 0, 0, 0, 0, 0};
    // Filter 0 lets this object through as well as its own filter, 4.
    EXPECT_TRUE(InCatalogFilter(sh2, 4));
    EXPECT_FALSE(InCatalogFilter(sh2, 2));
    EXPECT_TRUE(InCatalogFilter(sh2, 0));
    EXPECT_TRUE(InCatalogFilter(TSkyObject{"NGC7000", 0, 0, 0, 0, 0}, 2));
    // The prefix alone is not enough; a number has to follow it.
    EXPECT_FALSE(InCatalogFilter(TSkyObject{"NGC", 0, 0, 0, 0, 0}, 2));
    // The name starts with M, yet filter 1 must not take it.
    EXPECT_FALSE(InCatalogFilter(TSkyObject{"MEL 20", 0, 0, 0, 0, 0}, 1));
}

TEST(ObjectNameTest, OutlineIsAnEllipseAroundTheObject) {
    const TSkyObject o{"X", 10.0, 60.0, 30, 10, 0};
    std::vector<double> ra, dec;
    ObjectOutline(o, 48, ra, dec);
    ASSERT_EQ(ra.size(), 48u);
    // A major axis of 30' reaches 15' from the centre, which is 0.25 degrees.
    EXPECT_NEAR(dec[0], 60.25, 1e-12); // PA 0: the major axis points north
    EXPECT_NEAR(ra[0], 10.0, 1e-12);
    EXPECT_NEAR(dec[12], 60.0, 1e-12);
    // Point 12 of 48 is a quarter turn on, at the end of the minor axis. RA is in hours, so the
    // difference is multiplied by 15 and by the cosine of the declination to give degrees on the
    // sky: 5' or 0.0833.
    EXPECT_NEAR((ra[12] - 10.0) * 15 * std::cos(60.0 * M_PI / 180), 10.0 * 0.5 / 60, 1e-9);
    const TSkyObject tiny{"X", 0, 0, 0, 0, 0}; // sizes below 1' are drawn as 1'
    ObjectOutline(tiny, 4, ra, dec);
    EXPECT_NEAR(dec[0], 0.5 / 60, 1e-12);
}

TEST_F(ObjectCatalogTest, ReadsTheUsableLines) {
    // Two header lines, NP_, non-numeric RA and the short line are skipped; CRLF and a quoted
    // name are read as they stand.
    ASSERT_EQ(cat_.Count(), 9);
    const TSkyObject m31 = cat_.GetObject(0);
    EXPECT_EQ(m31.Name, "M31 / NGC224 / Andromeda Galaxy");
    EXPECT_EQ(cat_.Keys[0], "|M31|NGC224|ANDROMEDAGALAXY|");
    // RA is stored in tenths of a second, 36000 to the hour, so 25644 is about 0.712 hours. Dec is
    // in arcseconds.
    EXPECT_NEAR(m31.RA, 25644 / 36000.0, 1e-12);
    EXPECT_NEAR(m31.Dec, 148876 / 3600.0, 1e-12);
    // Lengths are in tenths of an arcminute: 1780 becomes 178.
    EXPECT_DOUBLE_EQ(m31.SizeA, 178);
    EXPECT_DOUBLE_EQ(m31.SizeB, 70);
    EXPECT_DOUBLE_EQ(m31.PA, 35);
    EXPECT_DOUBLE_EQ(cat_.GetObject(1).SizeB, 18); // no width: the length
    EXPECT_EQ(cat_.GetObject(2).Name, "NGC70 / UGC174");
    EXPECT_EQ(cat_.GetObject(5).Name, "\"NGC71\"");
    EXPECT_DOUBLE_EQ(cat_.GetObject(8).Dec, -300000 / 3600.0);
}

// A whole alias ranks before a prefix, and a prefix before a match inside a name. For "NGC70" that
// puts NGC70 first, then NGC700, then HCG2 NGC70B. A query with several aliases prefers the object
// with the same alias list, which lifts "M 31 / NGC 224" over the two earlier M31 lines.
TEST_F(ObjectCatalogTest, RanksExactPrefixAndSubstringMatches) {
    struct {
        const char* Query;
        std::vector<std::string> Expect;
    } cases[] = {
        {"m31", {"M31 / NGC224 / Andromeda Galaxy", "M31", "M 31 / NGC 224"}},
        {"M3", {"M3 / NGC5272", "M31 / NGC224 / Andromeda Galaxy", "M31"}},
        {"NGC70", {"NGC70 / UGC174", "NGC700", "HCG2 NGC70B"}},
        {"M 31 / NGC 224", {"M 31 / NGC 224", "M31 / NGC224 / Andromeda Galaxy", "M31"}},
        {"cave", {"Sh2-155 / Cave Nebula"}},
        {"m", {"M3 / NGC5272", "M31 / NGC224 / Andromeda Galaxy", "M31"}}, // prefixes only
        {"", {}},
        {"  ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Query);
        EXPECT_EQ(Names(cat_.Search(c.Query, 3)), c.Expect);
    }
    // Ties keep catalogue order; the full ranking of M3 ends with the later M31 alias.
    EXPECT_EQ(Names(cat_.Search("M3", 10)).size(), 4u);
    TSkyObject best;
    EXPECT_TRUE(cat_.FindBest("ngc 700", best));
    EXPECT_EQ(best.Name, "NGC700");
    // A leftover name is planted so that the next call shows a failed search clears the result.
    best.Name = "x";
    EXPECT_FALSE(cat_.FindBest("nothing-here", best));
    EXPECT_EQ(best.Name, "");
    EXPECT_TRUE(cat_.Search("M31", 0).empty());
}

// Bodies are found by their English or Czech name, and accents may be left out: "Mesic" finds
// Měsíc.
TEST_F(ObjectCatalogTest, PlanetsComeFirstAndAreNeverCut) {
    const TSkyObjectArray ma = cat_.Search("ma", 1);
    ASSERT_EQ(ma.size(), 1u);
    EXPECT_EQ(ma[0].Name, "Mars");
    const TSkyObjectArray moon = cat_.Search("Mesic", 5);
    ASSERT_EQ(moon.size(), 1u);
    EXPECT_EQ(moon[0].Name, "Moon / Měsíc");
    EXPECT_GT(moon[0].SizeA, 29);
    EXPECT_LT(moon[0].SizeA, 34);
    // One letter is too short to name a body, which is why the search for "m" above lists no
    // planets.
    EXPECT_EQ(FindSolarSystemBodies("m").size(), 0u);
    // The Moon matches through its second name, as "Moon" itself does not start with "me".
    EXPECT_EQ(Names(FindSolarSystemBodies("me")),
              (std::vector<std::string>{"Mercury / Merkur", "Moon / Měsíc"}));
    EXPECT_EQ(Names(FindSolarSystemBodies("nep")), (std::vector<std::string>{"Neptune / Neptun"}));
    // The moment comes through the clock hook: another date moves Mars.
    const TSkyObject mars1 = FindSolarSystemBodies("mars")[0];
    // 200 days later, enough to move Mars by well over half an hour of RA.
    CatalogClock = [] { return 45200.0; };
    const TSkyObject mars2 = FindSolarSystemBodies("mars")[0];
    EXPECT_GT(std::fabs(mars1.RA - mars2.RA), 0.5);
}

// Walks one global path through its states; the steps build on each other, so their order matters.
TEST_F(ObjectCatalogTest, SharedCatalogueFollowsThePath) {
    CatalogPath.clear();
    EXPECT_EQ(LoadSharedCatalog(), nullptr);
    EXPECT_EQ(CatalogError, "Object catalog not found (deep_sky.csv in the ASTAP folder).");
    CatalogPath = file_;
    TObjectCatalog* a = LoadSharedCatalog();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CatalogError, "");
    EXPECT_EQ(a->Count(), 9);
    // Comparing pointers shows that the file was not read again.
    EXPECT_EQ(LoadSharedCatalog(), a); // same path: the loaded instance
    const std::string other = dir_.file("other.csv");
    // There are no header lines here, and the first line still counts: headers are passed over
    // because they do not parse, not by their number.
    zorvtest::WriteFileBytes(other, "100,100,X1\n");
    CatalogPath = other;
    TObjectCatalog* b = LoadSharedCatalog();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Count(), 1);
    // After a failure every use tries again.
    CatalogPath = dir_.file("missing.csv");
    EXPECT_EQ(LoadSharedCatalog(), nullptr);
    // The file appears at the very path that has just failed, so the path stays unchanged and only
    // a new attempt can find it.
    zorvtest::WriteFileBytes(CatalogPath, "100,100,X1\n200,200,X2\n");
    ASSERT_NE(LoadSharedCatalog(), nullptr);
    EXPECT_EQ(LoadSharedCatalog()->Count(), 2);
    // The simulator loads names only from a file called deep_sky.csv.
    SetCatalogMode(cmSimulator);
    // This file loaded in capture mode above, so its name is the only reason for the refusal.
    CatalogPath = other;
    EXPECT_EQ(LoadSharedCatalog(), nullptr);
    CatalogPath = file_;
    EXPECT_NE(LoadSharedCatalog(), nullptr);
}

TEST_F(ObjectCatalogTest, DeepSkyCsvBesideTheSolver) {
    const std::string solver = dir_.file("astap_cli");
    zorvtest::WriteFileBytes(solver, "");
    // The solver file is empty; only its folder matters, where SetUp has put deep_sky.csv.
    EXPECT_EQ(DeepSkyCsvPath(solver), file_);
    EXPECT_EQ(DeepSkyCsvPath(""), "");
    // DeepSkyCsvFallbacks gives access to the list itself, and auto makes a copy of it. The checks
    // below are EXPECT and not ASSERT, so a failed one does not return before the list is
    // restored.
    const auto saved = DeepSkyCsvFallbacks();
    DeepSkyCsvFallbacks() = {file_};
    EXPECT_EQ(DeepSkyCsvPath("/nowhere/astap_cli"), file_);
    // A fallback that does not exist is not returned, so the result is empty.
    DeepSkyCsvFallbacks() = {dir_.file("none.csv")};
    EXPECT_EQ(DeepSkyCsvPath("/nowhere/astap_cli"), "");
    DeepSkyCsvFallbacks() = saved;
}
