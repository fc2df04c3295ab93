/*
 * Reads star catalogues in the Cartes du Ciel file formats and returns the stars inside a circle
 * on the sky. The constructor works out what kind of folder it was given and adds one part per
 * catalogue, each with a bright limit that keeps a deeper catalogue from repeating the stars of a
 * brighter one. A query visits the parts in that order, picks the region files that can touch the
 * circle, decodes their records, applies proper motion and leaves the exact distance test to Keep.
 * Files that cannot be read in full clear Complete, while the stars found elsewhere are still
 * returned.
 */
#include "ZorvCdcStars.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <map>
#include <sstream>

#include "uTranslate.h"

namespace fs = std::filesystem;

namespace {

constexpr double kDeg = M_PI / 180.0;

// Regions per declination band of one hemisphere, from the equator to the pole. Each table sums to
// half its layout: 12 + 9 + 4 = 25, twice 25 is 50.
const int32_t kRegions50[] = {12, 9, 4};
const int32_t kRegions184[] = {24, 22, 19, 15, 9, 3};
const int32_t kRegions732[] = {48, 47, 45, 43, 40, 36, 32, 27, 21, 15, 9, 3};

const int32_t* RegionTable(int32_t Layout) {
    switch (Layout) {
    case 50:
        return kRegions50;
    case 184:
        return kRegions184;
    case 732:
    // Layout 9537 uses the 732 regions and splits each of them into several files, which
    // LoadLargeLayout maps.
    case 9537:
        return kRegions732;
    default:
        return nullptr;
    }
}

bool IsDir(const std::string& P) {
    // The error_code overload does not throw, so a missing or unreadable path simply counts as no
    // folder.
    std::error_code ec;
    return fs::is_directory(P, ec);
}

bool IsFile(const std::string& P) {
    std::error_code ec;
    return fs::is_regular_file(P, ec);
}

std::string Trim(const std::string& S) {
    size_t b = 0, e = S.size();
    // The cast matters: isspace on a negative char, such as a byte of UTF-8 text, is undefined.
    while (b < e && std::isspace(static_cast<unsigned char>(S[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(S[e - 1])))
        --e;
    return S.substr(b, e - b);
}

std::string Lower(std::string S) {
    for (char& c : S)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return S;
}

// Fmt must hold exactly one int conversion; the result is cut at 31 characters.
std::string Format(const char* Fmt, int Value) {
    char b[32];
    std::snprintf(b, sizeof b, Fmt, Value);
    return b;
}

// Reads a whole file; false when it cannot be opened or read whole.
bool ReadWhole(const std::string& File, std::vector<uint8_t>& Data) {
    if (!IsFile(File)) return false; // a FIFO would block the open for ever
    std::ifstream in(File, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    in.seekg(0);
    Data.resize(size_t(size));
    return size == 0 || bool(in.read(reinterpret_cast<char*>(Data.data()), size));
}

// Integer text with an optional sign; Default when it does not read whole.
int64_t ReadInt(const std::string& Text, int64_t Default) {
    const std::string t = Trim(Text);
    if (t.empty()) return Default;
    char* end = nullptr;
    errno = 0;
    // Base 10 is fixed, so the zero-padded file number "0012" reads as 12 and not as octal.
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return Default;
    return v;
}

double ReadDot(const std::string& Text, double Default) {
    const std::string t = Trim(Text);
    if (t.empty()) return Default;
    // '.' is the separator whatever the locale.
    std::istringstream in(t);
    in.imbue(std::locale::classic());
    double v = 0;
    // Requiring the end of the text rejects "12.5x", where the extraction alone would succeed with
    // 12.5.
    if (!(in >> v) || !in.eof() || !std::isfinite(v)) return Default;
    return v;
}

double Reduce360(double A) {
    A = std::fmod(A, 360.0);
    if (A < 0) A += 360.0;
    return A;
}

// Moves a position by its proper motion (degrees per year times the years).
void ApplyMotion(double& RA, double& Dec, double PmRaDegPerYear, double PmDecDegPerYear, double Years) {
    Dec += PmDecDegPerYear * Years;
    // The RA motion is measured along the sky, so it is divided by cos(Dec): 0.02 degrees at Dec
    // 60 move RA by 0.04. Within 0.1 degrees of the pole the divisor nears zero and RA is left
    // alone.
    if (std::fabs(Dec) < 89.9) RA += PmRaDegPerYear * Years / std::cos(Dec * kDeg);
}

// The last filter of both record readers. Positions come in as degrees and are stored in radians;
// the circle's edge belongs to the circle. It tests the position after proper motion, so region
// selection may be generous.
void Keep(double RA, double Dec, double V, double BV, double RaC, double DecC, double Radius,
          TZorvDbStars& Stars) {
    if (CdcAngularDistanceDeg(RaC, DecC, RA, Dec) > Radius) return;
    if (Stars.capacity() == 0) Stars.reserve(256);
    TZorvDbStar s;
    s.RA = Reduce360(RA) * kDeg;
    s.Dec = Dec * kDeg;
    s.Mag = float(V);
    s.Color = float(BV);
    Stars.push_back(s);
}

// The fallback epoch when the caller gives none and CurrentYear is not set. Day 20000 gives 2000 +
// 9043 / 365.25, about 2024.76.
double DefaultYear() {
    using namespace std::chrono;
    const double days = duration<double, std::ratio<86400>>(system_clock::now().time_since_epoch()).count();
    // 1 January 2000 is day 10957 of the Unix era.
    return 2000.0 + (days - 10957.0) / 365.25;
}

} // namespace

// ---- region layouts --------------------------------------------------------------------------

int32_t CdcBandsPerHemisphere(int32_t Layout) {
    switch (Layout) {
    case 50:
        return 3;
    case 184:
        return 6;
    case 732:
    case 9537:
        return 12;
    default:
        return 0;
    }
}

double CdcBandHeight(int32_t Layout) {
    const int32_t h = CdcBandsPerHemisphere(Layout);
    // Gives 30, 15 or 7.5 degrees for 3, 6 or 12 bands; an unknown layout gives 0, which must not
    // be used as a divisor.
    return h > 0 ? 90.0 / h : 0;
}

int32_t CdcBandOf(int32_t Layout, double DecDeg) {
    const int32_t h = CdcBandsPerHemisphere(Layout);
    if (h == 0) return 0;
    // Bands count from the south pole, starting at 0. In layout 50, Dec -10 gives floor(80 / 30) =
    // 2, the southern band at the equator. The clamp puts Dec 90 into the last band and lets
    // QueryPart pass declinations beyond the poles.
    return std::min(2 * h - 1, std::max(0, int32_t(std::floor((DecDeg + 90) / CdcBandHeight(Layout)))));
}

namespace {
// Turns a band into its distance from the equator, the index of the region tables. With 3 bands
// per hemisphere, bands 2 and 3 both give 0, and bands 0 and 5 both give 2.
int32_t BandIdx(int32_t Layout, int32_t Band) {
    const int32_t h = CdcBandsPerHemisphere(Layout);
    return Band >= h ? Band - h : h - Band - 1;
}
} // namespace

int32_t CdcBandRegions(int32_t Layout, int32_t Band) {
    const int32_t* t = RegionTable(Layout);
    const int32_t h = CdcBandsPerHemisphere(Layout);
    if (!t || Band < 0 || Band >= 2 * h) return 0;
    return t[BandIdx(Layout, Band)];
}

// Region numbers start at 1 and run from the equator to the pole, first through the north and then
// through the south. In layout 50, bands 3, 4 and 5 start at 1, 13 and 22, and bands 2, 1 and 0 at
// 26, 38 and 47.
int32_t CdcFirstRegion(int32_t Layout, int32_t Band) {
    const int32_t* t = RegionTable(Layout);
    const int32_t h = CdcBandsPerHemisphere(Layout);
    if (!t) return 1;
    int32_t first = 1;
    if (Band < h)
        for (int32_t i = 0; i < h; ++i)
            first += t[i]; // the whole north comes first
    for (int32_t i = 0; i < BandIdx(Layout, Band); ++i)
        first += t[i];
    return first;
}

std::string CdcBandFolder(int32_t Layout, int32_t Band) {
    const int32_t h = CdcBandsPerHemisphere(Layout);
    // The folder carries the band edge nearer the equator, in degrees and minutes. In layout 732,
    // band 13 is "n0730" and band 0 is "s8230".
    const double lower = BandIdx(Layout, Band) * CdcBandHeight(Layout);
    int deg = int(std::floor(lower));
    int minutes = int(std::lround((lower - deg) * 60));
    // Rounding can yield 60 minutes, which has to carry into the degrees to keep the name well
    // formed.
    if (minutes == 60) {
        ++deg;
        minutes = 0;
    }
    char b[16];
    std::snprintf(b, sizeof b, "%c%.2d%.2d", Band >= h ? 'n' : 's', deg, minutes);
    return b;
}

bool CdcRaWindowHit(double Start, double Width, double Centre, double Half) {
    if (Half >= 180) return true;
    // The distance, going east, from the search's western edge to the window's start. Either the
    // window starts inside the search, or it starts before the edge and reaches across it. A
    // window from 350 of width 20 against centre 5, half 3 gives 348, which is at least 340, so it
    // hits across 0 degrees.
    const double a = Reduce360(Start - (Centre - Half));
    return a <= 2 * Half || a >= 360 - Width;
}

double CdcAngularDistanceDeg(double Ra1, double Dec1, double Ra2, double Dec2) {
    const double d = std::sin(Dec1 * kDeg) * std::sin(Dec2 * kDeg) +
                     std::cos(Dec1 * kDeg) * std::cos(Dec2 * kDeg) * std::cos((Ra1 - Ra2) * kDeg);
    // For equal or opposite points rounding can push d just past 1 or -1, where acos would return
    // NaN.
    return std::acos(std::clamp(d, -1.0, 1.0)) / kDeg;
}

void GaiaToJohnson(double G, double BP, double RP, double& V, double& BV) {
    if (std::isnan(BP) || std::isnan(RP)) {
        V = G;
        BV = NAN;
        return;
    }
    // The clamp keeps the cubic within a bounded colour range. A colour of 1 makes V = G + 0.214
    // and B-V = 0.74; without both BP and RP, G stands in for V and the colour is unknown.
    const double c = std::clamp(BP - RP, -0.5, 5.0);
    V = G + 0.02704 - 0.01424 * c + 0.2156 * c * c - 0.01426 * c * c * c;
    BV = std::clamp((0.85 - 0.11 * c) * c, -0.4, 2.2);
}

// Finds which numbered files belong to each of the 732 regions, as the file names carry only a
// running number per band folder. The first record of a file tells its RA column, and the lowest
// number seen in a column starts that region. This relies on the numbers rising with the columns
// inside a band. It runs once, before the part can be queried.
bool LoadLargeLayout(TZorvCdcPart& Part) {
    const TZorvCdcHeader& h = Part.Header;
    Part.Large.assign(732, TZorvCdcLarge());
    bool any = false;
    std::vector<uint8_t> record(size_t(std::max(h.RecLen, 1)));
    for (int32_t k = 0; k < 24; ++k) {
        const std::string dir = h.Folder + CdcBandFolder(9537, k) + "/";
        const int32_t n = CdcBandRegions(9537, k), first = CdcFirstRegion(9537, k);
        std::vector<int64_t> numbers;
        int64_t largest = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string f = it->path().filename().string();
            if (f.size() < h.Name.size() + 4 || f.compare(0, h.Name.size(), h.Name) != 0 ||
                f.compare(f.size() - 4, 4, ".dat") != 0)
                continue;
            const int64_t c = ReadInt(f.substr(h.Name.size(), f.size() - 4 - h.Name.size()), 0);
            // The upper bound also keeps the number within the int that Format takes.
            if (c <= 0 || c > 99999999) continue;
            numbers.push_back(c);
            largest = std::max(largest, c);
        }
        std::sort(numbers.begin(), numbers.end());
        std::map<int32_t, int64_t> firstOfColumn;
        for (const int64_t c : numbers) {
            // The name is rebuilt with the same four-digit padding that QueryPart uses, so a file
            // spelled with other padding is passed over here too.
            const std::string region = dir + h.Name + Format("%.4d", int(c)) + ".dat";
            if (!IsFile(region)) continue;
            std::ifstream in(region, std::ios::binary);
            // A region file shorter than one record holds no star: it is passed over, the scan
            // goes on with the others.
            if (!in || !in.read(reinterpret_cast<char*>(record.data()), h.RecLen)) continue;
            // Field 1 is RA in milliarcseconds, 3600000 to the degree. In a band of 48 regions,
            // each 7.5 degrees wide, RA 100 falls in column 13.
            const double ra = CdcFieldInt(h, record.data(), 1) / 3600000.0;
            const int32_t col = std::min(n - 1, std::max(0, int32_t(std::trunc(ra / (360.0 / n)))));
            auto [pos, fresh] = firstOfColumn.emplace(col, c);
            if (!fresh) pos->second = std::min(pos->second, c);
        }
        for (auto it = firstOfColumn.begin(); it != firstOfColumn.end(); ++it) {
            const auto next = std::next(it);
            // A region's files run up to the start of the next occupied column, or up to the
            // highest number in the folder for the last one. Starts 1, 26 and 51 with a highest
            // number of 75 give 25 files each. A next start that is lower gives 0 files, and
            // QueryPart skips the region.
            const int64_t following = next != firstOfColumn.end() ? next->second : largest + 1;
            TZorvCdcLarge& L = Part.Large[size_t(first + it->first - 1)];
            L.FirstFile = int32_t(it->second);
            L.FileCount = int32_t(std::max<int64_t>(0, following - it->second));
            const int32_t s = int32_t(std::lround(std::sqrt(double(L.FileCount))));
            // A square count is taken as a grid of that side: 25 files give 5. For 24 the root
            // also rounds to 5, but 5 * 5 differs, so the side is 0 and QueryPart reads the whole
            // range.
            L.GridSide = s != 0 && s * s == L.FileCount ? s : 0;
            any = true;
        }
    }
    return any;
}

// ---- opening ---------------------------------------------------------------------------------

bool TZorvCdcStars::AddCdcPart(const std::string& HeaderFile, double BrightLimit) {
    TZorvCdcPart p;
    // Only star catalogues (kind 1) with a version 1 header are accepted; the layouts checked next
    // are the ones QueryPart can turn into file names.
    if (!ReadCdcHeader(HeaderFile, p.Header) || p.Header.Kind != 1 || !p.Header.Version1) return false;
    const int32_t layout = p.Header.Layout;
    if (layout != 1 && layout != 50 && layout != 184 && layout != 732 && layout != 9537) return false;
    // A name starting with "mg", in either case, switches the magnitude fields to G, BP and RP,
    // which ReadRegionFile converts to V and B-V.
    p.GaiaMag = Lower(p.Header.Name).rfind("mg", 0) == 0;
    p.BrightLimit = BrightLimit;
    p.MagMax = p.Header.MagMax;
    // A 9537 catalogue without one usable file is refused, so no part is added that could never
    // return a star.
    if (layout == 9537 && !LoadLargeLayout(p)) return false;
    Parts.push_back(std::move(p));
    return true;
}

bool TZorvCdcStars::AddTycho2Part(const std::string& Folder, double BrightLimit) {
    std::string folder = Folder;
    if (folder.empty() || folder.back() != '/') folder += '/';
    // The index and tyc2a.dat are required; tyc2b.dat is optional and looked up at query time.
    if (!IsFile(folder + "tyc2idx.dat") || !IsFile(folder + "tyc2a.dat")) return false;
    TZorvCdcPart p;
    p.IsTycho2 = true;
    p.Header.Folder = folder;
    p.Header.LongName = "Tycho-2";
    p.Header.ShortName = "TYC2";
    p.Header.Epoch = 2000;
    p.BrightLimit = BrightLimit;
    p.MagMax = 13;
    std::ifstream in(folder + "tyc2idx.dat");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.size() < 2) return false;
    std::vector<int64_t> a(lines.size()), b(lines.size());
    std::vector<std::vector<std::string>> fields(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string f;
        std::istringstream s(lines[i]);
        while (std::getline(s, f, '|'))
            fields[i].push_back(Trim(f));
        // getline does not report an empty field after a final '|', so it is added here to keep
        // the field count right. A line with fewer than six fields, even a blank one, rejects the
        // whole index.
        if (!lines[i].empty() && lines[i].back() == '|') fields[i].push_back("");
        if (fields[i].size() < 6) return false;
        // Record numbers in the index start at 1; from here on they start at 0.
        a[i] = ReadInt(fields[i][0], 1) - 1;
        b[i] = ReadInt(fields[i][1], 1) - 1;
    }
    // A region ends where the next one starts, so the last line only closes the one before it and
    // N lines make N - 1 regions. Starts 1 and 11 give start 0 and count 10; a falling pair gives
    // count 0.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        TZorvCdcTyRegion r;
        r.RaMin = float(ReadDot(fields[i][2], 0));
        r.RaMax = float(ReadDot(fields[i][3], 360));
        r.DecMin = float(ReadDot(fields[i][4], -90));
        r.DecMax = float(ReadDot(fields[i][5], 90));
        auto count = [](int64_t From, int64_t To) {
            return uint32_t(std::clamp<int64_t>(To - From, 0, UINT32_MAX));
        };
        // The second index column addresses tyc2a.dat and the first one tyc2b.dat, hence the
        // crossed letters.
        r.AStart = uint32_t(std::clamp<int64_t>(b[i], 0, UINT32_MAX));
        r.ACount = count(b[i], b[i + 1]);
        r.BStart = uint32_t(std::clamp<int64_t>(a[i], 0, UINT32_MAX));
        r.BCount = count(a[i], a[i + 1]);
        p.TyRegions.push_back(r);
    }
    Parts.push_back(std::move(p));
    return true;
}

