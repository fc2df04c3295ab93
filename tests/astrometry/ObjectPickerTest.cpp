// The object picker's model on a scripted catalogue, then on a small deep_sky.csv through the
// program's shared catalogue.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "TestSupport.h"
#include "ZorvStarDb.h"
#include "uObjectPicker.h"
#include "uPlateSolve.h"

namespace {

// RA is in hours and Dec in degrees, as the factor 15 on RA in the name list test below shows. The
// last three members are the same for each object, because no test here looks at them.
TSkyObject Obj(const std::string& Name, double RA, double Dec) {
    return {Name, RA, Dec, 1, 1, 0};
}

// Keeps the objects in memory, so a test decides what the catalogue holds, whether it is there at
// all and in which order its objects come.
class TScriptedCatalog : public TPickerCatalog {
public:
    bool Has = true;
    TSkyObjectArray All;
    // Counts the calls of Search, so that a test can prove that a find never reached the
    // catalogue.
    int Searches = 0;
    bool Available() override { return Has; }
    // Query and name are normalized the same way and compared as substrings, so "M1" also brings
    // M10 to M19. Matches keep the order of All, and those beyond MaxCount are left out.
    TSkyObjectArray Search(const std::string& Query, int32_t MaxCount) override {
        ++Searches;
        TSkyObjectArray out;
        std::string q = NormalizeObjectName(Query);
        for (const auto& o : All)
            if (NormalizeObjectName(o.Name).find(q) != std::string::npos && int32_t(out.size()) < MaxCount)
                out.push_back(o);
        return out;
    }
    const TSkyObjectArray& Objects() override { return All; }
    // Answers to the exact text "Mars" only and does not depend on Has, so a planet can be found
    // while the star catalogue is missing.
    TSkyObjectArray SolarSystem(const std::string& Query) override {
        return Query == "Mars" ? TSkyObjectArray{Obj("Mars", 3, 20)} : TSkyObjectArray{};
    }
    std::string ErrorText() override {
        return "Object catalog not found (deep_sky.csv in the ASTAP folder).";
    }
};

} // namespace

TEST(ObjectPicker, FindAndFilters) {
    TScriptedCatalog cat;
    // Gives M1 / NGC 1000 up to M60 / NGC 1059. Dec climbs by 3° from one object to the next, so
    // the first in file order are the far-southern ones that the horizon filter has to drop.
    for (int i = 0; i < 60; ++i)
        cat.All.push_back(
            Obj("M" + std::to_string(i + 1) + " / NGC " + std::to_string(1000 + i), i * 0.4, -80 + 3 * i));
    // Sits at index 3, between M3 and M4, as the one object without a Messier name.
    cat.All.insert(cat.All.begin() + 3, Obj("NGC 7000 / North America", 21, 44));
    TObjectPickerModel p(cat);
    std::vector<std::string> picked;
    p.OnSelect = [&](const TSkyObject& o) { picked.push_back(o.Name); };

    p.Find(); // empty field, no filter: nothing
    // A find with neither text nor filter must stop before the catalogue is asked, not merely
    // throw the result away.
    EXPECT_EQ(cat.Searches, 0);
    EXPECT_TRUE(p.Status.empty());

    p.CatalogFilter = 1; // Messier, empty field: the first 40 in file order
    p.Find();
    ASSERT_EQ(p.Matches.size(), 40u);
    // Index 3 of the catalogue holds NGC 7000. Finding M4 here proves that the filter skipped it
    // and closed the gap instead of just cutting the list at 40.
    EXPECT_EQ(p.Matches[3].Name, "M4 / NGC 1003");
    EXPECT_EQ(p.Status, "40 matches – select from the list");
    EXPECT_TRUE(p.DroppedDown);

    // The horizon filter without a site restricts nothing.
    p.HorizonOnly = true;
    // OnGetSite is still unset here, so there is no latitude to work out an altitude from.
    p.Find();
    EXPECT_EQ(p.Matches.size(), 40u);
    // With a site at latitude 50 the far-southern objects go.
    p.OnGetSite = [](double& lat, double& lon) {
        lat = 50;
        lon = 15;
        return true;
    };
    // A fixed time makes the altitudes, and so the number of matches, the same on each run.
    p.Now = [] { return 45000.5; };
    p.Find();
    EXPECT_LT(p.Matches.size(), 40u);
    // At latitude 50 an object culminates at 40° + Dec, so nothing south of -40 ever rises,
    // whatever the time. M14 with Dec -41 reaches only -1°, for example.
    for (const auto& o : p.Matches)
        EXPECT_GT(o.Dec, -40);
    // The filters and the site go back to neutral, or they would also narrow the text searches
    // that follow.
    p.HorizonOnly = false;
    p.CatalogFilter = 0;
    p.OnGetSite = nullptr;

    // A single match is shown at once, even when it does not equal the query.
    p.Text = "america";
    p.Find();
    // The list of picks has not been cleared since the start, so a size of one also proves that
    // the filtered finds above, with their many matches, selected nothing by themselves.
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked.back(), "NGC 7000 / North America");
    // Several matches: the first is taken at once only when it carries the query as a whole alias.
    p.Text = "M1";
    // M10 to M19 match as well, but M1 comes first in file order and has "M1" as a whole alias, so
    // it is taken and the call returns true.
    EXPECT_TRUE(p.SearchFor("M1"));
    EXPECT_EQ(picked.back(), "M1 / NGC 1000");
    // All names from NGC 1000 to NGC 1059 contain the query, yet none has it as a whole alias. The
    // call returns false and leaves the choice to the user.
    EXPECT_FALSE(p.SearchFor("NGC 10"));
    // Position 2 means that a count of two digits stands in front of the text.
    EXPECT_EQ(p.Status.find(" matches – select from the list"), 2u);
    // The index is zero-based and refers to the matches of the last search, which begin M1, M2,
    // M3.
    p.PickIndex(2);
    EXPECT_EQ(picked.back(), "M3 / NGC 1002");
    // SearchFor ignores the filters.
    p.CatalogFilter = 3;
    EXPECT_TRUE(p.SearchFor("M5"));
    // The flag must be down again once the search has returned.
    EXPECT_FALSE(p.Searching);
    p.CatalogFilter = 0;

    p.Text = "M99x";
    p.Find();
    // With no filter set the message quotes the query as typed, since nothing but the name can be
    // the reason.
    EXPECT_EQ(p.Status, "Object \"M99x\" not found.");
    EXPECT_EQ(p.StatusColor, pcError);
    p.CatalogFilter = 2;
    p.Text = "Zeta";
    p.Find();
    // "Zeta" is in no name either, but with a filter set the message changes, because the filter
    // may be what hides the object.
    EXPECT_EQ(p.Status, "No object matches the search and the filter.");
}

