/*
 * Runs the PO catalogue reader, the language choice with its text lookups, and the catalogue
 * checking script against small inputs built on the spot. The parser tests feed catalogue text
 * through Parse and look at the resulting tables. The lookup tests write catalogues into a
 * temporary folder, call SetLanguage with that folder, and then query the table which that call
 * left active for the whole process; so SetLanguage has to come before the lookups that rely on
 * it, and the fixture undoes it afterwards. The script tests copy the real script into a temporary
 * source tree, run it with bash and compare its exit code and report lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "uIniFiles.h"
#include "uTranslate.h"

namespace fs = std::filesystem;
using zorvtest::TempDir;
using zorvtest::WriteFileBytes;

namespace {

// Starts from an empty table on each call, so no entry leaks from one test to the next. ParsePo
// gets a null reverse table unless the caller wants the lookup from translation back to msgid as
// well.
TStringHash Parse(const std::string& po, TStringHash* reverse = nullptr) {
    TStringHash table;
    std::istringstream in(po);
    ParsePo(in, table, reverse);
    return table;
}

// Pastes both texts between the quotes as they are, so callers write PO escapes themselves: "\\n"
// in the C++ source becomes the two characters \n in the catalogue. The blank line at the end
// closes the entry, which lets calls be joined with +.
std::string Entry(const std::string& id, const std::string& str) {
    return "msgid \"" + id + "\"\nmsgstr \"" + str + "\"\n\n";
}

// Every test leaves the program in English, as it starts.
class TranslateLanguage : public ::testing::Test {
protected:
    // The chosen language outlives a test, and LookupAndReverseLookup expects untranslated text
    // before it sets one. Without this reset its result would depend on which tests ran before it.
    // TearDown also runs when an ASSERT has ended the test early.
    void TearDown() override { SetLanguage("en"); }
};

} // namespace

// One catalogue holds one entry for each rule of the reader, and the checks below follow the same
// order. An entry that is refused must be absent from the table, not present with an empty text,
// because a lookup of an absent msgid falls back to the msgid itself.
TEST(TranslatePo, EntriesAsTheProgramReadsThem) {
    const std::string po =
        "# header\n"
        "msgid \"\"\nmsgstr \"\"\n\"Language: de\\n\"\n\n"
        "#: ui/x.cpp\n#, fuzzy\nmsgid \"Fuzzy\"\nmsgstr \"Unscharf\"\n\n"
        "msgid \"Twice\"\nmsgstr \"Erste\"\n\n"
        "msgid \"Twice\"\nmsgstr \"Zweite\"\n\n"
        "msgid \"Untranslated\"\nmsgstr \"\"\n\n"
        "msgctxt \"menu\"\nmsgid \"Open\"\nmsgstr \"Öffnen\"\n\n"
        "msgid \"\"\n\"Two \"\n\"lines\\nhere\"\nmsgstr \"Zwei \"\n  \"Zeilen\\nhier\"\n\n"
        "msgid \"Tab\\there \\\"quoted\\\" back\\\\slash \\a\"\nmsgstr \"T\\tX \\\"q\\\" \\\\ \\a\"\n\n"
        "msgid \"%d frames of %s\"\nmsgstr \"%d Bilder von %s\"\n\n"
        "msgid \"%d frames\"\nmsgstr \"%s Bilder\"\n\n"
        "msgid \"%s of %d\"\nmsgstr \"%d von %s\"\n\n"
        "msgid \"%1$s of %2$d\"\nmsgstr \"%2$d von %1$s\"\n\n"
        "msgid \"100% sure\"\nmsgstr \"100% sicher\"\n\n"
        "msgid \"Last\"\nmsgstr \"Letzte\""; // no blank line, no final newline
    TStringHash reverse;
    const TStringHash t = Parse(po, &reverse);
    // The header is the entry with the empty msgid. Were it kept, looking up an empty text would
    // return the catalogue's "Language: de" lines.
    EXPECT_FALSE(t.count(""));         // header
    EXPECT_FALSE(t.count("Fuzzy"));    // fuzzy
    EXPECT_EQ(t.at("Twice"), "Erste"); // first wins
    EXPECT_FALSE(t.count("Untranslated"));
    EXPECT_EQ(t.at("Open"), "Öffnen"); // contexts play no part in the lookup
    // The msgid line itself holds an empty string here and the text comes from the quoted lines
    // after it. They are joined without anything between them, also when indented, so only the \n
    // escape yields a line break.
    EXPECT_EQ(t.at("Two lines\nhere"), "Zwei Zeilen\nhier");
    EXPECT_EQ(t.at("Tab\there \"quoted\" back\\slash \\a"), "T\tX \"q\" \\ \\a");
    EXPECT_EQ(t.at("%d frames of %s"), "%d Bilder von %s");
    // A translation is used as a format string with the arguments of the English one. "%s Bilder"
    // for "%d frames" would make the formatter read a number as a string, so the whole entry is
    // dropped.
    EXPECT_FALSE(t.count("%d frames")) << "conversions differ";
    EXPECT_FALSE(t.count("%s of %d")) << "conversions in another order";
    // A numbered conversion names its argument, so %2$d still takes the second one wherever it
    // stands. The unnumbered pair above takes arguments in order, and swapping it would hand each
    // conversion the wrong one.
    EXPECT_EQ(t.at("%1$s of %2$d"), "%2$d von %1$s"); // positions may be reordered
    // To printf "% s" is a conversion with a space flag, and both texts contain it after the 100.
    // The two sides therefore agree whether or not the percent sign is read as a conversion.
    EXPECT_EQ(t.at("100% sure"), "100% sicher");
    EXPECT_EQ(t.at("Last"), "Letzte");
    EXPECT_EQ(reverse.at("Erste"), "Twice");
    EXPECT_EQ(reverse.at("Zwei Zeilen\nhier"), "Two lines\nhere");
    // The forward table dropped this second translation of "Twice", but the reverse table is keyed
    // by the translation, and "Zweite" was not yet in it. A text shown in either wording can thus
    // be traced back.
    EXPECT_EQ(reverse.at("Zweite"), "Twice"); // a new key of the reverse table
}

// Each damaged piece must cost no more than its own entry: the good entries placed between them
// have to come through, and the size check at the end shows that nothing else did.
TEST(TranslatePo, MalformedLinesAreIgnored) {
    // The text starts with a UTF-8 byte order mark and its first entry has CR-LF line ends. If the
    // mark were not skipped, the first line would not begin with msgid and "Bom" would be lost; if
    // the CR stayed, it would follow the closing quote.
    const std::string po = "\xEF\xBB\xBFmsgid \"Bom\"\r\nmsgstr \"Mit BOM\"\r\n\r\n"
                           "garbage here\n"
                           "msgid unquoted\nmsgstr \"lost\"\n\n" // empty msgid: skipped
                           "msgid \"One quote\nmsgstr \"x\"\n\n" // one quote: empty msgid
                           "\"continuation without entry\"\n\n"
                           "msgid \"Good\"\nrandom words\nmsgstr \"Gut\"\n\n"
                           "msgstr \"orphan\"\n\n"
                           "msgid \"Trailing\\\"\nmsgstr \"Ende\\\\\"\n\n"
                           "msgid \"" +
                           std::string(100000, 'a') +
                           "\"\nmsgstr \"lang\"\n\n"
                           "msgid \"Bad\xff\"\nmsgstr \"Schlecht\xfe\"\n";
    const TStringHash t = Parse(po);
    EXPECT_EQ(t.at("Bom"), "Mit BOM");
    EXPECT_EQ(t.at("Good"), "Gut");
    EXPECT_EQ(t.at("Trailing\\"), "Ende\\"); // an escape cut by the closing quote stays
    // A line of 100000 characters has to be read whole; a reader with a fixed line buffer would
    // cut the key and fail here.
    EXPECT_EQ(t.at(std::string(100000, 'a')), "lang");
    // The bytes FF and FE can't occur in UTF-8. They pass through unchanged, as the reader neither
    // checks nor converts the encoding.
    EXPECT_EQ(t.at("Bad\xff"), "Schlecht\xfe");
    // Five keys: Bom, Good, the one ending in a backslash, the long one and the one with the bad
    // byte. A sixth would mean that "lost", "x", "orphan" or the stray continuation line had
    // become an entry.
    EXPECT_EQ(t.size(), 5u);
}

TEST(TranslatePo, PrintfConversionList) {
    // Each item is the complete conversion with its flags, width, precision and length, so "%lld"
    // and "%d" count as different. "%%" yields nothing, "%*d" stays one item, and a lone percent
    // sign at the end is listed as "%" instead of being dropped.
    EXPECT_EQ(PrintfConversions("%d of %5.1f%% at %-10s %lld %c %*d %"),
              (std::vector<std::string>{"%d", "%5.1f", "%-10s", "%lld", "%c", "%*d", "%"}));
    // Both characters of "%%" must be consumed together. If only the first were skipped, the
    // second would start a new conversion with the " s" of " sure".
    EXPECT_TRUE(PrintfConversions("no formats, 100%% sure").empty());
}

TEST_F(TranslateLanguage, LanguageSettingAndCodes) {
    // Codes are matched without regard to case, and -1 stands for a language the program does not
    // have. ReadLanguage and SetLanguage turn such a code into English, as the checks on "fr"
    // show.
    EXPECT_EQ(LanguageIndex("DE"), 2);
    EXPECT_EQ(LanguageIndex("en"), 0);
    EXPECT_EQ(LanguageIndex("fr"), -1);
    TempDir dir;
    // Neither the cfg folder nor the file exists yet, which the next two steps need: first the
    // default for an absent file, then a write that has to make the folder.
    const std::string cfg = dir.file("cfg/ZorvCapture.cfg");
    EXPECT_EQ(ReadLanguage(cfg), "en"); // no file
    WriteLanguage("es", cfg);           // creates the folder
    EXPECT_EQ(ReadLanguage(cfg), "es");
    // The value is trimmed and put into lower case on reading, so a file edited by hand still
    // gives the plain code "de".
    WriteFileBytes(cfg, "[View]\nLanguage= DE \n");
    EXPECT_EQ(ReadLanguage(cfg), "de");
    WriteFileBytes(cfg, "[View]\nLanguage=fr\n");
    EXPECT_EQ(ReadLanguage(cfg), "en");
    // Here cs is a code the program knows, but the key stands in another section. Only [View] is
    // consulted, so the answer is the default.
    WriteFileBytes(cfg, "[Other]\nLanguage=cs\n");
    EXPECT_EQ(ReadLanguage(cfg), "en");
}

// The same msgid gets a different text at each place a catalogue can come from, so the returned
// text tells which one was used. "cannot replace " was chosen because the built-in Spanish
// catalogue has it too.
TEST_F(TranslateLanguage, CatalogueBesideTheProgramWinsOverTheParentsAndTheBuiltInOne) {
    TempDir dir;
    const fs::path program = dir.path() / "bin";
    fs::create_directories(program / "languages");
    fs::create_directories(dir.path() / "languages");
    const std::string progDir = program.string() + "/";
    WriteFileBytes((program / "languages/ZorvCapture.de.po").string(), Entry("cannot replace ", "beside "));
    WriteFileBytes((dir.path() / "languages/ZorvCapture.de.po").string(),
                   Entry("cannot replace ", "parent "));
    // Czech exists only in the parent's folder and Spanish in neither, so the German, Czech and
    // Spanish calls below each stop at a different step of the search.
    WriteFileBytes((dir.path() / "languages/ZorvCapture.cs.po").string(), Entry("cannot replace ", "rodič "));

    // The upper-case code is accepted and CurrentLanguage reports it in lower case.
    SetLanguage("DE", "ZorvCapture", progDir);
    EXPECT_EQ(CurrentLanguage(), "de");
    EXPECT_EQ(Translate("cannot replace "), "beside ");
    SetLanguage("cs", "ZorvCapture", progDir); // nothing beside: the parent's
    EXPECT_EQ(Translate("cannot replace "), "rodič ");
    SetLanguage("es", "ZorvCapture", progDir); // neither: the copy in the program
    // This wording comes from the Spanish catalogue built into the program. Changing that
    // translation means changing it here too.
    EXPECT_EQ(Translate("cannot replace "), "no se puede reemplazar ");
    SetLanguage("de", "NoSuchCatalogue", progDir); // nothing at all: English
    // Finding no catalogue does not undo the choice: the language stays German, while the lookups
    // hand back the English text. An unknown code, as below, does switch the language itself to
    // English. The call must also clear the Spanish table, or the old text would still appear.
    EXPECT_EQ(CurrentLanguage(), "de");
    EXPECT_EQ(Translate("cannot replace "), "cannot replace ");
    SetLanguage("fr", "ZorvCapture", progDir);
    EXPECT_EQ(CurrentLanguage(), "en");
    EXPECT_EQ(Translate("cannot replace "), "cannot replace ");
}

TEST_F(TranslateLanguage, LookupAndReverseLookup) {
    TempDir dir;
    fs::create_directories(dir.path() / "languages");
    WriteFileBytes(dir.file("languages/ZorvCapture.de.po"),
                   Entry("Mount", "Montierung") + Entry("Line one\\nline two", "Zeile eins\\nZeile zwei") +
                       Entry("%d of %d", "%d von %d"));
    // Has to run before SetLanguage: the catalogue is already on disk, yet it plays no part until
    // a language has been chosen.
    EXPECT_EQ(Translate("Mount"), "Mount"); // English: no table
    SetLanguage("de", "ZorvCapture", dir.path().string());
    EXPECT_EQ(Translate("Mount"), "Montierung");
    EXPECT_EQ(Translate("Line one\r\nline two"), "Zeile eins\nZeile zwei"); // CR-LF looked up as LF
    EXPECT_EQ(Translate(""), "");
    EXPECT_EQ(Translate("No entry"), "No entry");
    EXPECT_EQ(OriginalText("Montierung"), "Mount");
    // The reverse lookup also treats CR-LF as LF, and the text it returns has plain LF whatever
    // line ends were asked with.
    EXPECT_EQ(OriginalText("Zeile eins\r\nZeile zwei"), "Line one\nline two");
    // A text that is no known translation comes back unchanged, so the caller need not test for a
    // failed lookup. Translate does the same with "No entry".
    EXPECT_EQ(OriginalText("Unbekannt"), "Unbekannt");
    EXPECT_EQ(Translate("%d of %d"), "%d von %d");
}

// Reads the catalogues stored in the program directly, without SetLanguage, so no file on disk can
// stand in for one of them and the language stays as it was.
TEST(TranslatePo, BuiltInCataloguesAreThereAndRead) {
    for (const char* name : {"PO_CS", "PO_DE", "PO_ES"}) {
        const auto text = BuiltInCatalogue(name);
        // Must be an ASSERT, because the next line dereferences the optional and that is undefined
        // when it is empty.
        ASSERT_TRUE(text.has_value()) << name;
        std::istringstream in(*text);
        TStringHash table;
        ParsePo(in, table, nullptr);
        EXPECT_TRUE(table.count("cannot write ")) << name;
    }
    EXPECT_FALSE(BuiltInCatalogue("PO_FR").has_value());
}

// The checker of the catalogues, run on a small tree of its own.
TEST(TranslateCheck, ListsTextsWithoutUsableEntries) {
    // The run below names no tree on its command line; copying the script into this one is what
    // makes it check these few files instead of the real sources.
    TempDir dir;
    fs::create_directories(dir.path() / "scripts");
    fs::copy_file(std::string(ZORV_SOURCE_DIR) + "/scripts/check-translations",
                  dir.file("scripts/check-translations"));
    fs::create_directories(dir.path() / "core");
    fs::create_directories(dir.path() / "ui/tests");
    fs::create_directories(dir.path() / "resources/translations");
    WriteFileBytes(dir.file("core/a.cpp"),
                   "// Translate(\"In a comment\") is no user text\n"
                   "/* nor Translate(\"In a block\") */\n"
                   "auto a = Translate(\"Plain\");\n"
                   "auto b = Translate( \"Quote \\\" and\\nbreak\\t\" );\n"
                   "auto c = Translate(\"Joined \"\n    \"text\");\n"
                   "auto d = Translate(name);\n"
                   "auto e = fmt::sprintf(Translate(\"%d of %s\"), 1, s);\n"
                   "auto f = std::string(\"Translate(\\\"inside a string\\\")\") + Translate(\"Fuzzy\");\n"
                   "int g = 1'000; char h = '\"'; auto i = Translate(u8\"Caf\\u00e9\");\n"
                   "auto j = Translate(R\"(raw)\");\n");
    WriteFileBytes(dir.file("ui/tests/t.cpp"), "auto x = Translate(\"Only in tests\");\n");
    WriteFileBytes(dir.file("ui/b.h"), "inline auto y = Translate(\"Header text\");\n");

    const std::string common = Entry("Plain", "P") + Entry("Quote \\\" and\\nbreak\\t", "Q") +
                               Entry("Joined text", "J") + Entry("Café", "C") + Entry("Header text", "H");
    // Czech is complete. German gets the two conversions in the wrong order and a fuzzy entry,
    // Spanish lacks "Header text". Each expected report line below therefore names a single
    // language.
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.cs.po"),
                   common + Entry("%d of %s", "%d z %s") + Entry("Fuzzy", "F"));
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.de.po"),
                   common + Entry("%d of %s", "%s von %d") + "#, fuzzy\n" + Entry("Fuzzy", "F"));
    // The empty "Plain" comes first and a filled one follows. The empty entry must not hide the
    // usable one, which is why "Plain" is among the texts that may not be reported.
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.es.po"),
                   Entry("Plain", "") + Entry("Plain", "P") + Entry("Quote \\\" and\\nbreak\\t", "Q") +
                       Entry("Joined text", "J") + Entry("Café", "C") + Entry("%d of %s", "%d de %s") +
                       Entry("Fuzzy", "F"));

    auto r = zorvtest::RunProgram({"/bin/bash", dir.file("scripts/check-translations")});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const std::string& out = r.output;
    EXPECT_NE(out.find("core/a.cpp:8: \"%d of %s\": de (printf conversions differ from the msgid's)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("core/a.cpp:9: \"Fuzzy\": de (fuzzy)"), std::string::npos) << out;
    EXPECT_NE(out.find("ui/b.h:1: \"Header text\": es (no entry)"), std::string::npos) << out;
    // Covers texts that are no user texts (comments, a string's inside, a raw string, files under
    // tests) and texts that every catalogue translates. "Caf" is cut before the accent, so the
    // check holds however the report would print that letter.
    for (const char* absent : {"In a comment", "In a block", "inside a string", "Only in tests", "raw",
                               "Plain", "Quote", "Joined", "Caf"})
        EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;

    // Completed catalogues pass.
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.de.po"),
                   common + Entry("%d of %s", "%d von %s") + Entry("Fuzzy", "F"));
    // The entry is added to the existing file, so the empty "Plain" stays in it. The pass that
    // follows shows that an empty entry is no error as long as a usable one exists.
    std::string es = zorvtest::ReadFileBytes(dir.file("resources/translations/ZorvCapture.es.po"));
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.es.po"), es + Entry("Header text", "H"));
    r = zorvtest::RunProgram({"/bin/bash", dir.file("scripts/check-translations")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// Counted texts take the form of the count as each language's grammar has it: Czech three forms
// (1, 2-4, the rest), German two; a form missing or with other conversions leaves the English.
TEST_F(TranslateLanguage, CountedTextsTakeTheLanguagesPluralForm) {
    TempDir dir;
    fs::create_directories(dir.path() / "languages");
    const std::string counted = "msgid \"%d file loaded.\"\nmsgid_plural \"%d files loaded.\"\n";
    // The third form of the first entry is split over two quoted lines, to be joined as for a
    // plain msgstr. In the second entry the forms have two, one and no conversions against two in
    // the msgid, so only form 0 could be used. "Plain" comes last to show that reading resumes
    // properly after counted entries.
    WriteFileBytes(dir.file("languages/ZorvCapture.cs.po"),
                   counted +
                       "msgstr[0] \"Načten %d soubor.\"\nmsgstr[1] \"Načteny %d soubory.\"\n"
                       "msgstr[2] \"Načteno %d \"\n\"souborů.\"\n\n"
                       "msgid \"%d of %d frame\"\nmsgid_plural \"%d of %d frames\"\n"
                       "msgstr[0] \"%d z %d snímku\"\nmsgstr[1] \"%d snímků\"\nmsgstr[2] \"x\"\n\n" +
                       Entry("Plain", "Prostý"));
    WriteFileBytes(dir.file("languages/ZorvCapture.de.po"),
                   counted + "msgstr[0] \"%d Datei geladen.\"\nmsgstr[1] \"%d Dateien geladen.\"\n\n");
    // With no table active the count alone decides: 1 gives the singular and any other number, 0
    // included, the plural.
    EXPECT_EQ(TranslatePlural("%d file loaded.", "%d files loaded.", 1), "%d file loaded.");
    EXPECT_EQ(TranslatePlural("%d file loaded.", "%d files loaded.", 0), "%d files loaded.");

    SetLanguage("cs", "ZorvCapture", dir.path().string());
    // 22 is in the list because some related languages choose by the last digit; here only 2, 3
    // and 4 themselves take the second form. -1 takes the form of the rest, so the sign is not
    // dropped before choosing.
    const struct {
        long long N;
        const char* Cs;
    } cs[] = {{1, "Načten %d soubor."},    {2, "Načteny %d soubory."}, {4, "Načteny %d soubory."},
              {5, "Načteno %d souborů."},  {0, "Načteno %d souborů."}, {12, "Načteno %d souborů."},
              {22, "Načteno %d souborů."}, {-1, "Načteno %d souborů."}};
    for (const auto& c : cs)
        EXPECT_EQ(TranslatePlural("%d file loaded.", "%d files loaded.", c.N), c.Cs) << c.N;
    // A count of 3 selects form 1, "%d snímků", which has one conversion where the msgid has two.
    // The fallback is the English plural, as 3 is not 1.
    EXPECT_EQ(TranslatePlural("%d of %d frame", "%d of %d frames", 3), "%d of %d frames"); // unusable
    EXPECT_EQ(Translate("Plain"), "Prostý"); // the entry after the counted ones still reads

    SetLanguage("de", "ZorvCapture", dir.path().string());
    EXPECT_EQ(TranslatePlural("%d file loaded.", "%d files loaded.", 1), "%d Datei geladen.");
    EXPECT_EQ(TranslatePlural("%d file loaded.", "%d files loaded.", 2), "%d Dateien geladen.");
    // Counted entries are reached through TranslatePlural only; a plain lookup of their singular
    // finds nothing and returns the English.
    EXPECT_EQ(Translate("%d file loaded."), "%d file loaded."); // no singular entry of its own
}

// Each counted text of the sources needs every form of the language in each catalogue.
TEST(TranslateCheck, CountedTextsNeedEveryForm) {
    // Czech has two of its three forms, German has both but the first lacks the %d, and Spanish is
    // right. One run thus shows both kinds of complaint and the silence for a good catalogue.
    TempDir dir;
    fs::create_directories(dir.path() / "scripts");
    fs::copy_file(std::string(ZORV_SOURCE_DIR) + "/scripts/check-translations",
                  dir.file("scripts/check-translations"));
    fs::create_directories(dir.path() / "core");
    fs::create_directories(dir.path() / "resources/translations");
    WriteFileBytes(dir.file("core/a.cpp"),
                   "auto a = fmt::sprintf(TranslatePlural(\"%d file\", \"%d files\", n), n);\n");
    const std::string head = "msgid \"%d file\"\nmsgid_plural \"%d files\"\n";
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.cs.po"),
                   head + "msgstr[0] \"%d soubor\"\nmsgstr[1] \"%d soubory\"\n\n");
    // "eine Datei" reads well for a count of 1, but it drops the conversion. The script compares
    // the conversions of every form, so a singular has to keep its %d too.
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.de.po"),
                   head + "msgstr[0] \"eine Datei\"\nmsgstr[1] \"%d Dateien\"\n\n");
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.es.po"),
                   head + "msgstr[0] \"%d archivo\"\nmsgstr[1] \"%d archivos\"\n\n");
    auto r = zorvtest::RunProgram({"/bin/bash", dir.file("scripts/check-translations")});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("cs (needs the 3 plural forms msgstr[0..2])"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("de (printf conversions of a form differ"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("es ("), std::string::npos) << r.output;

    WriteFileBytes(dir.file("resources/translations/ZorvCapture.cs.po"),
                   head + "msgstr[0] \"%d soubor\"\nmsgstr[1] \"%d soubory\"\nmsgstr[2] \"%d souborů\"\n\n");
    WriteFileBytes(dir.file("resources/translations/ZorvCapture.de.po"),
                   head + "msgstr[0] \"%d Datei\"\nmsgstr[1] \"%d Dateien\"\n\n");
    r = zorvtest::RunProgram({"/bin/bash", dir.file("scripts/check-translations")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// A program's own catalogue is made from the hand-kept one: the entries whose texts stand as
// literals in the files that go into the program (a Translate call, a caption helper, a table),
// as written and in their order; and the checker holds the program's texts against it.
TEST(TranslateCheck, AProgramsOwnCatalogueKeepsItsTextsAndIsChecked) {
    TempDir dir;
    fs::create_directories(dir.path() / "scripts");
    const std::string checker = dir.file("scripts/check-translations");
    fs::copy_file(std::string(ZORV_SOURCE_DIR) + "/scripts/check-translations", checker);
    for (const char* folder : {"core", "ui", "resources/translations", "build/translations"})
        fs::create_directories(dir.path() / folder);
    // Four ways a text can stand in a source: a Translate call, a helper of another name, a table
    // whose literal is split over two lines, and a counted text. All four must reach the program's
    // catalogue, so a literal counts even without a Translate around it.
    WriteFileBytes(dir.file("core/a.cpp"), "auto a = Translate(\"Shared\");\n"
                                           "auto b = T(\"Through a helper\");\n"
                                           "const char* kCaptions[] = {\"Joined \"\n    \"caption\"};\n"
                                           "auto c = TranslatePlural(\"%d star\", \"%d stars\", n);\n");
    WriteFileBytes(dir.file("ui/b.cpp"), "auto d = Translate(\"Only in the other program\");\n");
    // Builds the hand-kept catalogue for one language. "Shared" stands in it twice, first as a
    // fuzzy entry and then as a usable one, and two entries belong to no text of core/a.cpp, so
    // that the copying has something to keep in order and something to leave out.
    const auto catalogue = [](const std::string& Code, const std::string& Forms) {
        return "# Hand-kept.\nmsgid \"\"\nmsgstr \"\"\n\"Project-Id-Version: ZorvCapture\\n\"\n"
               "\"Language: " +
               Code + "\\n\"\n\n" + "#, fuzzy\n" + Entry("Shared", "Alt") + "#: core/a.cpp\n" +
               Entry("Shared", "Geteilt") + Entry("Only in the other program", "Anderswo") +
               Entry("Through a helper", "Helfer") + Entry("Joined caption", "Verbunden") +
               "msgid \"%d star\"\nmsgid_plural \"%d stars\"\n" + Forms + "\n" + Entry("Unused", "Ungenutzt");
    };
    const std::string two = "msgstr[0] \"%d Stern\"\nmsgstr[1] \"%d Sterne\"\n";
    // Runs in step with codes below: Czech needs a third form, German and Spanish do with two.
    const std::string forms[] = {two + "msgstr[2] \"%d hvězd\"\n", two, two};
    const char* codes[] = {"cs", "de", "es"};
    // The three source catalogues are appended in the loop below, after the options. The same list
    // is used again for the second run, which has to be given identical input.
    std::vector<std::string> args{"/bin/bash",
                                  checker,
                                  "--write-catalogue",
                                  "Sim",
                                  "--sources",
                                  dir.file("build/translations/Sim.sources"),
                                  "--out",
                                  dir.file("build/translations")};
    for (int i = 0; i < 3; ++i) {
        const std::string source =
            dir.file(std::string("resources/translations/ZorvCapture.") + codes[i] + ".po");
        WriteFileBytes(source, catalogue(codes[i], forms[i]));
        args.push_back(source);
    }
    // Lists the files that make up the program, one path to a line. ui/b.cpp is left out, which is
    // what makes "Only in the other program" a text to drop.
    WriteFileBytes(dir.file("build/translations/Sim.sources"), dir.file("core/a.cpp") + "\n");

    auto r = zorvtest::RunProgram(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string made = dir.file("build/translations/Sim.de.po");
    const std::string de = zorvtest::ReadFileBytes(made);
    EXPECT_NE(de.find("\"Project-Id-Version: Sim\\n\""), std::string::npos) << de;
    // The first string spans two entries with their comment lines, so it proves at once that the
    // fuzzy flag, the source reference and the order of the duplicates survive the copying.
    for (const char* kept : {"#, fuzzy\nmsgid \"Shared\"\nmsgstr \"Alt\"\n\n#: core/a.cpp\nmsgid \"Shared\"",
                             "Through a helper", "Joined caption", "msgstr[1] \"%d Sterne\""})
        EXPECT_NE(de.find(kept), std::string::npos) << kept << "\n" << de;
    // "Hand-kept" is the comment above the header: it goes, while the header itself stays with the
    // program's name put into Project-Id-Version.
    for (const char* dropped : {"Only in the other program", "Unused", "Hand-kept"})
        EXPECT_EQ(de.find(dropped), std::string::npos) << dropped << "\n" << de;
    EXPECT_EQ(Parse(de).at("Shared"), "Geteilt"); // the first usable entry, as in the source
    // Made again unchanged, the file is left alone, so the program is not rebuilt.
    const auto old = fs::last_write_time(made) - std::chrono::hours(1);
    // Set back by an hour, so that a rewrite would show even where the file system stores times
    // coarsely. With the current time, a quick second run could leave an equal stamp and hide it.
    fs::last_write_time(made, old);
    ASSERT_EQ(zorvtest::RunProgram(args).exitCode, 0);
    EXPECT_EQ(fs::last_write_time(made), old);

    const std::vector<std::string> check{"/bin/bash", checker, "--build", dir.file("build")};
    r = zorvtest::RunProgram(check);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // A text of the program that its catalogue lacks is reported as the program's.
    std::string lacking = catalogue("de", two);
    // Both entries have to go. With the fuzzy one left, the text would be reported as fuzzy and
    // not as having no entry. The cut strings must match the lambda's output exactly: if find
    // fails, erase throws out_of_range.
    for (const char* cut : {"msgid \"Shared\"\nmsgstr \"Geteilt\"\n", "msgid \"Shared\"\nmsgstr \"Alt\"\n"})
        lacking.erase(lacking.find(cut), std::string(cut).size());
    // Overwrites only the generated German catalogue. The hand-kept one still has the text, so the
    // complaint must name Sim's catalogue.
    WriteFileBytes(made, lacking);
    r = zorvtest::RunProgram(check);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("core/a.cpp:1: \"Shared\": Sim's catalogue: de (no entry)"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("cs ("), std::string::npos) << r.output;
    // A build tree named but not configured is an error, not a pass.
    r = zorvtest::RunProgram({"/bin/bash", checker, "--build", dir.file("core")});
    // The core folder exists but holds no translations folder, so there is no program catalogue to
    // compare. Treating that as a pass would hide a mistyped path.
    EXPECT_EQ(r.exitCode, 1) << r.output;
}
