/*
 * Turns FITS, XISF and camera RAW files into a TQXFrame of 16-bit interleaved samples with its
 * metadata. LoadImageFile chooses the path: XISF and RAW arrive as planes of doubles that
 * PlanesToFrame scales and rounds, and whatever is neither goes to ReadFitsStream. That function
 * reads the header, checks dimensions and data length, then converts the big-endian samples either
 * while streaming or from a complete copy in memory. Pixels come first and metadata second on all
 * paths, and the metadata left from a frame's previous use is reset. Failures are reported as
 * exceptions.
 */
#include "uFitsReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/printf.h>

#include "uTranslate.h"
#include "uXisfRaw.h"

const char* const XisfRawMask =
    "*.xisf;*.cr2;*.cr3;*.crw;*.nef;*.nrw;*.arw;*.dng;*.orf;*.rw2;*.raf;*.pef;*.srw";

namespace {

// A FITS header consists of 80-character cards, 36 of them to a block of 2880 bytes.
constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;

// Control characters are stripped along with blanks. The comparison is unsigned so that bytes from
// 128 upwards, as in UTF-8 text, are kept.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

bool SameText(const std::string& a, const std::string& b) {
    return Upper(a) == Upper(b);
}

// The result includes the dot, so "M31.FITS" gives ".fits". A dot before the last slash belongs to
// a directory: "/data.d/image" has no extension and gives an empty string.
std::string LowerExt(const std::string& FileName) {
    const size_t slash = FileName.find_last_of('/');
    const size_t dot = FileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string e = FileName.substr(dot);
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return e;
}

// The whole text must be one integer within range; "12.0", "12 s", "3000000000" and an empty text
// all give Default. The plus sign is skipped by hand because from_chars does not accept it.
int32_t ParseInt(const std::string& Text, int32_t Default) {
    const std::string t = Trim(Text);
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (b != e && *b == '+') ++b;
    int32_t v = 0;
    const auto r = std::from_chars(b, e, v);
    return (r.ec == std::errc() && r.ptr == e && b != e) ? v : Default;
}

// Round to nearest (ties to even) into an Int32; Default for NaN, clamped at the type's range.
int32_t RoundInt(double v, int32_t Default) {
    if (std::isnan(v)) return Default;
    v = std::nearbyint(v);
    // The range is tested before the cast, since converting a double outside the range of int32_t
    // is undefined.
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483648.0) return -2147483647 - 1;
    return int32_t(v);
}

bool IsEndCard(const char* Card) {
    return Trim(std::string(Card, 8)) == "END";
}

// Value of one card when its keyword matches; false when it does not.
bool CardValue(const char* Card, size_t Len, const std::string& KeyUpper, std::string& Value) {
    // The equals sign must stand in the ninth column, which rules out ordinary comment cards.
    // Value is left untouched when the result is false.
    if (Len < 9 || Card[8] != '=') return false;
    if (Upper(Trim(std::string(Card, 8))) != KeyUpper) return false;
    const std::string raw =
        Len > 10 ? Trim(std::string(Card + 10, std::min<size_t>(Len - 10, 70))) : std::string();
    if (!raw.empty() && raw[0] == '\'') {
        std::string v;
        for (size_t i = 1; i < raw.size(); ++i) {
            // Within quotes a doubled quote stands for one character and a lone quote ends the
            // text: 'It''s L / R' reads as It's L / R. A slash inside the quotes is thus not taken
            // for the start of a comment.
            if (raw[i] == '\'') {
                if (i + 1 < raw.size() && raw[i + 1] == '\'') {
                    v += '\'';
                    ++i;
                    continue;
                }
                break;
            }
            v += raw[i];
        }
        // Trailing blanks inside the quotes are padding in FITS; leading ones are part of the
        // value and stay.
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        Value = v;
    } else {
        // An unquoted value ends at the comment slash, so "30.0 / seconds" gives "30.0".
        const size_t slash = raw.find('/');
        Value = slash == std::string::npos ? raw : Trim(raw.substr(0, slash));
    }
    return true;
}