// The planets come from SolarSystem and not from the file, so a missing file may only spoil the
// search for other objects.
TEST(ObjectPicker, WithoutCatalogueThePlanetsStillWork) {
    TScriptedCatalog cat;
    cat.Has = false;
    TObjectPickerModel p(cat);
    p.Text = "Mars";
    p.Find();
    ASSERT_EQ(p.Matches.size(), 1u);
    // A single match is shown at once, so the status line already begins with its name.
    EXPECT_EQ(p.Status.find("Mars"), 0u);
    p.Text = "Vega";
    p.Find();
    // The reason given by the catalogue replaces the plain "not found" message, which would
    // wrongly blame the name.
    EXPECT_EQ(p.Status, "Object catalog not found (deep_sky.csv in the ASTAP folder).");
    EXPECT_EQ(p.StatusColor, pcError);
}

TEST(ObjectPicker, AltitudeInTheStatusLine) {
    TScriptedCatalog cat;
    TObjectPickerModel p(cat);
    p.Now = [] { return 45000.0; };
    p.OnGetSite = [](double& lat, double& lon) {
        lat = 50;
        lon = 15;
        return true;
    };
    // At 0.7° from the pole the altitude stays within about 0.7° of the latitude 50, and the
    // azimuth within about 1.1° of north, which is 0.7 / cos 50°. The accepted texts cover both
    // sides of north, where the azimuth jumps from 359° to 0°.
    p.ShowObject(Obj("Polaris", 2.5, 89.3)); // near the pole: altitude about the latitude, north
    EXPECT_TRUE(p.Status.find(" · altitude 49°, azimuth 359°") != std::string::npos ||
                p.Status.find(" · altitude 50°, azimuth 0°") != std::string::npos ||
                p.Status.find(" · altitude 50°, azimuth 1°") != std::string::npos)
        << p.Status;
    // Culminates at 40 - 80 = -40°, so it is below the horizon at any time.
    p.ShowObject(Obj("South", 2.5, -80));
    EXPECT_NE(p.Status.find(" · below the horizon ("), std::string::npos);
    EXPECT_EQ(p.StatusHint, p.Status);
}

