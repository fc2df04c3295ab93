/*
 * Holds the simulator's settings: fills them with defaults, reads and writes the ini file, and
 * hands them to the shared Sim variables. One field table drives loading, saving, clamping and
 * merging, so a new setting needs a row there and, if the simulation uses it, a store in
 * ApplySimConfig. Loading starts from the defaults, so command-line options have to be applied
 * after it, and MergeSimConfig before a save. The rest works out which star and object catalogues
 * to use, looking at the disk on each call, and reads two values from ZorvCapture's configuration.
 */
#include "RidAroConfig.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/printf.h>

#include "RidAroCatalogs.h"
#include "RidAroSimState.h"
#include "ZorvSkyDso.h"
#include "ZorvStarDb.h"
#include "uAppPaths.h"
#include "uCommon.h"
#include "uIniFiles.h"
#include "uObjectCatalog.h"

namespace fs = std::filesystem;

namespace {

using TMember = std::variant<int32_t TRidAroConfig::*, double TRidAroConfig::*, bool TRidAroConfig::*,
                             std::string TRidAroConfig::*>;

// One row ties an ini section and key to a member of TRidAroConfig. The variant keeps the member's
// type, so std::visit picks the matching read, write, clamp or copy without a separate list per
// type.
struct TField {
    const char* Section;
    const char* Key;
    TMember Member;
    double Min = 0, Max = 0; // limits on load and on the command line when Min < Max (the window's own)
    bool Merged = false;     // saved as the file had it while it holds a command-line value
};

using C = TRidAroConfig;

// Every field in the order of writing; a new file gets its sections in this order.
const std::vector<TField>& Fields() {
    // Boolean and text rows carry 0, 0 only to reach the Merged flag behind the limits. SharpPos
    // has no limits, so its default of -1 passes a load unchanged.
    static const std::vector<TField> f = {
        {"Server", "Port", &C::Port, 1024, 65535, true},
        {"Server", "IdleMinutes", &C::IdleMinutes, 0, 1440, true},
        {"Server", "BindAddress", &C::BindAddress},
        {"Camera", "Color", &C::Color, 0, 0, true},
        {"Camera", "Width", &C::Width, 64, 20000, true},
        {"Camera", "Height", &C::Height, 64, 20000, true},
        {"Camera", "PixelUm", &C::PixelUm, 0.5, 30, true},
        {"Mount", "Kind", &C::MountKind, 0, 3},
        {"Mount", "Address", &C::MountAddress},
        {"Mount", "Device", &C::MountDevice},
        {"Mount", "ConnectAtStart", &C::MountConnectAtStart},
        {"Focuser", "Kind", &C::FocuserKind, 0, 3},
        {"Focuser", "Address", &C::FocuserAddress},
        {"Focuser", "Device", &C::FocuserDevice},
        {"Focuser", "ConnectAtStart", &C::FocuserConnectAtStart},
        {"Focuser", "SharpPos", &C::SharpPos},
        {"Focuser", "StepsPerPx", &C::StepsPerPx, 0, 100000},
        {"Wheel", "Kind", &C::WheelKind, 0, 3},
        {"Wheel", "Address", &C::WheelAddress},
        {"Wheel", "Device", &C::WheelDevice},
        {"Wheel", "ConnectAtStart", &C::WheelConnectAtStart},
        {"Optics", "FocalMm", &C::FocalMm, 50, 20000, true},
        {"Optics", "ApertureMm", &C::ApertureMm, 0, 2000, true},
        {"Optics", "PADeg", &C::PADeg, -360, 360, true},
        {"Optics", "MagLimit", &C::MagLimit, 6, 22, true},
        {"Optics", "AstapPath", &C::AstapPath, 0, 0, true},
        {"Optics", "Vignette", &C::Vignette, 0, 1, true},
        {"Optics", "Dust", &C::Dust, 0, 20, true},
        {"Sky", "Sqm", &C::Sqm, 15, 23, true},
        {"Sky", "Extinction", &C::Extinction, 0, 1, true},
        {"Sky", "Seeing", &C::Seeing, 0.3, 10, true},
        {"Sky", "RealSunMoon", &C::RealSunMoon, 0, 0, true},
        {"Sky", "Dso", &C::Dso, 0, 0, true},
        {"Sky", "Bodies", &C::Bodies, 0, 0, true},
        {"Sky", "SatRate", &C::SatRate, 0, 20, true},
        {"Mount", "PEArcsec", &C::PEArcsec, 0, 120, true},
        {"Mount", "PEPeriodS", &C::PEPeriodS, 10, 2000, true},
        {"Mount", "PolarAltArcmin", &C::PolarAltArcmin, -600, 600, true},
        {"Mount", "PolarAzArcmin", &C::PolarAzArcmin, -600, 600, true},
        {"Sensor", "PtcFile", &C::PtcFile, 0, 0, true},
        {"Sensor", "Hot", &C::Hot, 0, 0.05, true},
        {"Sensor", "Cosmic", &C::Cosmic, 0, 10, true},
        {"Sensor", "AmpGlow", &C::AmpGlow, 0, 1000, true},
        {"Sensor", "Bits", &C::Bits, 8, 16, true},
        {"Sky", "DsoPath", &C::DsoPath},
        {"Sky", "StarCatalog", &C::StarCatalog, 0, 3},
        {"Sky", "StellariumPath", &C::StellariumPath},
        {"Sky", "OwnCatalog", &C::OwnCatalog},
        {"Sky", "CdcPath", &C::CdcPath},
        {"Sky", "CatalogFolder", &C::CatalogFolder},
        {"View", "Preview", &C::Preview},
        {"View", "PreviewExpS", &C::PreviewExpS, 0.01, 60},
        {"View", "Crosshair", &C::Crosshair},
    };
    return f;
}

template <class T> T Clamp(T V, double Min, double Max) {
    // Equal limits, as in a row that names none, mean that the value is not limited.
    if (Min >= Max) return V;
    return std::clamp(V, T(Min), T(Max));
}

// Doubles are compared exactly. That suits the merge, where an untouched value is still the very
// copy made at the start.
bool FieldEquals(const TField& F, const TRidAroConfig& A, const TRidAroConfig& B) {
    return std::visit([&](auto M) { return A.*M == B.*M; }, F.Member);
}

void CopyField(const TField& F, TRidAroConfig& To, const TRidAroConfig& From) {
    std::visit([&](auto M) { To.*M = From.*M; }, F.Member);
}

// The error_code form makes a path that cannot be examined count as no folder instead of throwing.
bool IsFolder(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::is_directory(Path, ec);
}

std::string WithDelim(const std::string& Folder) {
    // An empty folder stays empty; adding the delimiter would turn it into the root folder.
    if (Folder.empty() || Folder.back() == PathDelim) return Folder;
    return Folder + PathDelim;
}

// Keeps the closing delimiter: "/a/b" gives "/a/". A bare name gives an empty text, which callers
// must not take for a folder.
std::string FolderPart(const std::string& Path) {
    const size_t p = Path.rfind(PathDelim);
    return p == std::string::npos ? std::string() : Path.substr(0, p + 1);
}

std::string NamePart(const std::string& Path) {
    const size_t p = Path.rfind(PathDelim);
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// The search with an empty path runs only when the configured path leads to no database. An empty
// result therefore means that both failed, which is what UsesBuiltStarFile relies on.
std::string AstapFolderOf(const std::string& AstapPath) {
    std::string folder = FindAstapDbFolder(AstapPath);
    if (folder.empty()) folder = FindAstapDbFolder("");
    return folder;
}

} // namespace

// Only the key is compared, not the section, so "Kind" limits the mount, focuser and wheel fields
// together. An unknown key changes nothing.
void ClampSimConfigKey(TRidAroConfig& Config, const std::string& Key) {
    for (const TField& f : Fields())
        if (Key == f.Key && f.Min < f.Max)
            std::visit(
                [&](auto M) {
                    using T = std::remove_cvref_t<decltype(Config.*M)>;
                    // The compile-time test is needed because the lambda is also instantiated for
                    // strings, for which Clamp would not compile.
                    if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, double>)
                        Config.*M = Clamp(Config.*M, f.Min, f.Max);
                },
                f.Member);
}

