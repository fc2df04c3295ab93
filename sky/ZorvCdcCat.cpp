/*
 * Decodes Cartes du Ciel catalogues in two stages: a fixed-size header yields field positions and
 * lengths, and these then steer the reading of fixed-length binary records. Lengths that would run
 * past the record are zeroed in the first stage, so the field readers test only for presence and
 * rely on the caller to pass a complete record. The finder functions probe candidate headers with
 * the same parser and hand back a path; the nebula loader parses that header again before it turns
 * usable records into deep-sky objects. No state is kept between calls.
 */
#include "ZorvCdcCat.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ZorvSkyText.h"
#include "uCommon.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Goes through memcpy because header values sit at unaligned offsets such as 66. The bytes are
// taken in the host's order, which agrees with the low-byte-first CdcFieldInt on a little-endian
// machine.
int32_t I32(const uint8_t* P) {
    uint32_t v;
    std::memcpy(&v, P, 4);
    return int32_t(v);
}
double F64(const uint8_t* P) {
    double v;
    std::memcpy(&v, P, 8);
    return v;
}

// A text that fills all N bytes needs no terminator; a shorter one ends at its first zero byte,
// and whatever follows that byte is ignored.
std::string ZeroText(const uint8_t* P, size_t N) {
    size_t n = 0;
    while (n < N && P[n] != 0)
        ++n;
    return TrimSky(std::string(reinterpret_cast<const char*>(P), n));
}

// The range test comes first so that FieldLen is not indexed outside 1..40. After ReadCdcHeader a
// positive length also means that the field lies inside RecLen.
bool FieldPresent(const TZorvCdcHeader& H, int32_t I) {
    return I >= 1 && I <= 40 && H.FieldLen[I] > 0;
}

// A dot in front of the last slash belongs to a folder, so "a.b/c" has no extension. The result
// keeps its dot, as in ".hdr".
std::string LowerExtension(const std::string& Path) {
    const size_t slash = Path.find_last_of('/');
    const size_t dot = Path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return AsciiLowerCase(Path.substr(dot));
}

} // namespace

// The early exits leave Header in its default state, but the final plausibility test can return
// false with Header filled in. Callers must go by the return value, not by the fields.
bool ReadCdcHeader(const std::string& FileName, TZorvCdcHeader& Header) {
    Header = TZorvCdcHeader{};
    if (!SkyFileExists(FileName)) return false;
    std::ifstream in(FileName, std::ios::binary);
    uint8_t b[kCdcHeaderSize];
    if (!in.read(reinterpret_cast<char*>(b), kCdcHeaderSize)) return false;
    // The file opens with the size of its own header, so any other number marks a foreign or
    // differently laid out file.
    if (I32(b) != kCdcHeaderSize) return false;
    const std::string sig(reinterpret_cast<const char*>(b + 4), 8);
    if (sig.compare(0, 3, "CDC") != 0) return false;
    // Seven characters name the kind, padded with a blank where needed, hence "CDCVAR " with its
    // trailing space. The eighth is the format digit, which does not affect the return value;
    // FindCdcHeader and ReadCdcNebulae test it themselves.
    const std::string kind = sig.substr(0, 7);
    Header.Kind = kind == "CDCSTAR"   ? 1
                  : kind == "CDCVAR " ? 2
                  : kind == "CDCDBL " ? 3
                  : kind == "CDCNEB " ? 4
                  : kind == "CDCLINE" ? 5
                                      : 0;
    Header.Version1 = sig[7] == '1';
    Header.FileName = FileName;
    const size_t slash = FileName.find_last_of('/');
    Header.Folder = slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    Header.Name = name;
    Header.ShortName = ZeroText(b + 12, 4);
    Header.LongName = ZeroText(b + 16, 50);
    Header.RecLen = I32(b + 66);
    Header.Layout = I32(b + 70);
    Header.Epoch = F64(b + 82);
    Header.MagMax = F64(b + 90);
    Header.SizeUnit = I32(b + 102);
    Header.PmSingle = I32(b + 170) != 0;
    for (int32_t i = 1; i <= 40; ++i) {
        const int32_t pos = I32(b + 206 + 4 * (i - 1));
        // The end of the field is computed in 64 bits so that a huge position cannot overflow.
        // With RecLen 60, position 57 and length 4 end at byte 60 and pass; position 58 would end
        // at 61, so the field becomes absent.
        int32_t len = I32(b + 426 + 4 * (i - 1));
        // Positions are 1-based: a position of 0 would start before the record.
        if (len < 0 || pos < 1 || int64_t(pos) + len - 1 > int64_t(Header.RecLen)) len = 0;
        Header.FieldPos[i] = pos;
        Header.FieldLen[i] = len;
    }
    for (int32_t i = 1; i <= 35; ++i)
        Header.Labels[i] = ZeroText(b + 646 + 11 * (i - 1), 11);
    // Fields 1 and 2 hold the coordinates and are later read without a presence test, so they must
    // be four bytes long here. The lower bound on RecLen also keeps it valid as a divisor when
    // records are counted.
    return Header.Kind != 0 && Header.RecLen > 8 && Header.RecLen < 4096 && Header.FieldLen[1] == 4 &&
           Header.FieldLen[2] == 4;
}