TEST(ObjectPicker, RealCatalogueFile) {
    zorvtest::TempDir dir;
    std::string file = dir.file("deep_sky.csv");
    // RA counts tenths of a second of time and Dec arc-seconds: 25644 is 2564.4 s or 0.712 h, and
    // 148876 is 41.35°. The M3 and Sh2-155 rows end early, so rows without the last fields are
    // covered too.
    zorvtest::WriteFileBytes(file, "RA[0.1s],DEC[\"],name,length[0.1'],width,pa\n"
                                   "25644,148876,M31/NGC224/Andromeda_Galaxy,1780,700,35\n"
                                   "492810,102810,M3/NGC5272,180\n"
                                   "800000,-300000,Sh2-155/Cave_Nebula,500\n");
    SetCatalogMode(cmCapture);
    CatalogPath = file;
    // Without an argument the model works on the shared catalogue, so the mode and the path are
    // set before it is used.
    TObjectPickerModel p;
    std::string picked;
    p.OnSelect = [&](const TSkyObject& o) { picked = o.Name; };
    // The query is lower case and only part of the alias Andromeda_Galaxy. It is taken because it
    // is the single match.
    EXPECT_TRUE(p.SearchFor("andromeda"));
    EXPECT_EQ(picked.find("M31"), 0u);
    p.Text = "";
    p.CatalogFilter = 4; // Sharpless
    p.Find();
    ASSERT_EQ(p.Matches.size(), 1u);
    EXPECT_EQ(p.Matches[0].Name.find("Sh2-155"), 0u);
    // Catalogue and path are shared by the whole process. Left as they are, the next test would
    // meet these three rows and a path into a deleted folder.
    FreeSharedCatalog();
    CatalogPath.clear();
}

// The name list the build writes beside the suite's solver from KStars' OpenNGC catalogue: each
// object is found by its names at the position OpenNGC gives, astropy measuring the distance.
TEST(ObjectPicker, BuiltNameListAtOpenNgcPositions) {
    const std::string kscat = "/usr/share/kstars/OpenNGC.kscat";
    ZORV_REQUIRE_PROGRAM(kscat);
    ZORV_REQUIRE_PYTHON("astropy");
    const std::string file = ZORV_BINARY_DIR "/programs/deep_sky.csv";
    ASSERT_TRUE(std::filesystem::exists(file)) << "the build writes " << file;
    SetCatalogMode(cmCapture);
    CatalogPath = file;
    // The queries vary in blanks, letter case and kind of name, and several lead to the same
    // object, so the aliases are tested as well as the positions.
    struct TCase {
        const char* Query;
        const char* Ident; // OpenNGC's identifier
        const char* Name;  // the start of the name shown
    } cases[] = {{"M 13", "NGC6205", "M13 / NGC6205 / Hercules Globular Cluster"},
                 {"M13", "NGC6205", "M13"},
                 {"M 31", "NGC0224", "M31 / NGC224 / Andromeda Galaxy"},
                 {"NGC 7000", "NGC7000", "NGC7000 / North America Nebula"},
                 {"Pleiades", "M 45", "M45 / Pleiades"},
                 {"andromeda galaxy", "NGC0224", "M31"}};
    std::string args;
    for (const TCase& c : cases) {
        TObjectPickerModel p;
        TSkyObject picked;
        p.OnSelect = [&](const TSkyObject& o) { picked = o; };
        SCOPED_TRACE(c.Query);
        ASSERT_TRUE(p.SearchFor(c.Query)) << p.Status;
        EXPECT_EQ(picked.Name.rfind(c.Name, 0), 0u) << picked.Name;
        // RA goes from hours to degrees, as the script expects. Each case ends with '|', and the
        // script strips the last one before it splits.
        args += fmt::format("{};{:.9f};{:.9f}|", c.Ident, picked.RA * 15, picked.Dec);
    }
    // Stars with a proper name come from KStars' star list; the planets lead every answer.
    TObjectPickerModel p;
    TSkyObject picked;
    p.OnSelect = [&](const TSkyObject& o) { picked = o; };
    ASSERT_TRUE(p.SearchFor("Vega"));
    EXPECT_EQ(picked.Name, "Vega / alp Lyr");
    EXPECT_NEAR(picked.RA, 18.6156, 0.001);
    EXPECT_NEAR(picked.Dec, 38.7836, 0.01);
    // Only the order counts here, so the return value is left aside: the planet must head the
    // list.
    p.SearchFor("Mars");
    ASSERT_FALSE(p.Matches.empty());
    EXPECT_EQ(p.Matches[0].Name, "Mars");

    const auto r = zorvtest::RunPython("import sqlite3, sys\n"
                                       "from astropy.coordinates import SkyCoord\n"
                                       "import astropy.units as u\n"
                                       "db = sqlite3.connect(sys.argv[1])\n"
                                       "for item in sys.argv[2].strip('|').split('|'):\n"
                                       "    ident, ra, dec = item.split(';')\n"
                                       "    ra0, dec0 = db.execute('select ra, dec from cat where "
                                       "catalog_identifier = ?', (ident,)).fetchone()\n"
                                       "    a = SkyCoord(float(ra) * u.deg, float(dec) * u.deg)\n"
                                       "    b = SkyCoord(ra0 * u.deg, dec0 * u.deg)\n"
                                       "    print(ident.replace(' ', '_'), a.separation(b).arcsec)\n",
                                       {kscat, args});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    std::string ident;
    double arcsec = 0;
    int n = 0;
    // One tenth of a second of time is 1.5 arc-seconds at the equator. Rounding to the nearest
    // step moves RA by up to 0.75 and Dec by up to 0.5, together about 0.9, which stays under the
    // limit. The script turns the blank in "M 45" into '_', so that each line reads as two fields.
    while (in >> ident >> arcsec) {
        ++n;
        // The list keeps tenths of a second of time and whole arc-seconds.
        EXPECT_LT(arcsec, 1.6) << ident;
    }
    // Without this count an empty output would pass, as the loop would compare nothing.
    EXPECT_EQ(n, int(std::size(cases))) << r.output;
    FreeSharedCatalog();
    CatalogPath.clear();
}

