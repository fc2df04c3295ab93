#include "RidAroCatalogs.h"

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

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// A file descriptor closed on every path out.
struct TFd {
    int Fd = -1;
    explicit TFd(const std::string& Path) : Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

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

int16_t ToThousandths(double V) {
    return int16_t(std::clamp(std::nearbyint(V * 1000), -32000.0, 32000.0));
}

} // namespace

// ---------------- ASTAP ----------------

TSkyAstapSource::TSkyAstapSource(const std::string& Path) {
    std::string folder = FindAstapDbFolder(Path);
    if (folder.empty()) folder = FindAstapDbFolder("");
    if (!folder.empty()) Db = std::make_unique<TZorvStarDb>(folder, "");
    if (IsReady()) {
        std::string prefix = Db->Prefix;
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

void TSkyZorvSource::ReadHeader() {
    Valid = false;
    Size = -1;
    TFd f(FileName);
    if (f.Fd < 0) return;
    struct stat st {};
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
        pos += int64_t(Counts[c]) * int64_t(sizeof(TZorvRec));
    }
    Device = st.st_dev;
    Inode = st.st_ino;
    Size = st.st_size;
    MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    Valid = int64_t(st.st_size) >= pos;
    if (Valid) Description = fs::path(FileName).filename().string() + "  " + std::to_string(Total) + " stars";
}

bool TSkyZorvSource::IsReady() const {
    return Valid;
}

int32_t TSkyZorvSource::QueryStars(double RA, double Dec, double Radius, double MagLimit,
                                   TZorvDbStars& Stars) {
    Stars.clear();
    Complete = false;
    if (!Valid) return 0;
    {
        // A re-import renames a new file over this one; its cells lie elsewhere.
        struct stat st {};
        if (::stat(FileName.c_str(), &st) != 0) return 0;
        const int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (st.st_dev != Device || st.st_ino != Inode || int64_t(st.st_size) != Size || mt != MTimeNs) {
            ReadHeader();
            if (!Valid) return 0;
        }
    }
    TFd f(FileName);
    if (f.Fd < 0) return 0;
    Complete = true;
    RA = NormalizeAngle(RA);
    if (Radius >= kPi / 2) Radius = kPi / 2;
    TAstapCellSet sel;
    CellsInCircle(RA, Dec, Radius, sel);
    const double cx = std::cos(Dec) * std::cos(RA), cy = std::cos(Dec) * std::sin(RA), cz = std::sin(Dec);
    Stars.reserve(256);
    std::vector<TZorvRec> buf;
    for (int32_t c = 1; c <= kAstapCells; ++c) {
        if (!sel[c] || Counts[c] <= 0) continue;
        buf.resize(size_t(Counts[c]));
        if (!ReadAt(f.Fd, Offsets[c], buf.data(), buf.size() * sizeof(TZorvRec))) {
            Complete = false;
            continue;
        }
        for (const TZorvRec& r : buf) {
            const double mag = r.Mag / 1000.0;
            if (mag > MagLimit) continue;
            const double ra = r.RA * kZorvMas, dec = r.Dec * kZorvMas;
            const double d =
                std::cos(dec) * std::cos(ra) * cx + std::cos(dec) * std::sin(ra) * cy + std::sin(dec) * cz;
            if (std::acos(std::clamp(d, -1.0, 1.0)) > Radius) continue;
            TZorvDbStar s;
            s.RA = ra;
            s.Dec = dec;
            s.Mag = float(mag);
            s.Color = r.Color == kZorvNoColor ? NAN : float(r.Color / 1000.0);
            Stars.push_back(s);
        }
    }
    return int32_t(Stars.size());
}

// ---------------- factory and search ----------------

std::unique_ptr<TSkyStarSource> CreateStarSource(int32_t Kind, const std::string& Path) {
    std::unique_ptr<TSkyStarSource> s;
    switch (Kind) {
    case 1:
    case 3:
        return nullptr; // no reader for these kinds in this build
    case 2:
        s = std::make_unique<TSkyZorvSource>(Path);
        break;
    default:
        s = std::make_unique<TSkyAstapSource>(Path);
        break;
    }
    if (!s->IsReady()) return nullptr;
    return s;
}

std::string StarSourceDescription(int32_t Kind, const std::string& Path) {
    auto s = CreateStarSource(Kind, Path);
    return s ? s->Description : std::string();
}

void ListFolderTree(const std::string& Root, int32_t Depth, std::vector<std::string>& List) {
    if (!IsDir(Root)) return;
    std::string root = Root;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t levelBegin = List.size();
    List.push_back(root);
    for (int32_t level = 1; level <= Depth; ++level) {
        const size_t levelEnd = List.size();
        for (size_t i = levelBegin; i < levelEnd; ++i) {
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
            if (best.empty() || t > bestTime) {
                best = path;
                bestTime = t;
            }
        }
    }
    return best;
}

std::string StarCatalogFolder() {
    return ConfigDir() + "ZorvRidAro-catalogs/";
}

bool HasStellariumStars(const std::string& Folder) {
    if (!IsDir(Folder)) return false;
    for (const std::string& name : SortedEntries(Folder, false))
        if (::fnmatch("stars_*.cat", name.c_str(), 0) == 0 && name.find("stars_hip_sp") == std::string::npos)
            return true;
    return false;
}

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
        return {}; // no Cartes du Ciel reader in this build
    default:
        return FindAstapCatalog(Hint);
    }
}

// ---------------- text star lists ----------------

uint8_t DetectSeparator(const std::string& Line) {
    for (char c : {'\t', ',', ';', '|'})
        if (Line.find(c) != std::string::npos) return uint8_t(c);
    return 0;
}

