// The import dialog's controller without a display: preview, column recognition, the silence
// of its own updates and the import with its questions.
#include "RidAroImport.h"
#include "TestSupport.h"
#include "uIniFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

namespace {

struct TScriptedPrompts : TImportPrompts {
    std::vector<std::string> Said;
    bool Yes = false;
    int Busy = 0;
    void Warning(const std::string& T) override { Said.push_back("W:" + T); }
    void Error(const std::string& T) override { Said.push_back("E:" + T); }
    void Info(const std::string& T) override { Said.push_back("I:" + T); }
    bool AskYesNo(const std::string& T) override {
        Said.push_back("Q:" + T);
        return Yes;
    }
    void BeginBusy() override { ++Busy; }
    void EndBusy() override { --Busy; }
};

const char* kVizier = "#RESOURCE=yCat_1239\n"
                      "\n"
                      "_RAJ2000;_DEJ2000;HIP;Vmag;B-V\n"
                      "deg;deg;;mag;mag\n"
                      "------------;------------;------;-----;------\n"
                      "000.00091185;+01.08901332;1;9.10;0.482\n"
                      "000.00379737;-19.49883745;2;9.27;0.999\n"
                      "000.00500795;+38.85928608;3;6.61;-0.019\n";

} // namespace

TEST(RidAroImportModel, VizierExportIsRecognisedPreviewedAndImported) {
    TempDir d;
    WriteFileBytes(d.file("hip.tsv"), kVizier);
    TScriptedPrompts p;
    TRidAroImportModel m(p);
    m.CatalogFolder = d.file("cats/");
    int pushes = 0;
    m.OnControlsChanged = [&] {
        EXPECT_TRUE(m.Updating);
        ++pushes;
        m.SpecChange(); // a view's change events while the model fills the controls: silent
    };
    m.PickFile(d.file("hip.tsv"));
    EXPECT_GT(pushes, 0);
    EXPECT_FALSE(m.Updating);
    EXPECT_EQ(m.Controls.Name, "hip");
    EXPECT_EQ(m.Lines.size(), 8u);
    EXPECT_EQ(m.Controls.SepIndex, 2); // semicolon
    EXPECT_EQ(m.Controls.Skip, 5);     // past the units line and the ruler
    EXPECT_EQ(std::vector<int>({m.Controls.ColRa, m.Controls.ColDec, m.Controls.ColMag, m.Controls.ColBV}),
              std::vector<int>({1, 2, 4, 5}));
    EXPECT_EQ(m.Controls.Result, "Columns detected from the header (line 3).\n"
                                 "First data line 6: RA 0.00091°  Dec 1.08901°  mag 9.10  B-V 0.48");
    EXPECT_TRUE(p.Said.empty());

    // A column change previews at once; the magnitude limit plays no part in it.
    m.Controls.ColMag = 3;
    m.Controls.MagLim = 2;
    m.SpecChange();
    EXPECT_EQ(m.Controls.Result, "First data line 6: RA 0.00091°  Dec 1.08901°  mag 1.00  B-V 0.48");
    m.Controls.ColRa = 9;
    m.SpecChange();
    EXPECT_EQ(m.Controls.Result, "The first data line (6) cannot be read with these columns and units.");

    // The import applies the limit.
    m.Controls.ColRa = 1;
    m.Controls.ColMag = 4;
    m.Controls.MagLim = 9.2;
    ASSERT_TRUE(m.Import());
    EXPECT_EQ(p.Busy, 0);
    EXPECT_EQ(m.ResultFile, d.file("cats/hip.zorvstars"));
    ASSERT_EQ(p.Said.size(), 1u);
    EXPECT_EQ(p.Said[0], "I:Imported 2 stars (0 lines not understood) into\n" + m.ResultFile);

    // Again into the same name: asked, and No leaves the file byte for byte.
    const std::string before = ReadFileBytes(m.ResultFile);
    m.Controls.MagLim = 30;
    m.ResultFile.clear();
    EXPECT_FALSE(m.Import());
    EXPECT_EQ(p.Said.back(), "Q:The catalogue " + d.file("cats/hip.zorvstars") + " exists. Replace it?");
    EXPECT_EQ(ReadFileBytes(d.file("cats/hip.zorvstars")), before);
    EXPECT_TRUE(m.ResultFile.empty());
    p.Yes = true;
    EXPECT_TRUE(m.Import());
    EXPECT_NE(ReadFileBytes(d.file("cats/hip.zorvstars")), before);
}

// The closing message has two counts with a noun each; every count takes its own Czech form
// (1, 2-4, 5 and more), whatever the other count is.
TEST(RidAroImportModel, BothCountsOfTheImportMessageTakeTheirCzechForm) {
    struct Case {
        int stars, unread;
        std::string text;
    } cases[] = {
        {1, 2, "Importována 1 hvězda (2 řádky nesrozumitelné) do"},
        {2, 5, "Importovány 2 hvězdy (5 řádků nesrozumitelných) do"},
        {5, 1, "Importováno 5 hvězd (1 řádek nesrozumitelný) do"},
    };
    SetLanguage("cs");
    TempDir d;
    for (const auto& c : cases) {
        std::string lines;
        for (int i = 0; i < c.stars; ++i)
            lines += std::to_string(10 + i) + " 20 5\n";
        for (int i = 0; i < c.unread; ++i)
            lines += "no star here\n";
        const std::string name = "c" + std::to_string(c.stars);
        WriteFileBytes(d.file(name + ".txt"), lines);
        TScriptedPrompts p;
        TRidAroImportModel m(p);
        m.CatalogFolder = d.file("cats/");
        m.PickFile(d.file(name + ".txt"));
        m.Controls.MagLim = 30;
        ASSERT_TRUE(m.Import()) << (p.Said.empty() ? std::string() : p.Said.back());
        ASSERT_EQ(p.Said.size(), 1u);
        EXPECT_EQ(p.Said[0], "I:" + c.text + "\n" + m.ResultFile);
    }
    SetLanguage("en");
}

