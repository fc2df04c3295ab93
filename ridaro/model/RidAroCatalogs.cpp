/*
 * Answers which stars lie within a circle of sky down to a magnitude, from four kinds of
 * catalogue; it also finds catalogues on disk and turns text lists into the program's own binary
 * file. CreateStarSource chooses the source by kind and hands it out only when ready; QueryStars
 * then fills the caller's list and sets Complete, which tells an empty field from a failed read.
 * An import goes from line to fields to star to per-cell records, which TSkyZorvSource reads back,
 * so the writer and ReadHeader must agree on one layout. Queries work in radians, text parsing in
 * degrees or hours.
 */
#include "RidAroCatalogs.h"
#include "ZorvCdcStars.h"

#include "uAppPaths.h"
#include "uTranslate.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <strings.h>

#include <fmt/printf.h>

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// A file descriptor of a regular file, closed on every path out. The open does not wait (a FIFO
// or a device in place of a catalogue would block it for ever) and anything but a regular file
// is refused.
struct TFd {
    // Negative means not open, and that is the one test callers need after construction.
    int Fd = -1;
    explicit TFd(const std::string& Path) : Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        struct stat st {};
        if (Fd < 0) return;
        // The test runs on the open descriptor and not on the path, so the file that was checked
        // is the file that gets read.
        if (::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(Fd);
            // The destructor still runs after this return; without the reset it would close the
            // same number a second time, which by then could belong to another file.
            Fd = -1;
            return;
        }
        ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    }
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    // A copy would share the number, and both owners would close it.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

// All or nothing: pread may deliver fewer bytes than asked, so the loop goes on until Len is used
// up. End of file and errors both give false, and Buf may then be partly filled. The position is
// passed with each call, so the descriptor's own offset plays no part.
bool ReadAt(int Fd, int64_t Pos, void* Buf, size_t Len) {
    auto* p = static_cast<char*>(Buf);
    while (Len > 0) {
        const ssize_t n = ::pread(Fd, p, Len, off_t(Pos));
        if (n <= 0) return false;
        p += n;
        Pos += n;
        Len -= size_t(n);
    }
    return true;
}

bool IsDir(const std::string& Path) {
    std::error_code ec;
    return !Path.empty() && fs::is_directory(Path, ec);
}

std::string Trim(const std::string& S) {
    size_t b = 0, e = S.size();
    while (b < e && (S[b] == ' ' || S[b] == '\t' || S[b] == '\r' || S[b] == '\n'))
        ++b;
    while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t' || S[e - 1] == '\r' || S[e - 1] == '\n'))
        --e;
    return S.substr(b, e - b);
}

// An unreadable folder gives an empty list, and an error on the way ends the walk with the names
// found so far; nothing is thrown. With Dirs false the list holds whatever is not a folder, and a
// link to a folder counts as a folder. The sort matters because directory order is arbitrary,
// while the searches below take the first match.
std::vector<std::string> SortedEntries(const std::string& Folder, bool Dirs) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(Folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        const bool d = it->is_directory(ec2);
        if (d == Dirs) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Rounds and clamps so that the result fits 16 bits: 12.3456 gives 12346, and 40 gives 32000. NaN
// must not get here, as the clamp lets it through; the importer tests the colour first, and its
// magnitudes are finite.
int16_t ToThousandths(double V) {
    return int16_t(std::clamp(std::nearbyint(V * 1000), -32000.0, 32000.0));
}

} // namespace

// ---------------- ASTAP ----------------

TSkyAstapSource::TSkyAstapSource(const std::string& Path) {
    std::string folder = FindAstapDbFolder(Path);
    // A path that leads nowhere falls back to the default search. If that fails too, Db stays null
    // and IsReady reports false.
    if (folder.empty()) folder = FindAstapDbFolder("");
    if (!folder.empty()) Db = std::make_unique<TZorvStarDb>(folder, "");
    if (IsReady()) {
        std::string prefix = Db->Prefix;
        // Works on a copy for display; Db->Prefix keeps its spelling. The cast is needed because
        // toupper is undefined for negative char values.
        for (char& c : prefix)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        Description = "ASTAP " + prefix + "  " + Db->Folder;
    }
}

bool TSkyAstapSource::IsReady() const {
    return Db && Db->IsOpen();
}

int32_t TSkyAstapSource::QueryStars(double RA, double Dec, double Radius, double MagLimit,
                                    TZorvDbStars& Stars) {
    Stars.clear();
    if (!IsReady()) {
        // Zero stars without a catalogue must not look like an empty field, so Complete is cleared
        // before returning.
        Complete = false;
        return 0;
    }
    const int32_t n = Db->QueryField(RA, Dec, Radius, MagLimit, Stars);
    Complete = Db->LastComplete;
    return n;
}

// ---------------- own star file ----------------

TSkyZorvSource::TSkyZorvSource(const std::string& Path) : FileName(Path) {
    ReadHeader();
}