// The cards in file order, without END, and typed access to them. A lookup scans from the front,
// so the first of several cards with the same keyword counts. Float and Int give Default for a
// missing or unreadable value.
struct FitsHeader {
    std::vector<std::string> Cards;
    std::string Get(const char* Key) const { return FitsCardValue(Cards, Key); }
    double Float(const char* Key, double Default) const { return ParseFitsFloat(Get(Key), Default); }
    int32_t Int(const char* Key, int32_t Default) const { return ParseInt(Get(Key), Default); }
};

// Reads whole blocks, so the padding after END is consumed too and the stream stands at the first
// data byte on return. ReadFitsStream relies on that position and does not seek to the data
// itself.
void ReadHeader(std::istream& S, FitsHeader& H) {
    char block[kBlock];
    bool first = true;
    for (;;) {
        S.read(block, kBlock);
        if (size_t(S.gcount()) < kBlock) throw EFitsError(Translate("FITS: incomplete header"));
        // The signature is tested in the first block, so a file of another kind is refused after
        // 2880 bytes instead of being searched for END.
        if (first && std::strncmp(block, "SIMPLE", 6) != 0)
            throw EFitsError(Translate("FITS: SIMPLE is missing (not a FITS file)"));
        first = false;
        for (size_t i = 0; i < kBlock; i += kCard) {
            if (IsEndCard(block + i)) return;
            H.Cards.emplace_back(block + i, kCard);
        }
    }
}

// Bytes left in the stream from its position; -1 when it cannot tell (not seekable).
int64_t Remaining(std::istream& S) {
    const std::streampos pos = S.tellg();
    if (pos == std::streampos(-1)) return -1;
    S.seekg(0, std::ios::end);
    const std::streampos end = S.tellg();
    S.seekg(pos);
    // A failed seek leaves the stream in an error state in which later reads would deliver
    // nothing. The state is therefore cleared before returning to the old position.
    if (end == std::streampos(-1) || !S) {
        S.clear();
        S.seekg(pos);
        return -1;
    }
    return int64_t(end - pos);
}

// Reads exactly Need bytes; false when the stream ends first, so a lying header cannot force a
// giant allocation.
bool ReadData(std::istream& S, int64_t Need, std::unique_ptr<uint8_t[]>& Buf) {
    const int64_t left = Remaining(S);
    if (left >= 0) { // checked against Need by the caller already
        if (left < Need) return false;
        Buf.reset(new uint8_t[size_t(Need) + 1]);
        S.read(reinterpret_cast<char*>(Buf.get()), std::streamsize(Need));
        return S.gcount() == Need;
    }
    // Without a length the buffer grows only with the bytes that really arrive.
    std::vector<uint8_t> v;
    constexpr int64_t kChunk = 1 << 20;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    while (int64_t(v.size()) < Need) {
        const int64_t step = std::min<int64_t>(kChunk, Need - int64_t(v.size()));
        S.read(chunk.get(), std::streamsize(step));
        const auto got = S.gcount();
        v.insert(v.end(), chunk.get(), chunk.get() + got);
        if (got < step) return false;
    }
    Buf.reset(new uint8_t[v.size() + 1]);
    std::memcpy(Buf.get(), v.data(), v.size());
    return true;
}

