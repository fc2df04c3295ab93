/*
 * Loads deep-sky objects from three kinds of catalogue into one list with common units: radians
 * for position, arcminutes for size and NaN for an unknown magnitude. FindDsoCatalogFile picks a
 * path, and LoadDsoCatalog chooses the reader from that path's name, extension or being a folder.
 * The OpenNGC reader maps a type column to a kind; the ASTAP reader infers the kind from the
 * object's aliases. A load replaces the list unless the reader is told to append. DsosNear then
 * filters a loaded list by angular distance.
 */
#include "ZorvSkyDso.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "ZorvCdcCat.h"
#include "ZorvSkyText.h"
#include "uCommon.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// These sets serve DsoKindOfNames, which has only names to go by. A Messier number found in none
// of the five Messier sets is taken as a galaxy.
const std::set<int32_t> kMessierGlobular = {2,  3,  4,  5,  9,  10, 12, 13, 14, 15, 19, 22, 28, 30, 53,
                                            54, 55, 56, 62, 68, 69, 70, 71, 72, 75, 79, 80, 92, 107};
const std::set<int32_t> kMessierOpen = {6,  7,  11, 18, 21, 23, 25, 26, 29, 34, 35, 36, 37,
                                        38, 39, 41, 44, 45, 46, 47, 48, 50, 52, 67, 93, 103};
const std::set<int32_t> kMessierNebula = {1, 8, 16, 17, 20, 42, 43, 78};
const std::set<int32_t> kMessierPlanetary = {27, 57, 76, 97};
const std::set<int32_t> kMessierOther = {24, 40, 73};
const std::set<int32_t> kNgcGlobular = {
    104,  288,  362,  1261, 1851, 1904, 2298, 2419, 2808, 3201, 4147, 4372, 4590, 4833, 5024,
    5053, 5139, 5272, 5286, 5466, 5634, 5694, 5824, 5897, 5904, 5927, 5946, 5986, 6093, 6101,
    6121, 6139, 6144, 6171, 6205, 6218, 6229, 6235, 6254, 6256, 6266, 6273, 6284, 6287, 6293,
    6304, 6316, 6325, 6333, 6341, 6342, 6352, 6355, 6356, 6362, 6366, 6380, 6388, 6397, 6401,
    6402, 6426, 6440, 6441, 6453, 6496, 6517, 6522, 6528, 6535, 6539, 6540, 6541, 6544, 6553,
    6558, 6569, 6584, 6624, 6626, 6637, 6638, 6642, 6652, 6656, 6681, 6712, 6715, 6717, 6723,
    6749, 6752, 6760, 6779, 6809, 6838, 6864, 6934, 6981, 7006, 7078, 7089, 7099, 7492};
const std::set<int32_t> kIcGlobular = {1257, 1276, 4499};
// The prefixes are in upper case because the aliases are converted to upper case before they are
// compared.
const char* const kGlobularPrefixes[] = {"PAL", "TERZAN"};
const char* const kNebulaPrefixes[] = {"SH2", "LBN", "VDB", "DWB", "CED", "RCW"};
const char* const kOpenPrefixes[] = {"MEL", "CR",    "TR",     "BERK",    "KING", "CZERNIK", "RU",
                                     "DO",  "STOCK", "PISMIS", "HAFFNER", "HOGG", "BASEL"};
// The short "B" does not catch "BERK17" or "BASEL1": DsoCatalogNumber wants a digit right after
// the prefix or after one separator.
const char* const kOtherPrefixes[] = {"B", "LDN"};

template <size_t N> bool HasNumberAfter(const std::string& Alias, const char* const (&Prefixes)[N]) {
    for (const char* p : Prefixes)
        if (DsoCatalogNumber(Alias, p) >= 0) return true;
    return false;
}

bool StartsWith(const std::string& S, const std::string& P) {
    return S.compare(0, P.size(), P) == 0;
}