// The file starts with 16 bytes whose first ten are the mark, then the total and one count per
// cell as 32-bit integers in host byte order. Records follow from kZorvHeaderSize in cell order,
// so offsets are running sums: counts 3, 0, 5 put cell 1 at the start and cells 2 and 3 both three
// records later.
void TSkyZorvSource::ReadHeader() {
    Valid = false;
    // No real file has size -1, so after an early return below the comparison in QueryStars fails
    // and the header is tried again on the next query.
    Size = -1;
    TFd f(FileName);
    if (f.Fd < 0) return;
    struct stat st {};
    // The identity is taken before the header is read; a write in between changes the file's time
    // or size and shows up at the next query.
    if (::fstat(f.Fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char magic[16];
    if (!ReadAt(f.Fd, 0, magic, 16) || std::memcmp(magic, "ZORVSTARS1", 10) != 0) return;
    int32_t head[1 + kAstapCells];
    if (!ReadAt(f.Fd, 16, head, sizeof head)) return;
    Total = head[0];
    int64_t pos = kZorvHeaderSize;
    for (int32_t c = 1; c <= kAstapCells; ++c) {
        Counts[c] = head[c];
        Offsets[c] = pos;
        if (Counts[c] < 0) return; // a negative count is no layout at all
        // Widened before multiplying, since a 32-bit product could overflow with a large count.
        pos += int64_t(Counts[c]) * int64_t(sizeof(TZorvRec));
    }
    Device = st.st_dev;
    Inode = st.st_ino;
    Size = st.st_size;
    MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A file shorter than its counts demand is refused, though its identity is kept, so it is read
    // again only after it changes. Extra bytes at the end do no harm.
    Valid = int64_t(st.st_size) >= pos;
    if (Valid)
        Description = fs::path(FileName).filename().string() + "  " +
                      fmt::sprintf(TranslatePlural("%d star", "%d stars", Total), int64_t(Total));
}

bool TSkyZorvSource::IsReady() const {
    return Valid;
}

int32_t TSkyZorvSource::QueryStars(double RA, double Dec, double Radius, double MagLimit,
                                   TZorvDbStars& Stars) {
    Stars.clear();
    Complete = false;
    {
        // A re-import renames a new file over this one, or rewrites it: its cells lie elsewhere.
        // The identity comes first, so that a file seen half-written is read again once it is
        // whole.
        struct stat st {};
        // Asks by name, not through a kept descriptor: after a rename an old descriptor would
        // still show the old file.
        if (::stat(FileName.c_str(), &st) != 0) return 0;
        const int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (st.st_dev != Device || st.st_ino != Inode || int64_t(st.st_size) != Size || mt != MTimeNs)
            ReadHeader();
        if (!Valid) return 0;
    }
    TFd f(FileName);
    if (f.Fd < 0) return 0;
    Complete = true;
    RA = NormalizeAngle(RA);
    // Limits the circle to a quarter turn from its centre, that is half the sky.
    if (Radius >= kPi / 2) Radius = kPi / 2;
    TAstapCellSet sel;
    CellsInCircle(RA, Dec, Radius, sel);
    // The centre as a unit vector. Its dot product with a star's unit vector is the cosine of the
    // angle between them, which works at the poles and across RA zero without special cases.
    const double cx = std::cos(Dec) * std::cos(RA), cy = std::cos(Dec) * std::sin(RA), cz = std::sin(Dec);
    Stars.reserve(256);
    std::vector<TZorvRec> buf;
    for (int32_t c = 1; c <= kAstapCells; ++c) {
        if (!sel[c] || Counts[c] <= 0) continue;
        buf.resize(size_t(Counts[c]));
        if (!ReadAt(f.Fd, Offsets[c], buf.data(), buf.size() * sizeof(TZorvRec))) {
            // One unreadable cell costs only its own stars; the rest are still returned, and
            // Complete says that something is lacking.
            Complete = false;
            continue;
        }
        for (const TZorvRec& r : buf) {
            const double mag = r.Mag / 1000.0;
            // The cheap magnitude test comes before the trigonometry, which then runs only for
            // stars bright enough.
            if (mag > MagLimit) continue;
            const double ra = r.RA * kZorvMas, dec = r.Dec * kZorvMas;
            const double d =
                std::cos(dec) * std::cos(ra) * cx + std::cos(dec) * std::sin(ra) * cy + std::sin(dec) * cz;
            // Rounding can push the product slightly past 1 or -1, where acos gives NaN. A NaN is
            // not greater than Radius, so without the clamp this test would let such a star in.
            // The cells only cover the circle roughly; this decides.
            if (std::acos(std::clamp(d, -1.0, 1.0)) > Radius) continue;
            TZorvDbStar s;
            s.RA = ra;
            s.Dec = dec;
            s.Mag = float(mag);
            // The marker is compared as stored, before scaling; callers see a missing colour as
            // NaN.
            s.Color = r.Color == kZorvNoColor ? NAN : float(r.Color / 1000.0);
            Stars.push_back(s);
        }
    }
    return int32_t(Stars.size());
}

// ---------------- Cartes du Ciel ----------------

TSkyCdcSource::TSkyCdcSource(const std::string& Path) : Cdc(std::make_unique<TZorvCdcStars>(Path)) {
    Description = Cdc->Description;
}

// Defined here, where ZorvCdcStars.h is included, because unique_ptr must see the whole class to
// delete it.
TSkyCdcSource::~TSkyCdcSource() = default;

bool TSkyCdcSource::IsReady() const {
    return Cdc->IsOpen();
}

int32_t TSkyCdcSource::QueryStars(double RA, double Dec, double Radius, double MagLimit,
                                  TZorvDbStars& Stars) {
    const int32_t n = Cdc->QueryStars(RA, Dec, Radius, MagLimit, Stars, 0);
    Complete = Cdc->Complete;
    return n;
}

// ---------------- factory and search ----------------

std::unique_ptr<TSkyStarSource> CreateStarSource(int32_t Kind, const std::string& Path) {
    std::unique_ptr<TSkyStarSource> s;
    // Kind 1 is Stellarium, 2 the own star file, 3 Cartes du Ciel, and any other number means
    // ASTAP. FindStarCatalog uses the same numbers, so a new kind needs a case in both.
    switch (Kind) {
    case 1:
        s = std::make_unique<TSkyStellariumSource>(Path);
        break;
    case 3:
        s = std::make_unique<TSkyCdcSource>(Path);
        break;
    case 2:
        s = std::make_unique<TSkyZorvSource>(Path);
        break;
    default:
        s = std::make_unique<TSkyAstapSource>(Path);
        break;
    }
    // A source that could not open is dropped here, so callers have just one thing to test: the
    // pointer.
    if (!s->IsReady()) return nullptr;
    return s;
}

// Opens the whole source to get one text and then drops it. For Stellarium that means reading the
// zone tables and building the grid, so it is no call for a repaint.
std::string StarSourceDescription(int32_t Kind, const std::string& Path) {
    auto s = CreateStarSource(Kind, Path);
    return s ? s->Description : std::string();
}

// Appends Root and the folders below it, level by level, so that shallow folders come before deep
// ones and a search that stops at its first match prefers the nearest. List is not cleared; a Root
// that is empty or no folder adds nothing.
void ListFolderTree(const std::string& Root, int32_t Depth, std::vector<std::string>& List) {
    if (!IsDir(Root)) return;
    std::string root = Root;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t levelBegin = List.size();
    List.push_back(root);
    for (int32_t level = 1; level <= Depth; ++level) {
        // Fixes the end of the current level before children are appended. For a root with folders
        // a and b, level 1 walks entry 0 and adds entries 1 and 2, which are what level 2 walks.
        const size_t levelEnd = List.size();
        for (size_t i = levelBegin; i < levelEnd; ++i) {
            // A copy, because push_back may move the strings while the parent's name is still
            // needed.
            const std::string parent = List[i];
            for (const std::string& name : SortedEntries(parent, true)) {
                List.push_back(parent == "/" ? "/" + name : parent + "/" + name);
                if (List.size() > 2000) break;
            }
        }
        levelBegin = levelEnd;
    }
}

std::string FindAstapCatalog(const std::string& Hint) {
    std::vector<std::string> folders;
    ListFolderTree(Hint, 3, folders);
    for (const std::string& f : folders)
        if (!DetectAstapDbPrefix(f).empty()) return f;
    return {};
}

std::string FindNewestStarFile(const std::vector<std::string>& Folders, const std::string& Pattern) {
    std::string best;
    fs::file_time_type bestTime{};
    for (const std::string& folder : Folders) {
        for (const std::string& name : SortedEntries(folder, false)) {
            if (::fnmatch(Pattern.c_str(), name.c_str(), 0) != 0) continue;
            const std::string path = (fs::path(folder) / name).string();
            std::error_code ec;
            const auto t = fs::last_write_time(path, ec);
            if (ec) continue;
            // The first file is taken whatever its time, because a zero bestTime need not lie
            // before real file times. On equal times the earlier folder, then the earlier name,
            // stays.
            if (best.empty() || t > bestTime) {
                best = path;
                bestTime = t;
            }
        }
    }
    return best;
}

std::string StarCatalogFolder() {
    // Joined without a separator, so ConfigDir() has to end in a slash.
    return ConfigDir() + "ZorvRidAro-catalogs/";
}

// A folder whose only matches are stars_hip_sp files does not count; at least one other
// stars_*.cat must be there. Contents are not looked at until StelFileOpen.
bool HasStellariumStars(const std::string& Folder) {
    if (!IsDir(Folder)) return false;
    for (const std::string& name : SortedEntries(Folder, false))
        if (::fnmatch("stars_*.cat", name.c_str(), 0) == 0 && name.find("stars_hip_sp") == std::string::npos)
            return true;
    return false;
}

// With a hint, only that folder and fixed places below it are tried: "/opt/st/" leads to
// "/opt/st/hip_gaia3" among others. The usual install places are used for an empty hint alone,
// which is why FindStarCatalog calls again with "" after its own search fails.
std::string FindStellariumStars(const std::string& Hint) {
    std::vector<std::string> candidates;
    if (!Hint.empty()) {
        const std::string h = Hint.back() == '/' ? Hint : Hint + "/";
        candidates = {Hint, h + "hip_gaia3", h + "stars/hip_gaia3", h + "Contents/Resources/stars/hip_gaia3"};
    } else {
        const char* home = std::getenv("HOME");
        if (home && *home) candidates.push_back(std::string(home) + "/.stellarium/stars/hip_gaia3");
        candidates.push_back("/usr/share/stellarium/stars/hip_gaia3");
        candidates.push_back("/usr/local/share/stellarium/stars/hip_gaia3");
    }
    for (std::string c : candidates) {
        if (!HasStellariumStars(c)) continue;
        while (c.size() > 1 && c.back() == '/')
            c.pop_back();
        return c;
    }
    return {};
}

// Returns a folder for most kinds but a file for kind 2, matching what CreateStarSource expects as
// Path. Hint's tree is searched three levels deep first; kinds 1 to 3 then fall back to their
// default places, and an empty result means nothing was found.
std::string FindStarCatalog(int32_t Kind, const std::string& Hint) {
    std::vector<std::string> folders;
    ListFolderTree(Hint, 3, folders);
    switch (Kind) {
    case 1:
        for (const std::string& f : folders)
            if (HasStellariumStars(f)) return f;
        return FindStellariumStars("");
    case 2: {
        std::string r = FindNewestStarFile(folders, "*.zorvstars");
        if (r.empty()) r = FindNewestStarFile({StarCatalogFolder()}, "*.zorvstars");
        return r;
    }
    case 3:
        for (const std::string& f : folders)
            if (IsCdcCatalogFolder(f)) return f;
        return FindCdcInstallation();
    default:
        return FindAstapCatalog(Hint);
    }
}

// ---------------- text star lists ----------------

uint8_t DetectSeparator(const std::string& Line) {
    // The order decides when a line holds several of these: a tabbed line with commas inside its
    // fields is split at tabs. Zero means none was found, and SplitViews then splits at blanks.
    for (char c : {'\t', ',', ';', '|'})
        if (Line.find(c) != std::string::npos) return uint8_t(c);
    return 0;
}

namespace {

// The fields of a line as views into it; the import splits a million lines without copying them.
void SplitViews(std::string_view Line, uint8_t Sep, std::vector<std::string_view>& Out) {
    // The views point into Line's characters and are good only until that text changes; the import
    // therefore uses them up before it reads the next line.
    Out.clear();
    if (Sep != 0) {
        // Blanks only: a tab inside a tab-separated field is its own.
        const auto blank = [Sep](char c) { return c == ' ' || (Sep != '\t' && c == '\t') || c == '\r'; };
        size_t start = 0;
        for (;;) {
            const size_t p = Line.find(char(Sep), start);
            std::string_view f =
                Line.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
            while (!f.empty() && blank(f.front()))
                f.remove_prefix(1);
            while (!f.empty() && blank(f.back()))
                f.remove_suffix(1);
            Out.push_back(f);
            // The test comes after the push, so empty fields keep their place: "1,,3" gives three
            // fields and a closing comma adds an empty one. Column numbers depend on this.
            if (p == std::string_view::npos) break;
            start = p + 1;
        }
    } else {
        // Without a separator a run of blanks is one gap, so this branch yields no empty fields.
        size_t i = 0;
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (i < Line.size()) {
            while (i < Line.size() && blank(Line[i]))
                ++i;
            const size_t b = i;
            while (i < Line.size() && !blank(Line[i]))
                ++i;
            if (i > b) Out.push_back(Line.substr(b, i - b));
        }
    }
}

bool ParseFloatView(std::string_view T, double& Value) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!T.empty() && space(T.front()))
        T.remove_prefix(1);
    while (!T.empty() && space(T.back()))
        T.remove_suffix(1);
    // from_chars does not accept a leading plus, though star lists write one before northern
    // declinations.
    if (!T.empty() && T.front() == '+') T.remove_prefix(1);
    // Digits, one sign, point and exponent only: "nan", "inf" and hex are no star numbers.
    if (T.empty() || T.find_first_not_of("0123456789+-.eE,") != std::string_view::npos) return false;
    // The comma has to be replaced, and T is a view of someone else's text, so a copy is made; up
    // to 64 characters it needs no heap memory.
    char small[64];
    std::string large;
    char* buf = small;
    if (T.size() > sizeof small) {
        large.assign(T);
        buf = large.data();
    } else {
        T.copy(small, T.size());
    }
    const size_t comma = T.find(',');
    // Reads "12,5" as 12.5. In "1,234,5" the second comma remains, parsing stops there, and the
    // text is refused below.
    if (comma != std::string_view::npos) buf[comma] = '.'; // only the first comma
    double v = 0;
    const auto r = std::from_chars(buf, buf + T.size(), v, std::chars_format::general);
    // The number must use up the whole text: "12-3" stops after 12 and fails, as does "1e999",
    // which is out of range. Value is written only on success. Unlike strtod, from_chars does not
    // depend on the locale.
    if (r.ec != std::errc() || r.ptr != buf + T.size() || !std::isfinite(v)) return false;
    Value = v;
    return true;
}

} // namespace