void DefaultSimConfig(TRidAroConfig& Config) {
    // Resetting the whole structure first gives the fields not named below their initial values
    // and leaves nothing of an earlier configuration.
    Config = TRidAroConfig{};
    Config.Port = 32245;
    Config.IdleMinutes = 30;
    Config.Width = 1936;
    Config.Height = 1096;
    Config.PixelUm = 2.9;
    Config.SharpPos = -1;
    Config.FocalMm = 575.0;
    Config.MagLimit = 18.0;
    Config.Sqm = 20.5;
    Config.Extinction = 0.2;
    Config.Seeing = 2.5;
    Config.Dso = true;
    Config.Bodies = true;
    Config.SatRate = 0.5;
    Config.Vignette = 0.12;
    Config.Dust = 2;
    Config.PEPeriodS = 480.0;
    Config.Hot = 0.0002;
    Config.Cosmic = 0.02;
    Config.Bits = 16;
    Config.Preview = true;
    Config.PreviewExpS = 1.0;
    Config.Crosshair = true;
}

std::string SimConfigFileName() {
    return ConfigFileName("ZorvRidAro");
}

// A missing key reads as empty text, and whatever ParseDotNumber refuses gives Default. Zero is
// thus returned only when it was really written or is the default.
double ReadIniFloat(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key,
                    double Default) {
    double v = 0;
    return ParseDotNumber(Ini.ReadString(Section, Key, ""), v) ? v : Default;
}