void TZorvCdcStars::AddGaiaParts(const std::string& Folder, double BrightLimit) {
    std::vector<std::string> subs;
    std::error_code ec;
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (Lower(name).rfind("gaia", 0) == 0 && IsDir(it->path().string())) subs.push_back(name);
    }
    // Directory order is unspecified; sorting makes the order of the parts, and so of the
    // description and the results, repeatable.
    std::sort(subs.begin(), subs.end());
    for (const std::string& s : subs) {
        const std::string hdr = FindCdcHeader(Folder + "/" + s, 1);
        // A subfolder that does not open is skipped without failing the others; they all share one
        // bright limit.
        if (!hdr.empty()) AddCdcPart(hdr, BrightLimit);
    }
}

TZorvCdcStars::TZorvCdcStars(const std::string& Path) {
    std::string p = Trim(Path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty()) return;
    // The tests go from the narrowest meaning of the path to the widest: a single catalogue, a
    // Tycho-2 folder, a folder of Gaia parts, then a whole installation. A bright limit of -99
    // means none.
    if (const std::string hdr = FindCdcHeader(p, 1); !hdr.empty()) {
        AddCdcPart(hdr, -99);
    } else if (IsFile(p + "/tyc2idx.dat")) {
        AddTycho2Part(p, -99);
    } else if (IsDir(p + "/gaia1")) {
        AddGaiaParts(p, -99);
    } else {
        std::string root = p;
        // The step down into "cat" is taken only when none of the star folders lies directly under
        // the path.
        if (!IsDir(p + "/xhip") && !IsDir(p + "/gaia") && !IsDir(p + "/tycho2") && IsDir(p + "/cat"))
            root = p + "/cat";
        double limit = -99;
        if (const std::string xhip = FindCdcHeader(root + "/xhip", 1); !xhip.empty() && AddCdcPart(xhip, -99))
            limit = Parts.back().MagMax;
        if (IsDir(root + "/gaia")) {
            const size_t before = Parts.size();
            AddGaiaParts(root + "/gaia", limit);
            // Tycho-2 stands in only when no Gaia part could be added, so the two are not combined
            // and their common stars do not appear twice.
            if (Parts.size() == before && IsFile(root + "/tycho2/tyc2idx.dat"))
                AddTycho2Part(root + "/tycho2", limit);
        } else if (IsFile(root + "/tycho2/tyc2idx.dat")) {
            AddTycho2Part(root + "/tycho2", limit);
        }
    }
    if (Parts.empty()) return;
    std::string parts;
    for (const TZorvCdcPart& part : Parts) {
        if (!parts.empty()) parts += " + ";
        parts += part.Header.LongName.empty() ? part.Header.ShortName : part.Header.LongName;
        char b[64];
        if (part.BrightLimit <= -90)
            std::snprintf(b, sizeof b, Translate(" to %.1f mag").c_str(), part.MagMax);
        else
            std::snprintf(b, sizeof b, " %.1f-%.1f mag", part.BrightLimit, part.MagMax);
        parts += b;
    }
    Description = "Cartes du Ciel: " + parts + "  " + p;
}