// Where the build found no OpenNGC list, the search says so instead of naming an ASTAP folder.
TEST(ObjectPicker, SaysWhyTheSuiteSolverHasNoNameList) {
    zorvtest::TempDir dir;
    // These settings belong to the whole process, so copies are taken here and put back at the
    // end.
    const auto saved = AstapCandidates();
    const auto savedDb = AstapDbDefaultFolders();
    const std::string savedSuite = SuiteSolverFile();
    const char* oldPath = std::getenv("PATH");
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    const std::string keep = oldPath ? oldPath : "";
    // With empty lists and a PATH that leads nowhere, an ASTAP installed on the machine cannot
    // supply a catalogue and change the message.
    AstapCandidates() = {};
    AstapDbDefaultFolders() = {};
    setenv("PATH", "/nowhere", 1);
    SuiteSolverFile() = dir.file("ZorvSolve");
    zorvtest::WriteFileBytes(SuiteSolverFile(), "#!/bin/sh\n");
    // The stub needs the execute permission to pass for a program.
    chmod(SuiteSolverFile().c_str(), 0755);
    // The build's step on a machine without kstars-data: it succeeds and writes no list (an old
    // one is removed).
    zorvtest::WriteFileBytes(dir.file("deep_sky.csv"), "stale\n");
    const auto gen = zorvtest::RunProgram({zorvtest::kDebianPython, ZORV_SOURCE_DIR "/programs/deep_sky_csv.py",
                                           dir.file("deep_sky.csv"), dir.file("missing/OpenNGC.kscat"),
                                           dir.file("missing/stars.dat")});
    EXPECT_EQ(gen.exitCode, 0) << gen.output;
    EXPECT_NE(gen.output.find("install kstars-data"), std::string::npos) << gen.output;
    // The stale file written above must be gone, or the search would go on using an outdated list.
    EXPECT_FALSE(std::filesystem::exists(dir.file("deep_sky.csv")));
    SetCatalogMode(cmCapture);
    CatalogPath.clear();
    // Drops whatever an earlier test loaded, so the model has to look for a catalogue itself.
    FreeSharedCatalog();
    TObjectPickerModel p;
    p.Text = "M 13";
    p.Find();
    EXPECT_EQ(p.Status, "Object catalog not found (deep_sky.csv in the ASTAP folder). The build wrote no "
                        "deep_sky.csv beside ZorvSolve because KStars' OpenNGC list was missing: install "
                        "kstars-data and build again.");
    // The row gives 60101.6 s or 16.69 h, and 131261 arc-seconds or 36.46°. Once the path is
    // cleared, the same model finds the new list beside the solver, so no new model is needed.
    zorvtest::WriteFileBytes(dir.file("deep_sky.csv"), "h\nh\n601016,131261,M13/NGC6205,165,0,0\n");
    CatalogPath.clear();
    EXPECT_TRUE(p.SearchFor("M 13")) << p.Status;
    FreeSharedCatalog();
    CatalogPath.clear();
    setenv("PATH", keep.c_str(), 1);
    AstapCandidates() = saved;
    AstapDbDefaultFolders() = savedDb;
    SuiteSolverFile() = savedSuite;
}