std::vector<std::string> SplitStarLine(const std::string& Line, uint8_t Sep) {
    std::vector<std::string> out;
    if (Sep != 0) {
        size_t start = 0;
        for (;;) {
            const size_t p = Line.find(char(Sep), start);
            const std::string field =
                Line.substr(start, p == std::string::npos ? std::string::npos : p - start);
            // Blanks only: a CR or tab inside a tab-separated field is the field's own.
            size_t b = 0, e = field.size();
            while (b < e && (field[b] == ' ' || (Sep != '\t' && field[b] == '\t') || field[b] == '\r'))
                ++b;
            while (e > b &&
                   (field[e - 1] == ' ' || (Sep != '\t' && field[e - 1] == '\t') || field[e - 1] == '\r'))
                --e;
            out.push_back(field.substr(b, e - b));
            if (p == std::string::npos) break;
            start = p + 1;
        }
    } else {
        size_t i = 0;
        while (i < Line.size()) {
            while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t' || Line[i] == '\r'))
                ++i;
            const size_t b = i;
            while (i < Line.size() && Line[i] != ' ' && Line[i] != '\t' && Line[i] != '\r')
                ++i;
            if (i > b) out.push_back(Line.substr(b, i - b));
        }
    }
    return out;
}

bool ParseStarFloat(const std::string& Text, double& Value) {
    std::string t = Trim(Text);
    const size_t comma = t.find(',');
    if (comma != std::string::npos) t[comma] = '.';
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    // Digits, one sign, point and exponent only: "nan", "inf" and hex are no star numbers.
    if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    Value = v;
    return true;
}

bool ParseStarSexagesimal(const std::string& Text, double& Value) {
    std::string t = Trim(Text);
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

bool ParseStarLine(const std::vector<std::string>& Fields, const TStarCsvSpec& Spec, TZorvDbStar& Star) {
    Star = TZorvDbStar{};
    const int32_t n = int32_t(Fields.size());
    if (Spec.RaCol <= 0 || Spec.DecCol <= 0 || Spec.MagCol <= 0) return false;
    if (n < Spec.RaCol || n < Spec.DecCol || n < Spec.MagCol) return false;
    double ra = 0, dec = 0, mag = 0;
    const std::string& raText = Fields[size_t(Spec.RaCol - 1)];
    bool ok;
    if (Spec.RaUnit == 0) {
        ok = ParseStarFloat(raText, ra);
    } else if (Spec.RaUnit == 1) {
        ok = ParseStarFloat(raText, ra);
        ra *= 15;
    } else {
        ok = ParseStarSexagesimal(raText, ra);
        ra *= 15;
    }
    if (!ok) return false;
    const std::string& decText = Fields[size_t(Spec.DecCol - 1)];
    if (!(Spec.DecUnit == 0 ? ParseStarFloat(decText, dec) : ParseStarSexagesimal(decText, dec)))
        return false;
    if (!ParseStarFloat(Fields[size_t(Spec.MagCol - 1)], mag)) return false;
    if (ra < 0 || ra > 360 || std::fabs(dec) > 90 || mag < -30 || mag > 32) return false;
    Star.RA = (ra - std::floor(ra / 360) * 360) * kDeg;
    Star.Dec = dec * kDeg;
    Star.Mag = float(mag);
    Star.Color = NAN;
    double bv = 0;
    if (Spec.ColorCol > 0 && n >= Spec.ColorCol && ParseStarFloat(Fields[size_t(Spec.ColorCol - 1)], bv) &&
        std::fabs(bv) < 10)
        Star.Color = float(bv);
    return true;
}

namespace {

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
    if (Spec.RaCol == 0 || Spec.DecCol == 0) return false;
    double v = 0;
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
    if (Trim(Line).empty()) return true;
    return Line[0] == '!' || Line[0] == '#' || Line[0] == ';';
}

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
    if (!in) throw std::runtime_error("cannot read " + CsvPath);
    std::vector<std::vector<TZorvRec>> cells(size_t(kAstapCells + 1));
    std::string line;
    int64_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (lineNo <= Spec.SkipLines) continue;
        if (IsStarCommentLine(line)) continue;
        if (Spec.Sep == 1) Spec.Sep = DetectSeparator(line);
        TZorvDbStar s;
        if (!ParseStarLine(SplitStarLine(line, Spec.Sep), Spec, s)) {
            ++Skipped;
            continue;
        }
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
    if (in.bad()) throw std::runtime_error("cannot read " + CsvPath);
    if (Written == 0) {
        ErrorText = Translate("no star was read (columns, units or separator?)");
        return false;
    }
    const fs::path out(OutPath);
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    // The new file is complete before it replaces the old one: a failure keeps the old catalogue.
    std::string tmp = OutPath + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot create " + OutPath + ": " + std::strerror(errno));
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
            ok = std::fwrite(magic, 16, 1, f) == 1 && std::fwrite(head.data(), head.size() * 4, 1, f) == 1;
            for (int32_t c = 1; ok && c <= kAstapCells; ++c) {
                const auto& cell = cells[size_t(c)];
                if (!cell.empty()) ok = std::fwrite(cell.data(), cell.size() * sizeof(TZorvRec), 1, f) == 1;
            }
            ok = (std::fflush(f) == 0) && ok;
            ok = (std::fclose(f) == 0) && ok;
        }
    }
    // Own catalogue files are readable like any other file the user writes.
    if (ok) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(tmp.c_str(), 0666 & ~mask);
    }
    if (!ok || std::rename(tmp.c_str(), OutPath.c_str()) != 0) {
        const int err = errno;
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot write " + OutPath + ": " + std::strerror(err));
    }
    return true;
}
