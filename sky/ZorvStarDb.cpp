/*
 * Answers which stars lie in a circle of sky by reading only the grid tiles the circle can touch.
 * The sky is cut into 36 declination bands, each split evenly in right ascension, and cells are
 * numbered from 1 starting at the south pole. QueryField selects cells, loads missing or too
 * shallow tiles through LoadTile, then tests each star's distance. Loaded tiles stay in Tiles,
 * with the depth they were read to in TileMag. Queries change this cache without a lock, so one
 * object must not be queried from several threads at once.
 */
#include "ZorvStarDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Degrees of declination per band, 180/35; the two polar bands are only half as high.
constexpr float kBandStep = 5.142857f;
// Cells per band from south to north. The counts must add up to kAstapCells, because tile names
// and cache indexes follow from them.
constexpr int32_t kBandCells[kAstapBands] = {1,  3,  9,  15, 21, 27, 33, 38, 43, 48, 52, 56,
                                             60, 63, 65, 67, 68, 69, 69, 68, 67, 65, 63, 60,
                                             56, 52, 48, 43, 38, 33, 27, 21, 15, 9,  3,  1};
// Tried in this order; the first database found in a folder wins.
const char* const kPrefixes[] = {"d80", "d50", "d20", "d05", "v50"};

// Running sums of the band sizes: First[1] = 1, First[2] = 2, First[3] = 5, First[4] = 14. The
// extra entry First[37] = 1477 lies one past the last cell, so the end of band 36 can be asked for
// like that of the others.
struct TFirstCells {
    int32_t First[kAstapBands + 2] = {};
    TFirstCells() {
        First[1] = 1;
        for (int b = 1; b <= kAstapBands; ++b)
            First[b + 1] = First[b] + kBandCells[b - 1];
    }
};
const TFirstCells kFirst;

bool FileExists(const std::string& Path) {
    struct stat st {};
    return stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& Path) {
    struct stat st {};
    return !Path.empty() && stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a whole tile. Linux has no sharing violations: only a transient shortage of file
// handles or an interrupted call is worth the retries; a missing tile fails at once.
bool ReadTileFile(const std::string& Name, std::string& Data, int64_t& Opens) {
    int fd = -1;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        ++Opens;
        // Without waiting: a FIFO in place of a tile would block the open for ever.
        fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) break;
        if (errno != EINTR && errno != EMFILE && errno != ENFILE) return false;
        if (attempt < 10) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (fd < 0) return false;
    struct stat st {};
    // LoadTile reads bytes 108 and 109 unconditionally, so anything shorter than the 110-byte
    // header is refused here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 110) {
        close(fd);
        return false;
    }
    Data.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < Data.size()) {
        const ssize_t n = read(fd, Data.data() + got, Data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    // Checked again because the file may have ended before the size fstat gave.
    if (got < 110) return false;
    Data.resize(got); // a file that shrank while we read it: what was read
    return true;
}

} // namespace

double AstapBandEdge(int32_t K) {
    if (K <= 0) return -90.0;
    if (K >= kAstapBands) return 90.0;
    // Edge K is the top of band K and the bottom of band K + 1; edge 18 comes out at about 0, the
    // equator.
    return -87.42857143 + double(K - 1) * double(kBandStep);
}

void AstapBandBounds(int32_t B, double& Lo, double& Hi) {
    Lo = AstapBandEdge(B - 1) * kPi / 180.0;
    Hi = AstapBandEdge(B) * kPi / 180.0;
}

int32_t AstapBandOfDec(double Dec) {
    for (int32_t b = 1; b <= 35; ++b) {
        double lo, hi;
        AstapBandBounds(b, lo, hi);
        // A declination exactly on an edge belongs to the band south of it.
        if (Dec <= hi) return b;
    }
    return 36;
}

int32_t AstapBandCells(int32_t B) {
    return B >= 1 && B <= kAstapBands ? kBandCells[B - 1] : 0;
}

int32_t AstapFirstCell(int32_t B) {
    return kFirst.First[std::clamp(B, 1, kAstapBands + 1)];
}

double NormalizeAngle(double X) {
    // floor rounds down for negative angles too, so -0.1 becomes 2pi - 0.1.
    return X - std::floor(X / (2 * kPi)) * 2 * kPi;
}