// Ignores case and surrounding blanks. The -1 for a missing column may be passed on to the
// loader's text lambda, which turns it into an empty string.
int32_t ColumnOf(const std::vector<std::string>& Header, const char* Name) {
    for (size_t i = 0; i < Header.size(); ++i)
        if (AsciiSameText(TrimSky(Header[i]), Name)) return int32_t(i);
    return -1;
}

std::string FileNameOf(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// Works on the bare file name so that a dot in a folder name is not taken for an extension. The
// case is kept, so comparisons have to ignore it.
std::string ExtensionOf(const std::string& Path) {
    const std::string name = FileNameOf(Path);
    const size_t p = name.find_last_of('.');
    return p == std::string::npos ? std::string() : name.substr(p);
}

} // namespace

// Returns false for entries to be left out, such as duplicates and single stars, and then leaves
// Kind untouched. The codes are case-sensitive. A code in none of the lists is kept as zdkOther,
// unlike the literal type "Other", which is dropped.
bool DsoKindOfType(const std::string& Type, TZorvDsoKind& Kind) {
    static const std::set<std::string> galaxy = {"G", "GPair", "GTrpl", "GGroup"};
    static const std::set<std::string> nebula = {"HII", "EmN", "RfN", "Neb", "Cl+N", "SNR"};
    static const std::set<std::string> dropped = {"Dup", "NonEx", "*", "**", "Other", "Nova"};
    if (dropped.count(Type)) return false;
    if (galaxy.count(Type))
        Kind = zdkGalaxy;
    else if (Type == "GCl")
        Kind = zdkGlobular;
    else if (Type == "OCl" || Type == "*Ass")
        Kind = zdkOpenCluster;
    else if (Type == "PN")
        Kind = zdkPlanetary;
    else if (nebula.count(Type))
        Kind = zdkNebula;
    else
        Kind = zdkOther;
    return true;
}

// Reads the number that follows a catalogue prefix, or returns -1. "NGC224" and "NGC-224" both
// give 224, and "SH2-155" with prefix "SH2" gives 155. "MEL25" fails for prefix "M" because a
// letter follows, and "NGC224A" fails because of its suffix.
int32_t DsoCatalogNumber(const std::string& Alias, const std::string& Prefix) {
    if (Alias.size() <= Prefix.size() || !StartsWith(Alias, Prefix)) return -1;
    size_t i = Prefix.size();
    if (Alias[i] == '-' || Alias[i] == '_') ++i;
    const size_t digits = i;
    while (i < Alias.size() && Alias[i] >= '0' && Alias[i] <= '9')
        ++i;
    if (i == digits) return -1;
    // After the digits the alias may only end or go on with a separator; the remainder is ignored.
    if (i < Alias.size() && Alias[i] != '-' && Alias[i] != '.' && Alias[i] != '_') return -1;
    // Nine digits reach at most 999999999, which fits int32_t and keeps std::stol from throwing.
    if (i - digits > 9) return -1; // not an integer any more
    return int32_t(std::stol(Alias.substr(digits, i - digits)));
}

