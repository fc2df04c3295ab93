// Star sources, the own star file, catalogue search and the text star-list import.
#include "RidAroCatalogs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

namespace {

constexpr double kDeg = M_PI / 180;

// A star file from records laid into their cells, as a writer of the format would do it.
std::string MakeZorvFile(const std::vector<TZorvRec>& Recs, const char* Magic = "ZORVSTARS1\0\0\0\0\0\0") {
    std::vector<std::vector<TZorvRec>> cells(kAstapCells + 1);
    for (const TZorvRec& r : Recs)
        cells[size_t(AstapCellOf(r.RA * kZorvMas, r.Dec * kZorvMas))].push_back(r);
    std::string b(Magic, 16);
    int32_t total = int32_t(Recs.size());
    b.append(reinterpret_cast<const char*>(&total), 4);
    for (int c = 1; c <= kAstapCells; ++c) {
        int32_t n = int32_t(cells[size_t(c)].size());
        b.append(reinterpret_cast<const char*>(&n), 4);
    }
    for (int c = 1; c <= kAstapCells; ++c)
        b.append(reinterpret_cast<const char*>(cells[size_t(c)].data()), cells[size_t(c)].size() * 12);
    return b;
}

TZorvRec Rec(double RaDeg, double DecDeg, double Mag, int16_t Color = kZorvNoColor) {
    return {int32_t(std::lround(RaDeg * 3600000)), int32_t(std::lround(DecDeg * 3600000)),
            int16_t(std::lround(Mag * 1000)), Color};
}

void SetMTime(const std::string& Path, int64_t Secs) {
    fs::last_write_time(Path, fs::file_time_type::clock::now() - std::chrono::seconds(Secs));
}

} // namespace

TEST(ZorvStarFile, ReadsColoursMagnitudesAndOrderWithinCells) {
    TempDir d;
    const std::string p = d.file("a.zorvstars");
    // Unsorted magnitudes in one cell; colour none and -1.2; a star just outside the radius.
    WriteFileBytes(
        p, MakeZorvFile({Rec(10, 20, 9.5), Rec(10.1, 20, 3.25, -1200), Rec(10.2, 20.1, 7), Rec(13, 20, 1)},
                        "ZORVSTARS1abcdef"));
    auto src = CreateStarSource(2, p);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->Description, "a.zorvstars  4 stars");
    TZorvDbStars s;
    ASSERT_EQ(src->QueryStars(10 * kDeg, 20 * kDeg, 1 * kDeg, 9.5, s), 3);
    EXPECT_TRUE(src->Complete);
    EXPECT_FLOAT_EQ(s[0].Mag, 9.5f);
    EXPECT_TRUE(std::isnan(s[0].Color));
    EXPECT_FLOAT_EQ(s[1].Color, -1.2f);
    EXPECT_NEAR(s[1].RA, 10.1 * kDeg, 1e-12);
    EXPECT_EQ(src->QueryStars(10 * kDeg, 20 * kDeg, 1 * kDeg, 8, s),
              2); // the faint first one goes, scan goes on
}

TEST(ZorvStarFile, HeaderValidation) {
    TempDir d;
    const std::string good = MakeZorvFile({Rec(100, -30, 5), Rec(200, 60, 6)});
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"exact", good, true},
        {"extra bytes", good + "xyz", true},
        {"one byte short", good.substr(0, good.size() - 1), false},
        {"short header", good.substr(0, 100), false},
        {"wrong magic", "ZORVSTARS2" + good.substr(10), false},
        {"empty", "", false},
        {"all counts zero", MakeZorvFile({}), true},
    };
    for (const Case& c : cases) {
        WriteFileBytes(d.file("x.zorvstars"), c.bytes);
        TSkyZorvSource src(d.file("x.zorvstars"));
        EXPECT_EQ(src.IsReady(), c.valid) << c.name;
    }
    // Huge and negative counts are rejected without reading or allocating anything.
    std::string huge = good;
    const int32_t big = 0x7fffffff, neg = -5;
    std::memcpy(&huge[20 + 4 * 700], &big, 4);
    WriteFileBytes(d.file("h.zorvstars"), huge);
    EXPECT_FALSE(TSkyZorvSource(d.file("h.zorvstars")).IsReady());
    std::memcpy(&huge[20 + 4 * 700], &neg, 4);
    WriteFileBytes(d.file("h.zorvstars"), huge);
    EXPECT_FALSE(TSkyZorvSource(d.file("h.zorvstars")).IsReady());
    EXPECT_FALSE(CreateStarSource(2, d.file("missing.zorvstars")));

    WriteFileBytes(d.file("z.zorvstars"), MakeZorvFile({}));
    TSkyZorvSource zero(d.file("z.zorvstars"));
    TZorvDbStars s;
    EXPECT_EQ(zero.QueryStars(0, 1.5, 1.2, 30, s), 0);
    EXPECT_TRUE(zero.Complete);
}

