/*
 * Checks how capture settings, a time and an optional frame become file names. The token table
 * runs ExpandFileTemplate and then SanitizeFileName on each row, once in the ordinary locale and
 * once under a decimal comma, and both passes must give the same text. Further tests cover the
 * folder levels that BuildCaptureBaseName puts in front, the numbering in UniqueFileName that
 * keeps existing files, and SaveSnapshot, which uses such names for real files. The time is fixed
 * and the files live in temporary folders, so results do not depend on when or where the tests
 * run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "../core/DecimalCommaLocale.h"
#include "TestSupport.h"
#include "uCaptureSession.h"

namespace {

// Plays two parts in the table: as an exposure it means that no frame is passed at all, as a
// temperature it is a frame without a reading, which expands to "NA".
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NameCase {
    const char* Template;
    const char* Object;
    const char* Instrument;
    const char* Filter;
    const char* ImageType;
    double Exposure; // NaN: no frame
    double Temperature;
    const char* Expected;
};

// 2024-03-05 21:07:09 local.
TDateTime When() {
    // One-digit month, day, hour and seconds show that the date and time tokens pad with zeros:
    // 2107 for {hhmm}, not 217.
    return EncodeDateTime(2024, 3, 5, 21, 7, 9);
}

void CheckNames() {
    // The first row shows the whole path: {Target} gives "M 42/43", 0.5 s gives "500ms", the NaN
    // temperature gives "NA", and sanitizing then turns the slash into "_". Token names match in
    // any letter case. Exposures below one second are printed in milliseconds, so 0.9995 becomes
    // "999.5ms" and not a rounded "1s".
    const NameCase cases[] = {
        {"{Target}_{EXP}_{temp}", "M 42/43", "", "", "", 0.5, kNaN, "M 42_43_500ms_NA"},
        {"{date}|{time}|{yymmdd}|{hhmm}", "", "", "", "", kNaN, kNaN, "2024-03-05_21_07_09_240305_2107"},
        {"{target}.{camera}.{filter}.{type}", "   ", "", "", "", kNaN, kNaN, "_._.NoFilter.Light"},
        {"{target}.{filter}.{type}", "", "", "L", "Dark Frame", kNaN, kNaN, "Capture.L.Dark"},
        {"{exp}", "", "", "", "", 1.0, kNaN, "1s"},
        {"{exp}", "", "", "", "", 0.9995, kNaN, "999.5ms"},
        {"{exp}", "", "", "", "", 2.5, kNaN, "2.5s"},
        {"{exp}", "", "", "", "", 120, kNaN, "120s"},
        {"{exp}", "", "", "", "", 0.000125, kNaN, "0.125ms"},
        {"{temp}", "", "", "", "", 1, -10, "-10.0C"},
        {"{temp}", "", "", "", "", 1, 3.26, "3.3C"},
        // Without a frame the frame tokens stay as typed, and unknown braces too (below); in a
        // file name their braces become "_".
        {"{exp}{gain}{offset}{bin}{temp}{other}", "", "", "", "", kNaN, kNaN,
         "_exp__gain__offset__bin__temp__other_"},
        // A value cannot carry a later token's text: its braces are gone first.
        {"{target}", "{camera}", "ASI", "", "", kNaN, kNaN, "_camera_"},
        {"{camera}", "",
         "a\x01"
         "b\x7f",
         "", "", kNaN, kNaN, "a_b_"},
        // Nothing a shell expands or runs survives in a name.
        {"{target}", "x`touch${IFS}PWNED`;$(id)&a|b'c'!d#e~f%g[h]", "", "", "", kNaN, kNaN,
         "x_touch__IFS_PWNED____id__a_b_c__d_e_f_g_h_"},
        {"{target}_{filter}", "NGC 2264 (Cone), Ha+OIII @f5", "", "L-1.5", "", kNaN, kNaN,
         "NGC 2264 _Cone_, Ha+OIII @f5_L-1.5"},
        {"{target}", "..", "", "", "", kNaN, kNaN, "_"},
        {"{target}", ".", "", "", "", kNaN, kNaN, "_"},
        {"{target}",
         "\xc4\x8c"
         "ern\xc3\xa1",
         "", "", "", kNaN, kNaN,
         "\xc4\x8c"
         "ern\xc3\xa1"},
    };
    for (const NameCase& c : cases) {
        // Settings and frame are built anew for each row, so no value leaks from one row into the
        // next.
        TCaptureSettings s;
        s.Meta.Object = c.Object;
        s.Meta.Instrument = c.Instrument;
        s.Meta.Filter = c.Filter;
        s.Meta.ImageType = c.ImageType;
        TQXFrame f;
        f.Exposure = c.Exposure;
        f.Temperature = c.Temperature;
        f.Gain = 100;
        f.Offset = 10;
        f.BinX = 2;
        // The frame is passed by pointer, and null is how ExpandFileTemplate learns that there is
        // none.
        const TQXFrame* fp = std::isnan(c.Exposure) ? nullptr : &f;
        EXPECT_EQ(SanitizeFileName(ExpandFileTemplate(c.Template, s, When(), fp)), c.Expected) << c.Template;
    }
    TCaptureSettings s;
    TQXFrame f;
    f.Gain = 100;
    f.Offset = 10;
    f.BinX = 2;
    // These two checks leave out SanitizeFileName, so they see the braces that the table can only
    // show as underscores.
    EXPECT_EQ(ExpandFileTemplate("{GAIN}_{offset}_{Bin}", s, When(), &f), "100_10_2");
    EXPECT_EQ(ExpandFileTemplate("{exp}{gain}{offset}{bin}{temp}{other}", s, When(), nullptr),
              "{exp}{gain}{offset}{bin}{temp}{other}");
}

} // namespace

TEST(CaptureNaming, SanitizeAndTypeWord) {
    // Blanks at both ends are trimmed, while each of the ten forbidden characters inside, the tab
    // included, becomes its own underscore. Trimming comes first, otherwise the outer blanks would
    // have to show up in the result.
    EXPECT_EQ(SanitizeFileName("  a<b>c:d\"e/f\\g|h?i*j\tk  "), "a_b_c_d_e_f_g_h_i_j_k");
    EXPECT_EQ(SanitizeFileName(" \t "), "_");
    EXPECT_EQ(SanitizeFileName(""), "_");
    EXPECT_EQ(SanitizeFileName(".."), "_");
    // Only "." and ".." have a special meaning as path components, so three dots pass as an
    // ordinary name.
    EXPECT_EQ(SanitizeFileName("..."), "...");
    // The word ends at the first blank after any leading ones. An empty type counts as a light
    // frame, and the word is sanitized like other name parts, as "a/b c" shows.
    EXPECT_EQ(FrameTypeWord("Light Frame"), "Light");
    EXPECT_EQ(FrameTypeWord("  Dark Frame"), "Dark");
    EXPECT_EQ(FrameTypeWord("Flat Field"), "Flat");
    EXPECT_EQ(FrameTypeWord("Flat Frame"), "Flat");
    EXPECT_EQ(FrameTypeWord(""), "Light");
    EXPECT_EQ(FrameTypeWord("a/b c"), "a_b");
}

TEST(CaptureNaming, TokenTable) {
    CheckNames();
}

TEST(CaptureNaming, TokenTableUnderDecimalComma) {
    // The locale object has to stay in scope while CheckNames runs. Number formatting that
    // followed the locale would give "2,5s" and "-10,0C" and fail the same table.
    DecimalCommaLocale loc;
    REQUIRE_DECIMAL_COMMA(loc);
    CheckNames();
}

TEST(CaptureNaming, BaseNameFoldersAndFilePart) {
    TCaptureSettings s;
    s.Folder = "/data/cap";
    s.Meta.Object = "M42";
    struct Case {
        const char* Folder;
        const char* Sub;
        const char* File;
        const char* Object;
        const char* Instrument;
        const char* Expected;
    } cases[] = {
        {"/data/cap", "", "{target}", "M42", "", "/data/cap/M42"},
        {"/data/cap/", "   ", "a:b", "M42", "", "/data/cap/a_b"},
        {"/data/cap", "x/y", "f", "M42", "", "/data/cap/x/y/f"},
        {"/data/cap", "x\\y\\", "f", "M42", "", "/data/cap/x/y/f"},
        {"/data/cap", "{date}/{target}", "f", "M42", "", "/data/cap/2024-03-05/M42/f"},
        // Camera or target names cannot climb out of the folder, and empty levels vanish.
        {"/data/cap", "{camera}/../{target}", "f", "..", "..", "/data/cap/_/_/_/f"},
        {"/data/cap", "a//b", "{target}/x", "M42", "", "/data/cap/a/b/M42_x"},
        {"/data/cap", "{target}", "f", "M 42/43", "", "/data/cap/M 42_43/f"},
    };
    // The subfolder template is split into levels at both kinds of slash before a value can add
    // one. So "M 42/43" stays a single level, and "{camera}/../{target}" with ".." for both names
    // gives three levels of "_". In the file template a slash is no separator and becomes "_".
    for (const Case& c : cases) {
        s.Folder = c.Folder;
        s.SubfolderTemplate = c.Sub;
        s.FileTemplate = c.File;
        s.Meta.Object = c.Object;
        s.Meta.Instrument = c.Instrument;
        EXPECT_EQ(BuildCaptureBaseName(s, When(), nullptr), c.Expected) << c.Sub << " " << c.File;
    }
    // Blanks alone count as no folder. ADD_FAILURE does not throw, so reaching it records the
    // failure without entering the catch block.
    for (const char* blank : {"", "   "}) {
        s.Folder = blank;
        try {
            BuildCaptureBaseName(s, When(), nullptr);
            ADD_FAILURE() << "a blank folder was accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Enter a folder for captures.");
        }
    }
}

TEST(CaptureNaming, UniqueFileNameCounts) {
    zorvtest::TempDir dir;
    const std::string base = dir.file("a");
    // The first choice carries no number and counting starts at 2, so with "a.fits" and "a_2.fits"
    // taken the next name is "a_3.fits".
    EXPECT_EQ(UniqueFileName(base, ".fits"), base + ".fits");
    zorvtest::WriteFileBytes(base + ".fits", "x");
    zorvtest::WriteFileBytes(base + "_2.fits", "x");
    EXPECT_EQ(UniqueFileName(base, ".fits"), base + "_3.fits");
    // A dangling link is a taken name too.
    std::filesystem::create_symlink(dir.file("nowhere"), base + "_3.fits");
    // An existence check that follows links would call the dangling one free, so the link itself
    // has to be looked at.
    EXPECT_EQ(UniqueFileName(base, ".fits"), base + "_4.fits");
}

TEST(CaptureNaming, SnapshotIsUniqueAndLeavesNoTmpOnFailure) {
    zorvtest::TempDir dir;
    TCaptureSettings s;
    s.Folder = dir.path().string();
    s.FileTemplate = "shot";
    TQXFrame f;
    f.SetSize(8, 4, 1);
    // Both calls use identical settings, so only the search for a free name keeps the second from
    // replacing the first file.
    const std::string a = SaveSnapshot(f, s);
    const std::string b = SaveSnapshot(f, s);
    EXPECT_EQ(a, dir.file("shot_snapshot.fits"));
    EXPECT_EQ(b, dir.file("shot_snapshot_2.fits"));
    EXPECT_TRUE(std::filesystem::exists(b));
    // A folder under a regular file cannot be made.
    zorvtest::WriteFileBytes(dir.file("plain"), "x");
    s.Folder = dir.file("plain") + "/sub";
    EXPECT_THROW(SaveSnapshot(f, s), Exception);
    // A name beyond the file system's 255 bytes fails with a message.
    s.Folder = dir.path().string();
    s.FileTemplate = std::string(300, 'n');
    EXPECT_THROW(SaveSnapshot(f, s), Exception);
    // Runs after both failures, because either could have left its temporary file here.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}