// ---- queries ---------------------------------------------------------------------------------

int32_t TZorvCdcStars::QueryStars(double RA, double Dec, double Radius, double MagLimit, TZorvDbStars& Stars,
                                  double EpochYear) {
    Stars.clear();
    Complete = true;
    // Written as a negated comparison so that NaN, like zero or a negative year, also selects the
    // current year.
    if (!(EpochYear > 0)) EpochYear = CurrentYear ? CurrentYear() : DefaultYear();
    TQuery q{Reduce360(RA / kDeg), Dec / kDeg, std::min(Radius / kDeg, 90.0), MagLimit, EpochYear, &Stars};
    for (const TZorvCdcPart& p : Parts)
        if (MagLimit >= p.BrightLimit) QueryPart(p, q);
    return int32_t(Stars.size());
}

void TZorvCdcStars::QueryPart(const TZorvCdcPart& Part, const TQuery& Q) {
    // The RA half-width of the circle grows towards the pole. Using the cosine at the edge nearest
    // the pole makes it slightly too wide, which costs some reads but no stars: Dec 60 with radius
    // 5 gives 11.9 degrees where 10.0 would do. If the circle reaches the pole, every RA is
    // searched; min keeps the asin argument valid just short of it.
    const double edge = std::fabs(Q.DecDeg) + Q.RadDeg;
    const double hw =
        edge >= 89.999999999
            ? 180
            : std::asin(std::min(1.0, std::sin(Q.RadDeg * kDeg) / std::cos(edge * kDeg))) / kDeg;
    const TZorvCdcHeader& h = Part.Header;
    if (Part.IsTycho2) {
        // The second file is read only for limits of 10.5 and fainter, and its absence does not
        // clear Complete.
        const bool faint = Q.MagLimit >= 10.5 && IsFile(h.Folder + "tyc2b.dat");
        for (const TZorvCdcTyRegion& r : Part.TyRegions) {
            if (r.DecMax < Q.DecDeg - Q.RadDeg || r.DecMin > Q.DecDeg + Q.RadDeg ||
                !CdcRaWindowHit(r.RaMin, r.RaMax - r.RaMin, Q.RaDeg, hw))
                continue;
            if (r.ACount > 0) ReadTychoRange(Part, h.Folder + "tyc2a.dat", r.AStart, r.ACount, Q);
            if (r.BCount > 0 && faint) ReadTychoRange(Part, h.Folder + "tyc2b.dat", r.BStart, r.BCount, Q);
        }
        return;
    }
    if (h.Layout == 1) {
        ReadRegionFile(Part, h.Folder + h.Name + ".dat", Q);
        return;
    }
    if (h.Layout < 50) return;
    // Files are chosen by catalogue position, but proper motion can carry a star over a region
    // border. The margin of 0.05 degrees, or 180 arcseconds, covers 3 arcseconds a year over 60
    // years; Keep removes the surplus.
    const double r2 = Q.RadDeg + 0.05;
    const int32_t layout = h.Layout;
    const double height = CdcBandHeight(layout);
    for (int32_t k = CdcBandOf(layout, Q.DecDeg - r2); k <= CdcBandOf(layout, Q.DecDeg + r2); ++k) {
        const int32_t n = CdcBandRegions(layout, k);
        const double w = 360.0 / n;
        const std::string band = CdcBandFolder(layout, k);
        for (int32_t j = 0; j < n; ++j) {
            if (!CdcRaWindowHit(j * w, w, Q.RaDeg, hw + 0.05)) continue;
            const int32_t region = CdcFirstRegion(layout, k) + j;
            // Layouts 50 and 184 keep their files in one folder, with two and three digits; 732
            // and 9537 use a folder per band.
            if (layout == 50) {
                ReadRegionFile(Part, h.Folder + h.Name + Format("%.2d", region) + ".dat", Q);
            } else if (layout == 184) {
                ReadRegionFile(Part, h.Folder + h.Name + Format("%.3d", region) + ".dat", Q);
            } else if (layout == 732) {
                ReadRegionFile(Part, h.Folder + band + "/" + h.Name + Format("%.3d", region) + ".dat", Q);
            } else {
                if (size_t(region - 1) >= Part.Large.size()) continue;
                const TZorvCdcLarge& L = Part.Large[size_t(region - 1)];
                if (L.FileCount == 0) continue;
                const std::string prefix = h.Folder + band + "/" + h.Name;
                const int32_t s = L.GridSide;
                if (s > 0) {
                    const bool north = k >= CdcBandsPerHemisphere(layout);
                    const double idx =
                        north ? k - CdcBandsPerHemisphere(layout) : CdcBandsPerHemisphere(layout) - k - 1;
                    for (int32_t row = 0; row < s; ++row) {
                        // Grid rows count away from the equator in both hemispheres. With a height
                        // of 7.5 and side 5, row 1 at the equator spans 1.5 to 3.0 in the north
                        // and -3.0 to -1.5 in the south.
                        const double inner = idx * height + row * height / s;
                        const double lo = north ? inner : -inner - height / s;
                        const double hi = lo + height / s;
                        if (hi < Q.DecDeg - r2 || lo > Q.DecDeg + r2) continue;
                        // Within a row the files run east, and the rows follow one another: with
                        // first file 26 and side 5, row 1, column 2 is file 33.
                        for (int32_t t = 0; t < s; ++t)
                            if (CdcRaWindowHit(j * w + t * w / s, w / s, Q.RaDeg, hw + 0.05))
                                ReadRegionFile(
                                    Part, prefix + Format("%.4d", L.FirstFile + t + row * s) + ".dat", Q);
                    }
                } else {
                    for (int32_t f = L.FirstFile; f < L.FirstFile + L.FileCount; ++f)
                        ReadRegionFile(Part, prefix + Format("%.4d", f) + ".dat", Q);
                }
            }
        }
    }
}

