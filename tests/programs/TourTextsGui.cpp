// What a user of each language sees, checked on the real programs: the GUI tour walks every page,
// panel and dialog of ZorvCapture and ZorvRidAro offscreen in English, Czech, German and Spanish
// at GUI scales 100, 125 and 150 and writes every visible text and the layout audit's findings.
// A translated run fails on a text it shows exactly as the English run does (unless the word is
// the same in that language on purpose, the short list below), on a text put together from pieces
// one of which stayed English (a word of the English run that the language's catalogue never
// uses), on a text cut off by its widget,
// and on a caption drawn in its background's colour. Each finding names the tour step, the
// widget and the text; the whole report is also kept in <build>/tour-texts/ for reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../ridaro/app/RidAroFreePort.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

struct TTourCase {
    std::string Program; // "ZorvCapture" or "ZorvRidAro"
    std::string Language;
    int Scale;
};

void PrintTo(const TTourCase& C, std::ostream* Os) {
    *Os << C.Program << " " << C.Language << " " << C.Scale << " %";
}

std::string CaseName(const testing::TestParamInfo<TTourCase>& I) {
    return I.param.Program + "_" + I.param.Language + "_" + std::to_string(I.param.Scale);
}

// Words a translation keeps as they are: names, abbreviations, units and terms that astronomers
// of that language use as they stand. Reviewed; keep it short.
const std::set<std::string>& SameEverywhere() {
    static const std::set<std::string> s = {
        "ZorvCapture",
        "ZorvRidAro",
        "Alpaca",
        "Messier",
        "Sharpless",
        "Vega",
        "Bayer",
        "Drizzle",
        "Binning",
        "English",
        "Deutsch",
        "Español",
        "Čeština", // each language under its own name
        "ms",
        "min",
        "fps",
        "mm",
        "hh",
        "ss",
        "dd",
        "px",
        "µm",
        "arcsec",
        "Hz",
        "kHz",
        "Mbit",
        "Gain",
        "Offset",
        "Gamma",
        "LiveStack",
        "Ha",
        "OIII",
        "SII",
        "Sim",
        "GoTo",
        "Seeing",
        "Kodak",
        "Dark",
        "Flat",
        "Bias", // the calibration frames keep their names in these languages
        "Cartes du Ciel (SkyChart)",
        "Simulator"}; // the simulated camera's name as its driver reports it ("ZorvCapture Simulator")
    return s;
}

const std::map<std::string, std::set<std::string>>& SameInLanguage() {
    static const std::map<std::string, std::set<std::string>> m = {
        {"cs",
         {"Monitor", "Gradient", "Server", "Port", "Debayer", "Start", "Stop", "Histogram", "Dec", "Limit",
          "Program", "Export", "Video", "video", "alt", "az", "auto", "Sync"}},
        {"de", {"Name",   "Status", "Server",   "Monitor",  "Filter", "Start",  "Zoom",    "Pixel", "Port",
                "Format", "Info",   "Position", "Gradient", "Normal", "Export", "Debayer", "Live",  "Light",
                "Linear", "Pause",  "bilinear", "Rate",     "Sync",   "Video",  "auto",    "Sensor"}},
        {"es",
         {"Monitor", "Zoom", "Error", "Color", "Total", "Normal", "Final", "General", "Radio", "Debayer",
          "Dec", "alt", "az", "auto", "Sensor", "No"}},
    };
    return m;
}

// The words of a text: runs of letters, ASCII or beyond (UTF-8 sequences count as letters).
std::vector<std::string> Words(const std::string& Text) {
    std::vector<std::string> out;
    std::string w;
    for (size_t i = 0; i < Text.size(); ++i) {
        const unsigned char c = Text[i];
        // Latin-1 supplement and Latin Extended-A letters; the signs × and ÷ are no letters.
        const bool sign = c == 0xC3 && i + 1 < Text.size() &&
                          ((unsigned char)Text[i + 1] == 0x97 || (unsigned char)Text[i + 1] == 0xB7);
        const bool multi = c >= 0xC3 && c <= 0xC5 && !sign;
        if (std::isalpha(c) || multi ||
            (c >= 0x80 && c < 0xC0 && !w.empty() && (unsigned char)(w.back()) >= 0xC3)) {
            w += char(c);
        } else if (c == 0xC2 && i + 1 < Text.size() && (unsigned char)Text[i + 1] == 0xB5) {
            w += "µ";
            ++i;
        } else {
            if (!w.empty()) out.push_back(w);
            w.clear();
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

// A text carries words to translate when one of its words is neither an abbreviation in capitals,
// nor a single letter, nor on the lists above; addresses and numbers with units are not texts.
bool NeedsTranslation(const std::string& Text, const std::string& Language) {
    if (Text.rfind("http", 0) == 0) return false;
    const auto l = SameInLanguage().find(Language);
    const auto same = [&](const std::string& w) {
        return SameEverywhere().count(w) > 0 || (l != SameInLanguage().end() && l->second.count(w) > 0);
    };
    if (same(Text)) return false;
    for (const std::string& w : Words(Text)) {
        if (w.size() < 2 || same(w)) continue;
        const bool capitals =
            std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isupper(c); });
        if (!capitals) return true;
    }
    return false;
}

// Every word of a language's translations: a word of a shown text that is an English word of the
// English run and none of these was left English inside a composed text ("... nach north").
std::set<std::string> CatalogueWords(const std::string& Language) {
    std::set<std::string> out;
    std::ifstream f(std::string(ZORV_SOURCE_DIR) + "/resources/translations/ZorvCapture." + Language + ".po");
    bool inStr = false;
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("msgstr", 0) == 0)
            inStr = true;
        else if (l.rfind("msgid", 0) == 0 || l.rfind("#", 0) == 0 || l.empty())
            inStr = false;
        if (!inStr) continue;
        // The escapes' letters (\n, \t) are not words of the text.
        for (size_t p; (p = l.find("\\n")) != std::string::npos || (p = l.find("\\t")) != std::string::npos;)
            l.replace(p, 2, " ");
        for (const std::string& w : Words(l))
            out.insert(w);
    }
    return out;
}