void WriteIniFloat(TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key, double Value) {
    Ini.WriteString(Section, Key, IniFloatToText(Value));
}

void LoadSimConfig(TRidAroConfig& Config) {
    LoadSimConfig(Config, SimConfigFileName());
}

// A missing file is no error and leaves the defaults. Numbers from an existing file are brought
// within the table's limits: Width=10 loads as 64 and Port=80 as 1024.
void LoadSimConfig(TRidAroConfig& Config, const std::string& FileName) {
    DefaultSimConfig(Config);
    std::error_code ec;
    if (!fs::exists(FileName, ec)) return;
    TQxMemIniFile ini(FileName);
    TRidAroConfig defaults = Config;
    for (const TField& f : Fields()) {
        std::visit(
            [&](auto M) {
                using T = std::remove_cvref_t<decltype(Config.*M)>;
                if constexpr (std::is_same_v<T, int32_t>) {
                    Config.*M = Clamp(ini.ReadInteger(f.Section, f.Key, defaults.*M), f.Min, f.Max);
                } else if constexpr (std::is_same_v<T, double>) {
                    Config.*M = Clamp(ReadIniFloat(ini, f.Section, f.Key, defaults.*M), f.Min, f.Max);
                } else if constexpr (std::is_same_v<T, bool>) {
                    Config.*M = ini.ReadBool(f.Section, f.Key, defaults.*M);
                } else {
                    Config.*M = ini.ReadString(f.Section, f.Key, defaults.*M);
                }
            },
            f.Member);
    }
}

void SaveSimConfig(const TRidAroConfig& Config) {
    SaveSimConfig(Config, SimConfigFileName());
}