void TZorvCdcStars::ReadRegionFile(const TZorvCdcPart& Part, const std::string& File, const TQuery& Q) {
    if (!IsFile(File)) return; // a region without stars has no file
    std::vector<uint8_t> data;
    if (!ReadWhole(File, data)) {
        Complete = false;
        return;
    }
    const TZorvCdcHeader& h = Part.Header;
    if (h.RecLen <= 0) return;
    // Integer division drops an incomplete record at the end of the file.
    const size_t count = data.size() / size_t(h.RecLen);
    const bool motion = h.FieldLen[9] > 0 && h.FieldLen[10] > 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* rec = data.data() + i * size_t(h.RecLen);
        double v, bv;
        if (Part.GaiaMag) {
            const double g = CdcFieldMag(h, rec, 4);
            if (std::isnan(g)) continue;
            GaiaToJohnson(g, CdcFieldMag(h, rec, 6), CdcFieldMag(h, rec, 7), v, bv);
        } else {
            v = CdcFieldMag(h, rec, 4);
            bv = CdcFieldMag(h, rec, 5);
            const double b = CdcFieldMag(h, rec, 6);
            // Without V, field 6 and then field 7 takes its place. If B itself became v, the
            // colour stays unknown, since b - v would claim a false 0.
            if (std::isnan(v)) v = b;
            if (std::isnan(v)) v = CdcFieldMag(h, rec, 7);
            if (std::isnan(v)) continue;
            if (std::isnan(bv) && !std::isnan(b) && b != v) bv = b - v;
        }
        // Both limits are inclusive, and testing them first spares faint stars the position and
        // distance work.
        if (v > Q.MagLimit || v < Part.BrightLimit) continue;
        double ra = CdcFieldInt(h, rec, 1) / 3600000.0;
        // Declination is stored as the distance from the south pole: 324000000 milliarcseconds is
        // 90 degrees, hence Dec 0.
        double dec = CdcFieldInt(h, rec, 2) / 3600000.0 - 90.0;
        if (motion) {
            // Both forms end up in arcseconds per year; the 16-bit one is stored in thousandths.
            const double pmRa = h.PmSingle ? CdcFieldSingle(h, rec, 9) : CdcFieldInt16(h, rec, 9) / 1000.0;
            const double pmDec = h.PmSingle ? CdcFieldSingle(h, rec, 10) : CdcFieldInt16(h, rec, 10) / 1000.0;
            double epoch = h.Epoch;
            // A star's own epoch replaces that of the header when it is plausible.
            if (h.FieldLen[11] == 4) {
                const double e = CdcFieldSingle(h, rec, 11);
                if (e > 1800 && e < 2200) epoch = e;
            }
            // Motions of 20 arcseconds a year or more are taken as bad data, and NaN fails the
            // comparison too; the star is then kept at its catalogue position.
            if (epoch > 1800 && std::fabs(pmRa) < 20 && std::fabs(pmDec) < 20)
                ApplyMotion(ra, dec, pmRa / 3600, pmDec / 3600, Q.Epoch - epoch);
        }
        Keep(ra, dec, v, bv, Q.RaDeg, Q.DecDeg, Q.RadDeg, *Q.Stars);
    }
}