int32_t AstapCellOf(double RA, double Dec) {
    const int32_t b = AstapBandOfDec(Dec);
    const int32_t n = AstapBandCells(b);
    // In band 2, with 3 cells, RA = pi gives trunc(1.5) = 1, hence cell 2 + 1 = 3. The clamp
    // catches a tiny negative angle that rounds to exactly 2pi and would give j = n.
    int32_t j = int32_t(std::trunc(n * NormalizeAngle(RA) / (2 * kPi)));
    j = std::clamp(j, 0, n - 1);
    return AstapFirstCell(b) + j;
}

std::string AstapTileName(int32_t Cell) {
    int32_t b = 1;
    // Cell 5 is the first of band 3 and is named "0301"; cell 1476 is "3601".
    while (b < kAstapBands && Cell >= AstapFirstCell(b + 1))
        ++b;
    return fmt::format("{:02d}{:02d}", b, Cell - AstapFirstCell(b) + 1);
}

bool AstapDecodeRecord(const uint8_t* Rec, int32_t RecSize, int32_t RecType, int32_t& H, int32_t& M10,
                       TZorvDbStar& Star) {
    // Right ascension is 24 bits, low byte first. All ones marks a group header, which holds the
    // magnitude in tenths and the top declination byte for the stars after it. Records must
    // therefore be decoded in file order with the same H and M10 carried along.
    const uint32_t R = uint32_t(Rec[0]) | (uint32_t(Rec[1]) << 8) | (uint32_t(Rec[2]) << 16);
    if (R == 0xFFFFFF) {
        H = int32_t(Rec[3]) - 128;
        M10 = int32_t(Rec[4]) - 16;
        return false;
    }
    Star.RA = double(R) * 2 * kPi / 16777215.0;
    // H is signed and the lower two bytes only add to it: H = -1 with both bytes 255 gives -1,
    // just south of the equator. H = 64 with zero bytes gives 45 degrees.
    Star.Dec = double(H * 65536 + int32_t(Rec[4]) * 256 + int32_t(Rec[3])) * (kPi / 2) / 8388607.0;
    Star.Mag = float(M10) / 10.0f;
    Star.Color = (RecSize == 6 && RecType == 2) ? float(int8_t(Rec[5])) / 50.0f : std::nanf("");
    return true;
}

void CellsInCircle(double RA, double Dec, double Radius, TAstapCellSet& Selected) {
    Selected.fill(false);
    double g;
    // g is half the width of the circle in right ascension. A circle that reaches a pole spans
    // every right ascension. Otherwise the cosine is taken at the edge nearest the pole, which
    // makes g a little too wide; extra cells cost time, but no star is missed.
    if (std::fabs(Dec) + Radius >= 1.5707963257948965)
        g = kPi;
    else
        g = std::asin(std::min(1.0, std::sin(Radius) / std::cos(std::fabs(Dec) + Radius)));
    for (int32_t b = 1; b <= kAstapBands; ++b) {
        double lo, hi;
        AstapBandBounds(b, lo, hi);
        if (!(Dec - Radius <= hi && Dec + Radius >= lo)) continue;
        const int32_t n = kBandCells[b - 1];
        const double w = 2 * kPi / n;
        for (int32_t j = 0; j < n; ++j) {
            // Two arcs overlap when either one starts inside the other. Normalizing the
            // differences handles the wrap at 0h: with RA 5 and g 10 degrees, the circle starts at
            // -5, and a cell starting at 0 lies 5 degrees into its 20. The limit just below pi
            // accepts the full circle despite rounding.
            if (g >= 3.141592652589793 || NormalizeAngle(j * w - (RA - g)) <= 2 * g ||
                NormalizeAngle(RA - g - j * w) <= w)
                Selected[size_t(AstapFirstCell(b) + j)] = true;
        }
    }
}

std::string DetectAstapDbPrefix(const std::string& Folder) {
    std::string f = Folder;
    if (!f.empty() && f.back() != '/') f += '/';
    for (const char* p : kPrefixes)
        if (FileExists(f + p + "_0101.1476")) return p;
    return {};
}

std::vector<std::string>& AstapDbDefaultFolders() {
    static std::vector<std::string> list = {"/usr/share/astap/data", "/opt/astap"};
    return list;
}