std::vector<std::string> SplitStarLine(const std::string& Line, uint8_t Sep) {
    std::vector<std::string_view> v;
    SplitViews(Line, Sep, v);
    return std::vector<std::string>(v.begin(), v.end());
}

bool ParseStarFloat(const std::string& Text, double& Value) {
    return ParseFloatView(Text, Value);
}

// The result is in the unit of the first part, hours or degrees: "-12:30:36" gives -(12 + 30/60 +
// 36/3600) = -12.51. Missing parts count as zero, so "12 30" is 12.5, and parts after the third
// are not read.
bool ParseStarSexagesimal(const std::string& Text, double& Value) {
    std::string t = Trim(Text);
    // The sign is kept apart from the numbers, because "-00 30 00" would lose it: its first part
    // is zero, yet the value is -0.5.
    double sign = 1;
    if (!t.empty() && t[0] == '-') {
        sign = -1;
        t.erase(0, 1);
    } else if (!t.empty() && t[0] == '+') {
        t.erase(0, 1);
    }
    std::string clean;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == ':' || c == 'h' || c == 'm' || c == 's' || c == 'd' || c == '\'' || c == '"') {
            clean += ' ';
        } else if (c == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xB0') {
            clean += ' ';
            ++i;
        } else {
            clean += c;
        }
    }
    const std::vector<std::string> parts = SplitStarLine(clean, 0);
    if (parts.empty()) return false;
    double v[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size() && i < 3; ++i)
        if (!ParseStarFloat(parts[i], v[i])) return false;
    Value = sign * (v[0] + v[1] / 60 + v[2] / 3600);
    return true;
}