std::string FindCdcHeader(const std::string& Folder, int32_t Kind) {
    if (!SkyDirExists(Folder)) return {};
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder, ec))
        if (LowerExtension(e.path().filename().string()) == ".hdr")
            names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the choice the same on every run when several
    // headers match.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        TZorvCdcHeader h;
        const std::string path = SkyJoin(Folder, n);
        if (ReadCdcHeader(path, h) && h.Kind == Kind && h.Version1) return path;
    }
    return {};
}

// Builds the value from the low byte up: bytes 10 27 hex give 0x2710, or 10000. Bytes beyond the
// fourth are ignored, an absent field reads as 0, and short fields are not sign-extended, so a
// single FF gives 255.
uint32_t CdcFieldInt(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I) {
    if (!FieldPresent(Header, I)) return 0;
    const int32_t n = std::min(Header.FieldLen[I], 4);
    uint32_t v = 0;
    for (int32_t k = 0; k < n; ++k)
        v |= uint32_t(Record[Header.FieldPos[I] - 1 + k]) << (8 * k);
    return v;
}

int16_t CdcFieldInt16(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I) {
    if (!FieldPresent(Header, I)) return 0;
    const int32_t n = std::min(Header.FieldLen[I], 2);
    uint16_t v = 0;
    for (int32_t k = 0; k < n; ++k)
        v = uint16_t(v | (uint16_t(Record[Header.FieldPos[I] - 1 + k]) << (8 * k)));
    return int16_t(v);
}

