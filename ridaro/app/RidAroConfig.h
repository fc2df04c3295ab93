// ZorvRidAro's settings: the one record with its defaults and limits, the file ZorvRidAro.cfg,
// the rule that keeps command-line values out of that file, the application of the settings to
// the simulation state, the catalogue choice, the derived optical figures, and the three values
// taken from ZorvCapture's settings.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct TRidAroConfig {
    int32_t Port = 0;
    int32_t IdleMinutes = 0;
    std::string BindAddress; // empty = every IPv4 address of the machine
    bool Color = false;
    int32_t Width = 0;
    int32_t Height = 0;
    double PixelUm = 0;
    int32_t MountKind = 0;
    std::string MountAddress;
    std::string MountDevice;
    bool MountConnectAtStart = false;
    int32_t FocuserKind = 0;
    int32_t WheelKind = 0;
    std::string FocuserAddress;
    std::string FocuserDevice;
    std::string WheelAddress;
    std::string WheelDevice;
    bool FocuserConnectAtStart = false;
    bool WheelConnectAtStart = false;
    int32_t SharpPos = 0;
    double StepsPerPx = 0;
    double FocalMm = 0;
    double ApertureMm = 0;
    double PADeg = 0;
    double MagLimit = 0;
    std::string AstapPath;
    double Sqm = 0;
    double Extinction = 0;
    double Seeing = 0;
    bool RealSunMoon = false;
    bool Dso = false;
    bool Bodies = false;
    double SatRate = 0;
    double Vignette = 0;
    int32_t Dust = 0;
    double PEArcsec = 0;
    double PEPeriodS = 0;
    double PolarAltArcmin = 0;
    double PolarAzArcmin = 0;
    std::string PtcFile;
    double Hot = 0;
    double Cosmic = 0;
    double AmpGlow = 0;
    int32_t Bits = 0;
    std::string DsoPath;
    int32_t StarCatalog = 0;
    std::string StellariumPath;
    std::string OwnCatalog;
    std::string CdcPath;
    std::string CatalogFolder;
    bool Preview = false;
    double PreviewExpS = 0;
    bool Crosshair = false;

    bool operator==(const TRidAroConfig&) const = default;
};

// Keys (as in the settings file) of the fields the command line set at start.
using TRidAroOverrides = std::set<std::string>;

void DefaultSimConfig(TRidAroConfig& Config);
// Clamps the numeric field(s) of settings key Key to the limits that loading applies.
void ClampSimConfigKey(TRidAroConfig& Config, const std::string& Key);
std::string SimConfigFileName();
// Defaults, then the file's values clamped to their limits; a missing file gives the defaults.
void LoadSimConfig(TRidAroConfig& Config);
void LoadSimConfig(TRidAroConfig& Config, const std::string& FileName);
// Keeps what the file holds beyond our keys; errors of writing reach the caller.
void SaveSimConfig(const TRidAroConfig& Config);
void SaveSimConfig(const TRidAroConfig& Config, const std::string& FileName);

class TQxCustomIniFile;
// A number with '.' as the separator; Default when missing or not such a number.
double ReadIniFloat(const TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key,
                    double Default);
void WriteIniFloat(TQxCustomIniFile& Ini, const std::string& Section, const std::string& Key, double Value);

// The record to save: Current, except that a field the command line set (Overrides) and that
// still holds its start value (StartCfg) is saved as the file had it (FileCfg).
TRidAroConfig MergeSimConfig(const TRidAroConfig& Current, const TRidAroConfig& StartCfg,
                             const TRidAroConfig& FileCfg, const TRidAroOverrides& Overrides);

// Copies the settings into the simulation state and the object catalogue's deep-sky path.
void ApplySimConfig(const TRidAroConfig& Config);

std::string StarPathOf(const TRidAroConfig& Config);
// The folder of the suite's programs, where the build puts the star file tycho2.zorvstars and the
// object list deep_sky.csv: the running program's folder unless a test sets another.
std::string& SuiteProgramFolder();
std::string BuiltStarFile(); // SuiteProgramFolder() + "tycho2.zorvstars"
// True when the settings leave the star catalogue to the program (ASTAP chosen and no ASTAP star
// database found anywhere) and the built star file is there: the camera then draws from it.
bool UsesBuiltStarFile(const TRidAroConfig& Config);
// The star catalogue the camera draws from: the chosen kind and path, or kind 2 with the built
// star file when UsesBuiltStarFile.
int32_t StarCatalogInUse(const TRidAroConfig& Config, std::string& Path);
// The setting that holds the path of the chosen star catalogue kind.
std::string& StarPathRef(TRidAroConfig& Config);
std::string DsoFileOf(const TRidAroConfig& Config);
std::string FindDsoInFolderTree(const std::string& Folder);
std::string DsoCatalogSummary(const TRidAroConfig& Config);
std::string StarCatalogSummary(const TRidAroConfig& Config);

struct TDerivedOptics {
    double FovWidthArcmin = 0, FovHeightArcmin = 0, ScaleArcsecPerPx = 0, FocalRatio = 0,
           ResolutionArcsec = 0;
};
TDerivedOptics DerivedOptics(const TRidAroConfig& Config);

// ZorvCapture's settings file in the shared configuration folder.
std::string CaptureConfigFileName();
// View/FocalLength of ZorvCapture's settings (Path empty: CaptureConfigFileName); 0 when missing,
// unreadable or negative. Retries a read that fails while ZorvCapture writes the file.
int32_t ReadCaptureFocalLength(const std::string& Path = "");
std::string FindCaptureAstapFolder(const std::string& Path = "");
// The whole file as UTF-8 lines; false (Lines empty) when it cannot be read.
bool ReadUtf8Lines(const std::string& FileName, std::vector<std::string>& Lines);