TZorvDsoKind DsoKindOfNames(const std::string& Names) {
    const std::vector<std::string> aliases = SplitSkyFields(AsciiUpperCase(Names), '/');
    // Catalogue numbers are tried on all aliases before the looser words and prefixes get a turn.
    // "NGC1976/M42/ORION_NEBULA" is thus settled by M42 in this loop, without a look at the word
    // in its last alias.
    for (const std::string& a : aliases) {
        const int32_t m = DsoCatalogNumber(a, "M");
        if (m >= 0) {
            if (kMessierGlobular.count(m)) return zdkGlobular;
            if (kMessierOpen.count(m)) return zdkOpenCluster;
            if (kMessierNebula.count(m)) return zdkNebula;
            if (kMessierPlanetary.count(m)) return zdkPlanetary;
            if (kMessierOther.count(m)) return zdkOther;
            return zdkGalaxy;
        }
        // DsoCatalogNumber gives -1 for an alias of another catalogue; no set contains -1, so the
        // lookup simply fails.
        if (kNgcGlobular.count(DsoCatalogNumber(a, "NGC")) || kIcGlobular.count(DsoCatalogNumber(a, "IC")) ||
            HasNumberAfter(a, kGlobularPrefixes))
            return zdkGlobular;
    }
    for (const std::string& a : aliases) {
        if (HasNumberAfter(a, kNebulaPrefixes) || a.find("NEBULA") != std::string::npos) return zdkNebula;
        if (StartsWith(a, "PK") || StartsWith(a, "PNG") || a.find("PLANETARY") != std::string::npos)
            return zdkPlanetary;
        if (HasNumberAfter(a, kOpenPrefixes) || a.find("CLUSTER") != std::string::npos) return zdkOpenCluster;
        if (HasNumberAfter(a, kOtherPrefixes)) return zdkOther;
    }
    // Names without any hint count as a galaxy.
    return zdkGalaxy;
}

double ParseDsoAngle(const std::string& Text, bool IsHours) {
    std::string t = TrimSky(Text);
    if (t.empty()) return kNaN;
    // The sign is taken off before the parts are summed. Otherwise "-00:30:00" would lose it, as
    // minus zero degrees plus 30 minutes comes out positive; this way it gives -0.5 degree.
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.erase(0, 1);
    }
    const std::vector<std::string> parts = SplitSkyFields(t, ':');
    // All three parts are required, but one that is no number counts as 0. In hours, "06:30:00"
    // becomes 6.5 * 15 = 97.5 degrees before the conversion to radians.
    if (parts.size() < 3) return kNaN;
    auto num = [](const std::string& s) { return SkyFloat(s).value_or(0.0); };
    double v = num(parts[0]) + num(parts[1]) / 60.0 + num(parts[2]) / 3600.0;
    if (negative) v = -v;
    if (IsHours) v *= 15;
    return v * kDeg;
}

bool LoadOpenNgcCsv(const std::string& FileName, TZorvDsos& List, std::string& Error, bool Append) {
    Error.clear();
    // Comes before the file is looked at, so without Append a failed load leaves an empty list,
    // not the previous catalogue.
    if (!Append) List.clear();
    const auto lines = SkyFileExists(FileName) ? ReadSkyTextLines(FileName) : std::nullopt;
    if (!lines) {
        Error = "not found: " + FileName;
        return false;
    }
    if (lines->size() < 2) {
        Error = "empty catalogue";
        return false;
    }
    const std::vector<std::string> header = SplitSkyFields((*lines)[0], ';');
    // Columns are found by their titles, so their order in the file does not matter. Only name,
    // type and coordinates are required; any other missing column reads as empty text and takes
    // the default of its field.
    const int32_t cName = ColumnOf(header, "Name"), cType = ColumnOf(header, "Type"),
                  cRA = ColumnOf(header, "RA"), cDec = ColumnOf(header, "Dec"),
                  cMaj = ColumnOf(header, "MajAx"), cMin = ColumnOf(header, "MinAx"),
                  cPA = ColumnOf(header, "PosAng"), cB = ColumnOf(header, "B-Mag"),
                  cV = ColumnOf(header, "V-Mag"), cSB = ColumnOf(header, "SurfBr"),
                  cHub = ColumnOf(header, "Hubble"), cM = ColumnOf(header, "M");
    if (cName < 0 || cType < 0 || cRA < 0 || cDec < 0) {
        Error = "not an OpenNGC file (columns Name, Type, RA, Dec)";
        return false;
    }
    for (size_t li = 1; li < lines->size(); ++li) {
        const std::vector<std::string> f = SplitSkyFields((*lines)[li], ';');
        // Also covers lines with fewer fields than the header, which would otherwise be indexed
        // past their end.
        auto text = [&](int32_t c) {
            return c >= 0 && size_t(c) < f.size() ? TrimSky(f[size_t(c)]) : std::string();
        };
        auto number = [&](int32_t c) { return SkyFloat(text(c)).value_or(kNaN); };
        TZorvDso d;
        if (!DsoKindOfType(text(cType), d.Kind)) continue;
        d.Name = text(cName);
        d.RA = ParseDsoAngle(text(cRA), true);
        d.Dec = ParseDsoAngle(text(cDec), false);
        if (std::isnan(d.RA) || std::isnan(d.Dec)) continue;
        d.MajAx = number(cMaj);
        if (std::isnan(d.MajAx)) d.MajAx = 0;
        d.MinAx = number(cMin);
        // A missing or zero minor axis makes the object round, with the major axis as its
        // diameter.
        if (std::isnan(d.MinAx) || d.MinAx <= 0) d.MinAx = d.MajAx;
        d.PosAng = number(cPA);
        if (std::isnan(d.PosAng)) d.PosAng = 0;
        d.Mag = number(cV);
        const double b = number(cB);
        // Without a V magnitude, one is estimated from B with a typical colour difference: a
        // galaxy of B 10.8 gets 10.0, while other kinds lose only 0.3.
        if (std::isnan(d.Mag) && !std::isnan(b)) d.Mag = b - (d.Kind == zdkGalaxy ? 0.8 : 0.3);
        d.SurfBr = number(cSB);
        const std::string hubble = text(cHub);
        d.Smooth = StartsWith(hubble, "E") || StartsWith(hubble, "S0");
        const std::string m = text(cM);
        if (!m.empty()) {
            const auto v = SkyInt(m);
            d.Messier = fmt::format("M{}", v && *v >= INT32_MIN && *v <= INT32_MAX ? *v : 0);
        }
        List.push_back(std::move(d));
    }
    List.shrink_to_fit();
    if (List.empty()) {
        Error = "no object in " + FileName;
        return false;
    }
    return true;
}