// Reads one sample in the big-endian order of FITS data. The bytes are swapped unconditionally,
// which presumes a little-endian host. Using memcpy allows unaligned addresses and is a defined
// way to reinterpret bits as another type.
template <typename T> inline T LoadBE(const uint8_t* p);
template <> inline uint8_t LoadBE<uint8_t>(const uint8_t* p) {
    return *p;
}
template <> inline int16_t LoadBE<int16_t>(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    // The swap is done on the unsigned value and the sign appears with the final conversion: the
    // bytes FF FE become 0xFFFE, which is -2.
    return int16_t(__builtin_bswap16(v));
}
template <> inline int32_t LoadBE<int32_t>(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return int32_t(__builtin_bswap32(v));
}
template <> inline float LoadBE<float>(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    // The bits are put in order while still an integer, so no float with scrambled bits is ever
    // loaded.
    v = __builtin_bswap32(v);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
template <> inline double LoadBE<double>(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    double f;
    std::memcpy(&f, &v, 8);
    return f;
}

// Both limits are tested before the cast, which would be undefined outside the range. Halves go to
// the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
inline uint16_t ClampRound(double v) {
    if (!(v > 0)) return 0; // also NaN
    if (v >= 65535) return 65535;
    return uint16_t(std::nearbyint(v));
}

// The stored image: C planes one after the other, each of H rows with W samples. BottomUp means
// that the first stored row is the frame's last.
struct Geometry {
    int32_t W, H, C;
    bool BottomUp;
};

// The physical value is stored * BScale + BZero. Scale then stretches it to the 16-bit range: 1
// leaves it as it is, 65535 is for images normalised to 0..1.
struct Scaling {
    double BScale, BZero, Scale;
    bool Float;
    // Integers with BSCALE 1 and an integral BZERO need no floating point at all.
    bool IntPath() const {
        // The limit on BZero guarantees that it fits the 64-bit integer used in ConvertRow, with
        // plenty of room for the sum.
        return !Float && BScale == 1.0 && BZero == std::nearbyint(BZero) && std::fabs(BZero) < 2147483648.0;
    }
};

// One stored row of W samples into the frame, Stride samples apart.
template <typename T>
void ConvertRow(const uint8_t* Src, size_t W, size_t Stride, const Scaling& S, uint16_t* Dst) {
    if (S.IntPath()) {
        const int64_t zero = int64_t(S.BZero);
        // Unsigned 16-bit data is stored in FITS as signed values with BZERO 32768. Adding 32768
        // modulo 65536 amounts to flipping the top bit: a stored -32768 is 0x8000 and becomes 0, a
        // stored 0 becomes 32768. The result cannot leave the range, so no clamping is needed.
        if (sizeof(T) == 2 && zero == 32768 && Stride == 1) {
            for (size_t x = 0; x < W; ++x) {
                uint16_t v;
                std::memcpy(&v, Src + x * 2, 2);
                Dst[x] = uint16_t(__builtin_bswap16(v) ^ 0x8000u);
            }
            return;
        }
        for (size_t x = 0; x < W; ++x) {
            // The sum is formed in 64 bits so that a 32-bit sample plus the offset cannot overflow
            // before it is clamped.
            const int64_t v = int64_t(LoadBE<T>(Src + x * sizeof(T))) + zero;
            Dst[x * Stride] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
        }
        return;
    }
    for (size_t x = 0; x < W; ++x) {
        double v = double(LoadBE<T>(Src + x * sizeof(T))) * S.BScale + S.BZero;
        // Floating-point FITS marks blank pixels with NaN, which become 0. An infinite sample also
        // becomes 0, not 65535.
        if (!std::isfinite(v)) v = 0;
        Dst[x * Stride] = ClampRound(v * S.Scale);
    }
}

// Rearranges plane after plane into interleaved samples. With 100 x 50 pixels and 3 planes, row 2
// of plane 1 starts at sample (1 * 50 + 2) * 100 = 5200 in Raw and goes to Out from sample 2 * 100
// * 3 + 1 = 601 in steps of 3.
template <typename T>
void ConvertPlanes(const uint8_t* Raw, const Geometry& G, const Scaling& S, uint16_t* Out) {
    const size_t W = size_t(G.W);
    for (int32_t p = 0; p < G.C; ++p)
        for (int32_t y = 0; y < G.H; ++y) {
            const int32_t sy = G.BottomUp ? G.H - 1 - y : y;
            const uint8_t* src = Raw + ((size_t(p) * size_t(G.H) + size_t(sy)) * W) * sizeof(T);
            ConvertRow<T>(src, W, size_t(G.C), S, Out + size_t(y) * W * size_t(G.C) + size_t(p));
        }
}

// Reads the stored rows in pieces of a small buffer and converts each into its frame row, so
// that no second frame-sized buffer is needed. False when the stream ends early.
template <typename T>
bool StreamPlanes(std::istream& In, const Geometry& G, const Scaling& S, uint16_t* Out) {
    const size_t W = size_t(G.W);
    const size_t rowBytes = W * sizeof(T);
    // About 1 MiB per read but at least one row. With 4000 samples of 2 bytes a row has 8000 bytes
    // and a piece 131 rows.
    const size_t rowsPerChunk = std::max<size_t>(1, (1u << 20) / rowBytes);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[rowsPerChunk * rowBytes]);
    for (int32_t p = 0; p < G.C; ++p)
        for (int32_t r = 0; r < G.H;) {
            // The last piece of a plane is cut to the rows that remain, so a read does not run
            // into the next plane. The inner loop advances r.
            const size_t rows = std::min<size_t>(rowsPerChunk, size_t(G.H - r));
            In.read(reinterpret_cast<char*>(buf.get()), std::streamsize(rows * rowBytes));
            if (size_t(In.gcount()) != rows * rowBytes) return false;
            for (size_t k = 0; k < rows; ++k, ++r) {
                const int32_t y = G.BottomUp ? G.H - 1 - r : r;
                ConvertRow<T>(buf.get() + k * rowBytes, W, size_t(G.C), S,
                              Out + size_t(y) * W * size_t(G.C) + size_t(p));
            }
        }
    return true;
}