void TZorvCdcStars::ReadTychoRange(const TZorvCdcPart& Part, const std::string& File, uint32_t Start,
                                   uint32_t Count, const TQuery& Q) {
    constexpr size_t kRec = 20;
    // An index that promises more records than the file holds is a short read: nothing is
    // allocated for what cannot be there.
    std::error_code ec;
    const uintmax_t size = fs::file_size(File, ec);
    if (ec || (uint64_t(Start) + Count) * kRec > size) {
        Complete = false;
        return;
    }
    std::ifstream in(File, std::ios::binary);
    std::vector<uint8_t> data(size_t(Count) * kRec);
    if (!in || !in.seekg(std::streamoff(Start) * std::streamoff(kRec)) ||
        !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()))) {
        Complete = false;
        return;
    }
    auto u16 = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; };
    auto i32 = [](const uint8_t* p) {
        uint32_t u;
        // memcpy avoids a cast to a type whose alignment the record does not guarantee.
        std::memcpy(&u, p, 4);
        return int32_t(u);
    };
    auto mag = [](uint32_t Code) {
        // Codes are hundredths of a magnitude shifted by 200: 1250 is 10.50. Code 0 and values
        // above 25 mean no magnitude.
        const double m = (double(Code) - 200) / 100;
        return Code == 0 || m > 25 ? NAN : m;
    };
    for (uint32_t i = 0; i < Count; ++i) {
        const uint8_t* r = data.data() + size_t(i) * kRec;
        // The lower 12 bits hold the magnitude; the upper 4 extend the proper motions below.
        const uint32_t bt = u16(r + 16), vt = u16(r + 18);
        const double b = mag(bt & 0xFFF), v = mag(vt & 0xFFF);
        if (std::isnan(b) && std::isnan(v)) continue;
        double V, BV = NAN;
        if (std::isnan(b))
            V = v;
        else if (std::isnan(v))
            V = b;
        else {
            // Tycho magnitudes are converted to Johnson ones: B 10.5 and V 10.0 give V 9.955 and
            // B-V 0.425. With one band only, it is used unchanged and the colour stays NaN.
            V = v - 0.09 * (b - v);
            BV = 0.85 * (b - v);
        }
        if (V > Q.MagLimit || V < Part.BrightLimit) continue;
        double ra = i32(r) / 5000000.0, dec = i32(r + 4) / 5000000.0;
        // A 20-bit value in tenths of a milliarcsecond per year, shifted by 100000: upper bits 1
        // and lower part 34464 make exactly 0. The limit of 20000 matches the 20 arcseconds of
        // ReadRegionFile.
        const double pmRa = (double((bt >> 12) * 65536 + u16(r + 8)) - 100000) / 10;
        const double pmDec = (double((vt >> 12) * 65536 + u16(r + 10)) - 100000) / 10;
        if (std::fabs(pmRa) < 20000 && std::fabs(pmDec) < 20000)
            ApplyMotion(ra, dec, pmRa / 3600000, pmDec / 3600000, Q.Epoch - 2000);
        Keep(ra, dec, V, BV, Q.RaDeg, Q.DecDeg, Q.RadDeg, *Q.Stars);
    }
}