TEST(RidAroImportModel, MessagesForNoHeaderNoNameAndFailure) {
    TempDir d;
    WriteFileBytes(d.file("plain.txt"), "10 20 5\n11 21 6\n");
    TScriptedPrompts p;
    TRidAroImportModel m(p);
    m.CatalogFolder = d.file("cats/");
    m.PickFile(d.file("plain.txt"));
    EXPECT_EQ(m.Controls.Result, "First data line 1: RA 10.00000°  Dec 20.00000°  mag 5.00  B-V -");
    m.Detect(true);
    EXPECT_EQ(m.Controls.Result, "RA and Dec were not found in the header - set the columns by hand.\n"
                                 "First data line 1: RA 10.00000°  Dec 20.00000°  mag 5.00  B-V -");
    m.Controls.Name = "  ";
    EXPECT_FALSE(m.Import());
    EXPECT_EQ(p.Said.back(), "W:Enter a name of the catalogue.");
    m.Controls.Name = "p";
    m.Controls.MagLim = 1;
    EXPECT_FALSE(m.Import());
    EXPECT_EQ(p.Said.back(), "E:The import failed: no star was read (columns, units or separator?)");
    EXPECT_EQ(p.Busy, 0);

    m.PickFile(d.file("missing.csv"));
    EXPECT_TRUE(m.Lines.empty());
    EXPECT_EQ(m.Controls.Result, "No data line.");
    // A file error leaves as an exception with the hourglass restored.
    std::filesystem::create_directories(d.file("cats/q.zorvstars/x"));
    m.Controls.File = d.file("plain.txt");
    m.Controls.Name = "q";
    m.Controls.MagLim = 30;
    p.Yes = true;
    EXPECT_THROW(m.Import(), std::exception);
    EXPECT_EQ(p.Busy, 0);
}

TEST(RidAroImportModel, SpecRoundTripAndUnknownSeparator) {
    TScriptedPrompts p;
    TRidAroImportModel m(p);
    TStarCsvSpec s;
    s.Sep = 124;
    s.SkipLines = 3;
    s.RaCol = 4;
    s.DecCol = 5;
    s.MagCol = 6;
    s.ColorCol = 7;
    s.RaUnit = 2;
    s.DecUnit = 1;
    m.SpecToControls(s);
    s.Sep = 'x'; // not an item: the selection stays
    m.SpecToControls(s);
    const TStarCsvSpec r = m.SpecFromControls();
    EXPECT_EQ(r.Sep, 124);
    EXPECT_EQ(std::vector<int>({r.SkipLines, r.RaCol, r.DecCol, r.MagCol, r.ColorCol, r.RaUnit, r.DecUnit}),
              std::vector<int>({3, 4, 5, 6, 7, 2, 1}));
    m.Controls.SepIndex = -1;
    m.Controls.RaUnit = 7;
    EXPECT_EQ(m.SpecFromControls().Sep, 1);
    EXPECT_EQ(m.SpecFromControls().RaUnit, 2);
}

// The typed name is a file of the catalogue folder: a name that climbs out of it or makes folders
// is refused before the overwrite question, and nothing is written anywhere.
TEST(RidAroImportModel, NamesThatLeaveTheFolderAreRefused) {
    TempDir d;
    WriteFileBytes(d.file("hip.tsv"), kVizier);
    std::filesystem::create_directories(d.file("victim"));
    WriteFileBytes(d.file("victim/precious.zorvstars"), "keep");
    TScriptedPrompts p;
    p.Yes = true;
    TRidAroImportModel m(p);
    m.CatalogFolder = d.file("cats/a/");
    std::filesystem::create_directories(m.CatalogFolder);
    m.PickFile(d.file("hip.tsv"));
    for (const char* name : {"../../victim/precious", "sub/dir", "..\\x", "..", "a\nb"}) {
        m.Controls.Name = name;
        p.Said.clear();
        EXPECT_FALSE(m.Import()) << name;
        ASSERT_EQ(p.Said.size(), 1u) << name;
        EXPECT_EQ(p.Said[0],
                  "W:A catalogue name cannot contain /, \\, .. or control characters: the catalogue is "
                  "a file in the catalogue folder.")
            << name;
    }
    EXPECT_EQ(ReadFileBytes(d.file("victim/precious.zorvstars")), "keep");
    EXPECT_TRUE(std::filesystem::is_empty(m.CatalogFolder));
    // A name with dots and blanks inside stays a name.
    m.Controls.Name = " M 45.v2 ";
    EXPECT_TRUE(m.Import());
    EXPECT_EQ(m.ResultFile, d.file("cats/a/M 45.v2.zorvstars"));
}