// Values are written as they are, without clamping; the limits apply when the file is loaded
// again. UpdateFile has to stay behind the loop, since it is the step that writes the collected
// values out.
void SaveSimConfig(const TRidAroConfig& Config, const std::string& FileName) {
    TQxMemIniFile ini(FileName);
    ini.WriteInteger("General", "Version", 1);
    for (const TField& f : Fields()) {
        std::visit(
            [&](auto M) {
                using T = std::remove_cvref_t<decltype(Config.*M)>;
                if constexpr (std::is_same_v<T, int32_t>)
                    ini.WriteInteger(f.Section, f.Key, Config.*M);
                else if constexpr (std::is_same_v<T, double>)
                    WriteIniFloat(ini, f.Section, f.Key, Config.*M);
                else if constexpr (std::is_same_v<T, bool>)
                    ini.WriteBool(f.Section, f.Key, Config.*M);
                else
                    ini.WriteString(f.Section, f.Key, Config.*M);
            },
            f.Member);
    }
    ini.UpdateFile();
}

// StartCfg has to be the configuration after the command line was applied. Say the file holds
// FocalMm 575 and the start gave 1000: while Current is still 1000, the result takes 575, so the
// option does not reach the file. Once the user has set 800, Current differs from StartCfg and 800
// is saved. Rows without Merged always keep the current value.
TRidAroConfig MergeSimConfig(const TRidAroConfig& Current, const TRidAroConfig& StartCfg,
                             const TRidAroConfig& FileCfg, const TRidAroOverrides& Overrides) {
    TRidAroConfig result = Current;
    for (const TField& f : Fields())
        if (f.Merged && Overrides.count(f.Key) && FieldEquals(f, Current, StartCfg))
            CopyField(f, result, FileCfg);
    return result;
}

// The values are stored one by one, not as a unit. Image size, pixel size, error period and bit
// depth are limited again here, so a configuration that never went through LoadSimConfig still
// meets these bounds; the period, for one, cannot become 0.
void ApplySimConfig(const TRidAroConfig& Config) {
    SimFocalMm.store(Config.FocalMm);
    SimWidth.store(std::clamp(Config.Width, 64, 20000));
    SimHeight.store(std::clamp(Config.Height, 64, 20000));
    SimPixelUm.store(std::clamp(Config.PixelUm, 0.5, 30.0));
    SimApertureMm.store(Config.ApertureMm);
    SimPADeg.store(Config.PADeg);
    SimMagLimit.store(Config.MagLimit);
    SetSimAstapPath(Config.AstapPath);
    SimSqm.store(Config.Sqm);
    SimExtinction.store(Config.Extinction);
    SimSeeing.store(Config.Seeing);
    SimRealSunMoon.store(Config.RealSunMoon);
    SimShowDso.store(Config.Dso);
    SimShowBodies.store(Config.Bodies);
    SimSatRate.store(Config.SatRate);
    SimVignette.store(Config.Vignette);
    SimDust.store(Config.Dust);
    SimPEArcsec.store(Config.PEArcsec);
    SimPEPeriodS.store(std::max(Config.PEPeriodS, 10.0));
    SimPolarAltArcmin.store(Config.PolarAltArcmin);
    SimPolarAzArcmin.store(Config.PolarAzArcmin);
    SetSimPtcFile(Config.PtcFile);
    SimHotFraction.store(Config.Hot);
    SimCosmicRate.store(Config.Cosmic);
    SimAmpGlow.store(Config.AmpGlow);
    SimBits.store(std::clamp(Config.Bits, 8, 16));
    // The catalogue files are looked up now, so one that appears on disk later is noticed only
    // when the configuration is applied again.
    SetCatalogPath(DsoFileOf(Config));
    std::string starPath;
    // This needs a statement of its own: it fills starPath, and the order in which the arguments
    // of a single call are evaluated is not fixed.
    const int32_t kind = StarCatalogInUse(Config, starPath);
    SetSimStarCatalog(kind, starPath);
}

// Returned by reference, so an assignment moves the place where both the built star file and the
// built object list are looked for. Until then it is the folder of the running program.
std::string& SuiteProgramFolder() {
    static std::string folder = ExeDir();
    return folder;
}

std::string BuiltStarFile() {
    return WithDelim(SuiteProgramFolder()) + "tycho2.zorvstars";
}