// ---- search ----------------------------------------------------------------------------------

bool IsCdcCatalogFolder(const std::string& Folder) {
    // This opens the folder in full, including the file scan of a 9537 layout, so it agrees with
    // the constructor but can take time.
    return TZorvCdcStars(Folder).IsOpen();
}

std::string FindCdcInstallation(const std::vector<std::string>& Candidates) {
    for (std::string c : Candidates) {
        while (c.size() > 1 && c.back() == '/')
            c.pop_back();
        if (!IsDir(c)) continue;
        // One known subfolder is enough, and its content is not checked; "openngc" alone also
        // qualifies, so the folder found may still hold no stars.
        for (const char* sub : {"xhip", "gaia", "tycho2", "openngc"})
            if (IsDir(c + "/" + sub)) return c;
    }
    return {};
}

std::string FindCdcInstallation() {
    std::vector<std::string> candidates;
    // Folders named in the user's settings come before the system ones, so they win when both
    // exist. A missing file just yields no lines.
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::ifstream ini(std::string(home) + "/.skychart/skychart.ini");
        for (std::string line; std::getline(ini, line);) {
            const std::string t = Trim(line);
            // The key is compared without regard to case but must touch the equals sign:
            // "AppDir=/opt/x" matches, "appdir = /opt/x" does not.
            if (t.size() < 7 || Lower(t.substr(0, 7)) != "appdir=") continue;
            const std::string dir = Trim(t.substr(7));
            if (dir.empty()) continue;
            candidates.push_back(dir + "/cat");
            candidates.push_back(dir + "/share/skychart/cat");
        }
    }
    candidates.push_back("/usr/share/skychart/cat");
    candidates.push_back("/usr/local/share/skychart/cat");
    return FindCdcInstallation(candidates);
}