bool LoadAstapDeepSkyCsv(const std::string& FileName, TZorvDsos& List, std::string& Error) {
    Error.clear();
    List.clear();
    const auto lines = SkyFileExists(FileName) ? ReadSkyTextLines(FileName) : std::nullopt;
    if (!lines) {
        Error = "not found: " + FileName;
        return false;
    }
    // Objects start on the third line; the first two are skipped unread.
    for (size_t li = 2; li < lines->size(); ++li) {
        const std::vector<std::string> f = SplitSkyFields((*lines)[li], ',');
        if (f.size() <= 2) continue;
        // An unreadable right ascension becomes -1 and drops the line, while a true 0 is kept.
        const int64_t ra = SkyInt(f[0]).value_or(-1);
        if (ra < 0) continue;
        TZorvDso d;
        // Right ascension is in tenths of a second of time, 864000 to the full circle: 216000 is a
        // quarter turn, pi / 2. Declination is in arcseconds, so 3600 is one degree.
        d.RA = double(ra) / 864000.0 * 2 * kPi;
        d.Dec = double(SkyInt(f[1]).value_or(0)) / 3600.0 * kDeg;
        // The first alias becomes the name shown; the whole list is still needed below to find the
        // kind.
        const std::string& names = f[2];
        const size_t slash = names.find('/');
        d.Name = slash == std::string::npos ? names : names.substr(0, slash);
        // The digit test keeps names such as "Mel25" from being taken for a Messier number.
        if (d.Name.size() >= 2 && d.Name[0] == 'M' && d.Name[1] >= '0' && d.Name[1] <= '9')
            d.Messier = d.Name;
        // Sizes are in tenths of an arcminute: 1783 becomes 178.3.
        if (f.size() > 3) d.MajAx = double(SkyInt(f[3]).value_or(0)) / 10.0;
        if (f.size() > 4) d.MinAx = double(SkyInt(f[4]).value_or(0)) / 10.0;
        if (d.MinAx <= 0) d.MinAx = d.MajAx;
        if (f.size() > 5) d.PosAng = double(SkyInt(f[5]).value_or(0));
        // Entries without a size are dropped, before any work is spent on their kind.
        if (!(d.MajAx > 0)) continue;
        d.Kind = DsoKindOfNames(names);
        d.Mag = kNaN;
        d.SurfBr = kNaN;
        List.push_back(std::move(d));
    }
    List.shrink_to_fit();
    return !List.empty();
}