TEST(ZorvStarFile, ReplacedFileIsReadAnewAndTruncationIsIncomplete) {
    TempDir d;
    const std::string p = d.file("c.zorvstars");
    WriteFileBytes(p, MakeZorvFile({Rec(50, 10, 5)}));
    TSkyZorvSource src(p);
    ASSERT_TRUE(src.IsReady());
    // A re-import puts other cells at other offsets; the old header would read garbage.
    WriteFileBytes(d.file("new"), MakeZorvFile({Rec(300, -40, 4), Rec(50.01, 10, 2), Rec(50, 10.01, 3)}));
    fs::rename(d.file("new"), p);
    TZorvDbStars s;
    ASSERT_EQ(src.QueryStars(50 * kDeg, 10 * kDeg, 0.5 * kDeg, 30, s), 2);
    EXPECT_TRUE(src.Complete);
    EXPECT_FLOAT_EQ(s[0].Mag, 2);
    // Truncated under the reader after it checked the header: the new header no longer fits.
    const std::string b = ReadFileBytes(p);
    WriteFileBytes(p, b.substr(0, b.size() - 6));
    EXPECT_EQ(src.QueryStars(50 * kDeg, 10 * kDeg, 0.5 * kDeg, 30, s), 0);
    EXPECT_FALSE(src.Complete);
    // Once written whole again, the file that was seen half-written is read again.
    WriteFileBytes(p, b);
    EXPECT_EQ(src.QueryStars(50 * kDeg, 10 * kDeg, 0.5 * kDeg, 30, s), 2);
    EXPECT_TRUE(src.Complete);
}