// The English words of Text that the language's catalogue never uses: what a text composed from
// pieces kept English. Names and numbers (words with capitals only, single letters) are left out.
std::vector<std::string> EnglishWordsIn(const std::string& Text, const std::string& Language,
                                        const std::set<std::string>& English,
                                        const std::set<std::string>& Native) {
    std::vector<std::string> out;
    if (Text.find('/') != std::string::npos || Text.rfind("http", 0) == 0) return out; // paths, addresses
    const auto l = SameInLanguage().find(Language);
    // A run of characters with a digit in it is a name or a number (Video4Linux2, IMX290).
    std::string plain;
    std::istringstream runs(Text);
    for (std::string r; runs >> r;)
        if (std::none_of(r.begin(), r.end(), [](unsigned char c) { return std::isdigit(c); }))
            plain += r + " ";
    for (const std::string& w : Words(plain)) {
        if (w.size() < 3 || !English.count(w) || Native.count(w)) continue;
        if (SameEverywhere().count(w) || (l != SameInLanguage().end() && l->second.count(w))) continue;
        if (std::all_of(w.begin(), w.end(),
                        [](unsigned char c) { return std::isupper(c) || std::isdigit(c); }))
            continue;
        std::string lower = w, upper = w;
        lower[0] = char(std::tolower((unsigned char)lower[0]));
        upper[0] = char(std::toupper((unsigned char)upper[0]));
        if (Native.count(lower) || Native.count(upper)) continue;
        out.push_back(w);
    }
    return out;
}

struct TTourRun {
    std::vector<std::vector<std::string>> Texts; // step, kind, path, visible, text
    std::vector<std::string> Findings;
    std::string Log;
    int ExitCode = -1;
};