// Gives the largest finite physical value, or 0 when none is positive. ReadFitsStream uses it to
// recognise normalised images.
template <typename T> double MaxPhysical(const uint8_t* Raw, size_t N, double BScale, double BZero) {
    double m = 0;
    for (size_t i = 0; i < N; ++i) {
        const double v = double(LoadBE<T>(Raw + i * sizeof(T))) * BScale + BZero;
        if (std::isfinite(v) && v > m) m = v;
    }
    return m;
}

std::ifstream OpenRead(const std::string& FileName) {
    RequireRegularFile(FileName);
    std::ifstream in(FileName, std::ios::binary);
    if (!in)
        throw EFOpenError(
            fmt::sprintf(Translate("Cannot open file \"%s\". %s"), FileName, std::strerror(errno)));
    return in;
}

} // namespace

// A missing keyword and one with an empty value both give an empty string.
std::string FitsCardValue(const std::vector<std::string>& Cards, const std::string& Keyword) {
    const std::string key = Upper(Trim(Keyword));
    std::string v;
    for (const std::string& c : Cards)
        if (CardValue(c.data(), c.size(), key, v)) return v;
    return {};
}

double ParseFitsFloat(const std::string& Text, double Default) {
    std::string t = Upper(Trim(Text));
    // FITS permits D as the exponent letter, which from_chars does not know: 1.5D3 is read as
    // 1.5E3, or 1500.
    if (const size_t d = t.find('D'); d != std::string::npos) t[d] = 'E';
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (b != e && *b == '+') ++b;
    double v = 0;
    const auto r = std::from_chars(b, e, v);
    // The finiteness test is needed because from_chars also accepts the words for infinity and
    // NaN.
    if (r.ec != std::errc() || r.ptr != e || b == e || !std::isfinite(v)) return Default;
    return v;
}

