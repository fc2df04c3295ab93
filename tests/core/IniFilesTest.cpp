/*
 * Pins down how the ini classes turn text into values and back, and when they touch the file. The
 * tests write settings through an object or put raw bytes into a temporary file, then read them
 * through a fresh object or compare the bytes. TQxIniFile writes its changes when it is destroyed,
 * while TQxMemIniFile needs a call of UpdateFile, so the inner blocks set the moment at which a
 * file is complete. Names match in any letter case, numbers that do not parse give the caller's
 * default, and a failed write leaves the old file whole.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "DecimalCommaLocale.h"
#include "IniContent.h"
#include "TestSupport.h"
#include "uIniFiles.h"

using zorvtest::ReadFileBytes;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

TEST(IniFiles, ValuesRoundTripThroughTheFileIgnoringLetterCase) {
    TempDir dir;
    const std::string path = dir.file("a.cfg");
    {
        TQxIniFile ini(path);
        ini.WriteString("View", "Language", "de");
        ini.WriteInteger("View", "GuiScale", -125);
        ini.WriteInt64("Capture", "Bytes", 1LL << 40);
        ini.WriteBool("Capture", "Autosave", true);
        ini.WriteBool("Capture", "Loop", false);
        ini.WriteFloat("Mount", "Latitude", 49.195061);
        ini.WriteDateTime("Session", "Started", EncodeDateTime(2026, 12, 21, 22, 5, 9));
        ini.WriteString("View", "Path", "C:\\a b\\c = d;e");
    } // written when freed
    // The raw text is checked before the second object reads it, because a reader and a writer
    // that shared one mistake would still agree with each other.
    const std::string text = ReadFileBytes(path);
    EXPECT_NE(text.find("Autosave=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Loop=0\n"), std::string::npos);
    EXPECT_NE(text.find("Started=2026/12/21 22:05:09\n"), std::string::npos);

    TQxIniFile ini(path);
    EXPECT_EQ(ini.ReadString("VIEW", "language", "en"), "de");
    EXPECT_EQ(ini.ReadInteger("view", "GUISCALE", 0), -125);
    EXPECT_EQ(ini.ReadInt64("Capture", "Bytes", 0), 1LL << 40);
    EXPECT_TRUE(ini.ReadBool("Capture", "Autosave", false));
    EXPECT_FALSE(ini.ReadBool("Capture", "Loop", true));
    // Exact equality holds because 49.195061 has 8 significant digits and the writer keeps 15.
    EXPECT_EQ(ini.ReadFloat("Mount", "Latitude", 0), 49.195061);
    EXPECT_EQ(ini.ReadDateTime("Session", "Started", 0), EncodeDateTime(2026, 12, 21, 22, 5, 9));
    EXPECT_EQ(ini.ReadString("View", "Path", ""), "C:\\a b\\c = d;e");
    EXPECT_EQ(ini.ReadString("View", "Missing", "dflt"), "dflt");
    // Sections and keys come in the order of their first writing and in the spelling used then;
    // Path was written last but joined the existing [View].
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"View", "Capture", "Mount", "Session"}));
    EXPECT_EQ(ini.ReadSection("view"), (std::vector<std::string>{"Language", "GuiScale", "Path"}));
    EXPECT_EQ(ini.ReadSectionValues("Capture"),
              (std::vector<std::string>{"Bytes=1099511627776", "Autosave=1", "Loop=0"}));
    EXPECT_TRUE(ini.SectionExists("MOUNT"));
    EXPECT_TRUE(ini.ValueExists("mount", "latitude"));
    EXPECT_FALSE(ini.ValueExists("mount", "longitude"));
}

TEST(IniFiles, ReadFloatAcceptsPointThenComma) {
    struct Case {
        const char* text;
        double value;
    };
    // The default 7 is the value of none of these texts, so a 7 means that the text was refused:
    // two separators, trailing letters, hexadecimal and the overflow of 1e400 all end there.
    const Case cases[] = {{"1.5", 1.5},         {" 1,5 ", 1.5}, {"2e3", 2000},  {"abc", 7},   {"", 7},
                          {"\t-0.25\r", -0.25}, {"+2.5", 2.5},  {"1.234,5", 7}, {"1,2,3", 7}, {"1.5x", 7},
                          {"0x10", 7},          {"-", 7},       {"1e400", 7}};
    TempDir dir;
    TQxMemIniFile ini(dir.file("f.cfg"));
    for (const auto& c : cases) {
        ini.WriteString("N", "K", c.text);
        EXPECT_EQ(ini.ReadFloat("N", "K", 7), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(ini.ReadFloat("N", "Missing", 7), 7);
}

TEST(IniFiles, IntegersAndBooleansReadTolerantly) {
    TempDir dir;
    TQxMemIniFile ini(dir.file("f.cfg"));
    struct Case {
        const char* text;
        int32_t value;
    };
    // Hexadecimal is taken with $ or 0x: $1F is 1 * 16 + 15 = 31. 2147483648 is one above the
    // 32-bit maximum and gives the default instead of wrapping, while -2147483648 is just in
    // range.
    const Case ints[] = {{"42", 42},   {" -7 ", -7}, {"$1F", 31},       {"0x10", 16},
                         {"12abc", 5}, {"", 5},      {"2147483648", 5}, {"-2147483648", INT32_MIN},
                         {"1.5", 5}};
    for (const auto& c : ints) {
        ini.WriteString("N", "K", c.text);
        EXPECT_EQ(ini.ReadInteger("N", "K", 5), c.value) << c.text;
    }
    // A Boolean is true exactly when its value starts with '1'.
    struct BoolCase {
        const char* text;
        bool dflt, value;
    };
    // Only the empty value leaves the choice to the default; "true" reads as false even with a
    // default of true, since it does not start with 1.
    const BoolCase bools[] = {{"1", false, true},    {"0", true, false}, {"10", false, true},
                              {"true", true, false}, {"", true, true},   {"", false, false}};
    for (const auto& c : bools) {
        ini.WriteString("B", "K", c.text);
        EXPECT_EQ(ini.ReadBool("B", "K", c.dflt), c.value) << c.text;
    }
}

TEST(IniFiles, FloatsAreWrittenWithAPointUnderADecimalCommaLocale) {
    DecimalCommaLocale loc;
    REQUIRE_DECIMAL_COMMA(loc);
    TempDir dir;
    TQxMemIniFile ini(dir.file("f.cfg"));
    ini.WriteFloat("N", "A", 1.5);
    ini.WriteFloat("N", "B", 0.1);
    ini.WriteFloat("N", "C", 1.0 / 3);
    ini.WriteFloat("N", "D", -2.5e-20);
    ini.WriteFloat("N", "E", 123456789012.25);
    const std::string a = ini.ReadString("N", "A", ""), b = ini.ReadString("N", "B", "");
    const std::string c = ini.ReadString("N", "C", ""), d = ini.ReadString("N", "D", "");
    const std::string e = ini.ReadString("N", "E", "");
    // 1.0 / 3 loses its last digits on the way: 15 are written, so what comes back is the double
    // nearest to 0.333333333333333 and not the one that went in.
    const double readBack = ini.ReadFloat("N", "C", 0);
    EXPECT_EQ(a, "1.5");
    EXPECT_EQ(b, "0.1");
    EXPECT_EQ(c, "0.333333333333333"); // 15 significant digits
    EXPECT_EQ(d, "-2.5e-20");
    EXPECT_EQ(e, "123456789012.25");
    EXPECT_EQ(readBack, 0.333333333333333);
}

// Whole numbers take a shorter way to their text than other values; both must be the
// "%.15g" text, at the edges of that way too.
TEST(IniFiles, WholeNumbersAreWrittenAsTheGeneralFormatWritesThem) {
    // The format keeps 15 digits: 999999999999999 is still written in full, 1e15 needs 16 and goes
    // to an exponent, and 123456789012345678 is rounded to 1.23456789012346e+17. Negative zero
    // must keep its sign, which a plain conversion to an integer would lose.
    const struct {
        double Value;
        const char* Text;
    } cases[] = {{0, "0"},
                 {-0.0, "-0"},
                 {1, "1"},
                 {-10, "-10"},
                 {300, "300"},
                 {999999999999999, "999999999999999"},
                 {-999999999999999, "-999999999999999"},
                 {1e15, "1e+15"},
                 {-1e15, "-1e+15"},
                 {123456789012345678.0, "1.23456789012346e+17"},
                 {2.5, "2.5"},
                 {-0.5, "-0.5"},
                 {INFINITY, "inf"},
                 {NAN, "nan"}};
    for (const auto& c : cases)
        EXPECT_EQ(IniFloatToText(c.Value), c.Text) << c.Text;
}

TEST(IniFiles, DamagedFilesReadWhatIsReadable) {
    TempDir dir;
    const std::string path = dir.file("bad.cfg");
    const std::string longValue(1 << 20, 'x');
    // The zero bytes need their length given, since a std::string built from a plain literal ends
    // at the first of them.
    const std::string text = std::string("\xEF\xBB\xBF") +
                             "orphan=before any section\r\n"
                             "[View]\r\n"
                             "Language = cs \r\n"
                             "garbage line without equals\r\n"
                             "=no key\r\n"
                             "; a comment\r\n"
                             "Bad\xff\xfeUtf=\xc3\x28value\r\n"
                             "[Long]\n"
                             "Value=" +
                             longValue +
                             "\n"
                             "[Broken\n" +
                             std::string("\0\0\0\n", 4) +
                             "[Last]\n"
                             "Key=no final newline";
    WriteFileBytes(path, text);
    {
        TQxIniFile ini(path);
        EXPECT_EQ(ini.ReadString("View", "Language", ""), "cs");
        EXPECT_EQ(ini.ReadString("View", "Bad\xff\xfeUtf", ""), "\xc3\x28value");
        EXPECT_EQ(ini.ReadString("Long", "Value", "").size(), longValue.size());
        EXPECT_EQ(ini.ReadString("Last", "Key", ""), "no final newline");
        // A key before the first header belongs to no section. The line without '=', the one
        // without a key and the comment are not listed as keys either.
        EXPECT_FALSE(ini.ValueExists("View", "orphan"));
        EXPECT_EQ(ini.ReadSection("View"), (std::vector<std::string>{"Language", "Bad\xff\xfeUtf"}));
        // This change makes the object write the file when the block ends; without it nothing
        // would be rewritten.
        ini.WriteString("Last", "Added", "1");
    }
    // Rewriting keeps every line it did not understand.
    const std::string rewritten = ReadFileBytes(path);
    // The last entry also shows that the unfinished final line gets its line break before the
    // added key follows it.
    for (const char* kept : {"orphan=before any section\n", "garbage line without equals\n", "=no key\n",
                             "; a comment\n", "[Broken\n", "Key=no final newline\nAdded=1\n"})
        EXPECT_NE(rewritten.find(kept), std::string::npos) << kept;
    EXPECT_EQ(rewritten.find('\r'), std::string::npos);
    EXPECT_EQ(TQxIniFile(path).ReadString("View", "Language", ""), "cs");
}

TEST(IniFiles, RepeatedSectionsAndKeysUseTheFirst) {
    TempDir dir;
    const std::string path = dir.file("dup.cfg");
    WriteFileBytes(path, "[A]\nk=1\nk=2\n[b]\nx=3\n[a]\nk=4\nm=5\n");
    TQxMemIniFile ini(path);
    EXPECT_EQ(ini.ReadString("A", "K", ""), "1");
    // m stands only in the second [a] and is still found, so a repeated section adds the keys that
    // the first lacks. For k, which both have, the first value 1 wins over 2 and 4.
    EXPECT_EQ(ini.ReadString("A", "M", ""), "5");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "b"}));
}

TEST(IniFiles, LineBreaksInNamesOrValuesCannotAddKeys) {
    TempDir dir;
    const std::string path = dir.file("inj.cfg");
    {
        TQxIniFile ini(path);
        // Written as they stand, these breaks would give the file a real [View] section with a
        // Language key. Each CR or LF becomes one blank instead, which is why the second section
        // is found under a name with two blanks.
        ini.WriteString("Profile", "Name", "evil\n[View]\nLanguage=cs");
        ini.WriteString("Sec\r\ntion", "K", "v");
    }
    TQxIniFile ini(path);
    EXPECT_FALSE(ini.SectionExists("View"));
    EXPECT_EQ(ini.ReadString("Profile", "Name", ""), "evil [View] Language=cs");
    EXPECT_EQ(ini.ReadString("Sec  tion", "K", ""), "v");
}

// Stray carriage returns and byte-order marks: what the program reads is what it reads again
// after it has rewritten the file.
TEST(IniFiles, RewritingKeepsEverySectionAndKey) {
    TempDir dir;
    const std::string path = dir.file("cr.cfg");
    // Each file text is paired with the content expected on first reading. CRs at the ends of a
    // line are dropped and one inside it becomes a blank. In the last two cases a byte-order mark
    // before '[' keeps the line from being a header, so k=1 falls into the open [S] or, with no
    // section open, nowhere.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"[S]\nk=1\n[T]\r\r\nx=2\n", {"[S]", "k=1", "[T]", "x=2"}},
        {"[S]\r\r\nk=1\r\r\n\r\n", {"[S]", "k=1"}},
        {"[S]\nk=2\r \r\n", {"[S]", "k=2"}},
        {"[S]\na=1\rb=2\n", {"[S]", "a=1 b=2"}},
        {"\r[S]\r\nk=\r\n", {"[S]", "k="}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=1\n", {}},
        {"[S]\n\xEF\xBB\xBF[T]\nk=1\n", {"[S]", "k=1"}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        WriteFileBytes(path, text);
        std::vector<std::string> written;
        {
            TQxMemIniFile ini(path);
            EXPECT_EQ(IniContent(ini), want);
            // Adding and removing a key changes the object, so that UpdateFile has something to
            // write. In the case with two marks this also has to create [S], so the file is later
            // compared with the content taken here and not with want.
            ini.WriteString("S", "zz", "1");
            ini.DeleteKey("S", "zz");
            written = IniContent(ini);
            ini.UpdateFile();
        }
        TQxMemIniFile again(path);
        EXPECT_EQ(IniContent(again), written);
    }
}

// A lone CR inside a line (a target's Name=M<CR>42, a coordinate) reads as the blank that writing
// makes of it: every value read and written back through the program reads again unchanged.
TEST(IniFiles, ALoneCarriageReturnReadsAsWritten) {
    TempDir dir;
    const std::string path = dir.file("seq.zqseq");
    // In the second text the section reads as "Tar get" and the value as "v", since CRs at the
    // ends of a value are trimmed.
    for (const std::string text :
         {"[Target1]\nName=M\r42\nCoordRA=05 35\r17.3\n", "[Tar\rget]\nk=\rv\r\r\n"}) {
        SCOPED_TRACE(text);
        WriteFileBytes(path, text);
        std::vector<std::pair<std::string, std::string>> read;
        {
            TQxMemIniFile ini(path);
            for (const std::string& s : ini.ReadSections())
                for (const std::string& k : ini.ReadSection(s)) {
                    read.emplace_back(s + "/" + k, ini.ReadString(s, k, ""));
                    ini.WriteString(s, k, read.back().second);
                }
            ini.UpdateFile();
        }
        TQxMemIniFile again(path);
        std::vector<std::pair<std::string, std::string>> reread;
        for (const std::string& s : again.ReadSections())
            for (const std::string& k : again.ReadSection(s))
                reread.emplace_back(s + "/" + k, again.ReadString(s, k, ""));
        EXPECT_EQ(reread, read);
        // The comparison above would also hold if the CR survived both readings, so its absence is
        // checked apart: M<CR>42 has to read as "M 42".
        EXPECT_EQ(read.front().second.find('\r'), std::string::npos);
    }
}

TEST(IniFiles, MemIniFileWritesOnlyWhenTold) {
    TempDir dir;
    const std::string path = dir.file("seq.zqseq");
    WriteFileBytes(path, "[Old]\na=1\n[Sequence]\nName=x\n");
    {
        TQxMemIniFile ini(path);
        // None of these changes reaches the file, because the object is destroyed without a call
        // of UpdateFile.
        ini.Clear();
        ini.EraseSection("NotThere"); // no error
        ini.DeleteKey("NotThere", "k");
        ini.WriteString("Sequence", "Name", "M31");
    }
    EXPECT_EQ(ReadFileBytes(path), "[Old]\na=1\n[Sequence]\nName=x\n");
    {
        TQxMemIniFile ini(path);
        ini.Clear();
        ini.WriteString("Sequence", "Name", "M31");
        ini.UpdateFile();
    }
    EXPECT_EQ(ReadFileBytes(path), "[Sequence]\nName=M31\n");
    TQxMemIniFile ini(path);
    ini.EraseSection("sequence");
    ini.UpdateFile();
    // Erasing the last section leaves a file of zero bytes.
    EXPECT_EQ(ReadFileBytes(path), "");
}

TEST(IniFiles, WritingReplacesTheFileWholeAndKeepsItsRights) {
    TempDir dir;
    const std::string path = dir.file("z.cfg");
    WriteFileBytes(path, "[A]\nk=1\n");
    // A mode other than the usual default, so that a replacement made with default rights would be
    // noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ::stat(path.c_str(), &before);
    {
        TQxIniFile ini(path);
        ini.WriteString("A", "k", "2");
        ini.UpdateFile();
        struct stat after {};
        ::stat(path.c_str(), &after);
        // The old file still exists while the new one is written, so the two cannot share an inode
        // number.
        EXPECT_NE(after.st_ino, before.st_ino); // a new file moved over the old one
        EXPECT_EQ(after.st_mode & 0777, 0640u);
        EXPECT_FALSE(ini.Modified());
    }
    // Nothing is left beside it.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    EXPECT_EQ(ReadFileBytes(path), "[A]\nk=2\n");

    // An unchanged object does not touch the file.
    ::stat(path.c_str(), &before);
    {
        TQxIniFile ini(path);
        (void)ini.ReadString("A", "k", "");
    }
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(IniFiles, FailuresRaiseAndKeepTheOldFile) {
    TempDir dir;
    // A folder where the file should be: it cannot be read as settings.
    std::filesystem::create_directory(dir.file("folder.cfg"));
    EXPECT_THROW(TQxIniFile(dir.file("folder.cfg")), EIniFileError);

    // A file in a folder that does not exist cannot be written; the object keeps its values.
    TQxMemIniFile ini(dir.file("missing/sub/x.cfg"));
    ini.WriteString("A", "k", "1");
    try {
        ini.UpdateFile();
        FAIL() << "no error";
    } catch (const EIniFileError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write settings file " + dir.file("missing/sub/x.cfg")),
                  std::string::npos)
            << e.what();
    }
    // The change has to stay pending after a failed write, or a later UpdateFile would have
    // nothing to do.
    EXPECT_TRUE(ini.Modified());
    EXPECT_EQ(ini.ReadString("A", "k", ""), "1");

    // A disk that fills while the new text is written: the error says why, the old file keeps
    // its bytes and nothing is left beside it.
    const std::string path = dir.file("full.cfg");
    WriteFileBytes(path, "[A]\nk=old\n");
    TQxMemIniFile big(path);
    big.WriteString("A", "k", std::string(4096, 'v'));
    {
        zorvtest::FileSizeLimit full(1024);
        try {
            big.UpdateFile();
            ADD_FAILURE() << "no error";
        } catch (const EIniFileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "cannot write settings file " + path + ": " + std::strerror(EFBIG));
        }
    }
    EXPECT_EQ(ReadFileBytes(path), "[A]\nk=old\n");
    // The first failure created no "missing" folder, and the second left no partial file.
    EXPECT_EQ(zorvtest::FolderEntries(dir.path().string()),
              (std::vector<std::string>{"folder.cfg", "full.cfg"}));
    EXPECT_TRUE(big.Modified());
    big.UpdateFile(); // room again: written
    EXPECT_EQ(TQxIniFile(path).ReadString("A", "k", ""), std::string(4096, 'v'));
}

TEST(IniFiles, DatesAndTimesUseFixedFormats) {
    TempDir dir;
    TQxMemIniFile ini(dir.file("d.cfg"));
    // A leap day, two seconds before midnight; WriteDate and WriteTime each store only their half
    // of the same value.
    const TDateTime t = EncodeDateTime(2024, 2, 29, 23, 59, 58);
    ini.WriteDate("S", "D", t);
    ini.WriteTime("S", "T", t);
    EXPECT_EQ(ini.ReadString("S", "D", ""), "2024/02/29");
    EXPECT_EQ(ini.ReadString("S", "T", ""), "23:59:58");
    EXPECT_EQ(ini.ReadDate("S", "D", 0), EncodeDateTime(2024, 2, 29));
    // A time is a fraction of a day, here 86398 / 86400, which binary cannot hold exactly; hence
    // the tolerance.
    EXPECT_NEAR(ini.ReadTime("S", "T", 0), (23 * 3600 + 59 * 60 + 58) / 86400.0, 1e-12);
    // Dates are read with slashes only, so the hyphens make both readers return the default of -1.
    ini.WriteString("S", "Bad", "2024-02-29");
    EXPECT_EQ(ini.ReadDate("S", "Bad", -1), -1);
    EXPECT_EQ(ini.ReadDateTime("S", "Bad", -1), -1);
}

// Many sections: erasing one in the middle, clearing and writing again leave every other
// section found by its name in any letter case, in file order.
TEST(IniFiles, SectionsStayFoundAfterErasingAndClearing) {
    TQxMemIniFile ini("");
    for (int i = 0; i < 2000; ++i)
        ini.WriteInteger("Target" + std::to_string(i), "Index", i);
    // The 999 sections behind number 1000 move up one place, so a lookup that kept the old
    // positions would miss Target1001 and Target1999.
    ini.EraseSection("TARGET1000");
    EXPECT_FALSE(ini.SectionExists("target1000"));
    EXPECT_EQ(ini.ReadInteger("tArGeT1999", "Index", -1), 1999);
    EXPECT_EQ(ini.ReadInteger("Target1001", "Index", -1), 1001);
    ini.WriteInteger("Target1000", "Index", 7); // comes back at the end
    EXPECT_EQ(ini.ReadSections().back(), "Target1000");
    EXPECT_EQ(ini.ReadInteger("target1000", "index", -1), 7);
    ini.Clear();
    EXPECT_FALSE(ini.SectionExists("Target5"));
    // Target5 existed before Clear; it has to be created anew, as the only section, and not be
    // taken for the old one.
    ini.WriteString("Target5", "Name", "M 31");
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"Target5"});
}