// A FIFO (or any file that is not a regular one) as the catalogue path is refused at once; its
// open would wait for a writer for ever.
TEST(StarSourceFactory, AFifoIsNoCatalogueAndDoesNotBlock) {
    TempDir d;
    const std::string fifo = d.file("stars.zorvstars");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(d.path() / "stel");
    for (const char* name : {"stars_0_0v0_8.cat", "stars_1_0v0_8.cat"})
        ASSERT_EQ(::mkfifo((d.path() / "stel" / name).c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] {
        const bool own = CreateStarSource(2, fifo) != nullptr;
        const bool stellarium = CreateStarSource(1, d.file("stel")) != nullptr;
        return own || stellarium;
    });
    const bool ready = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ready) << "opening a FIFO blocked the star source";
    // A blocked reader is let go by a writer that opens and closes again, so the test ends.
    const std::vector<std::string> fifos{fifo, d.file("stel/stars_0_0v0_8.cat"),
                                         d.file("stel/stars_1_0v0_8.cat")};
    while (opened.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        for (const std::string& f : fifos) {
            const int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
    EXPECT_FALSE(opened.get());
}

TEST(StarSourceFactory, KindsAndAstapFallback) {
    TempDir d;
    // No database under the path: the default folders are tried; without one there the result is nil.
    auto& defaults = AstapDbDefaultFolders();
    const auto saved = defaults;
    defaults = {d.file("nowhere")};
    EXPECT_FALSE(CreateStarSource(5, d.path().string()));
    EXPECT_EQ(StarSourceDescription(0, d.path().string()), "");
    defaults = saved;
    // Kind 5 is ASTAP: with an installed database (Debian's astap packages) it opens from anywhere.
    auto s = CreateStarSource(5, d.path().string());
    if (!FindAstapDbFolder("").empty()) {
        ASSERT_TRUE(s);
        EXPECT_TRUE(dynamic_cast<TSkyAstapSource*>(s.get()));
        EXPECT_EQ(s->Description.rfind("ASTAP ", 0), 0u);
    }
}

TEST(StarCatalogSearch, TreeNewestFileAndFallbacks) {
    TempDir d;
    fs::create_directories(d.file("a/b/c/d"));
    fs::create_directories(d.file("a/x"));
    std::vector<std::string> tree;
    ListFolderTree(d.path().string() + "/", 3, tree);
    const std::string r = d.path().string();
    EXPECT_EQ(tree, (std::vector<std::string>{r, r + "/a", r + "/a/b", r + "/a/x", r + "/a/b/c"}));
    tree.clear();
    ListFolderTree(d.file("none"), 3, tree);
    EXPECT_TRUE(tree.empty());

    WriteFileBytes(d.file("a/old.zorvstars"), "1");
    WriteFileBytes(d.file("a/b/new.zorvstars"), "2");
    WriteFileBytes(d.file("a/b/c/d/deeper.zorvstars"), "3"); // below depth 3
    SetMTime(d.file("a/old.zorvstars"), 500);
    SetMTime(d.file("a/b/new.zorvstars"), 100);
    SetMTime(d.file("a/b/c/d/deeper.zorvstars"), 10);
    EXPECT_EQ(FindStarCatalog(2, r), d.file("a/b/new.zorvstars"));

    // Nothing below the hint: the newest file of the catalogue folder.
    TempDir cfg;
    setenv("ZORV_CONFIG_DIR", cfg.path().c_str(), 1);
    fs::create_directories(StarCatalogFolder());
    WriteFileBytes(StarCatalogFolder() + "one.zorvstars", "1");
    WriteFileBytes(StarCatalogFolder() + "two.zorvstars", "2");
    SetMTime(StarCatalogFolder() + "one.zorvstars", 10);
    SetMTime(StarCatalogFolder() + "two.zorvstars", 200);
    EXPECT_EQ(FindStarCatalog(2, d.file("a/x")), StarCatalogFolder() + "one.zorvstars");
    unsetenv("ZORV_CONFIG_DIR");

    // Stellarium folders: the hint tree first; a species-only folder is not a catalogue.
    fs::create_directories(d.file("stel/stars/hip_gaia3"));
    WriteFileBytes(d.file("stel/stars/hip_gaia3/stars_hip_sp_0.cat"), "x");
    EXPECT_FALSE(HasStellariumStars(d.file("stel/stars/hip_gaia3")));
    WriteFileBytes(d.file("stel/stars/hip_gaia3/stars_0_0v0_8.cat"), "x");
    EXPECT_EQ(FindStarCatalog(1, d.file("stel")), d.file("stel/stars/hip_gaia3"));
    EXPECT_EQ(FindStellariumStars(d.file("stel")), d.file("stel/stars/hip_gaia3"));
    EXPECT_EQ(FindStarCatalog(1, d.file("none")), FindStellariumStars(""));
}

// ---------------- text star lists ----------------

TEST(StarCsv, NumbersAndSexagesimal) {
    struct {
        const char* text;
        bool ok;
        double value;
    } nums[] = {{"1,5", true, 1.5}, {" 2.25 ", true, 2.25}, {"1,5,5", false, 0}, {"nan", false, 0},
                {"inf", false, 0},  {"-3e2", true, -300},   {"+4", true, 4},     {"", false, 0},
                {"12a", false, 0},  {"0x10", false, 0}};
    for (const auto& c : nums) {
        double v = 0;
        EXPECT_EQ(ParseStarFloat(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    struct {
        const char* text;
        bool ok;
        double value;
    } sex[] = {{"-00:30", true, -0.5},
               {"+12h30m", true, 12.5},
               {"10 30 36", true, 10.51},
               {"-45\xC2\xB0"
                "30'00\"",
                true, -45.5},
               {"", false, 0},
               {"1:x", false, 0}};
    for (const auto& c : sex) {
        double v = 0;
        EXPECT_EQ(ParseStarSexagesimal(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_NEAR(v, c.value, 1e-12) << c.text;
        }
    }
}

TEST(StarCsv, SplitAndSeparators) {
    EXPECT_EQ(DetectSeparator("a;b,c"), ',');
    EXPECT_EQ(DetectSeparator("a|b;c"), ';');
    EXPECT_EQ(DetectSeparator("a b"), 0);
    EXPECT_EQ(SplitStarLine(" 1 ; ;3 ", ';'), (std::vector<std::string>{"1", "", "3"}));
    EXPECT_EQ(SplitStarLine("  1 \t 2  3 ", 0), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(StarCsv, ParseStarLineRanges) {
    TStarCsvSpec spec;
    spec.ColorCol = 4;
    TZorvDbStar s;
    ASSERT_TRUE(ParseStarLine({"360", "-90", "5", "12"}, spec, s));
    EXPECT_EQ(s.RA, 0);
    EXPECT_TRUE(std::isnan(s.Color)); // colour out of range leaves NaN, keeps the star
    EXPECT_FALSE(ParseStarLine({"361", "0", "5"}, spec, s));
    EXPECT_FALSE(ParseStarLine({"1", "90.1", "5"}, spec, s));
    EXPECT_FALSE(ParseStarLine({"1", "0", "33"}, spec, s));
    EXPECT_FALSE(ParseStarLine({"1", "0"}, spec, s));
    spec.RaUnit = 2;
    spec.DecUnit = 1;
    ASSERT_TRUE(ParseStarLine({"01 00 00", "-10:30", "5", "0,65"}, spec, s));
    EXPECT_NEAR(s.RA, 15 * kDeg, 1e-12);
    EXPECT_NEAR(s.Dec, -10.5 * kDeg, 1e-12);
    EXPECT_FLOAT_EQ(s.Color, 0.65f);
}

TEST(StarCsv, DetectColumnsTable) {
    struct {
        const char* header;
        const char* data;
        bool ok;
        uint8_t sep;
        int ra, dec, mag, bv, raUnit, decUnit;
    } cases[] = {
        {"RAJ2000;DEJ2000;Vmag;B-V", "10.5;20.25;7.1;0.4", true, ';', 1, 2, 3, 4, 0, 0},
        {"_RAJ2000,_DEJ2000,phot_g_mean_mag", "1,2,3", true, ',', 1, 2, 3, 0, 0, 0},
        {"RA\tDec\tV", "10 20 30\t+20 00 00\t5", true, '\t', 1, 2, 3, 0, 2, 1},
        {"Alpha|DE|name|flux", "5.5|10|x|30", true, '|', 1, 2, 0, 0, 1, 0},
        // No magnitude name: the first numeric column between -2 and 25 other than RA and Dec.
        {"id;ra;delta;x;m", "30;1.5;2;7;8.5", true, ';', 2, 3, 4, 0, 0, 0},
        {"a;b;c", "1;2;3", false, ';', 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        TStarCsvSpec spec;
        EXPECT_EQ(DetectColumns(c.header, c.data, spec), c.ok) << c.header;
        EXPECT_EQ(spec.Sep, c.sep) << c.header;
        if (!c.ok) continue;
        EXPECT_EQ(std::vector<int>(
                      {spec.RaCol, spec.DecCol, spec.MagCol, spec.ColorCol, spec.RaUnit, spec.DecUnit}),
                  std::vector<int>({c.ra, c.dec, c.mag, c.bv, c.raUnit, c.decUnit}))
            << c.header;
    }
}

TEST(StarCsv, ImportCountsLimitsAndBadBytes) {
    TempDir d;
    const std::string csv = d.file("l.csv"), out = d.file("sub/dir/l.zorvstars");
    using namespace std::string_literals;
    WriteFileBytes(csv, ("ra;dec;mag\n# comment\n\n   \n10;20;5\r\nx;20;5\n359.9999999;-89;15\n"
                         "1;2\0;3\n20;30;4"s) +
                            std::string(200000, 'y') + "\n30;40;6");
    TStarCsvSpec spec;
    spec.SkipLines = 1;
    spec.MagLimit = 10;
    int32_t written = 0, skipped = 0;
    std::string err;
    ASSERT_TRUE(ImportStarCsv(csv, out, spec, written, skipped, err)) << err;
    EXPECT_EQ(written, 2); // 10;20 and the last line without a final newline
    EXPECT_EQ(skipped, 3); // x, the NUL line and the huge one
    auto src = CreateStarSource(2, out);
    ASSERT_TRUE(src);
    TZorvDbStars s;
    EXPECT_EQ(src->QueryStars(0, 0, M_PI, 30, s), 2);

    spec.MagLimit = 2;
    EXPECT_FALSE(ImportStarCsv(csv, out, spec, written, skipped, err));
    EXPECT_EQ(err, "no star was read (columns, units or separator?)");
    EXPECT_FALSE(ImportStarCsv(d.file("none.csv"), out, spec, written, skipped, err));
    EXPECT_EQ(err, "file not found: " + d.file("none.csv"));
    EXPECT_EQ(fs::directory_iterator(d.file("sub/dir")) == fs::directory_iterator(), false);
}

TEST(StarCsv, FailedWriteKeepsTheOldCatalogue) {
    TempDir d;
    const std::string csv = d.file("l.csv"), out = d.file("cat/l.zorvstars");
    WriteFileBytes(csv, "10;20;5\n");
    int32_t w = 0, k = 0;
    std::string err;
    ASSERT_TRUE(ImportStarCsv(csv, out, {}, w, k, err));
    const std::string before = ReadFileBytes(out);
    WriteFileBytes(csv, "10;20;5\n11;21;6\n");
    if (::geteuid() != 0) { // root writes anywhere
        ::chmod(d.file("cat").c_str(), 0555);
        EXPECT_THROW(ImportStarCsv(csv, out, {}, w, k, err), std::exception);
        ::chmod(d.file("cat").c_str(), 0755);
    }
    // The disk fills while the new catalogue (one star longer) is written, whoever runs it.
    {
        zorvtest::FileSizeLimit full(before.size());
        EXPECT_THROW(ImportStarCsv(csv, out, {}, w, k, err), std::exception);
    }
    // A path whose target is a folder cannot be replaced: the exception reaches the caller and
    // no temporary file is left behind.
    fs::create_directories(d.file("cat/dir.zorvstars/inner"));
    EXPECT_THROW(ImportStarCsv(csv, d.file("cat/dir.zorvstars"), {}, w, k, err), std::exception);
    EXPECT_EQ(ReadFileBytes(out), before);
    int files = 0;
    for (auto& e : fs::directory_iterator(d.file("cat")))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}