namespace {

bool ParseLineViews(const std::vector<std::string_view>& Fields, const TStarCsvSpec& Spec,
                    TZorvDbStar& Star) {
    Star = TZorvDbStar{};
    const int32_t n = int32_t(Fields.size());
    // Columns count from 1, and 0 means not set; a line with fewer fields than the highest needed
    // column is refused.
    if (Spec.RaCol <= 0 || Spec.DecCol <= 0 || Spec.MagCol <= 0) return false;
    if (n < Spec.RaCol || n < Spec.DecCol || n < Spec.MagCol) return false;
    double ra = 0, dec = 0, mag = 0;
    const std::string_view raText = Fields[size_t(Spec.RaCol - 1)];
    bool ok;
    // Unit 0 is degrees, 1 decimal hours, and anything else hours, minutes and seconds. An hour is
    // 15 degrees, so 6 hours become 90, and the range test below sees degrees in all cases.
    if (Spec.RaUnit == 0) {
        ok = ParseFloatView(raText, ra);
    } else if (Spec.RaUnit == 1) {
        ok = ParseFloatView(raText, ra);
        ra *= 15;
    } else {
        ok = ParseStarSexagesimal(std::string(raText), ra);
        ra *= 15;
    }
    if (!ok) return false;
    const std::string_view decText = Fields[size_t(Spec.DecCol - 1)];
    if (!(Spec.DecUnit == 0 ? ParseFloatView(decText, dec) : ParseStarSexagesimal(std::string(decText), dec)))
        return false;
    if (!ParseFloatView(Fields[size_t(Spec.MagCol - 1)], mag)) return false;
    if (ra < 0 || ra > 360 || std::fabs(dec) > 90 || mag < -30 || mag > 32) return false;
    // Only 360 itself is changed by this after the range test: it becomes 0, so that one direction
    // has one value.
    Star.RA = (ra - std::floor(ra / 360) * 360) * kDeg;
    Star.Dec = dec * kDeg;
    Star.Mag = float(mag);
    // Colour is optional: a missing column, unreadable text or a value of 10 and beyond leaves
    // NaN, and the star still counts.
    Star.Color = NAN;
    double bv = 0;
    if (Spec.ColorCol > 0 && n >= Spec.ColorCol && ParseFloatView(Fields[size_t(Spec.ColorCol - 1)], bv) &&
        std::fabs(bv) < 10)
        Star.Color = float(bv);
    return true;
}

} // namespace

