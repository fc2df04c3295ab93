/*
 * Finds sky objects by name and supplies the deep-sky list used for drawing. TObjectCatalog turns
 * CSV rows into objects with one search key each, and Search ranks those keys against a query,
 * after the solar system bodies computed for the current time. One search catalogue is shared and
 * replaced when CatalogPath changes. The deep-sky list is cached separately, and only that cache
 * and SetCatalogPath use the lock; the shared search catalogue has none.
 */
#include "uObjectCatalog.h"

#include <fmt/format.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "ZorvSkyBodies.h"
#include "ZorvSkyText.h"
#include "ZorvStarDb.h"
#include "uAppPaths.h"
#include "uTranslate.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Indexed by the filter number of InCatalogFilter; the spellings match names after
// NormalizeObjectName.
const char* const kFilterPrefixes[5] = {"", "M", "NGC", "IC", "SH2"};
const char* const kLocalNames[kZorvBodyCount] = {"Merkur", "Venuše", "Mars",   "Jupiter",
                                                 "Saturn", "Uran",   "Neptun", "Měsíc"};
// Upper-case spellings of kLocalNames without accents, in the same body order. Queries are
// compared with these, while the accented names are shown.
const char* const kLocalKeys[kZorvBodyCount] = {"MERKUR", "VENUSE", "MARS",   "JUPITER",
                                                "SATURN", "URAN",   "NEPTUN", "MESIC"};

TCatalogMode GMode = cmCapture;
std::unique_ptr<TObjectCatalog> GShared;
std::string GSharedPath;

std::mutex GDsoLock; // guards the cached deep-sky list below and writes of CatalogPath through SetCatalogPath
bool GDsoLoaded = false;
std::string GDsoPath;
TZorvDsos GDsoList;
int32_t GDsoLoads = 0;

bool StartsWith(const std::string& S, const std::string& P) {
    return S.compare(0, P.size(), P) == 0;
}

std::string FileNameOf(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? Path : Path.substr(p + 1);
}

// Keeps the trailing slash so a file name can be appended directly; a bare file name gives an
// empty folder.
std::string FolderOf(const std::string& Path) {
    const size_t p = Path.find_last_of('/');
    return p == std::string::npos ? std::string() : Path.substr(0, p + 1);
}

std::string ReplaceAll(std::string S, char From, char To) {
    for (char& c : S)
        if (c == From) c = To;
    return S;
}

bool Contains(const std::string& Hay, const std::string& Needle, size_t& Pos) {
    const void* p = memmem(Hay.data(), Hay.size(), Needle.data(), Needle.size());
    if (!p) return false;
    Pos = size_t(static_cast<const char*>(p) - Hay.data());
    return true;
}

// Score of one key as the search ranks it; false when the key does not match at all.
bool ScoreKey(const std::string& K, const std::string& QueryKey, const std::string& Q,
              const std::string& BarQ, int32_t& Score) {
    // Lower scores rank higher. A query that lists the same aliases as the object, such as its
    // full displayed name, matches the whole key and beats objects sharing just one alias.
    if (!QueryKey.empty() && K == QueryKey) {
        Score = -1;
        return true;
    }
    size_t pos;
    // Every key holding "|q" holds q: one pass rules out most keys.
    if (!Contains(K, Q, pos)) return false;
    size_t first = std::string::npos, from = 0;
    while (from < K.size()) {
        const void* p = memmem(K.data() + from, K.size() - from, BarQ.data(), BarQ.size());
        if (!p) break;
        const size_t c = size_t(static_cast<const char*>(p) - K.data());
        if (first == std::string::npos) first = c;
        // A bar right after the match means a complete alias. The search goes on past mere
        // prefixes because a later alias may be exact: in "|M310|M31|" the query M31 still scores
        // 0.
        if (c + BarQ.size() < K.size() && K[c + BarQ.size()] == '|') {
            Score = 0;
            return true;
        }
        from = c + 1;
    }
    if (first != std::string::npos) {
        size_t end = K.find('|', first + 1);
        if (end == std::string::npos) end = K.size();
        // Prefix matches rank by how many characters the alias has left over: NGC22 against NGC224
        // gives 1001.
        Score = 1000 + int32_t(end - first - 1) - int32_t(Q.size());
        return true;
    }
    // Matches inside an alias come last, shorter keys first. One or two characters would hit far
    // too many names, so they must match from the start of an alias.
    if (Q.size() >= 3) {
        Score = 100000 + int32_t(K.size());
        return true;
    }
    return false;
}

} // namespace

