/*
 * Turns the values of an import form into a star-list specification, keeps a short preview of the
 * chosen text file and starts its conversion into a catalogue file. PickFile leads to LoadPreview,
 * which fills Lines and runs Detect; Detect rewrites the controls when it recognises the header,
 * then has PreviewText parse the first data line with them. Controls is the shared state: preview
 * and import both read it through SpecFromControls, so they work with the same columns and units.
 * Changed raises Updating while the view is told, which makes SpecChange ignore edits the model
 * caused itself.
 */
#include "RidAroImport.h"

#include <fmt/printf.h>

#include "uTranslate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

const std::vector<std::string> kImportSepItems = {"automatic", "tab",   "semicolon ;",
                                                  "comma ,",   "bar |", "spaces"};
// Runs parallel to kImportSepItems: index 2 is "semicolon ;" there and 59 here, so the two lists
// must be changed together. Index 0, the fallback of SpecFromControls, is automatic detection.
const std::vector<uint8_t> kImportSepValues = {1, 9, 59, 44, 124, 0};
// The index of an item is stored as RaUnit itself, so the order must follow the numbering in
// TStarCsvSpec.
const std::vector<std::string> kImportRaUnitItems = {"degrees", "hours", "h m s"};
const std::vector<std::string> kImportDecUnitItems = {"degrees", "d m s"};

namespace {

constexpr double kToDeg = 180 / 3.14159265358979323846;

// Pairs BeginBusy with EndBusy by scope, so an exception from the import still ends the busy
// state. A copy would call EndBusy a second time, hence no copying.
struct TBusy {
    TImportPrompts& P;
    explicit TBusy(TImportPrompts& AP) : P(AP) { P.BeginBusy(); }
    ~TBusy() { P.EndBusy(); }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;
};

// An empty string counts as blank too; Detect relies on that before it looks at l[0].
bool BlankLine(const std::string& S) {
    return S.find_first_not_of(" \t\r\n") == std::string::npos;
}

} // namespace

TRidAroImportModel::TRidAroImportModel(TImportPrompts& Prompts)
    : CatalogFolder(StarCatalogFolder()), FPrompts(Prompts) {}

// Puts back the earlier value of Updating instead of false, so a call made while the flag is up
// does not lower it for the outer caller.
void TRidAroImportModel::Changed() {
    if (!OnControlsChanged) return;
    const bool was = Updating;
    Updating = true;
    OnControlsChanged();
    Updating = was;
}

TStarCsvSpec TRidAroImportModel::SpecFromControls() const {
    TStarCsvSpec s;
    // -1 (no selection) or an index past the table falls back to automatic detection.
    const int i =
        Controls.SepIndex < 0 || Controls.SepIndex >= int(kImportSepValues.size()) ? 0 : Controls.SepIndex;
    s.Sep = kImportSepValues[size_t(i)];
    s.SkipLines = Controls.Skip;
    s.RaCol = Controls.ColRa;
    s.DecCol = Controls.ColDec;
    s.MagCol = Controls.ColMag;
    s.ColorCol = Controls.ColBV;
    s.RaUnit = std::clamp(Controls.RaUnit, 0, 2);
    s.DecUnit = std::clamp(Controls.DecUnit, 0, 1);
    s.MagLimit = Controls.MagLim;
    return s;
}

void TRidAroImportModel::SpecToControls(const TStarCsvSpec& Spec) {
    // A separator missing from the table leaves SepIndex as it was.
    for (size_t i = 0; i < kImportSepValues.size(); ++i)
        if (kImportSepValues[i] == Spec.Sep) Controls.SepIndex = int(i);
    Controls.Skip = Spec.SkipLines;
    Controls.ColRa = Spec.RaCol;
    Controls.ColDec = Spec.DecCol;
    Controls.ColMag = Spec.MagCol;
    Controls.ColBV = Spec.ColorCol;
    Controls.RaUnit = Spec.RaUnit;
    Controls.DecUnit = Spec.DecUnit;
    Changed();
}

void TRidAroImportModel::PickFile(const std::string& Path) {
    Controls.File = Path;
    // An empty name makes LoadPreview take one from the new file. A direct call of LoadPreview
    // keeps the name already typed.
    Controls.Name.clear();
    LoadPreview();
}

void TRidAroImportModel::LoadPreview() {
    Lines.clear();
    std::error_code ec;
    // With the error code, a missing or unreadable path gives false instead of an exception, and
    // the preview stays empty.
    if (!Controls.File.empty() && fs::is_regular_file(Controls.File, ec)) {
        std::ifstream in(Controls.File, std::ios::binary);
        std::string line;
        // The count is tested first, so reading stops after kMaxLines lines however long the file
        // is.
        while (Lines.size() < kMaxLines && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // A preview line, not the whole of a huge one.
            if (line.size() > 4000) line.resize(4000);
            Lines.push_back(line);
        }
    }
    // "lists/bright.csv" gives the name "bright".
    if (Controls.Name.empty()) Controls.Name = fs::path(Controls.File).stem().string();
    Changed();
    Detect(false);
}