bool ParseStarLine(const std::vector<std::string>& Fields, const TStarCsvSpec& Spec, TZorvDbStar& Star) {
    const std::vector<std::string_view> v(Fields.begin(), Fields.end());
    return ParseLineViews(v, Spec, Star);
}

namespace {

// "_RAJ2000" becomes "raj2000" and "phot_g_mean_mag" becomes "photgmeanmag", so names compared
// with the result must be lower case and without underscores.
std::string HeaderName(const std::string& Field) {
    std::string s;
    for (char c : Field)
        if (c != '"' && c != '_') s += char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool OneOf(const std::string& S, std::initializer_list<const char*> Names) {
    for (const char* n : Names)
        if (S == n) return true;
    return false;
}

} // namespace

bool DetectColumns(const std::string& HeaderLine, const std::string& DataLine, TStarCsvSpec& Spec) {
    // A Sep of 1 asks for detection; the header line's separator is then used for the data line
    // too.
    if (Spec.Sep == 1) Spec.Sep = DetectSeparator(HeaderLine);
    const std::vector<std::string> head = SplitStarLine(HeaderLine, Spec.Sep);
    const std::vector<std::string> data = SplitStarLine(DataLine, Spec.Sep);
    Spec.RaCol = Spec.DecCol = Spec.MagCol = Spec.ColorCol = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        const int32_t k = int32_t(i + 1);
        const std::string name = HeaderName(head[i]);
        if (Spec.RaCol == 0 && (OneOf(name, {"ra", "raj2000", "radeg", "raicrs", "ra(deg)", "alpha"}) ||
                                name.rfind("raj2", 0) == 0))
            Spec.RaCol = k;
        else if (Spec.DecCol == 0 &&
                 (OneOf(name, {"dec", "de", "dej2000", "decj2000", "dedeg", "deicrs", "dec(deg)", "delta"}) ||
                  name.rfind("dej2", 0) == 0))
            Spec.DecCol = k;
        else if (Spec.MagCol == 0 &&
                 OneOf(name, {"vmag", "v", "mag", "gmag", "photgmeanmag", "vtmag", "btmag", "hpmag", "rmag"}))
            Spec.MagCol = k;
        else if (Spec.ColorCol == 0 && OneOf(name, {"b-v", "bv", "b-vmag", "color", "colour"}))
            Spec.ColorCol = k;
    }
    // Success promises only RA and Dec. MagCol may still be 0 at the end, and ParseLineViews
    // refuses every line with that.
    if (Spec.RaCol == 0 || Spec.DecCol == 0) return false;
    double v = 0;
    // With no known magnitude name, the first data column with a value between -2 and 25 is taken,
    // positions left out. For "10.5,-20,1234,8.3" with RA and Dec in columns 1 and 2, 1234 is too
    // large and column 4 is chosen.
    if (Spec.MagCol == 0) {
        for (size_t i = 0; i < data.size(); ++i) {
            const int32_t k = int32_t(i + 1);
            if (k == Spec.RaCol || k == Spec.DecCol) continue;
            if (ParseStarFloat(data[i], v) && v > -2 && v < 25) {
                Spec.MagCol = k;
                break;
            }
        }
    }
    // A data line too short to hold both positions leaves the units as the caller set them.
    if (int32_t(data.size()) >= Spec.RaCol && int32_t(data.size()) >= Spec.DecCol) {
        if (!ParseStarFloat(data[size_t(Spec.RaCol - 1)], v)) {
            Spec.RaUnit = 2;
        } else {
            std::string h = head[size_t(Spec.RaCol - 1)];
            for (char& c : h)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            Spec.RaUnit = h.find('h') != std::string::npos ? 1 : 0;
        }
        Spec.DecUnit = ParseStarFloat(data[size_t(Spec.DecCol - 1)], v) ? 0 : 1;
    }
    return true;
}