// The built file is a fallback: an explicit choice 1 to 3 rules it out, and so does an ASTAP
// database that can be found.
bool UsesBuiltStarFile(const TRidAroConfig& Config) {
    if (Config.StarCatalog >= 1 && Config.StarCatalog <= 3) return false;
    if (!AstapFolderOf(Config.AstapPath).empty()) return false;
    std::error_code ec;
    return fs::is_regular_file(BuiltStarFile(), ec);
}

// Returns the kind that goes with Path, which can differ from the setting. With StarCatalog 0, no
// ASTAP database and the built file present, the result is 2, the kind that otherwise reads
// OwnCatalog. Path may come back empty.
int32_t StarCatalogInUse(const TRidAroConfig& Config, std::string& Path) {
    if (UsesBuiltStarFile(Config)) {
        Path = BuiltStarFile();
        return 2;
    }
    Path = StarPathOf(Config);
    return Config.StarCatalog;
}

// Each catalogue kind keeps its own path, so switching kinds loses none of them. The reference
// stays with the field chosen at the call; after a change of StarCatalog it has to be fetched
// again.
std::string& StarPathRef(TRidAroConfig& Config) {
    switch (Config.StarCatalog) {
    case 1:
        return Config.StellariumPath;
    case 2:
        return Config.OwnCatalog;
    case 3:
        return Config.CdcPath;
    default:
        return Config.AstapPath;
    }
}

std::string StarPathOf(const TRidAroConfig& Config) {
    // Only read: the reference is copied at once.
    return StarPathRef(const_cast<TRidAroConfig&>(Config));
}

// Tries the sources in order: DsoPath, the tree below CatalogFolder, the ASTAP folder, then the
// program folder. The result may name a file that does not exist, or be empty, so the caller has
// to cope with both.
std::string DsoFileOf(const TRidAroConfig& Config) {
    if (!Config.DsoPath.empty()) {
        // Anything that is not an existing folder counts as a file name and is returned without a
        // check, so a wrong path does not silently lead to another catalogue.
        if (!IsFolder(Config.DsoPath)) return Config.DsoPath;
        const std::string folder = WithDelim(Config.DsoPath);
        const std::string found = FindDsoCatalogFile({folder});
        // Another list in the folder is preferred to deep_sky.csv. Without one, the deep_sky.csv
        // name is returned even if no such file exists.
        if (!found.empty() && !AsciiSameText(NamePart(found), "deep_sky.csv")) return found;
        return folder + "deep_sky.csv";
    }
    if (!Config.CatalogFolder.empty()) {
        const std::string found = FindDsoInFolderTree(Config.CatalogFolder);
        if (!found.empty()) return found;
    }
    const std::string astap = AstapFolderOf(Config.AstapPath);
    const std::string astapList = astap.empty() ? std::string() : WithDelim(astap) + "deep_sky.csv";
    // The build writes the object list beside the programs, where ZorvCapture also finds it.
    const std::string built = WithDelim(SuiteProgramFolder()) + "deep_sky.csv";
    std::error_code ec;
    // ASTAP's own list wins when it exists. If neither file does, the ASTAP name is returned,
    // which is empty when no database folder was found.
    if ((astapList.empty() || !fs::is_regular_file(astapList, ec)) && fs::is_regular_file(built, ec))
        return built;
    return astapList;
}