// Reinterprets the four bytes as a float without numeric conversion; an absent field therefore
// gives 0.0.
float CdcFieldSingle(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I) {
    const uint32_t v = CdcFieldInt(Header, Record, I);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

std::string CdcFieldText(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I) {
    if (!FieldPresent(Header, I)) return {};
    return ZeroText(Record + Header.FieldPos[I] - 1, size_t(Header.FieldLen[I]));
}

// Magnitudes are stored in thousandths: 12340 gives 12.34. The filler 32767 would be 32.767, so
// everything above 32 counts as unknown and becomes NaN.
double CdcFieldMag(const TZorvCdcHeader& Header, const uint8_t* Record, int32_t I) {
    if (!FieldPresent(Header, I)) return std::numeric_limits<double>::quiet_NaN();
    const double v = CdcFieldInt16(Header, Record, I) / 1000.0;
    return v > 32 ? std::numeric_limits<double>::quiet_NaN() : v;
}

std::string FindCdcNebulaHeader(const std::string& Path) {
    const std::string p = TrimSky(Path);
    if (p.empty()) return {};
    // A path to an existing file must itself be a nebula header; its neighbours are not searched.
    // Only a path that is no file is treated as a folder, first directly and then through the two
    // usual subfolders.
    if (SkyFileExists(p)) {
        TZorvCdcHeader h;
        if (LowerExtension(p) == ".hdr" && ReadCdcHeader(p, h) && h.Kind == 4) return p;
        return {};
    }
    std::string r = FindCdcHeader(p, 4);
    if (r.empty()) r = FindCdcHeader(SkyJoin(p, "openngc"), 4);
    if (r.empty()) r = FindCdcHeader(SkyJoin(p, "cat/openngc"), 4);
    return r;
}

bool ReadCdcNebulae(const std::string& HdrFile, TZorvDsos& Objects, std::string& ErrorText, bool Append) {
    ErrorText.clear();
    if (!Append) Objects.clear();
    TZorvCdcHeader h;
    if (!ReadCdcHeader(HdrFile, h) || h.Kind != 4 || !h.Version1) {
        ErrorText = "not a nebula catalogue of Cartes du Ciel: " + HdrFile;
        return false;
    }
    if (h.Layout != 1 && h.Layout != 50 && h.Layout != 184) {
        ErrorText = fmt::sprintf("%s: %d files - too large for the simulator (use a smaller catalogue)",
                                 h.LongName, h.Layout);
        return false;
    }
    int32_t messierField = 0;
    // Label i describes field i. The loop does not stop at a match, so the last present column
    // labelled "M" is used.
    for (int32_t i = 16; i <= 25; ++i)
        if (AsciiSameText(h.Labels[i], "M") && FieldPresent(h, i)) messierField = i;
    std::vector<std::string> files;
    // A single-file catalogue has no number in its name. Otherwise the region number is
    // zero-padded: region 7 of "ngc" is "ngc07.dat" with 50 files and "ngc007.dat" with 184.
    if (h.Layout == 1)
        files.push_back(h.Folder + h.Name + ".dat");
    else
        for (int32_t k = 1; k <= h.Layout; ++k)
            files.push_back(h.Folder + h.Name + fmt::sprintf(h.Layout == 50 ? "%.2d" : "%.3d", k) + ".dat");
    const size_t before = Objects.size();
    std::vector<uint8_t> data;
    for (const std::string& file : files) {
        if (!SkyFileExists(file)) continue;
        std::ifstream in(file, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Integer division drops an incomplete record at the end, which keeps the promise that the
        // field readers get RecLen bytes: 205 bytes at RecLen 100 give two records.
        const size_t count = data.size() / size_t(h.RecLen);
        if (Objects.capacity() < Objects.size() + count) Objects.reserve(Objects.size() + count + 1024);
        for (size_t r = 0; r < count; ++r) {
            const uint8_t* rec = data.data() + r * size_t(h.RecLen);
            TZorvDso d;
            // The cast to a signed byte turns FF into -1, which the switch accepts as an object of
            // another kind. An absent type field reads as 0 and ends up there too.
            const int8_t type = FieldPresent(h, 4) ? int8_t(CdcFieldInt(h, rec, 4) & 0xFF) : 0;
            switch (type) {
            case 1:
                d.Kind = zdkGalaxy;
                break;
            case 2:
                d.Kind = zdkOpenCluster;
                break;
            case 3:
                d.Kind = zdkGlobular;
                break;
            case 4:
                d.Kind = zdkPlanetary;
                break;
            case 5:
            case 6:
                d.Kind = zdkNebula;
                break;
            case 0:
            case 12:
            case -1:
                d.Kind = zdkOther;
                break;
            default:
                // Continues the record loop, not the switch, so a record of an unlisted type is
                // dropped.
                continue;
            }
            d.Name = CdcFieldText(h, rec, 3);
            if (d.Name.empty()) continue;
            // Both angles are stored in milliarcseconds, 3600000 to the degree. Declination is
            // counted from the south pole to stay positive: 324000000 is 90 degrees, less 90 gives
            // the equator.
            d.RA = CdcFieldInt(h, rec, 1) / 3600000.0 * kDeg;
            d.Dec = (CdcFieldInt(h, rec, 2) / 3600000.0 - 90.0) * kDeg;
            // Units per degree: the record's own field 9 outranks the header, and a value below 1
            // falls back to arcminutes. With 3600 units, a size of 90 becomes 90 * 60 / 3600 = 1.5
            // arcminutes.
            double u = h.SizeUnit;
            if (FieldPresent(h, 9)) u = CdcFieldInt16(h, rec, 9);
            if (u < 1) u = 60;
            d.MajAx = FieldPresent(h, 7) ? CdcFieldSingle(h, rec, 7) * 60.0 / u : 0;
            d.MinAx = FieldPresent(h, 8) ? CdcFieldSingle(h, rec, 8) * 60.0 / u : 0;
            if (std::isnan(d.MajAx) || d.MajAx < 0) d.MajAx = 0;
            if (std::isnan(d.MinAx) || d.MinAx <= 0) d.MinAx = d.MajAx;
            const int16_t pa = CdcFieldInt16(h, rec, 10);
            d.PosAng = FieldPresent(h, 10) && pa != 32767 ? pa : 0;
            d.Mag = CdcFieldMag(h, rec, 5);
            d.SurfBr = CdcFieldMag(h, rec, 6);
            const std::string cls = CdcFieldText(h, rec, 12);
            d.Smooth = d.Kind == zdkGalaxy && (cls.compare(0, 1, "E") == 0 || cls.compare(0, 2, "S0") == 0);
            if (messierField > 0) {
                const auto m = SkyInt(CdcFieldText(h, rec, messierField));
                if (m && *m > 0 && *m <= INT32_MAX) d.Messier = fmt::format("M{}", *m);
            }
            Objects.push_back(std::move(d));
        }
    }
    Objects.shrink_to_fit();
    // Compared with the count at entry, because in append mode the list may already hold objects
    // that say nothing about this catalogue.
    if (Objects.size() == before) {
        ErrorText = "no object in " + HdrFile;
        return false;
    }
    return true;
}
