/*
 * Checks how the simulator's settings travel from file text and command-line options into a
 * TRidAroConfig, and from there into the shared Sim values the simulated devices read. Most tests
 * write a small file into a temporary folder, load it and compare fields; others save, merge or
 * apply a config built from the defaults. The rest cover the derived optics figures, the number
 * readers and the search for star and deep-sky files. Two pieces of state outlive a config: the
 * Sim values written by ApplySimConfig and the program folder, so a test that changes the folder
 * must put it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "RidAroCmdLine.h"
#include "RidAroConfig.h"
#include "RidAroSimState.h"
#include "TestSupport.h"
#include "ZorvStarDb.h"

namespace fs = std::filesystem;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

namespace {

// Writes the text byte for byte, so a test can pass invalid bytes or odd spacing, then loads it
// into a new config. The file name is the same for each call, so a loop can share one folder and
// the last text counts.
TRidAroConfig LoadText(const TempDir& Dir, const std::string& Text) {
    const std::string f = Dir.file("ZorvRidAro.cfg");
    WriteFileBytes(f, Text);
    TRidAroConfig c;
    LoadSimConfig(c, f);
    return c;
}

} // namespace

TEST(RidAroConfig, LoadClampsNumbersAndRejectsDecimalCommasAndGarbage) {
    TempDir dir;
    // Two outcomes are mixed here. A readable number outside its limits moves to the nearest limit
    // (Port 80 becomes 1024, Bits 20 becomes 16), while text that is no number leaves the default
    // (Hot=abc stays 0.0002).
    const TRidAroConfig c = LoadText(dir, "[Server]\nPort=80\nIdleMinutes=99999\n"
                                          "[Sensor]\nBits=20\nHot=abc\n"
                                          "[View]\nPreviewExpS=0\nPreview=0\nCrosshair=yes\n"
                                          "[Focuser]\nStepsPerPx=-5\nSharpPos=-7\n"
                                          "[Optics]\nFocalMm=1,5\nMagLimit=nan\n"
                                          "[Camera]\nWidth=\xff\xfe\nHeight=1e9\nPixelUm=100\nColor=1\n");
    EXPECT_EQ(c.Port, 1024);
    EXPECT_EQ(c.IdleMinutes, 1440);
    EXPECT_EQ(c.Bits, 16);
    EXPECT_DOUBLE_EQ(c.Hot, 0.0002);
    EXPECT_DOUBLE_EQ(c.PreviewExpS, 0.01);
    EXPECT_FALSE(c.Preview);
    EXPECT_FALSE(c.Crosshair); // any value not starting with '1'
    EXPECT_DOUBLE_EQ(c.StepsPerPx, 0);
    // A negative sharp position passes unchanged, unlike the steps per pixel above, which stop at
    // 0.
    EXPECT_EQ(c.SharpPos, -7);
    // The file takes a decimal point only: 1,5 is neither 1.5 nor 1 but leaves the default.
    // ParseSimNumber, tested further down, does accept a comma.
    EXPECT_DOUBLE_EQ(c.FocalMm, 575.0);
    EXPECT_DOUBLE_EQ(c.MagLimit, 18.0);
    EXPECT_EQ(c.Width, 1936);
    EXPECT_EQ(c.Height, 1096); // not an int32 number: the default
    EXPECT_DOUBLE_EQ(c.PixelUm, 30);
    EXPECT_TRUE(c.Color);

    // A missing file must give exactly the defaults, compared over the whole config and not field
    // by field.
    TRidAroConfig missing;
    LoadSimConfig(missing, dir.file("none.cfg"));
    TRidAroConfig defaults;
    DefaultSimConfig(defaults);
    EXPECT_EQ(missing, defaults);
    EXPECT_FALSE(fs::exists(dir.file("none.cfg"))) << "loading never writes";
}

TEST(RidAroConfig, EveryNumberHasTheWindowsLimitsInTheFileAndOnTheCommandLine) {
    // Key, section, command-line option (empty: none), a value far out each way, the limits.
    const struct {
        const char *Section, *Key, *Option;
        double Min, Max;
        // A pointer to member lets one loop check a different field for each row, through
        // c.*C.Field.
        double TRidAroConfig::*Field;
    } Cases[] = {
        {"Sensor", "Cosmic", "-simcosmic", 0, 10, &TRidAroConfig::Cosmic},
        {"Sensor", "Hot", "-simhot", 0, 0.05, &TRidAroConfig::Hot},
        {"Sensor", "AmpGlow", "-simglow", 0, 1000, &TRidAroConfig::AmpGlow},
        {"Sky", "SatRate", "-simsat", 0, 20, &TRidAroConfig::SatRate},
        {"Sky", "Sqm", "", 15, 23, &TRidAroConfig::Sqm},
        {"Sky", "Extinction", "", 0, 1, &TRidAroConfig::Extinction},
        {"Sky", "Seeing", "", 0.3, 10, &TRidAroConfig::Seeing},
        {"Optics", "FocalMm", "-simfocal", 50, 20000, &TRidAroConfig::FocalMm},
        {"Optics", "MagLimit", "-simmag", 6, 22, &TRidAroConfig::MagLimit},
        {"Optics", "ApertureMm", "", 0, 2000, &TRidAroConfig::ApertureMm},
        {"Optics", "PADeg", "", -360, 360, &TRidAroConfig::PADeg},
        {"Optics", "Vignette", "", 0, 1, &TRidAroConfig::Vignette},
        {"Mount", "PEArcsec", "-simpe", 0, 120, &TRidAroConfig::PEArcsec},
        {"Mount", "PEPeriodS", "", 10, 2000, &TRidAroConfig::PEPeriodS},
        {"Mount", "PolarAltArcmin", "-simpolar", -600, 600, &TRidAroConfig::PolarAltArcmin},
        {"Mount", "PolarAzArcmin", "", -600, 600, &TRidAroConfig::PolarAzArcmin},
    };
    TempDir dir;
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Key);
        for (const char* V : {"1e30", "-1e30"}) {
            // The sign of the text picks the limit to expect: for Sqm, 1e30 must end at 23 and
            // -1e30 at 15.
            const double Want = V[0] == '-' ? C.Min : C.Max;
            const TRidAroConfig c = LoadText(dir, fmt::format("[{}]\n{}={}\n", C.Section, C.Key, V));
            EXPECT_DOUBLE_EQ(c.*C.Field, Want) << V;
            // An empty option text starts with the terminating zero, so rows without a
            // command-line option skip this half.
            if (*C.Option) {
                TRidAroConfig a;
                DefaultSimConfig(a);
                ApplyCommandLine({C.Option, V}, a);
                EXPECT_DOUBLE_EQ(a.*C.Field, Want) << V;
            }
        }
    }
    EXPECT_EQ(LoadText(dir, "[Optics]\nDust=99999\n").Dust, 20);
    // The second part of the pairs too.
    TRidAroConfig a;
    DefaultSimConfig(a);
    // Both options take two values split by a colon. In 5:1e30 the second part goes to PEPeriodS
    // and stops at 2000; in 1:-1e30 it goes to PolarAzArcmin and stops at -600.
    ApplyCommandLine({"-simpe", "5:1e30", "-simpolar", "1:-1e30"}, a);
    EXPECT_DOUBLE_EQ(a.PEPeriodS, 2000);
    EXPECT_DOUBLE_EQ(a.PolarAzArcmin, -600);
}

TEST(RidAroConfig, NewFileHasItsSectionsAndKeysInWriteOrderAndReadsBack) {
    TempDir dir;
    TRidAroConfig c;
    DefaultSimConfig(c);
    // These two values test the number format: a plain fraction, and one so small that fixed
    // decimals would write it as 0. Both lie inside their limits, so loading does not change them.
    c.FocalMm = 1250.5;
    c.Hot = 1e-20;
    SaveSimConfig(c, dir.file("ZorvRidAro.cfg"));
    const std::string text = ReadFileBytes(dir.file("ZorvRidAro.cfg"));
    // The complete text, byte for byte. A new key, another order or another number format in the
    // writer fails here and needs the same change in this text; empty strings are still written,
    // as a key with nothing after the equals sign.
    const std::string golden =
        "[General]\nVersion=1\n"
        "[Server]\nPort=32245\nIdleMinutes=30\nBindAddress=\n"
        "[Camera]\nColor=0\nWidth=1936\nHeight=1096\nPixelUm=2.9\n"
        "[Mount]\nKind=0\nAddress=\nDevice=\nConnectAtStart=0\nPEArcsec=0\nPEPeriodS=480\n"
        "PolarAltArcmin=0\nPolarAzArcmin=0\n"
        "[Focuser]\nKind=0\nAddress=\nDevice=\nConnectAtStart=0\nSharpPos=-1\nStepsPerPx=0\n"
        "[Wheel]\nKind=0\nAddress=\nDevice=\nConnectAtStart=0\n"
        "[Optics]\nFocalMm=1250.5\nApertureMm=0\nPADeg=0\nMagLimit=18\nAstapPath=\n"
        "Vignette=0.12\nDust=2\n"
        "[Sky]\nSqm=20.5\nExtinction=0.2\nSeeing=2.5\nRealSunMoon=0\nDso=1\nBodies=1\n"
        "SatRate=0.5\nDsoPath=\nStarCatalog=0\nStellariumPath=\nOwnCatalog=\nCdcPath=\n"
        "CatalogFolder=\n"
        "[Sensor]\nPtcFile=\nHot=1e-20\nCosmic=0.02\nAmpGlow=0\nBits=16\n"
        "[View]\nPreview=1\nPreviewExpS=1\nCrosshair=1\n";
    EXPECT_EQ(text, golden);
    TRidAroConfig back;
    LoadSimConfig(back, dir.file("ZorvRidAro.cfg"));
    // Equality of the whole config means that the written digits must give back the same doubles,
    // 1e-20 included.
    EXPECT_EQ(back, c);
}

TEST(RidAroConfig, SavingKeepsForeignKeysAndSections) {
    TempDir dir;
    const std::string f = dir.file("ZorvRidAro.cfg");
    // A comment line, an unknown key inside a known section and a whole unknown section: three
    // things the loader has no field for and the saver must carry over.
    WriteFileBytes(f, "; my notes\n[Server]\nPort=40000\nOwnKey=kept\n[Extra]\nA=1\n");
    TRidAroConfig c;
    LoadSimConfig(c, f);
    EXPECT_EQ(c.Port, 40000);
    SaveSimConfig(c, f);
    const std::string text = ReadFileBytes(f);
    EXPECT_NE(text.find("; my notes"), std::string::npos);
    EXPECT_NE(text.find("OwnKey=kept"), std::string::npos);
    // Searching for the header and its key as one text also proves that the key stayed directly
    // below its own section.
    EXPECT_NE(text.find("[Extra]\nA=1"), std::string::npos);
}

TEST(RidAroConfig, MergeKeepsCommandLineValuesOutOfTheFileButNotTheUsersEdits) {
    TRidAroConfig file;
    DefaultSimConfig(file);
    TRidAroConfig start = file;
    TRidAroOverrides over;
    // The third argument records which settings came from the command line. The merge needs it to
    // tell an option given for this run from a value that belongs in the file.
    ApplyCommandLine({"--port", "40000", "-simfocal", "800"}, start, &over);
    ASSERT_EQ(start.Port, 40000);

    // Nothing changed by the user: the file keeps its port and focal length.
    TRidAroConfig current = start;
    current.Seeing = 3.0;
    // Port is 40000 in both current and start and is marked as overridden, so the file's 32245
    // stays. Seeing differs from start, so its 3.0 is saved.
    TRidAroConfig saved = MergeSimConfig(current, start, file, over);
    EXPECT_EQ(saved.Port, 32245);
    EXPECT_DOUBLE_EQ(saved.FocalMm, 575.0);
    EXPECT_DOUBLE_EQ(saved.Seeing, 3.0);

    // The user's own port is written.
    current.Port = 40001;
    // 40001 differs from the 40000 of the start, which makes it an edit even though the port was
    // overridden.
    saved = MergeSimConfig(current, start, saved, over);
    EXPECT_EQ(saved.Port, 40001);

    // Without a command line, an edit back to the start value is saved too (32245, 40000, 32245).
    TRidAroConfig plain = file;
    TRidAroOverrides none;
    TRidAroConfig cur = plain;
    cur.Port = 40000;
    TRidAroConfig f1 = MergeSimConfig(cur, plain, plain, none);
    EXPECT_EQ(f1.Port, 40000);
    // The port now equals the start value again while the last saved config holds 40000. Comparing
    // with the start alone would see no edit and keep 40000; with no override recorded, the
    // current value is taken.
    cur.Port = 32245;
    EXPECT_EQ(MergeSimConfig(cur, plain, f1, none).Port, 32245);
}

TEST(RidAroConfig, DeepSkyFileChoice) {
    TempDir dir;
    fs::create_directories(dir.path() / "astap");
    WriteFileBytes(dir.file("astap/deep_sky.csv"), "x\n");
    TRidAroConfig c;
    DefaultSimConfig(c);
    c.DsoPath = dir.file("astap");
    EXPECT_EQ(DsoFileOf(c), dir.file("astap/deep_sky.csv"));
    // The same folder with a trailing slash must not give a path with a doubled slash.
    c.DsoPath = dir.file("astap/");
    EXPECT_EQ(DsoFileOf(c), dir.file("astap/deep_sky.csv"));
    // With both files in the folder, NGC.csv is preferred to deep_sky.csv.
    WriteFileBytes(dir.file("astap/NGC.csv"), "x\n");
    EXPECT_EQ(DsoFileOf(c), dir.file("astap/NGC.csv"));
    // A path that is no existing folder comes back as it is, without a check that the file exists.
    c.DsoPath = dir.file("missing/list.csv");
    EXPECT_EQ(DsoFileOf(c), dir.file("missing/list.csv"));

    // The catalogue folder is searched two levels down, not three.
    fs::create_directories(dir.path() / "cats/a/b/c");
    WriteFileBytes(dir.file("cats/a/b/c/NGC.csv"), "x\n");
    EXPECT_EQ(FindDsoInFolderTree(dir.file("cats")), "");
    WriteFileBytes(dir.file("cats/a/b/NGC.csv"), "x\n");
    EXPECT_EQ(FindDsoInFolderTree(dir.file("cats")), dir.file("cats/a/b/NGC.csv"));
    EXPECT_EQ(FindDsoInFolderTree(""), "");
    // The search starts from a folder; a path to the file itself finds nothing, even though its
    // name matches.
    EXPECT_EQ(FindDsoInFolderTree(dir.file("cats/a/b/NGC.csv")), "");
    // The catalogue folder is tried here with DsoPath empty.
    c.DsoPath.clear();
    c.CatalogFolder = dir.file("cats");
    EXPECT_EQ(DsoFileOf(c), dir.file("cats/a/b/NGC.csv"));
}

TEST(RidAroConfig, FolderTreeSearchStopsNearFiveHundredFolders) {
    TempDir dir;
    // 600 folders on the first level: the list is full before any of them is expanded.
    for (int i = 0; i < 600; ++i)
        fs::create_directories(dir.path() / fmt::format("d{:03}", i) / "sub");
    // This file lies two levels down, a depth the test above still reaches, so it is the limit on
    // folders that hides it.
    WriteFileBytes(dir.file("d000/sub/NGC.csv"), "x\n");
    EXPECT_EQ(FindDsoInFolderTree(dir.path().string()), "");
    // The first level is still looked through in full: a file directly inside one of the 600
    // folders is found, although the limit is near 500.
    WriteFileBytes(dir.file("d599/NGC.csv"), "x\n");
    EXPECT_EQ(FindDsoInFolderTree(dir.path().string()), dir.file("d599/NGC.csv"));
}

TEST(RidAroConfig, DerivedOpticsFigures) {
    TRidAroConfig c;
    DefaultSimConfig(c);
    c.FocalMm = 0;
    TDerivedOptics o = DerivedOptics(c);
    // A focal length of 0 counts as 1 mm, which avoids a division by zero: 206.264806 x 2.9 / 1.
    // The aperture is 0 by default, so the focal ratio is 0 and the resolution is 116 / 1.
    EXPECT_NEAR(o.ScaleArcsecPerPx, 206.264806 * 2.9, 1e-9);
    EXPECT_DOUBLE_EQ(o.FocalRatio, 0);
    EXPECT_DOUBLE_EQ(o.ResolutionArcsec, 116);
    c.FocalMm = 700;
    c.ApertureMm = 100;
    o = DerivedOptics(c);
    // 206.264806 x 2.9 um / 700 mm = 0.8545 arcseconds per pixel. With 100 mm of aperture the
    // ratio is 700 / 100 = 7 and the resolution 116 / 100 = 1.16.
    EXPECT_NEAR(o.ScaleArcsecPerPx, 0.8545, 1e-4);
    EXPECT_NEAR(o.FovWidthArcmin, 1936 * o.ScaleArcsecPerPx / 60, 1e-9);
    EXPECT_DOUBLE_EQ(o.FocalRatio, 7);
    EXPECT_DOUBLE_EQ(o.ResolutionArcsec, 1.16);
}

TEST(RidAroConfig, ApplyWritesTheSimulationState) {
    TRidAroConfig c;
    DefaultSimConfig(c);
    // These fields are set directly, past the loader's limits, so ApplySimConfig must clamp them
    // itself: 10 becomes 64, 99 becomes 30 and 2 becomes 10.
    c.Width = 10;
    c.PixelUm = 99;
    c.PEPeriodS = 2;
    c.Bits = 12;
    c.StarCatalog = 2;
    c.OwnCatalog = "/x/stars.zorvstars";
    ApplySimConfig(c);
    EXPECT_EQ(SimWidth.load(), 64);
    EXPECT_DOUBLE_EQ(SimPixelUm.load(), 30);
    EXPECT_DOUBLE_EQ(SimPEPeriodS.load(), 10);
    EXPECT_EQ(SimBits.load(), 12);
    std::string path;
    EXPECT_EQ(GetSimStarCatalog(path), 2);
    EXPECT_EQ(path, "/x/stars.zorvstars");
    // The applied values are shared by the whole process; applying the defaults keeps them from
    // reaching later tests.
    DefaultSimConfig(c);
    ApplySimConfig(c);
}

TEST(RidAroConfig, CaptureFocalLengthReadsWhileZorvCaptureRewritesTheFile) {
    TempDir dir;
    const std::string f = dir.file("ZorvCapture.cfg");
    EXPECT_EQ(ReadCaptureFocalLength(f), 0); // missing
    // Section and key match in any case and with spaces around them. A negative value, text, or
    // the key in another section gives 0, the same answer as for a missing file.
    for (const auto& [text, want] :
         std::vector<std::pair<std::string, int>>{{"[View]\nFocalLength=1250\n", 1250},
                                                  {"[view]\n focallength = 800 \n", 800},
                                                  {"[View]\nFocalLength=-5\n", 0},
                                                  {"[View]\nFocalLength=abc\n", 0},
                                                  {"[Solve]\nFocalLength=900\n", 0}}) {
        WriteFileBytes(f, text);
        EXPECT_EQ(ReadCaptureFocalLength(f), want) << text;
    }
    // A writer that replaces the file again and again, as ZorvCapture's settings class does.
    WriteFileBytes(f, "[View]\nFocalLength=1000\n");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // The new text is completed under another name and then renamed over the old file, so
            // a reader opening f gets one whole version or the other. The counter makes successive
            // versions differ.
            const std::string tmp = f + ".tmp";
            WriteFileBytes(tmp, "[General]\nX=" + std::to_string(i) + "\n[View]\nFocalLength=1000\n");
            fs::rename(tmp, f);
        }
    });
    int good = 0;
    for (int i = 0; i < 200; ++i)
        good += ReadCaptureFocalLength(f) == 1000;
    // The flag must be set before the join, or the writer never leaves its loop.
    stop.store(true);
    writer.join();
    // A single reading that met a locked, absent or half-written file would return 0 and lower the
    // count.
    EXPECT_EQ(good, 200);
}

TEST(RidAroConfig, SimNumberReaders) {
    double a = 1, b = 2;
    ParseSimPair("3.5:600", a, b);
    EXPECT_DOUBLE_EQ(a, 3.5);
    EXPECT_DOUBLE_EQ(b, 600);
    // Without a colon the second value stays as it was, and a comma counts as the decimal point.
    ParseSimPair("2,5", a, b);
    EXPECT_DOUBLE_EQ(a, 2.5);
    EXPECT_DOUBLE_EQ(b, 600);
    // An unreadable first part keeps its old value and does not stop the second from being read.
    ParseSimPair("x:700", a, b);
    EXPECT_DOUBLE_EQ(a, 2.5);
    EXPECT_DOUBLE_EQ(b, 700);
    EXPECT_DOUBLE_EQ(ParseSimNumber(" 1,25 ", 0), 1.25);
    // Two commas make no number, so the second argument comes back as the fallback; infinity is
    // refused in the same way.
    EXPECT_DOUBLE_EQ(ParseSimNumber("1,2,3", 9), 9);
    EXPECT_DOUBLE_EQ(ParseSimNumber("inf", 9), 9);
}

// With nothing chosen the simulator draws the Tycho-2 star file and the object list that the
// build put beside the programs; a catalogue the user chose, or an ASTAP database, comes first.
TEST(RidAroConfig, TheBuildsStarFileAndObjectListServeWhenNothingIsChosen) {
    const std::string programs = ZORV_BINARY_DIR "/programs/";
    ZORV_REQUIRE_PROGRAM(programs + "tycho2.zorvstars");
    ZORV_REQUIRE_PROGRAM(programs + "deep_sky.csv");
    if (!FindAstapDbFolder("").empty()) GTEST_SKIP() << "an ASTAP star database is installed";
    const std::string saved = SuiteProgramFolder();
    // SuiteProgramFolder gives access to a setting shared by the process. The destructor puts the
    // old folder back however the test ends.
    struct TRestore {
        std::string Folder;
        ~TRestore() { SuiteProgramFolder() = Folder; }
    } restore{saved};
    SuiteProgramFolder() = programs;

    TRidAroConfig c;
    DefaultSimConfig(c);
    EXPECT_TRUE(UsesBuiltStarFile(c));
    const std::string summary = StarCatalogSummary(c);
    EXPECT_EQ(summary.rfind("tycho2.zorvstars  ", 0), 0u) << summary;
    // The name has 16 characters and two spaces follow, so the star count starts at character 18.
    EXPECT_GT(std::atoi(summary.c_str() + 18), 100000) << summary;
    ApplySimConfig(c);
    std::string path;
    // The config still says StarCatalog 0; the built file is passed on as kind 2, the same kind as
    // an own catalogue with its path.
    EXPECT_EQ(GetSimStarCatalog(path), 2);
    EXPECT_EQ(path, programs + "tycho2.zorvstars");
    EXPECT_EQ(DsoFileOf(c), programs + "deep_sky.csv");
    const std::string dso = DsoCatalogSummary(c);
    EXPECT_NE(dso.find("  " + programs + "deep_sky.csv"), std::string::npos) << dso;
    // This summary starts with the number of objects, so atoi reads it from the front and stops at
    // the spaces before the path.
    EXPECT_GT(std::atoi(dso.c_str()), 1000) << dso;

    // An own catalogue the user chose is taken as it is, even one that does not open.
    c.StarCatalog = 2;
    c.OwnCatalog = "/nowhere/mine.zorvstars";
    EXPECT_FALSE(UsesBuiltStarFile(c));
    EXPECT_EQ(StarCatalogInUse(c, path), 2);
    EXPECT_EQ(path, "/nowhere/mine.zorvstars");
    EXPECT_EQ(StarCatalogSummary(c), "");

    // Without the built files nothing stands in for them.
    TempDir empty;
    // The folder is joined with file names by plain appending, as in the paths expected above, so
    // it ends with a slash.
    SuiteProgramFolder() = empty.path().string() + "/";
    c.StarCatalog = 0;
    EXPECT_FALSE(UsesBuiltStarFile(c));
    EXPECT_EQ(StarCatalogInUse(c, path), 0);
    EXPECT_EQ(StarCatalogSummary(c), "");
    EXPECT_EQ(DsoFileOf(c), "");
}