std::string FindAstapDbFolder(const std::string& Path) {
    std::vector<std::string> candidates;
    if (!Path.empty()) {
        if (DirExists(Path)) {
            candidates.push_back(Path);
        } else {
            // A path that is not a folder is taken as a file inside the database folder, so its
            // last part is cut off.
            const size_t p = Path.find_last_of('/');
            candidates.push_back(p == std::string::npos ? std::string() : Path.substr(0, p + 1));
        }
    } else {
        candidates = AstapDbDefaultFolders();
    }
    for (const std::string& c : candidates)
        if (!c.empty() && !DetectAstapDbPrefix(c).empty()) return c;
    return {};
}

TZorvStarDb::TZorvStarDb(const std::string& AFolder, const std::string& APrefix)
    : Folder(AFolder), Tiles(kAstapCells + 1), TileMag(kAstapCells + 1, 0.0f) {
    // Tile paths are built by plain concatenation, so the slash must be there before the prefix is
    // looked up.
    if (Folder.empty() || Folder.back() != '/') Folder += '/';
    Prefix = APrefix.empty() ? DetectAstapDbPrefix(Folder) : APrefix;
}

bool TZorvStarDb::IsOpen() const {
    return !Prefix.empty() && FileExists(Folder + Prefix + "_0101.1476");
}

bool TZorvStarDb::LoadTile(int32_t Cell, float MagLimit) {
    if (Cell < 1 || Cell > kAstapCells) return false;
    TZorvDbStars& tile = Tiles[size_t(Cell)];
    tile.clear();
    // Zero means not loaded, so a tile that could not be read is tried again by the next query
    // that needs it.
    TileMag[size_t(Cell)] = 0;
    std::string data;
    if (!ReadTileFile(Folder + Prefix + "_" + AstapTileName(Cell) + ".1476", data, TileOpens)) return false;
    const int32_t type = uint8_t(data[108]);
    const int32_t size = uint8_t(data[109]);
    if (size != 5 && size != 6) {
        TileMag[size_t(Cell)] = 1000;
        return false;
    }
    // Integer division drops an incomplete record at the end.
    const size_t count = (data.size() - 110) / size_t(size);
    tile.reserve(count);
    int32_t H = 0, M10 = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + 110;
    for (size_t i = 0; i < count; ++i, p += size) {
        TZorvDbStar s;
        // Reading stops at the first header fainter than the limit, which relies on groups running
        // from bright to faint: with limit 10, a header of 105 (magnitude 10.5) ends the tile.
        if (AstapDecodeRecord(p, size, type, H, M10, s))
            tile.push_back(s);
        else if (float(M10) / 10.0f > MagLimit)
            break;
    }
    tile.shrink_to_fit();
    // Stores the requested depth, not the faintest star found, so a sparse tile is not taken for a
    // shallow one.
    TileMag[size_t(Cell)] = MagLimit;
    return true;
}

int32_t TZorvStarDb::QueryField(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars) {
    Stars.clear();
    LastComplete = false;
    if (!IsOpen()) return 0;
    LastComplete = true;
    RA = NormalizeAngle(RA);
    if (Radius >= kPi / 2) Radius = kPi / 2;
    TAstapCellSet sel;
    CellsInCircle(RA, Dec, Radius, sel);
    // Comparing cosines of the angular distance avoids an acos per star; the capped radius keeps
    // cosR from going below zero.
    const double cosR = std::cos(Radius), sinD = std::sin(Dec), cosD = std::cos(Dec);
    Stars.reserve(256);
    for (int32_t c = 1; c <= kAstapCells; ++c) {
        if (!sel[size_t(c)]) continue;
        const float tm = TileMag[size_t(c)];
        // An unreadable layout (1000) is never read again and simply holds no stars.
        if (tm == 0 || MagLimit > tm) {
            float L = float(MagLimit);
            // Tiles are read to at least magnitude 10, so a query to 6 followed by one to 9 reads
            // the file once.
            if (L < 10) L = 10;
            if (!LoadTile(c, L)) {
                LastComplete = false;
                continue;
            }
        }
        for (const TZorvDbStar& s : Tiles[size_t(c)]) {
            // Stars keep file order, brightest first, so the first one too faint ends the tile.
            if (s.Mag > MagLimit) break;
            if (std::cos(s.Dec) * cosD * std::cos(s.RA - RA) + std::sin(s.Dec) * sinD >= cosR) {
                if (Stars.size() == Stars.capacity()) Stars.reserve(Stars.capacity() * 2);
                Stars.push_back(s);
            }
        }
    }
    Stars.shrink_to_fit();
    return int32_t(Stars.size());
}