// Walks the tree level by level, with the list serving as both queue and result. The start folder
// has depth 0 and folders of depth 2 are searched but not opened further: /cat/a/b is included,
// /cat/a/b/c is not. Shallow folders thus come first in the list given to FindDsoCatalogFile.
std::string FindDsoInFolderTree(const std::string& Folder) {
    if (!IsFolder(Folder)) return std::string();
    std::vector<std::pair<std::string, int>> list{{WithDelim(Folder), 0}};
    // The bound of 500 is tested before a folder is opened, so the subfolders of the last one may
    // take the list beyond it. Entries are reached by index because appending can move the
    // vector's storage.
    for (size_t i = 0; i < list.size() && list.size() < 500; ++i) {
        if (list[i].second > 1) continue;
        std::error_code ec;
        std::vector<std::string> subs;
        // An error ends the listing of this folder only; the walk goes on with the others.
        for (fs::directory_iterator it(list[i].first, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec)) subs.push_back(WithDelim(it->path().string()));
        std::sort(subs.begin(), subs.end()); // the system lists in no fixed order
        for (const std::string& s : subs)
            list.emplace_back(s, list[i].second + 1);
    }
    std::vector<std::string> folders;
    for (const auto& l : list)
        folders.push_back(l.first);
    return FindDsoCatalogFile(folders);
}

// Gives the object count and the path, or an empty text when no list is found or it cannot be
// loaded. The whole catalogue is loaded for this, so the call is not a cheap one.
std::string DsoCatalogSummary(const TRidAroConfig& Config) {
    std::string path = DsoFileOf(Config);
    if (path.empty() || AsciiSameText(NamePart(path), "deep_sky.csv")) {
        std::string cfg;
        try {
            // If this throws, cfg stays empty and the search goes on with the remaining folders.
            // The result is joined to names directly, so it has to end with a delimiter.
            cfg = ConfigDir();
        } catch (const std::exception&) {
        }
        const std::string richer =
            FindDsoCatalogFile({cfg, cfg.empty() ? std::string() : cfg + "OpenNGC" + PathDelim,
                                FolderPart(path), FindAstapDbFolder("")});
        // The path already found is kept when the wider search brings nothing.
        if (!richer.empty() || path.empty()) path = richer;
    }
    if (path.empty()) return std::string();
    TZorvDsos list;
    std::string error;
    if (!LoadDsoCatalog(path, list, error)) return std::string();
    return fmt::sprintf("%d  %s", int(list.size()), path);
}

// Follows the same order of choices as StarCatalogInUse, so the text describes the catalogue that
// is really used. A change to one has to be made in the other.
std::string StarCatalogSummary(const TRidAroConfig& Config) {
    if (Config.StarCatalog >= 1 && Config.StarCatalog <= 3) {
        // What the star source itself says once it has opened the catalogue; empty for a path
        // that does not lead to a usable one.
        const std::string path = StarPathOf(Config);
        return path.empty() ? std::string() : StarSourceDescription(Config.StarCatalog, path);
    }
    if (UsesBuiltStarFile(Config)) return StarSourceDescription(2, BuiltStarFile());
    const std::string folder = AstapFolderOf(Config.AstapPath);
    if (folder.empty()) return std::string();
    const std::string prefix = DetectAstapDbPrefix(folder);
    if (prefix.empty()) return std::string();
    return AsciiUpperCase(prefix) + "  " + folder;
}

// With FocalMm 575, PixelUm 2.9 and 1936 x 1096 pixels, the scale is 206.264806 * 2.9 / 575 =
// 1.040 arcseconds per pixel and the field 33.6 x 19.0 arcminutes.
TDerivedOptics DerivedOptics(const TRidAroConfig& Config) {
    TDerivedOptics o;
    // The floor of 1 keeps a focal length of 0 from dividing by zero.
    const double f = std::max(Config.FocalMm, 1.0);
    o.ScaleArcsecPerPx = 206.264806 * Config.PixelUm / f;
    o.FovWidthArcmin = Config.Width * o.ScaleArcsecPerPx / 60;
    o.FovHeightArcmin = Config.Height * o.ScaleArcsecPerPx / 60;
    // An aperture of 0 means not given and is taken as a seventh of the focal length: 575 gives
    // 82.1 mm, a focal ratio of 7 and a resolution of 1.41 arcseconds.
    double d = Config.ApertureMm > 0 ? Config.ApertureMm : Config.FocalMm / 7;
    d = std::max(d, 1.0);
    o.FocalRatio = Config.FocalMm / d;
    o.ResolutionArcsec = 116 / d;
    return o;
}