bool IsStarCommentLine(const std::string& Line) {
    // Must come first: it also catches the empty line, for which Line[0] below would hold no
    // character. The marks count only in the first column.
    if (Line.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    return Line[0] == '!' || Line[0] == '#' || Line[0] == ';';
}

// A missing file or a list without usable stars gives false with ErrorText; failures in reading or
// writing throw runtime_error instead. Spec is a copy, so a separator detected here does not reach
// the caller.
bool ImportStarCsv(const std::string& CsvPath, const std::string& OutPath, TStarCsvSpec Spec,
                   int32_t& Written, int32_t& Skipped, std::string& ErrorText) {
    Written = 0;
    Skipped = 0;
    ErrorText.clear();
    std::error_code ec;
    if (!fs::exists(CsvPath, ec) || fs::is_directory(CsvPath, ec)) {
        ErrorText = Translate("file not found: ") + CsvPath;
        return false;
    }
    std::ifstream in(CsvPath, std::ios::binary);
    if (!in) throw std::runtime_error(Translate("cannot read ") + CsvPath);
    // The whole list stays in memory because the header needs the count of every cell before the
    // first record is written. Cells count from 1, so entry 0 is unused.
    std::vector<std::vector<TZorvRec>> cells(size_t(kAstapCells + 1));
    std::string line;
    std::vector<std::string_view> fields;
    int64_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (lineNo <= Spec.SkipLines) continue;
        if (IsStarCommentLine(line)) continue;
        // Runs on the first data line only: the result replaces the 1, and later lines are split
        // the same way.
        if (Spec.Sep == 1) Spec.Sep = DetectSeparator(line);
        TZorvDbStar s;
        SplitViews(line, Spec.Sep, fields);
        if (!ParseLineViews(fields, Spec, s)) {
            ++Skipped;
            continue;
        }
        // Stars beyond the limit are left out on purpose and count neither as written nor as
        // skipped.
        if (s.Mag > Spec.MagLimit) continue;
        TZorvRec r;
        r.RA = int32_t(std::nearbyint(s.RA / kZorvMas));
        r.Dec = int32_t(std::nearbyint(s.Dec / kZorvMas));
        r.Mag = ToThousandths(s.Mag);
        r.Color = std::isnan(s.Color) ? kZorvNoColor : ToThousandths(s.Color);
        auto& cell = cells[size_t(AstapCellOf(s.RA, s.Dec))];
        if (cell.empty()) cell.reserve(16);
        cell.push_back(r);
        ++Written;
    }
    // getline ends the loop alike at the end of the file and on a read error; without this test a
    // broken read would pass as a shorter catalogue.
    if (in.bad()) throw std::runtime_error(Translate("cannot read ") + CsvPath);
    if (Written == 0) {
        ErrorText = Translate("no star was read (columns, units or separator?)");
        return false;
    }
    const fs::path out(OutPath);
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    // The new file is complete before it replaces the old one: a failure keeps the old catalogue.
    std::string tmp = OutPath + ".XXXXXX";
    // The temporary file lies beside its target because rename replaces in one step only within
    // one file system. mkstemp fills in the X characters, so tmp holds the real name from here on.
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error(Translate("cannot create ") + OutPath + ": " + std::strerror(errno));
    bool ok = false;
    {
        FILE* f = ::fdopen(fd, "wb");
        if (!f) {
            ::close(fd);
        } else {
            char magic[16] = {'Z', 'O', 'R', 'V', 'S', 'T', 'A', 'R', 'S', '1', 0, 0, 0, 0, 0, 0};
            std::vector<int32_t> head(size_t(kAstapCells + 1));
            head[0] = Written;
            for (int32_t c = 1; c <= kAstapCells; ++c)
                head[size_t(c)] = int32_t(cells[size_t(c)].size());
            // Mark and counts together must fill exactly kZorvHeaderSize bytes, since ReadHeader
            // takes the first record from there.
            ok = std::fwrite(magic, 16, 1, f) == 1 && std::fwrite(head.data(), head.size() * 4, 1, f) == 1;
            for (int32_t c = 1; ok && c <= kAstapCells; ++c) {
                const auto& cell = cells[size_t(c)];
                // fwrite returns 0 for a size of zero, which would read as a failure, so empty
                // cells are passed over.
                if (!cell.empty()) ok = std::fwrite(cell.data(), cell.size() * sizeof(TZorvRec), 1, f) == 1;
            }
            // Buffered data may meet a full disk only now, so both results count. The calls stand
            // before "&& ok" so that the file is closed even after an earlier failure.
            ok = (std::fflush(f) == 0) && ok;
            ok = (std::fclose(f) == 0) && ok;
        }
    }
    // Own catalogue files are readable like any other file the user writes.
    if (ok) {
        // The mask can be read only by setting it, hence the second call that puts it back.
        // mkstemp makes the file private to its owner; a mask of 022 turns that into 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(tmp.c_str(), 0666 & ~mask);
    }
    if (!ok || std::rename(tmp.c_str(), OutPath.c_str()) != 0) {
        // Saved first, because remove may overwrite errno and the message would name the wrong
        // cause.
        const int err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error(Translate("cannot write ") + OutPath + ": " + std::strerror(err));
    }
    return true;
}

// ---------------- Stellarium ----------------

TStarClock& StarSourceClock() {
    // One clock for the whole program, returned by reference so that it can be replaced;
    // QueryStars asks it for the date to which stars are moved.
    static TStarClock clock = [] { return std::chrono::system_clock::now(); };
    return clock;
}

