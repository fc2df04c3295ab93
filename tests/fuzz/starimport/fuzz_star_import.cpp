// libFuzzer target: the star-list import dialog's model on a file of arbitrary text: the preview
// lines, the live preview of the first data line, the column recognition and the import into a
// catalogue in a folder of the process's own. The first eight bytes set the controls the user
// would (separator, lines to skip, columns, units, magnitude limit) before the recognition runs;
// the text up to the next line end is the catalogue name the user types, the rest the list. An
// import writes only the one catalogue file in the catalogue folder, whatever the name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "RidAroImport.h"

namespace {

class TQuietPrompts : public TImportPrompts {
public:
    void Warning(const std::string&) override {}
    void Error(const std::string&) override {}
    void Info(const std::string&) override {}
    bool AskYesNo(const std::string&) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 8) return 0;
    const std::string rest(reinterpret_cast<const char*>(Data + 8), Size - 8);
    const size_t nl = rest.find('\n');
    const std::string name = rest.substr(0, nl);
    const std::string file =
        zorvfuzz::WriteFile("stars.csv", nl == std::string::npos ? "" : rest.substr(nl + 1));
    namespace fs = std::filesystem;
    // The catalogue folder two levels down: a name that climbs out writes beside it.
    const fs::path folder = fs::path(zorvfuzz::Folder()) / "cats" / "own";
    std::error_code ec;
    fs::remove_all(zorvfuzz::Folder() + "cats", ec);
    fs::create_directories(folder, ec);
    // A folder beside them, as the user's other files are: a name that climbs out lands there.
    const fs::path victim = fs::path(zorvfuzz::Folder()) / "victim";
    fs::remove_all(victim, ec);
    fs::create_directories(victim, ec);
    TQuietPrompts prompts;
    TRidAroImportModel model(prompts);
    model.CatalogFolder = folder.string() + "/";
    model.PickFile(file);
    model.LoadPreview();
    model.PreviewText();
    // The user's own settings, with values outside the combo boxes and spin boxes too.
    TImportControls& c = model.Controls;
    c.SepIndex = int(Data[0] % 8) - 1;
    c.Skip = int(Data[1] % 64) - 2;
    c.ColRa = int(Data[2] % 16) - 1;
    c.RaUnit = int(Data[3] % 5) - 1;
    c.ColDec = int(Data[4] % 16) - 1;
    c.DecUnit = int(Data[5] % 4) - 1;
    c.ColMag = int(Data[6] % 16) - 1;
    c.ColBV = int(Data[7] % 16) - 1;
    c.MagLim = double(Data[7]) / 8;
    model.SpecChange();
    model.PreviewText();
    if (Data[0] & 0x80) model.Detect(true);
    c.Name = name;
    bool imported = false;
    try {
        imported = model.Import();
    } catch (const std::runtime_error&) {
        // file errors of the import reach the dialog as exceptions
    }
    // Nothing but files of the catalogue folder itself, and the one catalogue of an import.
    for (auto it = fs::recursive_directory_iterator(zorvfuzz::Folder() + "cats", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        if (p == folder || p == folder.parent_path()) continue;
        if (p.parent_path() != folder || it->is_directory()) __builtin_trap();
    }
    for (const auto& e : fs::directory_iterator(zorvfuzz::Folder(), ec)) {
        const std::string n = e.path().filename().string();
        if (n != "cats" && n != "victim" && n != "stars.csv" && n.rfind("direct.zorvstars", 0) != 0)
            __builtin_trap();
    }
    if (!fs::is_empty(victim, ec)) __builtin_trap();
    if (imported && fs::path(model.ResultFile).parent_path() != folder) __builtin_trap();
    // The catalogue an import writes is one the own-catalogue source reads, with every star.
    const std::string out = zorvfuzz::Folder() + "direct.zorvstars";
    int32_t written = 0, skipped = 0;
    std::string error;
    if (ImportStarCsv(file, out, model.SpecFromControls(), written, skipped, error)) {
        TSkyZorvSource source(out);
        if (!source.IsReady() || source.Total != written) __builtin_trap();
        TZorvDbStars north, south;
        source.QueryStars(0, 1.5707963267948966, 1.5707963267948966, 1e9, north);
        source.QueryStars(0, -1.5707963267948966, 1.5707963267948966, 1e9, south);
        if (north.size() + south.size() > 2 * size_t(written)) __builtin_trap();
    }
    return 0;
}
