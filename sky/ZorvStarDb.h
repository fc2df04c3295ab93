// ASTAP's star database: a folder of 1476 tile files, one per cell of a fixed sky grid. The
// star record every star query returns, the grid, the reader with its tile cache, and the
// finders of a database on disk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TZorvDbStar {
    double RA = 0;  // radians, 0..2pi, J2000
    double Dec = 0; // radians
    float Mag = 0;
    float Color = 0; // B-V, NaN when not given
};
using TZorvDbStars = std::vector<TZorvDbStar>;

constexpr int32_t kAstapCells = 1476;
constexpr int32_t kAstapBands = 36;

double AstapBandEdge(int32_t K); // degrees
void AstapBandBounds(int32_t B, double& Lo, double& Hi);
int32_t AstapBandOfDec(double Dec);
int32_t AstapBandCells(int32_t B);
int32_t AstapFirstCell(int32_t B);
double NormalizeAngle(double X);
int32_t AstapCellOf(double RA, double Dec);
std::string AstapTileName(int32_t Cell);
// True for a star; false for a group header, which updates H and M10.
bool AstapDecodeRecord(const uint8_t* Rec, int32_t RecSize, int32_t RecType, int32_t& H, int32_t& M10,
                       TZorvDbStar& Star);
// Selected[1..1476]; index 0 unused.
using TAstapCellSet = std::array<bool, kAstapCells + 1>;
void CellsInCircle(double RA, double Dec, double Radius, TAstapCellSet& Selected);

std::string DetectAstapDbPrefix(const std::string& Folder);
// Empty path: the standard installation folders (AstapDbDefaultFolders).
std::string FindAstapDbFolder(const std::string& Path);
// "/usr/share/astap/data" (Debian's astap packages), "/opt/astap".
std::vector<std::string>& AstapDbDefaultFolders();

class TZorvStarDb {
public:
    std::string Folder; // with a trailing '/'
    std::string Prefix;
    std::vector<TZorvDbStars> Tiles; // [1..1476]
    std::vector<float> TileMag;      // [1..1476]: 0 not loaded, 1000 unreadable layout
    bool LastComplete = false;
    // Every open attempt of a tile file; tests count reloads with it.
    int64_t TileOpens = 0;

    TZorvStarDb(const std::string& AFolder, const std::string& APrefix);
    bool IsOpen() const;
    bool LoadTile(int32_t Cell, float MagLimit);
    int32_t QueryField(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars);
};