// Accepts a date in the form YYYY-MM-DD, alone or followed by T and a time hh:mm:ss with optional
// decimals. Value is written on success and otherwise left as it was.
bool ParseFitsDateTime(const std::string& Text, TDateTime& Value) {
    const std::string t = Trim(Text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    auto num = [&](size_t pos, size_t len, int& out) {
        // The number must fill its field completely, and a field that reaches beyond the text is
        // refused before it is read.
        if (pos + len > t.size()) return false;
        const auto r = std::from_chars(t.data() + pos, t.data() + pos + len, out);
        return r.ec == std::errc() && r.ptr == t.data() + pos + len;
    };
    if (!num(0, 4, y) || t.size() < 10 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    if (t.size() > 10) {
        if (t[10] != 'T' || t.size() < 19 || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) ||
            t[16] != ':')
            return false;
        const char* b = t.data() + 17;
        const auto r = std::from_chars(b, t.data() + t.size(), s);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
        // Seconds below 61 are allowed to admit a leap second, which then runs over into the next
        // minute.
        if (h > 23 || mi > 59 || s < 0 || s >= 61) return false;
    }
    // EncodeDateTime takes whole seconds, so the seconds with their fraction are added as a part
    // of a day: 43.2 s is 0.0005.
    Value = EncodeDateTime(y, mo, d, h, mi) + s / 86400.0;
    return true;
}

// Header and data length are checked before Frame is resized, so an unsuitable or truncated file
// leaves it unchanged. A read error in the middle of streaming is the exception: by then the frame
// has its new size and part of its pixels.
void ReadFitsStream(std::istream& Stream, TQXFrame& Frame) {
    FitsHeader H;
    ReadHeader(Stream, H);

    const int32_t bitpix = H.Int("BITPIX", 0);
    const int32_t naxis = H.Int("NAXIS", 0);
    const int32_t n1 = H.Int("NAXIS1", 0);
    const int32_t n2 = H.Int("NAXIS2", 0);
    // A third axis counts just when NAXIS is 3. The value 1 for two axes lets mono and colour
    // images share the code below.
    const int32_t n3 = naxis == 3 ? H.Int("NAXIS3", 1) : 1;
    if ((naxis != 2 && naxis != 3) || n1 < 1 || n2 < 1 || (n3 != 1 && n3 != 3) ||
        int64_t(n1) * int64_t(n2) * int64_t(n3) > TQXFrame::kMaxSamples)
        throw EFitsError(
            fmt::sprintf(Translate("FITS: unsupported dimensions (NAXIS=%d, %dx%dx%d)"), naxis, n1, n2, n3));
    size_t sampleSize;
    switch (bitpix) {
    case 8:
        sampleSize = 1;
        break;
    case 16:
        sampleSize = 2;
        break;
    case 32:
        sampleSize = 4;
        break;
    case -32:
        sampleSize = 4;
        break;
    case -64:
        sampleSize = 8;
        break;
    default:
        throw EFitsError(fmt::sprintf(Translate("FITS: unsupported BITPIX %d"), bitpix));
    }
    const double bzero = H.Float("BZERO", 0);
    const double bscale = H.Float("BSCALE", 1);
    const bool bottomUp = SameText(H.Get("ROWORDER"), "BOTTOM-UP");

    const int64_t n = int64_t(n1) * n2 * n3;
    const int64_t needBytes = n * int64_t(sampleSize);
    const Geometry g{n1, n2, n3, bottomUp};
    Scaling sc{bscale, bzero, 1, bitpix < 0};
    const int64_t left = Remaining(Stream);
    // Comparing sizes first means that a short file with large axes in its header fails without a
    // large allocation.
    if (left >= 0 && left < needBytes) throw EFitsError(Translate("FITS: incomplete data"));
    if (bitpix > 0 && left >= 0) {
        // The stream is known to hold all the data, so the frame can be filled while reading;
        // only a failing device could still cut the read short.
        Frame.SetSize(n1, n2, n3);
        uint16_t* out = Frame.Data.data();
        const bool ok = bitpix == 8    ? StreamPlanes<uint8_t>(Stream, g, sc, out)
                        : bitpix == 16 ? StreamPlanes<int16_t>(Stream, g, sc, out)
                                       : StreamPlanes<int32_t>(Stream, g, sc, out);
        if (!ok) throw EFitsError(Translate("FITS: incomplete data"));
    } else {
        // Floating-point samples must be complete in memory because their scale depends on the
        // maximum of the whole image. Integer samples come here when the stream cannot tell its
        // length.
        std::unique_ptr<uint8_t[]> raw;
        if (!ReadData(Stream, needBytes, raw)) throw EFitsError(Translate("FITS: incomplete data"));
        if (bitpix < 0) {
            const double m = bitpix == -32 ? MaxPhysical<float>(raw.get(), size_t(n), bscale, bzero)
                                           : MaxPhysical<double>(raw.get(), size_t(n), bscale, bzero);
            // A sample of 0.5 becomes 32767.5 and is rounded to 32768. An image without positive
            // values also takes this branch, but its samples end up as 0 with either scale.
            if (m <= 1) sc.Scale = 65535; // normalised image
        }
        Frame.SetSize(n1, n2, n3);
        uint16_t* out = Frame.Data.data();
        switch (bitpix) {
        case 8:
            ConvertPlanes<uint8_t>(raw.get(), g, sc, out);
            break;
        case 16:
            ConvertPlanes<int16_t>(raw.get(), g, sc, out);
            break;
        case 32:
            ConvertPlanes<int32_t>(raw.get(), g, sc, out);
            break;
        case -32:
            ConvertPlanes<float>(raw.get(), g, sc, out);
            break;
        default:
            ConvertPlanes<double>(raw.get(), g, sc, out);
            break;
        }
    }

    Frame.MaxADU = bitpix == 8 ? 255 : 65535;
    Frame.BinX = std::max(1, H.Int("XBINNING", 1));
    Frame.BinY = std::max(1, H.Int("YBINNING", 1));
    Frame.StartX = Frame.StartY = 0;
    Frame.BayerOffsetX = Frame.BayerOffsetY = 0;
    // EXPOSURE is consulted when EXPTIME is missing or empty. An EXPTIME that does not read as a
    // number gives 0 without trying the second keyword, unlike the XISF path.
    std::string exp = H.Get("EXPTIME");
    if (exp.empty()) exp = H.Get("EXPOSURE");
    Frame.Exposure = ParseFitsFloat(exp, 0);
    Frame.Gain = RoundInt(H.Float("GAIN", 0), 0);
    Frame.Offset = RoundInt(H.Float("OFFSET", 0), 0);
    // NaN marks an unknown temperature, since 0 is a valid reading.
    Frame.Temperature = H.Float("CCD-TEMP", std::nan(""));
    if (n3 == 3) {
        Frame.SensorType = 1;
    } else {
        const std::string pat = Upper(H.Get("BAYERPAT"));
        // x0 and y0 give the column and row of the red pixel in the 2 x 2 pattern. GRBG has the
        // rows GR and BG, so red is at column 1, row 0.
        const int x0 = (pat == "GRBG" || pat == "BGGR") ? 1 : 0;
        const int y0 = (pat == "GBRG" || pat == "BGGR") ? 1 : 0;
        if (pat == "RGGB" || pat == "GRBG" || pat == "GBRG" || pat == "BGGR") {
            Frame.SensorType = 2;
            // The pattern's position and the offset from the header add up modulo 2, which the
            // exclusive or and the mask compute. GRBG with an XBAYROFF of 1 gives 1 ^ 1 = 0; for
            // larger or negative offsets their parity counts.
            Frame.BayerOffsetX = (H.Int("XBAYROFF", 0) ^ x0) & 1;
            Frame.BayerOffsetY = (H.Int("YBAYROFF", 0) ^ y0) & 1;
        } else {
            Frame.SensorType = 0;
        }
    }
    // A reused frame must not keep the previous image's time, number or cards: a re-saved file
    // would carry them as its own.
    Frame.DateObs = 0;
    Frame.FrameNo = 0;
    Frame.StartTick = 0;
    Frame.ExtraCards.clear();
    TDateTime t;
    // A missing or unreadable date leaves DateObs at the 0 set above.
    if (ParseFitsDateTime(H.Get("DATE-OBS"), t)) Frame.DateObs = t;
}

bool IsXisfOrRawFile(const std::string& FileName) {
    return LowerExt(FileName) == ".xisf" || IsRawFile(FileName);
}

// A path that stat cannot examine passes, and the code that opens the file reports the reason. The
// test has to come before opening because opening a named pipe for reading can block until a
// writer appears. Symbolic links are followed, so a link to a regular file is accepted.
void RequireRegularFile(const std::string& FileName) {
    struct stat st {};
    if (::stat(FileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw EFOpenError(fmt::sprintf(Translate("\"%s\" is not a regular file"), FileName));
}

void LoadImageFile(const std::string& FileName, TQXFrame& Frame) {
    RequireRegularFile(FileName); // the XISF and RAW readers open it too
    if (IsXisfOrRawFile(FileName)) {
        LoadXisfOrRaw(FileName, Frame);
        return;
    }
    // FITS is the fallback for all other names. The extension is not checked here; the SIMPLE test
    // in ReadHeader decides.
    std::ifstream in = OpenRead(FileName);
    ReadFitsStream(in, Frame);
}

// Whatever does not end in .xisf is handed to the RAW reader, so the caller should have asked
// IsXisfOrRawFile before.
void LoadXisfOrRaw(const std::string& FileName, TQXFrame& Frame) {
    if (LowerExt(FileName) == ".xisf")
        XisfToFrame(FileName, Frame);
    else
        RawToFrame(FileName, Frame);
}

// A missing keyword and a header that ends early both give an empty string; a file that cannot be
// opened raises an exception. The SIMPLE signature is not tested here.
std::string ReadFitsKeyword(const std::string& FileName, const std::string& Keyword) {
    std::ifstream in = OpenRead(FileName);
    const std::string key = Upper(Trim(Keyword));
    char block[kBlock];
    std::string v;
    // Cards are examined as they arrive; the first match is the answer, as it would be over
    // the collected header, and no header has to be held in memory.
    for (;;) {
        in.read(block, kBlock);
        if (size_t(in.gcount()) < kBlock) return {};
        for (size_t i = 0; i < kBlock; i += kCard) {
            if (IsEndCard(block + i)) return {};
            if (CardValue(block + i, kCard, key, v)) return v;
        }
    }
}

// The text consists of description and mask pairs separated by bars, so Rest must continue with a
// description.
std::string ImageOpenFilter(const std::string& Rest) {
    return std::string("FITS, XISF, RAW|*.fits;*.fit;*.fts;") + XisfRawMask + "|" + Rest;
}

// All planes used are checked before Frame is resized, so a mismatch leaves it unchanged. One or
// two planes give a mono frame from the first; with more than three, the first three are used. The
// pointers to the planes used must not be null.
void PlanesToFrame(const std::vector<const TDoubleImage*>& Planes, double Factor, TQXFrame& Frame) {
    if (Planes.empty() || !Planes[0]) throw Exception("image without planes");
    const int32_t w = DoubleImageWidth(*Planes[0]);
    const int32_t h = DoubleImageHeight(*Planes[0]);
    const int32_t c = Planes.size() < 3 ? 1 : 3;
    for (int32_t p = 0; p < c; ++p) {
        const TDoubleImage& img = *Planes[size_t(p)];
        if (DoubleImageHeight(img) != h) throw Exception("image planes differ in size");
        // Every row is measured because the rows of a TDoubleImage are separate vectors and could
        // differ in length.
        for (const auto& row : img)
            if (int32_t(row.size()) != w) throw Exception("image planes differ in size");
    }
    Frame.SetSize(w, h, c);
    for (int32_t p = 0; p < c; ++p) {
        const TDoubleImage& img = *Planes[size_t(p)];
        for (int32_t y = 0; y < h; ++y) {
            uint16_t* dst = Frame.Row(y) + p;
            const double* src = img[size_t(y)].data();
            for (int32_t x = 0; x < w; ++x)
                dst[size_t(x) * size_t(c)] = ClampRound(src[x] * Factor);
        }
    }
}

// Provides neutral values for what an XISF or RAW file may not state, so it must run before the
// callers fill in their metadata. MaxADU and SensorType are not reset here; both callers set them
// afterwards.
void ClearFrameMeta(TQXFrame& Frame) {
    Frame.BinX = Frame.BinY = 1;
    Frame.StartX = Frame.StartY = 0;
    Frame.BayerOffsetX = Frame.BayerOffsetY = 0;
    Frame.Exposure = 0;
    Frame.Gain = 0;
    Frame.Offset = 0;
    Frame.Temperature = std::nan("");
    Frame.DateObs = 0;
    Frame.FrameNo = 0;
    // Same reason as for FITS: the previous image's tick and cards do not belong to this one.
    Frame.StartTick = 0;
    Frame.ExtraCards.clear();
}

// Letter case does not matter. With an unknown or empty pattern the offsets are left alone; the
// callers have already zeroed them through ClearFrameMeta.
void ApplyBayerPattern(TQXFrame& Frame, const std::string& Pattern) {
    const std::string p = Upper(Pattern);
    if (p != "RGGB" && p != "GRBG" && p != "GBRG" && p != "BGGR") {
        Frame.SensorType = 0;
        return;
    }
    Frame.SensorType = 2;
    Frame.BayerOffsetX = (p == "GRBG" || p == "BGGR") ? 1 : 0;
    Frame.BayerOffsetY = (p == "GBRG" || p == "BGGR") ? 1 : 0;
}

namespace {
// The first of the keywords whose value reads as a number.
double XisfKeywordFloat(const TXisfImage& Img, std::initializer_list<const char*> Keys, double Default) {
    for (const char* k : Keys) {
        const std::string v = Trim(FindKeyword(Img, k));
        const double d = ParseFitsFloat(v, std::nan(""));
        // ParseFitsFloat would accept the exponent letter D, but here a text containing it is
        // passed over in favour of the next keyword or Default.
        if (!v.empty() && !std::isnan(d) && v.find('D') == std::string::npos &&
            v.find('d') == std::string::npos)
            return d;
    }
    return Default;
}
} // namespace

void XisfToFrame(const std::string& FileName, TQXFrame& Frame) {
    TXisfImage img;
    std::string err;
    if (!ReadXisf(FileName, img, err)) throw Exception(err);
    double factor = 1;
    switch (img.SampleFormat) {
    case 2:
        // Maps 0..4294967295 onto 0..65535, which is a division by 65537.
        factor = 65535.0 / 4294967295.0;
        break;
    case 3:
    case 4:
        // MaxValue lands on 65535, so a MaxValue of 2 gives a factor of 32767.5. Without a
        // positive MaxValue the samples are scaled as if they ran from 0 to 1.
        factor = img.MaxValue > 0 ? 65535.0 / img.MaxValue : 65535.0;
        break;
    default:
        break;
    }
    // The list holds pointers into img, which must therefore outlive the call to PlanesToFrame.
    std::vector<const TDoubleImage*> planes;
    for (const auto& p : img.Pixels)
        planes.push_back(&p);
    PlanesToFrame(planes, factor, Frame);
    ClearFrameMeta(Frame);
    Frame.MaxADU = img.SampleFormat == 0 ? 255 : 65535;
    Frame.BinX = std::max(1, RoundInt(XisfKeywordFloat(img, {"XBINNING"}, 1), 1));
    // Without a YBINNING keyword the vertical binning follows BinX, which has to be set first.
    // Values below 1 count as 1.
    Frame.BinY = std::max(1, RoundInt(XisfKeywordFloat(img, {"YBINNING"}, Frame.BinX), Frame.BinX));
    Frame.Exposure = XisfKeywordFloat(img, {"EXPTIME", "EXPOSURE"}, 0);
    Frame.Gain = RoundInt(XisfKeywordFloat(img, {"GAIN"}, 0), 0);
    Frame.Offset = RoundInt(XisfKeywordFloat(img, {"OFFSET"}, 0), 0);
    Frame.Temperature = XisfKeywordFloat(img, {"CCD-TEMP"}, std::nan(""));
    if (img.Channels >= 3)
        Frame.SensorType = 1;
    else
        ApplyBayerPattern(Frame, img.CfaPattern);
}

void RawToFrame(const std::string& FileName, TQXFrame& Frame) {
    TZorvCameraRaw raw;
    std::string err;
    if (!ReadCameraRaw(FileName, raw, err)) throw Exception(err);
    // A mosaic stays a single plane whose colour pattern is recorded further down; otherwise three
    // planes are interleaved. The factor 1 keeps the camera's own values, so MaxADU has to carry
    // their range.
    if (raw.IsMosaic)
        PlanesToFrame({&raw.Mosaic}, 1, Frame);
    else
        PlanesToFrame({&raw.Red, &raw.Green, &raw.Blue}, 1, Frame);
    ClearFrameMeta(Frame);
    Frame.MaxADU = std::clamp(RoundInt(raw.ColorMax, 65535), 255, 65535);
    // NaN means that the file gave no value; the zeros from ClearFrameMeta then remain.
    if (!std::isnan(raw.Exposure)) Frame.Exposure = raw.Exposure;
    if (!std::isnan(raw.Iso)) Frame.Gain = RoundInt(raw.Iso, 0);
    if (raw.IsMosaic)
        ApplyBayerPattern(Frame, raw.CfaPattern);
    else
        Frame.SensorType = 1;
}