std::string CaptureConfigFileName() {
    return ConfigDir() + "ZorvCapture.cfg";
}

// Read in binary, so the line ends are handled here: "a\r\nb" gives "a" and "b", and a closing
// line break adds no empty line. Lines is emptied even when the file cannot be read.
bool ReadUtf8Lines(const std::string& FileName, std::vector<std::string>& Lines) {
    Lines.clear();
    std::ifstream in(FileName, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    // Left in place, the byte order mark would stick to the first line and hide a section header
    // there.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) Lines.push_back(line);
    return true;
}

// Returns 0 for everything that gives no usable length: no file, no key, a negative number or text
// that is not a whole number.
int32_t ReadCaptureFocalLength(const std::string& Path) {
    const std::string file = Path.empty() ? CaptureConfigFileName() : Path;
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    std::vector<std::string> lines;
    bool read = false;
    // A file that another program holds for a moment gets five tries with 50 ms between them, so
    // the caller may be held up by about 200 ms.
    for (int attempt = 0; attempt < 5 && !read; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read = ReadUtf8Lines(file, lines);
    }
    if (!read) return 0;
    // The lines of the ini dialect, read for one key: section View, key FocalLength.
    bool inView = false;
    for (const std::string& raw : lines) {
        const std::string l = TrimText(raw);
        if (!l.empty() && l.front() == '[') {
            // Any line that begins with a bracket ends the current section, even one without the
            // closing bracket. "[ view ]" is accepted as View.
            inView = l.size() >= 2 && l.back() == ']' &&
                     AsciiSameText(TrimText(l.substr(1, l.size() - 2)), "View");
            continue;
        }
        const size_t eq = l.find('=');
        if (!inView || eq == std::string::npos || !AsciiSameText(TrimText(l.substr(0, eq)), "FocalLength"))
            continue;
        const std::string v = TrimText(l.substr(eq + 1));
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // The first FocalLength in the section decides: "575mm" gives 0 and no later line is
        // tried. The range test comes before the cast because long can be wider than 32 bits.
        if (v.empty() || end != v.c_str() + v.size() || n > INT32_MAX || n < INT32_MIN) return 0;
        return n < 0 ? 0 : int32_t(n);
    }
    return 0;
}

// Candidates are collected in order of preference: the folder from ZorvCapture's configuration,
// then the programs found through PATH. The first one with a star database is returned; otherwise
// the general search decides.
std::string FindCaptureAstapFolder(const std::string& Path) {
    const std::string file = Path.empty() ? CaptureConfigFileName() : Path;
    std::vector<std::string> candidates;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        try {
            TQxMemIniFile ini(file);
            const std::string astap = TrimText(ini.ReadString("Solve", "Astap", ""));
            // The setting may name the folder or the program in it. A bare program name gives an
            // empty folder here, which the loop at the end skips.
            if (!astap.empty()) candidates.push_back(IsFolder(astap) ? astap : FolderPart(astap));
        } catch (const std::exception&) {
            // an unreadable file leaves the search to PATH and the usual folders
        }
    }
    if (const char* path = std::getenv("PATH")) {
        // The name is the outer loop, so astap_cli in any PATH folder comes before astap. The
        // break ends the search for one name only, and each name adds at most one folder.
        for (const char* name : {"astap_cli", "astap"}) {
            std::stringstream folders(path);
            std::string folder;
            while (std::getline(folders, folder, ':')) {
                if (folder.empty()) continue;
                const fs::path exe = fs::path(folder) / (std::string(name) + ExeExtension);
                if (fs::is_regular_file(exe, ec)) {
                    candidates.push_back(FolderPart(fs::absolute(exe, ec).string()));
                    break;
                }
            }
        }
    }
    for (const std::string& c : candidates)
        if (!c.empty() && !DetectAstapDbPrefix(c).empty()) return c;
    return FindAstapDbFolder("");
}
