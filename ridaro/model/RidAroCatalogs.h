// The star catalogues the simulated camera can draw from: one query interface over ASTAP's
// database and ZorvRidAro's own ".zorvstars" files, the factory keyed by a kind and a path, the
// search for catalogues below a folder, and the import of text star lists into own star files.
#pragma once

#include "ZorvStarDb.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TSkyStarSource {
public:
    bool Complete = false;   // the last query read every cell it needed
    std::string Description; // one line naming the opened catalogue
    virtual ~TSkyStarSource() = default;
    virtual bool IsReady() const = 0;
    // Every star within Radius of (RA, Dec) (radians) with Mag <= MagLimit, in reading order.
    virtual int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit,
                               TZorvDbStars& Stars) = 0;
};

class TSkyAstapSource : public TSkyStarSource {
public:
    std::unique_ptr<TZorvStarDb> Db;
    explicit TSkyAstapSource(const std::string& Path);
    bool IsReady() const override;
    int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars) override;
};

// Own star file: 16-byte magic "ZORVSTARS1", int32 total, 1476 int32 cell counts, then 12-byte
// records (int32 RA, int32 Dec in milliarcseconds, int16 Mag, int16 B-V in thousandths).
constexpr double kZorvMas = 4.8481368110953594e-9; // one milliarcsecond in radians
constexpr int64_t kZorvHeaderSize = 16 + 4 + kAstapCells * 4;
constexpr int16_t kZorvNoColor = -32768;

#pragma pack(push, 1)
struct TZorvRec {
    int32_t RA;
    int32_t Dec;
    int16_t Mag;
    int16_t Color;
};
#pragma pack(pop)
static_assert(sizeof(TZorvRec) == 12);

class TSkyZorvSource : public TSkyStarSource {
public:
    std::string FileName;
    int32_t Total = 0;
    std::array<int64_t, kAstapCells + 1> Offsets{}; // [1..1476]
    std::array<int32_t, kAstapCells + 1> Counts{};  // [1..1476]
    bool Valid = false;

    explicit TSkyZorvSource(const std::string& Path);
    bool IsReady() const override;
    int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars) override;

private:
    // Identity of the file whose header was read: a file replaced by a later import is read anew.
    dev_t Device = 0;
    ino_t Inode = 0;
    int64_t Size = -1;
    int64_t MTimeNs = 0;
    void ReadHeader();
};

class TZorvCdcStars;
// Cartes du Ciel star catalogues: a catalogue folder or a whole catalogue tree.
class TSkyCdcSource : public TSkyStarSource {
public:
    std::unique_ptr<TZorvCdcStars> Cdc;
    explicit TSkyCdcSource(const std::string& Path);
    ~TSkyCdcSource() override;
    bool IsReady() const override;
    int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars) override;
};

// One Stellarium catalogue file: header and zone table.
struct TStelFile {
    std::string FileName;
    int32_t StarType = 0;
    int32_t Level = 0;
    int32_t RecSize = 0;
    double MagMin = 0;
    int64_t DataStart = 0;
    std::vector<int64_t> ZoneOffsets;
    std::vector<uint32_t> ZoneCounts; // 20 * 4^Level + 1 entries
};

// Levels above this need a zone grid of more than about 1 GiB: such files are rejected.
constexpr int32_t kStelMaxLevel = 10;

bool StelFileOpen(const std::string& FileName, TStelFile& File);

// "Now" of the proper motion; tests set a fixed clock.
using TStarClock = std::function<std::chrono::system_clock::time_point()>;
TStarClock& StarSourceClock();

struct TStelVec {
    double X, Y, Z;
};

class TSkyStellariumSource : public TSkyStarSource {
public:
    std::vector<TStelFile> Files;
    std::vector<std::vector<TStelVec>> Centres; // [level][triangle]; only levels of opened files
    std::vector<std::vector<double>> Radii;
    explicit TSkyStellariumSource(const std::string& Path);
    bool IsReady() const override;
    int32_t QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars) override;

private:
    void BuildGrid(int32_t MaxLevel, const std::vector<bool>& Used);
};

// Kind 3 (Cartes du Ciel) has no reader yet and gives nil.
std::unique_ptr<TSkyStarSource> CreateStarSource(int32_t Kind, const std::string& Path);
std::string StarSourceDescription(int32_t Kind, const std::string& Path);

void ListFolderTree(const std::string& Root, int32_t Depth, std::vector<std::string>& List);
std::string FindAstapCatalog(const std::string& Hint);
std::string FindNewestStarFile(const std::vector<std::string>& Folders, const std::string& Pattern);
std::string FindStarCatalog(int32_t Kind, const std::string& Hint);
// ConfigDir() + "ZorvRidAro-catalogs/"; not created here.
std::string StarCatalogFolder();
bool HasStellariumStars(const std::string& Folder);
// Empty hint: ~/.stellarium, /usr/share/stellarium, /usr/local/share/stellarium, each + "/stars/hip_gaia3".
std::string FindStellariumStars(const std::string& Hint);

// ---- text star lists ----

struct TStarCsvSpec {
    uint8_t Sep = 1; // 1 detect, 0 blank runs, else the character
    int32_t SkipLines = 0;
    int32_t RaCol = 1;
    int32_t DecCol = 2;
    int32_t MagCol = 3;
    int32_t ColorCol = 0;
    int32_t RaUnit = 0;  // 0 degrees, 1 decimal hours, 2 h m s
    int32_t DecUnit = 0; // 0 degrees, 1 d m s
    double MagLimit = 30;
};

uint8_t DetectSeparator(const std::string& Line);
std::vector<std::string> SplitStarLine(const std::string& Line, uint8_t Sep);
bool ParseStarFloat(const std::string& Text, double& Value);
// The star-list reading of sexagesimal text (core's ParseSexagesimal reads other forms).
bool ParseStarSexagesimal(const std::string& Text, double& Value);
bool ParseStarLine(const std::vector<std::string>& Fields, const TStarCsvSpec& Spec, TZorvDbStar& Star);
bool DetectColumns(const std::string& HeaderLine, const std::string& DataLine, TStarCsvSpec& Spec);
// True for a line that is never data: empty after trimming or a '!', '#' or ';' comment.
bool IsStarCommentLine(const std::string& Line);
// Writes through a temporary file beside OutPath, so a failed import keeps the old catalogue.
// File errors reach the caller as std::runtime_error / std::filesystem errors.
bool ImportStarCsv(const std::string& CsvPath, const std::string& OutPath, TStarCsvSpec Spec,
                   int32_t& Written, int32_t& Skipped, std::string& ErrorText);