std::string CatalogPath;
std::string CatalogError;
double SearchLatitude = std::numeric_limits<double>::quiet_NaN();
double SearchLongitude = std::numeric_limits<double>::quiet_NaN();
std::function<TDateTime()> CatalogClock = [] { return NowUTC(); };

void SetCatalogMode(TCatalogMode Mode) {
    GMode = Mode;
}
TCatalogMode CatalogMode() {
    return GMode;
}

// Makes spellings comparable: "Sh2-101" and "SH2 101" both become "SH2101". Only ASCII letters
// change case; UTF-8 bytes pass through untouched.
std::string NormalizeObjectName(const std::string& S) {
    std::string r;
    r.reserve(S.size());
    for (char c : S) {
        if (c == '\t' || c == ' ' || c == '-' || c == '_') continue;
        r += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    return r;
}

// Splits a query into the text to search for and, when it holds a slash, a key in the form Load
// builds. "M 31 / NGC 224" gives Text "M 31" and Key "|M31|NGC224|". Without a slash Key stays
// empty, and a query of slashes alone leaves both empty.
void ParseObjectQuery(const std::string& Query, std::string& Text, std::string& Key) {
    Key.clear();
    if (Query.find('/') == std::string::npos) {
        Text = TrimSky(Query);
        return;
    }
    Text.clear();
    for (const std::string& part : SplitSkyFields(Query, '/')) {
        const std::string a = TrimSky(part);
        const std::string n = NormalizeObjectName(a);
        if (n.empty()) continue;
        if (Text.empty()) Text = a;
        Key += "|" + n;
    }
    if (!Key.empty()) Key += "|";
}

std::string FirstAlias(const std::string& Name) {
    const size_t p = Name.find(" / ");
    return p == std::string::npos ? Name : Name.substr(0, p);
}

std::string ObjectLabel(const TSkyObject& Obj) {
    std::string r;
    // Only spaces go; unlike NormalizeObjectName, letter case and hyphens stay as they are.
    for (char c : TrimSky(FirstAlias(Obj.Name)))
        if (c != ' ') r += c;
    return r;
}

std::string ObjectDisplayText(const TSkyObject& Obj) {
    // Axes closer than 0.05 arcmin would look alike at one decimal, so a single size is shown.
    if (Obj.SizeA > 0 && Obj.SizeB > 0 && std::fabs(Obj.SizeB - Obj.SizeA) > 0.05)
        return Obj.Name + fmt::format(", {:.1f}′ × {:.1f}′", Obj.SizeA, Obj.SizeB);
    if (Obj.SizeA > 0) return Obj.Name + fmt::format(", {:.1f}′", Obj.SizeA);
    return Obj.Name;
}

// Any filter number outside 1 to 4 lets every object through.
bool InCatalogFilter(const TSkyObject& Obj, int32_t Filter) {
    if (Filter < 1 || Filter > 4) return true;
    const std::string prefix = kFilterPrefixes[Filter];
    for (const std::string& a : SplitSkyFields(Obj.Name, '/')) {
        const std::string n = NormalizeObjectName(a);
        // A digit must follow the prefix, so M31 passes the M filter but MEL20 does not. The
        // length test comes first so that reading that character stays in range.
        if (n.size() > prefix.size() && StartsWith(n, prefix) && n[prefix.size()] >= '0' &&
            n[prefix.size()] <= '9')
            return true;
    }
    return false;
}

// Computes N points of the object's ellipse, in hours of right ascension and degrees of
// declination. The last point does not repeat the first, and right ascension is not wrapped into 0
// to 24.
void ObjectOutline(const TSkyObject& Obj, int32_t N, std::vector<double>& RAs, std::vector<double>& Decs) {
    RAs.assign(size_t(std::max(N, 0)), 0);
    Decs.assign(size_t(std::max(N, 0)), 0);
    // Full axes in arcmin become half axes in degrees; anything smaller than 1 arcmin is drawn at
    // 1 so it keeps a visible outline.
    const double A = std::max(Obj.SizeA, 1.0) * 0.5 / 60.0;
    const double B = std::max(Obj.SizeB, 1.0) * 0.5 / 60.0;
    const double p = Obj.PA * kDeg;
    for (int32_t i = 0; i < N; ++i) {
        const double t = i * 2 * kPi / N;
        // At t = 0 the point lies on the major axis: position angle 0 moves it north, 90 moves it
        // east.
        const double dec = Obj.Dec + A * std::cos(t) * std::cos(p) - B * std::sin(t) * std::sin(p);
        Decs[size_t(i)] = dec;
        // Meridians converge towards the poles, so the eastward offset is divided by cos(dec). The
        // floor of 0.01 avoids dividing by zero there, and 15 turns degrees into hours.
        RAs[size_t(i)] = Obj.RA + (A * std::cos(t) * std::sin(p) + B * std::sin(t) * std::cos(p)) /
                                      std::max(std::cos(dec * kDeg), 0.01) / 15.0;
    }
}

std::vector<std::string>& DeepSkyCsvFallbacks() {
    static std::vector<std::string> list = {"/usr/share/astap/data/deep_sky.csv"};
    return list;
}

// A file beside the solver takes precedence over the fallbacks; without a solver path the
// fallbacks are not tried either.
std::string DeepSkyCsvPath(const std::string& SolverFile) {
    if (SolverFile.empty()) return {};
    const std::string p = FolderOf(SolverFile) + "deep_sky.csv";
    if (SkyFileExists(p)) return p;
    // Debian installs the solver in /usr/bin and its data elsewhere.
    for (const std::string& f : DeepSkyCsvFallbacks())
        if (SkyFileExists(f)) return f;
    return {};
}

int32_t TObjectCatalog::Load(const std::string& AFileName) {
    const auto lines = SkyFileExists(AFileName) ? ReadSkyTextLines(AFileName) : std::nullopt;
    // Thrown before anything is cleared, so a failed open leaves the previous contents usable.
    if (!lines) throw Exception(Translate("Cannot read the file ") + AFileName);
    Objects.clear();
    Keys.clear();
    for (const std::string& line : *lines) {
        const std::vector<std::string> f = SplitSkyFields(line, ',');
        if (f.size() < 3) continue;
        const auto ra = SkyInt(f[0]), dec = SkyInt(f[1]);
        const std::string names = TrimSky(f[2]);
        // Heading lines drop out here as well, since their first fields are not integers.
        if (!ra || !dec || names.empty() || StartsWith(names, "NP_") || StartsWith(names, "SP_")) continue;
        TSkyObject o;
        // Right ascension is stored in tenths of a second of time and declination in arcseconds:
        // 25643 gives 0.7123 h and 148560 gives 41.267 degrees.
        o.RA = double(*ra) / 36000.0;
        o.Dec = double(*dec) / 3600.0;
        // Every alias has a bar on both sides, as in "|M31|NGC224|"; ScoreKey depends on this to
        // tell whole aliases from prefixes.
        std::string key = "|";
        for (const std::string& part : SplitSkyFields(names, '/')) {
            const std::string a = TrimSky(part);
            if (a.empty()) continue;
            key += NormalizeObjectName(a) + "|";
            if (!o.Name.empty()) o.Name += " / ";
            o.Name += ReplaceAll(a, '_', ' ');
        }
        // Sizes are in tenths of an arcmin, so 1778 means 177.8. A missing or unreadable value
        // counts as 0.
        if (f.size() > 3) o.SizeA = SkyFloat(f[3]).value_or(0) / 10.0;
        if (f.size() > 4) o.SizeB = SkyFloat(f[4]).value_or(0) / 10.0;
        if (f.size() > 5) o.PA = SkyFloat(f[5]).value_or(0);
        // With only one axis given the object is treated as round.
        if (o.SizeB == 0) o.SizeB = o.SizeA;
        // Objects and Keys must grow together: Search uses an index found in one to read the
        // other.
        Objects.push_back(std::move(o));
        Keys.push_back(std::move(key));
    }
    FileName = AFileName;
    return Count();
}

TSkyObjectArray TObjectCatalog::Search(const std::string& Query, int32_t MaxCount) const {
    TSkyObjectArray result;
    if (MaxCount <= 0) return result;
    std::string text, qkey;
    ParseObjectQuery(Query, text, qkey);
    const std::string q = NormalizeObjectName(text);
    if (q.empty()) return result;
    const std::string barQ = "|" + q;
    std::vector<THit> hits;
    hits.reserve(size_t(MaxCount) + 1);
    for (size_t i = 0; i < Keys.size(); ++i) {
        int32_t score;
        if (!ScoreKey(Keys[i], qkey, q, barQ, score)) continue;
        // hits stays sorted and never exceeds MaxCount. Once it is full, a newcomer must beat the
        // worst entry, so among equal scores the earlier row of the file is kept.
        if (int32_t(hits.size()) >= MaxCount) {
            if (score >= hits.back().Score) continue;
            hits.pop_back();
        }
        size_t at = hits.size();
        while (at > 0 && hits[at - 1].Score > score)
            --at;
        hits.insert(hits.begin() + ptrdiff_t(at), THit{int32_t(i), score});
    }
    // Bodies come first and count towards MaxCount; catalogue hits fill only the places left.
    result = FindSolarSystemBodies(Query);
    for (const THit& h : hits) {
        if (int32_t(result.size()) >= MaxCount) break;
        result.push_back(Objects[size_t(h.Index)]);
    }
    return result;
}

// A body whose name starts with the query wins over any catalogue object. When nothing matches,
// Obj is reset instead of keeping its old value.
bool TObjectCatalog::FindBest(const std::string& Query, TSkyObject& Obj) const {
    const TSkyObjectArray r = Search(Query, 1);
    if (r.empty()) {
        Obj = TSkyObject{};
        return false;
    }
    Obj = r.front();
    return true;
}

TSkyObjectArray FindSolarSystemBodies(const std::string& Query) {
    TSkyObjectArray out;
    std::string text, key;
    ParseObjectQuery(Query, text, key);
    const std::string q = NormalizeObjectName(text);
    // A single letter is not enough: M alone would bring up MERKUR, MARS and MESIC.
    if (q.size() <= 1) return out;
    double jd = 0;
    bool haveJd = false;
    for (int32_t b = 0; b < kZorvBodyCount; ++b) {
        const TZorvBody body = TZorvBody(b);
        const std::string english = BodyName(body);
        if (!StartsWith(AsciiUpperCase(english), q) && !StartsWith(kLocalKeys[b], q)) continue;
        // The clock is read once, at the first match, so all bodies are placed for the same
        // instant.
        if (!haveJd) {
            // Converts days counted from 30 December 1899 to a Julian date; 2415018.5 is midnight
            // at the start of that day.
            jd = CatalogClock() + 2415018.5;
            haveJd = true;
        }
        const TZorvBodyPos p = SkyBodyPosition(body, jd, SearchLatitude, SearchLongitude);
        TSkyObject o;
        // A name spelled alike in both languages is shown once.
        o.Name = english == kLocalNames[b] ? english : english + " / " + kLocalNames[b];
        o.RA = p.RA / kDeg / 15.0;
        o.Dec = p.Dec / kDeg;
        // The semi-diameter in arcseconds is doubled and divided by 60 to give the full size in
        // arcmin.
        o.SizeA = o.SizeB = 2 * p.SemiDiamArcsec / 60.0;
        out.push_back(std::move(o));
    }
    return out;
}

// The returned pointer belongs to GShared and becomes invalid when a later call loads another path
// or FreeSharedCatalog runs. A failed load leaves GShared empty, so the next call tries again.
TObjectCatalog* LoadSharedCatalog() {
    if (GShared && AsciiSameText(GSharedPath, CatalogPath)) return GShared.get();
    GShared.reset();
    GSharedPath = CatalogPath;
    CatalogError.clear();
    // Outside cmCapture only a file named deep_sky.csv is accepted here, since CatalogPath may
    // then name a catalogue meant for GetDsoCatalogue.
    const bool usable = !CatalogPath.empty() && SkyFileExists(CatalogPath) &&
                        (GMode == cmCapture || AsciiSameText(FileNameOf(CatalogPath), "deep_sky.csv"));
    if (!usable) {
        CatalogError = Translate("Object catalog not found (deep_sky.csv in the ASTAP folder).");
        return nullptr;
    }
    // Loaded into a local object first, so an exception cannot leave a half-filled catalogue
    // shared.
    auto cat = std::make_unique<TObjectCatalog>();
    try {
        cat->Load(CatalogPath);
    } catch (const std::exception& e) {
        CatalogError = Translate("Object catalog cannot be loaded: ") + e.what();
        return nullptr;
    }
    GShared = std::move(cat);
    return GShared.get();
}

void FreeSharedCatalog() {
    GShared.reset();
    GSharedPath.clear();
}

// Returns a copy made under the lock, so a caller can keep using its list while another thread
// causes a reload.
TZorvDsos GetDsoCatalogue() {
    std::lock_guard<std::mutex> lock(GDsoLock);
    if (GDsoLoaded && GDsoPath == CatalogPath) return GDsoList;
    // Set before the search for a file, so finding nothing is remembered too and the disk is not
    // searched again until the path changes.
    GDsoLoaded = true;
    GDsoPath = CatalogPath;
    GDsoList.clear();
    ++GDsoLoads;
    std::string file;
    // In simulator mode a catalogue the user chose is loaded directly. In other cases,
    // deep_sky.csv included, the file is looked for in the configuration folders, beside
    // CatalogPath and in the star database folder.
    if (GMode == cmSimulator && !CatalogPath.empty() &&
        !AsciiSameText(FileNameOf(CatalogPath), "deep_sky.csv") && SkyFileExists(CatalogPath)) {
        file = CatalogPath;
    } else {
        const std::string config = ConfigDir();
        file = FindDsoCatalogFile(
            {config, SkyJoin(config, "OpenNGC"), FolderOf(CatalogPath), FindAstapDbFolder("")});
    }
    if (!file.empty()) {
        std::string error;
        // A load that fails may have added some objects already; they are dropped, so the list is
        // complete or empty.
        if (!LoadDsoCatalog(file, GDsoList, error)) GDsoList.clear();
    }
    return GDsoList;
}

// Assigning under the lock keeps GetDsoCatalogue from reading the string half-written. No cache is
// cleared here; the readers notice the new path on their next call.
void SetCatalogPath(const std::string& Path) {
    std::lock_guard<std::mutex> lock(GDsoLock);
    CatalogPath = Path;
}

// Counts rebuilds of the cached list, including those that found no file.
int32_t DsoCatalogueLoads() {
    std::lock_guard<std::mutex> lock(GDsoLock);
    return GDsoLoads;
}