bool StelFileOpen(const std::string& FileName, TStelFile& File) {
    TFd f(FileName);
    if (f.Fd < 0) return false;
    struct stat st {};
    if (::fstat(f.Fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    uint8_t h[28];
    if (!ReadAt(f.Fd, 0, h, 28)) return false;
    uint32_t magic, type, level;
    int32_t bright;
    float epoch;
    std::memcpy(&magic, h, 4);
    std::memcpy(&type, h + 4, 4);
    std::memcpy(&level, h + 16, 4);
    std::memcpy(&bright, h + 20, 4);
    std::memcpy(&epoch, h + 24, 4);
    if (magic != 0x835F040A && magic != 0x835F040B) return false;
    // The level is bounded before it is used as a shift and a table size below.
    if (type > 2 || level > uint32_t(kStelMaxLevel)) return false;
    if (!(std::fabs(double(epoch) - 2457389.0) <= 1)) return false; // NaN fails too
    // Each of the 20 faces is split in four per level, and one further zone without a place on the
    // sky comes last. Level 2 has 20 * 16 + 1 = 321 zones, so its records start at 28 + 4 * 321 =
    // 1312.
    const int64_t zones = 20 * (int64_t(1) << (2 * level)) + 1;
    const int64_t dataStart = 28 + 4 * zones;
    if (int64_t(st.st_size) < dataStart) return false; // the zone table must fit before it is read
    File.FileName = FileName;
    File.StarType = int32_t(type);
    File.Level = int32_t(level);
    // Must match the byte offsets that QueryStars reads for each type.
    File.RecSize = type == 0 ? 48 : type == 1 ? 32 : 16;
    File.MagMin = bright / 1000.0;
    File.ZoneCounts.resize(size_t(zones));
    if (!ReadAt(f.Fd, 28, File.ZoneCounts.data(), size_t(zones) * 4)) return false;
    File.DataStart = dataStart;
    File.ZoneOffsets.resize(size_t(zones));
    int64_t pos = dataStart;
    for (int64_t z = 0; z < zones; ++z) {
        File.ZoneOffsets[size_t(z)] = pos;
        pos += int64_t(File.ZoneCounts[size_t(z)]) * File.RecSize;
    }
    // The file must hold the records its table promises. File is already filled when this fails,
    // so a caller may use it only after true.
    return int64_t(st.st_size) >= pos;
}

namespace {

TStelVec Normalised(TStelVec V) {
    const double n = std::sqrt(V.X * V.X + V.Y * V.Y + V.Z * V.Z);
    return {V.X / n, V.Y / n, V.Z / n};
}
TStelVec Add(TStelVec A, TStelVec B) {
    return {A.X + B.X, A.Y + B.Y, A.Z + B.Z};
}
double Dot(TStelVec A, TStelVec B) {
    return A.X * B.X + A.Y * B.Y + A.Z * B.Z;
}

} // namespace

TSkyStellariumSource::TSkyStellariumSource(const std::string& Path) {
    const std::string folder = FindStellariumStars(Path);
    if (folder.empty()) return;
    std::vector<std::string> names;
    for (const std::string& n : SortedEntries(folder, false))
        if (::fnmatch("stars_*.cat", n.c_str(), 0) == 0) names.push_back(n);
    std::sort(names.begin(), names.end(), [](const std::string& A, const std::string& B) {
        return strcasecmp(A.c_str(), B.c_str()) < 0;
    });
    int32_t maxLevel = 0;
    double total = 0;
    std::vector<bool> used(size_t(kStelMaxLevel + 1), false);
    for (const std::string& n : names) {
        TStelFile f;
        // A file that cannot be used is passed over and the others still serve; the source is
        // ready with a single good one.
        if (!StelFileOpen(folder + "/" + n, f)) continue;
        maxLevel = std::max(maxLevel, f.Level);
        used[size_t(f.Level)] = true;
        for (uint32_t c : f.ZoneCounts)
            total += c;
        Files.push_back(std::move(f));
    }
    if (Files.empty()) return;
    BuildGrid(maxLevel, used);
    Description = fmt::sprintf(Translate("Stellarium, %.2f M stars  "), total / 1e6) + folder;
}

// Rebuilds the triangle grid by which the files number their zones: an icosahedron split again and
// again. For each zone it keeps the centre and the angle to its farthest corner, which QueryStars
// needs to pass over zones away from the circle.
void TSkyStellariumSource::BuildGrid(int32_t MaxLevel, const std::vector<bool>& Used) {
    Centres.assign(size_t(MaxLevel + 1), {});
    Radii.assign(size_t(MaxLevel + 1), {});
    for (int32_t d = 0; d <= MaxLevel; ++d) {
        if (!Used[size_t(d)]) continue; // only the levels a file uses are kept
        // 20 * 4^d triangles: 1280 at level 3. The file's extra last zone has no entry here.
        Centres[size_t(d)].resize(size_t(20) << (2 * d));
        Radii[size_t(d)].resize(size_t(20) << (2 * d));
    }
    const double G = 1.618033988749895, b = 1 / std::sqrt(1 + G * G), a = b * G;
    const TStelVec c[12] = {{a, -b, 0}, {a, b, 0},   {-a, b, 0}, {-a, -b, 0}, {0, a, -b}, {0, a, b},
                            {0, -a, b}, {0, -a, -b}, {-b, 0, a}, {b, 0, a},   {b, 0, -a}, {-b, 0, -a}};
    // The order of faces and of their corners fixes the zone numbers. Any change would pair a
    // zone's stars with another zone's centre, and stars would go missing from queries.
    const int faces[20][3] = {{1, 0, 10}, {0, 1, 9},  {0, 9, 6},   {9, 8, 6},   {0, 7, 10},
                              {6, 7, 0},  {7, 6, 3},  {6, 8, 3},   {11, 10, 7}, {7, 3, 11},
                              {3, 2, 11}, {2, 3, 8},  {10, 11, 4}, {2, 4, 11},  {5, 4, 2},
                              {2, 8, 5},  {4, 1, 10}, {4, 5, 1},   {5, 9, 1},   {8, 9, 5}};
    std::function<void(int32_t, size_t, TStelVec, TStelVec, TStelVec)> sub =
        [&](int32_t d, size_t i, TStelVec c0, TStelVec c1, TStelVec c2) {
            // Levels without a file are not stored, but the recursion still passes through them to
            // reach deeper ones.
            if (!Centres[size_t(d)].empty()) {
                const TStelVec m = Normalised(Add(Add(c0, c1), c2));
                Centres[size_t(d)][i] = m;
                // The smallest dot product belongs to the farthest corner, so this is the radius
                // of a circle round the triangle.
                Radii[size_t(d)][i] =
                    std::acos(std::clamp(std::min({Dot(m, c0), Dot(m, c1), Dot(m, c2)}), -1.0, 1.0));
            }
            if (d >= MaxLevel) return;
            const TStelVec m0 = Normalised(Add(c1, c2)), m1 = Normalised(Add(c2, c0)),
                           m2 = Normalised(Add(c0, c1));
            // Triangle i has the children 4i to 4i + 3, so 7 leads to 28 to 31; the last is the
            // middle one, made of the three edge midpoints.
            sub(d + 1, 4 * i, c0, m2, m1);
            sub(d + 1, 4 * i + 1, m2, c1, m0);
            sub(d + 1, 4 * i + 2, m1, m0, c2);
            sub(d + 1, 4 * i + 3, m0, m1, m2);
        };
    for (int f = 0; f < 20; ++f)
        sub(0, size_t(f), c[faces[f][0]], c[faces[f][1]], c[faces[f][2]]);
}

bool TSkyStellariumSource::IsReady() const {
    return !Files.empty();
}

namespace {

int32_t I32(const uint8_t* P) {
    int32_t v;
    std::memcpy(&v, P, 4);
    return v;
}
int16_t I16(const uint8_t* P) {
    int16_t v;
    std::memcpy(&v, P, 2);
    return v;
}

} // namespace

int32_t TSkyStellariumSource::QueryStars(double RA, double Dec, double Radius, double MagLimit,
                                         TZorvDbStars& Stars) {
    Stars.clear();
    Complete = true;
    using namespace std::chrono;
    const auto epoch = sys_days{year{2016} / January / 1};
    // Years since the start of 2016, by which the yearly motions are multiplied; at the start of
    // 2026 it is 3653 / 365.25, about 10.001. An earlier clock gives a negative value and moves
    // the stars back.
    const double dyr = duration<double>(StarSourceClock()() - epoch).count() / (365.25 * 86400);
    const TStelVec P{std::cos(Dec) * std::cos(RA), std::cos(Dec) * std::sin(RA), std::sin(Dec)};
    Stars.reserve(256);
    std::vector<uint8_t> buf;
    for (const TStelFile& f : Files) {
        // A limit brighter than the file's own bright end cannot match, so the file is not even
        // opened.
        if (MagLimit < f.MagMin) continue;
        TFd fd(f.FileName);
        if (fd.Fd < 0) {
            Complete = false;
            continue;
        }
        const auto& centres = Centres[size_t(f.Level)];
        const auto& radii = Radii[size_t(f.Level)];
        const size_t zones = f.ZoneCounts.size();
        for (size_t z = 0; z < zones; ++z) {
            const uint32_t n = f.ZoneCounts[z];
            if (n == 0) continue;
            // A zone is passed over when its circle cannot touch the query's. The last zone has no
            // centre, so it is read in any case, and the first test also keeps the index inside
            // centres.
            if (z + 1 < zones && std::acos(std::clamp(Dot(P, centres[z]), -1.0, 1.0)) > Radius + radii[z])
                continue;
            buf.resize(size_t(n) * size_t(f.RecSize));
            if (!ReadAt(fd.Fd, f.ZoneOffsets[z], buf.data(), buf.size())) {
                Complete = false;
                continue;
            }
            for (size_t k = 0; k < n; ++k) {
                const uint8_t* r = buf.data() + k * size_t(f.RecSize);
                TZorvDbStar s;
                if (f.StarType == 0) {
                    s.Mag = float(I16(r + 34) / 1000.0);
                    if (s.Mag > MagLimit) continue;
                    const double x = I32(r + 8) / 2e9 + I32(r + 20) * dyr / 1000 * kZorvMas;
                    const double y = I32(r + 12) / 2e9 + I32(r + 24) * dyr / 1000 * kZorvMas;
                    const double zz = I32(r + 16) / 2e9 + I32(r + 28) * dyr / 1000 * kZorvMas;
                    // With the third component and its motion both zero, the first two already are
                    // RA and Dec in radians, not parts of a vector.
                    if (I32(r + 16) == 0 && I32(r + 28) == 0) {
                        s.RA = NormalizeAngle(x);
                        s.Dec = y;
                    } else {
                        // The motion changes the vector's length a little, but atan2 uses only the
                        // direction, so it need not be normalised.
                        s.RA = NormalizeAngle(std::atan2(y, x));
                        s.Dec = std::atan2(zz, std::hypot(x, y));
                    }
                    s.Color = float(I16(r + 32) / 1000.0);
                } else if (f.StarType == 1) {
                    s.Mag = float(I16(r + 26) / 1000.0);
                    if (s.Mag > MagLimit) continue;
                    s.RA = NormalizeAngle((I32(r + 8) + I32(r + 16) * dyr / 1000) * kZorvMas);
                    s.Dec = (I32(r + 12) + I32(r + 20) * dyr / 1000) * kZorvMas;
                    s.Color = float(I16(r + 24) / 1000.0);
                } else {
                    // One byte in steps of 0.02 from 16: 0 is magnitude 16.00 and 255 is 21.10.
                    // This record type stores no motion, so dyr is not used for it.
                    s.Mag = float((r[15] * 20 + 16000) / 1000.0);
                    if (s.Mag > MagLimit) continue;
                    const int32_t ra24 = r[8] | (r[9] << 8) | (r[10] << 16);
                    const int32_t de24 = r[11] | (r[12] << 8) | (r[13] << 16);
                    s.RA = NormalizeAngle(ra24 * 100.0 * kZorvMas);
                    // Stored with an offset so that southern declinations fit an unsigned number;
                    // 3240000 is the equator.
                    s.Dec = (de24 - 3240000) * 100.0 * kZorvMas;
                    // Steps of 0.025 from -1, so a byte of 80 is a colour of 1.0.
                    s.Color = float(r[14] * 0.025 - 1);
                }
                const double d = std::cos(s.Dec) * std::cos(s.RA) * P.X +
                                 std::cos(s.Dec) * std::sin(s.RA) * P.Y + std::sin(s.Dec) * P.Z;
                // Zones reach beyond the circle, so each star is tested by itself. Here a NaN from
                // acos would drop a star right at the centre, which the clamp prevents.
                if (std::acos(std::clamp(d, -1.0, 1.0)) <= Radius) Stars.push_back(s);
            }
        }
    }
    return int32_t(Stars.size());
}