std::vector<std::string> ReadLines(const std::string& File) {
    std::vector<std::string> out;
    std::ifstream f(File);
    for (std::string l; std::getline(f, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::string Quoted(const std::string& S) {
    std::string out = "'";
    for (const char c : S)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One tour of Program in Language at Scale, in a folder of its own under Root.
TTourRun RunTour(const fs::path& Root, const TTourCase& C) {
    const fs::path dir = Root / (C.Language + "_" + std::to_string(C.Scale));
    fs::create_directories(dir / "cfg");
    zorvtest::WriteFileBytes((dir / "cfg" / "ZorvCapture.cfg").string(),
                             "[View]\nLanguage=" + C.Language + "\nGuiScale=" + std::to_string(C.Scale) +
                                 "\n");
    std::string args;
    if (C.Program == "ZorvRidAro")
        zorvtest::WriteFileBytes((dir / "cfg" / "ZorvRidAro.cfg").string(),
                                 "[Server]\nPort=" + std::to_string(FreeLoopbackPort()) +
                                     "\nBindAddress=127.0.0.1\n");
    else
        args = " -connect sim";
    const std::string exe = std::string(ZORV_BINARY_DIR) + "/programs/" + C.Program;
    const std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                    {"ZORV_CONFIG_DIR", (dir / "cfg").string()},
                                                    {"HOME", dir.string()},
                                                    {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                                                    {"TMPDIR", dir.string()},
                                                    {"ZORV_GUI_TOUR", (dir / "tour.log").string()},
                                                    {"ZORV_LAYOUT_AUDIT", (dir / "findings.txt").string()},
                                                    {"ZORV_TEXT_AUDIT", (dir / "texts.txt").string()},
                                                    {"ZORV_GUI_TOUR_MS", "150"}};
    std::string cmd = "cd " + Quoted(dir.string()) + " && env";
    for (const auto& [name, value] : env)
        cmd += " " + name + "=" + Quoted(value);
    // timeout ends the program it started when the tour does not end it.
    cmd += " timeout -s KILL 150 " + Quoted(exe) + args + " >output.txt 2>&1";
    TTourRun r;
    const int status = std::system(cmd.c_str());
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Log = zorvtest::ReadFileBytes((dir / "tour.log").string());
    for (const std::string& l : ReadLines((dir / "texts.txt").string())) {
        std::vector<std::string> fields;
        std::stringstream s(l);
        for (std::string f; fields.size() < 4 && std::getline(s, f, '\t');)
            fields.push_back(f);
        std::string rest;
        std::getline(s, rest);
        // The audit writes a line break as "\n"; the words on both sides are words of their own.
        for (size_t p; (p = rest.find("\\n")) != std::string::npos;)
            rest.replace(p, 2, "\n");
        fields.push_back(rest);
        if (fields.size() == 5) r.Texts.push_back(fields);
    }
    for (const std::string& l : ReadLines((dir / "findings.txt").string()))
        if (l.find(" finding(s)") == std::string::npos) r.Findings.push_back(l);
    return r;
}

class TourTextsGui : public testing::TestWithParam<TTourCase> {};

} // namespace

TEST_P(TourTextsGui, EveryTextTranslatedWholeAndVisible) {
    const TTourCase& c = GetParam();
    const std::string exe = std::string(ZORV_BINARY_DIR) + "/programs/" + c.Program;
    ZORV_REQUIRE_PROGRAM(exe);
    zorvtest::TempDir tmp;

    const TTourRun run = RunTour(tmp.path(), c);
    ASSERT_EQ(run.ExitCode, 0)
        << "the tour did not end the program\n"
        << run.Log
        << zorvtest::ReadFileBytes(
               (tmp.path() / (c.Language + "_" + std::to_string(c.Scale)) / "output.txt").string());
    ASSERT_NE(run.Log.find(" end"), std::string::npos) << run.Log;
    ASSERT_FALSE(run.Texts.empty()) << "no text collected";

    std::vector<std::string> untranslated, invisible;
    if (c.Language != "en") {
        const TTourRun english = RunTour(tmp.path(), {c.Program, "en", c.Scale});
        ASSERT_EQ(english.ExitCode, 0) << english.Log;
        std::set<std::string> englishTexts;
        for (const auto& t : english.Texts)
            englishTexts.insert(t[4]);
        std::set<std::string> englishWords;
        for (const auto& t : english.Texts)
            for (const std::string& w : Words(t[4]))
                englishWords.insert(w);
        const std::set<std::string> native = CatalogueWords(c.Language);
        std::set<std::string> reported;
        for (const auto& t : run.Texts) {
            if (!reported.insert(t[1] + t[2] + t[4]).second) continue;
            if (englishTexts.count(t[4])) {
                if (NeedsTranslation(t[4], c.Language))
                    untranslated.push_back("[" + t[0] + "] " + t[1] + " " + t[2] + ": \"" + t[4] + "\"");
                continue;
            }
            const std::vector<std::string> left = EnglishWordsIn(t[4], c.Language, englishWords, native);
            if (!left.empty())
                untranslated.push_back("[" + t[0] + "] " + t[1] + " " + t[2] + ": \"" + t[4] +
                                       "\" (English \"" + left.front() + "\")");
        }
    }
    for (const auto& t : run.Texts)
        if (t[3] == "0") invisible.push_back("[" + t[0] + "] " + t[1] + " " + t[2] + ": \"" + t[4] + "\"");

    std::ostringstream report;
    report << c.Program << " " << c.Language << " " << c.Scale << " %: " << run.Texts.size() << " texts, "
           << untranslated.size() << " untranslated, " << run.Findings.size() << " layout findings, "
           << invisible.size() << " invisible\n";
    for (const auto& [title, list] :
         {std::pair<const char*, const std::vector<std::string>*>{"UNTRANSLATED", &untranslated},
          {"LAYOUT (cut off, outside, overlapping)", &run.Findings},
          {"INVISIBLE (drawn in the background's colour)", &invisible}}) {
        report << "-- " << title << ": " << list->size() << "\n";
        for (const std::string& l : *list)
            report << l << "\n";
    }
    const fs::path keep = fs::path(ZORV_BINARY_DIR) / "tour-texts";
    fs::create_directories(keep);
    zorvtest::WriteFileBytes(
        (keep / (c.Program + "_" + c.Language + "_" + std::to_string(c.Scale) + ".txt")).string(),
        report.str());
    EXPECT_TRUE(untranslated.empty() && run.Findings.empty() && invisible.empty()) << report.str();
}

namespace {
std::vector<TTourCase> AllCases() {
    std::vector<TTourCase> out;
    for (const char* program : {"ZorvCapture", "ZorvRidAro"})
        for (const char* language : {"en", "cs", "de", "es"})
            for (const int scale : {100, 125, 150})
                out.push_back({program, language, scale});
    return out;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Tour, TourTextsGui, testing::ValuesIn(AllCases()), CaseName);