// Each format is sought in all folders before the next is tried, so an NGC.csv in the last folder
// beats a nebula header or a deep_sky.csv in the first. Within one format the order of Folders
// decides.
std::string FindDsoCatalogFile(const std::vector<std::string>& Folders) {
    for (const std::string& f : Folders) {
        if (f.empty()) continue;
        if (SkyFileExists(SkyJoin(f, "NGC.csv"))) return SkyJoin(f, "NGC.csv");
        if (SkyFileExists(SkyJoin(SkyJoin(f, "OpenNGC"), "NGC.csv")))
            return SkyJoin(SkyJoin(f, "OpenNGC"), "NGC.csv");
    }
    for (const std::string& f : Folders) {
        if (f.empty()) continue;
        const std::string hdr = FindCdcNebulaHeader(f);
        if (!hdr.empty()) return hdr;
    }
    for (const std::string& f : Folders)
        if (!f.empty() && SkyFileExists(SkyJoin(f, "deep_sky.csv"))) return SkyJoin(f, "deep_sky.csv");
    return {};
}

bool LoadDsoCatalog(const std::string& Path, TZorvDsos& List, std::string& Error) {
    // The name has to be tested before the final fallback, which would read any other file as
    // OpenNGC and reject this one for its missing columns.
    if (AsciiSameText(FileNameOf(Path), "deep_sky.csv")) return LoadAstapDeepSkyCsv(Path, List, Error);
    if (SkyDirExists(Path) || AsciiSameText(ExtensionOf(Path), ".hdr")) {
        const std::string hdr = FindCdcNebulaHeader(Path);
        if (hdr.empty()) {
            List.clear();
            Error = "no nebula catalogue of Cartes du Ciel in " + Path;
            return false;
        }
        return ReadCdcNebulae(hdr, List, Error, false);
    }
    if (!LoadOpenNgcCsv(Path, List, Error, false)) return false;
    const size_t slash = Path.find_last_of('/');
    // A path without a folder leaves the prefix empty, so the addendum is then sought in the
    // current directory, as the catalogue itself was.
    const std::string addendum =
        (slash == std::string::npos ? std::string() : Path.substr(0, slash + 1)) + "addendum.csv";
    if (SkyFileExists(addendum)) {
        // The addendum is optional: its error text is discarded and the main catalogue still
        // counts as loaded.
        std::string ignored;
        LoadOpenNgcCsv(addendum, List, ignored, true);
    }
    return true;
}

// The haversine form keeps small angles apart where the cosine formula loses them: one arcsecond
// gives h of about 5.9e-12, which a float still holds with full relative precision. The cap at 1
// guards asin against rounding for opposite points.
double DsoSeparation(double RA1, double Dec1, double RA2, double Dec2) {
    const double a = std::sin((RA2 - RA1) / 2), b = std::sin((Dec2 - Dec1) / 2);
    const float h = float(a * a * std::cos(Dec1) * std::cos(Dec2) + b * b);
    return 2 * std::asin(std::min(1.0, double(std::sqrt(h))));
}

// Radius is in radians. The whole major axis is added, not half of it, so the test is generous:
// with a radius of 1 degree, an object 60 arcminutes long is still returned at 1.9 degrees. The
// result holds copies in list order.
TZorvDsos DsosNear(const TZorvDsos& List, double RA, double Dec, double Radius) {
    TZorvDsos out;
    for (const TZorvDso& d : List)
        if (DsoSeparation(RA, Dec, d.RA, d.Dec) < Radius + d.MajAx / 60.0 * kDeg) out.push_back(d);
    return out;
}