std::string TRidAroImportModel::PreviewText() const {
    TStarCsvSpec spec = SpecFromControls();
    for (size_t i = size_t(std::max(0, spec.SkipLines)); i < Lines.size(); ++i) {
        if (IsStarCommentLine(Lines[i])) continue;
        // Detection changes the local copy alone, so the control stays on automatic.
        if (spec.Sep == 1) spec.Sep = DetectSeparator(Lines[i]);
        TZorvDbStar s;
        const int n = int(i + 1);
        if (!ParseStarLine(SplitStarLine(Lines[i], spec.Sep), spec, s))
            return fmt::sprintf(
                Translate("The first data line (%d) cannot be read with these columns and units."), n);
        const std::string bv = std::isnan(s.Color) ? "-" : fmt::sprintf("%.2f", double(s.Color));
        return fmt::sprintf(Translate("First data line %d: RA %.5f°  Dec %.5f°  mag %.2f  B-V %s"), n,
                            s.RA * kToDeg, s.Dec * kToDeg, double(s.Mag), bv.c_str());
    }
    return Translate("No data line.");
}

void TRidAroImportModel::SpecChange() {
    // Without this test, a view that reports programmatic changes would come back here from inside
    // Changed.
    if (Updating) return;
    Controls.Result = PreviewText();
    Changed();
}

void TRidAroImportModel::Detect(bool FromButton) {
    TStarCsvSpec spec = SpecFromControls();
    bool recognised = false;
    size_t header = 0;
    for (size_t i = 0; i < Lines.size(); ++i) {
        const std::string& l = Lines[i];
        if (BlankLine(l) || l[0] == '!' || l[0] == '#') continue;
        // A header on the last preview line has no line below it to check the columns against, so
        // nothing is recognised.
        if (i + 1 >= Lines.size()) continue;
        header = i;
        recognised = DetectColumns(l, Lines[i + 1], spec);
        break;
    }
    if (recognised) {
        // Steps over blank, dashed and unit lines between header and data. With the header at
        // index 0, units at 1 and dashes at 2, k ends at 3, which is also the number of lines to
        // skip.
        size_t k = header + 1;
        while (k < Lines.size() &&
               (BlankLine(Lines[k]) || Lines[k].find("---") != std::string::npos ||
                Lines[k].find("deg") != std::string::npos || Lines[k].find("\"h:m:s\"") != std::string::npos))
            ++k;
        // The first call may have seen a unit or dashed line, so the columns are judged again with
        // the real data line.
        if (k < Lines.size()) DetectColumns(Lines[header], Lines[k], spec);
        spec.SkipLines = int32_t(k);
        // Must come before PreviewText, which reads the specification back from Controls.
        SpecToControls(spec);
        Controls.Result =
            fmt::sprintf(Translate("Columns detected from the header (line %d)."), int(header + 1)) + "\n" +
            PreviewText();
    } else {
        Controls.Result = PreviewText();
        if (FromButton)
            Controls.Result =
                Translate("RA and Dec were not found in the header - set the columns by hand.") + "\n" +
                PreviewText();
    }
    Changed();
}

bool TRidAroImportModel::Import() {
    std::string name = Controls.Name;
    const size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    // For an all-blank name b is npos, which substr would reject with an exception.
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    if (name.empty()) {
        FPrompts.Warning(Translate("Enter a name of the catalogue."));
        return false;
    }
    // The name becomes a file of the catalogue folder, nothing else: a delimiter or a parent step
    // would write (after the overwrite question) wherever the typed path points.
    if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
        FPrompts.Warning(Translate(
            "A catalogue name cannot contain /, \\, .. or control characters: the catalogue is a file "
            "in the catalogue folder."));
        return false;
    }
    const std::string target = CatalogFolder + name + ".zorvstars";
    std::error_code ec;
    // The question is asked only when the target exists; a No leaves the old catalogue and
    // ResultFile untouched.
    if (fs::exists(target, ec) &&
        !FPrompts.AskYesNo(fmt::sprintf(Translate("The catalogue %s exists. Replace it?"), target.c_str())))
        return false;
    const TStarCsvSpec spec = SpecFromControls();
    int32_t written = 0, skipped = 0;
    std::string err;
    bool ok;
    {
        // The block closes before the messages below, so the busy state has ended when one of them
        // opens.
        TBusy busy(FPrompts);
        ok = ImportStarCsv(Controls.File, target, spec, written, skipped, err);
    }
    if (!ok) {
        FPrompts.Error(fmt::sprintf(Translate("The import failed: %s"), err.c_str()));
        return false;
    }
    // Two counts, each with its own noun: one counted part per count.
    FPrompts.Info(fmt::sprintf(TranslatePlural("Imported %d star", "Imported %d stars", written), written) +
                  fmt::sprintf(TranslatePlural(" (%d line not understood) into",
                                               " (%d lines not understood) into", skipped),
                               skipped) +
                  "\n" + target);
    ResultFile = target;
    return true;
}
