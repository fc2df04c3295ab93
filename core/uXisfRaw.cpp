/*
 * Reads XISF images and camera RAW files into rows of doubles. ReadXisf and ReadXisfBuffer wrap a
 * file or a string in a Source and share ReadFrom, which parses the XML header, checks the
 * geometry, fetches and unpacks the data block and converts its samples. ReadCameraRaw uses
 * LibRaw, opened at run time and kept in gLibRaw behind a mutex, and delivers either the untouched
 * Bayer mosaic or three colour planes. Failures are reported by returning false with a text in
 * Error, and the output may then be partly filled.
 */
#include "uXisfRaw.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/printf.h>
#include <libraw/libraw.h>
#include <pugixml.hpp>
#include <zlib.h>

#include "uAppPaths.h"
#include "uFrame.h"

namespace {

// ---------------------------------------------------------------- small text helpers

std::string Lower(std::string s) {
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 text pass through
    // intact.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Leading and trailing blanks and control characters removed.
std::string Trim(const std::string& s) {
    // The casts to unsigned char matter: where char is signed, UTF-8 bytes are negative and would
    // be cut off as blanks.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

// Empty parts are kept, so "a::b" gives "a", "" and "b", and an empty text gives one empty part.
// The result therefore has at least one element, which ReadFrom relies on when it takes loc[0].
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

// The whole trimmed text must be a number. from_chars knows no leading plus sign, so it is skipped
// here. For "12x" the result is false although v has already become 12, so a caller must not use v
// after a failure.
bool ParseI64(const std::string& Text, int64_t& v) {
    const std::string t = Trim(Text);
    const char* b = t.data();
    const char* e = b + t.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    return b != e && r.ec == std::errc() && r.ptr == e;
}

// Works like ParseI64, with a decimal point in every locale. from_chars also accepts "inf" and
// "nan", which the last test refuses.
bool ParseDouble(const std::string& Text, double& v) {
    const std::string t = Trim(Text);
    const char* b = t.data();
    const char* e = b + t.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    return b != e && r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

bool SameName(const char* a, const char* b) {
    return Lower(a) == Lower(b);
}

// Looks at direct children only and returns the first match in document order. The empty node
// returned otherwise tests as false.
pugi::xml_node ChildNamed(const pugi::xml_node& parent, const char* name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && SameName(c.name(), name)) return c;
    return {};
}

// A missing attribute gives an empty text, the same as an empty one.
std::string Attr(const pugi::xml_node& n, const char* name) {
    return Trim(n.attribute(name).as_string());
}

// ---------------------------------------------------------------- file access

// Reads bytes at positions of a file or of a buffer already in memory.
class Source {
public:
    virtual ~Source() = default;
    virtual int64_t Size() const = 0;
    // False with Error set when fewer bytes could be read.
    virtual bool ReadAt(int64_t Pos, void* Dest, size_t Count, std::string& Error) = 0;
};

class FileSource : public Source {
public:
    // Owned by this object once assigned, and closed by the destructor on every way out of the
    // reader.
    int Fd = -1;
    int64_t Length = 0;
    ~FileSource() override {
        if (Fd >= 0) ::close(Fd);
    }
    int64_t Size() const override { return Length; }
    // pread may deliver less than asked, so the loop continues behind the bytes already received.
    // An interrupted call is repeated.
    bool ReadAt(int64_t Pos, void* Dest, size_t Count, std::string& Error) override {
        auto* p = static_cast<char*>(Dest);
        while (Count > 0) {
            const ssize_t r = ::pread(Fd, p, Count, off_t(Pos));
            if (r < 0 && errno == EINTR) continue;
            // Zero means the end of the file came early, for instance because it shrank after its
            // length was taken; errno says nothing in that case.
            if (r <= 0) {
                Error = r < 0 ? std::strerror(errno) : "unexpected end of file";
                return false;
            }
            p += r;
            Pos += r;
            Count -= size_t(r);
        }
        return true;
    }
};

class MemorySource : public Source {
public:
    // Only a reference: the string must outlive this object and stay unchanged while it is read.
    const std::string& Bytes;
    explicit MemorySource(const std::string& b) : Bytes(b) {}
    int64_t Size() const override { return int64_t(Bytes.size()); }
    bool ReadAt(int64_t Pos, void* Dest, size_t Count, std::string& Error) override {
        // The sign is tested first, because a negative position would turn into a huge number in
        // the unsigned sum.
        if (Pos < 0 || uint64_t(Pos) + Count > Bytes.size()) {
            Error = "unexpected end of file";
            return false;
        }
        std::memcpy(Dest, Bytes.data() + Pos, Count);
        return true;
    }
};

// ---------------------------------------------------------------- encodings

std::vector<uint8_t> DecodeHex(const std::string& t) {
    std::vector<uint8_t> out;
    // The first digit of a pair waits here; -1 means none is waiting. "4F" gives 4 * 16 + 15 = 79.
    // Other characters are skipped, even between the two digits, and a single digit left at the
    // end is dropped.
    int hi = -1;
    for (char ch : t) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Gathers six bits per character and emits a byte whenever eight are there. For "TWFu" the values
// 19 and 22 make 1238 with 12 bits; shifted right by 4 that is 77, the first byte, and the
// remaining 6 waits for the next character.
std::vector<uint8_t> DecodeBase64(const std::string& t) {
    std::vector<uint8_t> out;
    out.reserve(t.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : t) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else if (ch == '=')
            break;
        else
            continue; // tabs, line ends and blanks
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
            // Removes the bits just emitted, so the accumulator cannot overflow however long the
            // text is. Bits left over at the end are padding and are dropped.
            acc &= (1u << bits) - 1;
        }
    }
    return out;
}

// Everything but "hex" is read as Base64, including a missing encoding.
std::vector<uint8_t> DecodeText(const std::string& Encoding, const std::string& Text) {
    return Lower(Trim(Encoding)) == "hex" ? DecodeHex(Text) : DecodeBase64(Text);
}

// The position in the list is the code that XisfSampleSize and the switch in ReadFrom use, so the
// three must keep the same order. Codes 0 to 2 are the integer formats, which ReadFrom also uses
// as an index into fullScale.
int SampleFormatCode(const std::string& s) {
    static const char* const names[5] = {"uint8", "uint16", "uint32", "float32", "float64"};
    for (int i = 0; i < 5; ++i)
        if (Lower(s) == names[i]) return i;
    return -1;
}

// ---------------------------------------------------------------- the reader

bool Fail(std::string& Error, const std::string& Text) {
    // Returns false so that a caller can set the message and leave in one statement.
    Error = Text;
    return false;
}

// Compression reads codec:size or codec:size:itemsize, as in "zlib+sh:8000:2". Data holds the
// packed bytes on entry and is exchanged for the unpacked ones only when everything succeeded.
// Bound is the largest unpacked size the caller accepts.
bool Decompress(const std::string& Compression, const std::string& SubBlocks, std::vector<uint8_t>& Data,
                int64_t Bound, std::string& Error) {
    const std::vector<std::string> parts = Split(Compression, ':');
    if (parts.size() < 2) return Fail(Error, "bad compression \"" + Compression + "\"");
    int64_t usize = 0;
    // The declared size may not exceed what the geometry can use, so a lying header cannot make
    // the reader allocate more than the image needs.
    if (!ParseI64(parts[1], usize) || usize < 0 || usize > 2147483647 || usize > Bound)
        return Fail(Error, "bad compression size");
    // An absent or unreadable item size becomes 1, with which UnshuffleBytes leaves the data as
    // they are.
    int64_t itemSize = 1;
    if (parts.size() > 2 && !ParseI64(parts[2], itemSize)) itemSize = 1;
    std::string codec = Lower(parts[0]);
    bool shuffled = false;
    // The suffix marks byte shuffling and is cut off before the codec is compared: "lz4+sh"
    // becomes "lz4" with shuffled set.
    if (codec.size() >= 3 && codec.compare(codec.size() - 3, 3, "+sh") == 0) {
        shuffled = true;
        codec.resize(codec.size() - 3);
    }
    const bool zlib = codec == "zlib";
    if (!zlib && codec != "lz4" && codec != "lz4hc")
        return Fail(Error, "unsupported XISF compression \"" + codec + "\" (zlib, lz4 and lz4hc are read)");
    // Neither codec can expand its input by more than about 1032 (deflate) or 255 (LZ4) times:
    // a larger declared size is a lie that would only make us allocate for nothing.
    if (double(usize) > double(Data.size()) * (zlib ? 1032.0 : 255.0) + 1024)
        return Fail(Error, "bad compression size");

    // Pairs of packed and unpacked size, in the order in which the blocks follow each other.
    // Without a list the whole data form one block.
    std::vector<std::pair<int64_t, int64_t>> blocks;
    if (Trim(SubBlocks).empty()) {
        blocks.emplace_back(int64_t(Data.size()), usize);
    } else {
        // The list looks like "100,400:80,300": 100 bytes unpack to 400, the next 80 to 300.
        for (const std::string& entry : Split(SubBlocks, ':')) {
            const std::vector<std::string> cu = Split(entry, ',');
            if (cu.size() != 2) return Fail(Error, "bad subblocks");
            int64_t c = 0, u = 0;
            if (!ParseI64(cu[0], c) || !ParseI64(cu[1], u) || c < 0 || u < 0)
                return Fail(Error, "bad subblock sizes");
            blocks.emplace_back(c, u);
        }
    }
    // Allocated only after the declared size has passed the checks above; each block then writes
    // at its own place in it.
    std::vector<uint8_t> out(static_cast<size_t>(usize));
    int64_t in = 0, pos = 0;
    for (const auto& [c, u] : blocks) {
        // Each size is compared with what is left, which cannot overflow as a sum could. With 180
        // packed bytes and 100 of them used, a block of 90 is refused because only 80 remain.
        if (c > int64_t(Data.size()) - in || u > usize - pos) return Fail(Error, "bad subblock sizes");
        const uint8_t* src = Data.data() + in;
        uint8_t* dst = out.data() + pos;
        if (zlib) {
            if (!ZlibInflateInto(src, size_t(c), dst, size_t(u))) return Fail(Error, "zlib data damaged");
        } else if (!Lz4DecodeInto(src, size_t(c), dst, size_t(u))) {
            return Fail(Error, "LZ4 data damaged");
        }
        in += c;
        pos += u;
    }
    // Blocks that add up to less than the declared size would leave zeros at the end of the image.
    if (pos != usize) return Fail(Error, "decompressed size differs");
    // Done once over the joined output, not for each block, as the shuffling is taken to span the
    // whole data. The clamp makes the item size fit 32 bits, and zero or negative sizes switch the
    // step off.
    if (shuffled) UnshuffleBytes(out, int32_t(std::clamp<int64_t>(itemSize, 0, 1 << 20)));
    Data.swap(out);
    return true;
}

// Copies the bytes instead of casting the pointer, because p need not be aligned for T. Without
// Big the bytes are used as they lie, which suits a little-endian machine. The bytes 01 02 as
// uint16_t give 513 there, and 258 with Big.
template <typename T> double LoadSample(const uint8_t* p, bool Big) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if (Big) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, p, sizeof(T));
        std::reverse(b, b + sizeof(T));
        std::memcpy(&v, b, sizeof(T));
    }
    return double(v);
}

// The steps build on each other: the format gives the sample size, size and geometry give the
// bytes needed, and that number limits the decompression. Img is reset first, so nothing of an
// earlier image survives a failure.
bool ReadFrom(Source& Src, TXisfImage& Img, std::string& Error) {
    Img = TXisfImage{};
    char head[16];
    std::string ioErr;
    // The size is tested before reading, so that a very short file is reported as a foreign format
    // and not as a read error.
    if (Src.Size() < 8 || !Src.ReadAt(0, head, 8, ioErr) || std::memcmp(head, "XISF0100", 8) != 0)
        return Fail(Error, "not an XISF 1.0 file");
    if (Src.Size() < 16 || !Src.ReadAt(8, head + 8, 8, ioErr)) return Fail(Error, "damaged XISF header");
    // Put together byte by byte, least significant first, on any machine: 10 27 00 00
    // (hexadecimal) is 10000. The last four bytes of the preamble are read but not used.
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i)
        len |= uint32_t(uint8_t(head[8 + i])) << (8 * i);
    // Compared with the bytes that follow the 16-byte preamble, so the text allocated next is
    // never longer than the source.
    if (len == 0 || int64_t(len) > Src.Size() - 16) return Fail(Error, "damaged XISF header");
    std::string xml(len, '\0');
    if (!Src.ReadAt(16, xml.data(), len, ioErr)) return Fail(Error, ioErr);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed) return Fail(Error, std::string("XISF header: ") + parsed.description());
    // Only the first Image directly below the root is read; further ones are ignored.
    const pugi::xml_node image = ChildNamed(doc.document_element(), "Image");
    if (!image) return Fail(Error, "the XISF file has no image");

    // Width, height and channels, as in "4000:3000:3". Fewer or more parts are refused with
    // different messages.
    const std::string geometry = Attr(image, "geometry");
    const std::vector<std::string> g = Split(geometry, ':');
    if (g.size() < 3)
        return Fail(Error, "image geometry \"" + geometry + "\" not supported (2D images only)");
    if (g.size() > 3) return Fail(Error, "images with more than 2 dimensions are not supported");
    int64_t dims[3];
    // An unreadable or too large number becomes 0, so that the next test refuses it together with
    // zero and negative ones.
    for (int i = 0; i < 3; ++i)
        if (!ParseI64(g[size_t(i)], dims[i]) || dims[i] > 2147483647) dims[i] = 0;
    if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1) return Fail(Error, "bad image geometry");
    // 64-bit arithmetic: three 31-bit numbers can overflow even 64 bits, so check step by step.
    if (dims[0] * dims[1] > TQXFrame::kMaxSamples || dims[0] * dims[1] * dims[2] > TQXFrame::kMaxSamples)
        return Fail(Error, fmt::sprintf("image too large (%d x %d x %d)", dims[0], dims[1], dims[2]));
    Img.Width = int32_t(dims[0]);
    Img.Height = int32_t(dims[1]);
    Img.Channels = int32_t(dims[2]);

    const std::string format = Attr(image, "sampleFormat");
    Img.SampleFormat = SampleFormatCode(format);
    if (Img.SampleFormat < 0) return Fail(Error, "unsupported sample format \"" + format + "\"");
    Img.ColorSpace = Attr(image, "colorSpace");
    if (Img.ColorSpace.empty()) Img.ColorSpace = "Gray";
    Img.Compression = Attr(image, "compression");
    // The highest value of uint8, uint16 and uint32, indexed by their sample format codes.
    static const double fullScale[3] = {255.0, 65535.0, 4294967295.0};
    if (Img.SampleFormat < 3) {
        Img.MaxValue = fullScale[Img.SampleFormat];
    } else {
        // Floating-point samples have no natural maximum, so the upper end of bounds is taken:
        // "0:1" gives 1. A missing, unreadable or negative one gives 0. The lower end is not used.
        const std::vector<std::string> b = Split(Attr(image, "bounds"), ':');
        double hi = 0;
        Img.MaxValue = (b.size() == 2 && ParseDouble(b[1], hi) && hi >= 0) ? hi : 0;
    }
    for (pugi::xml_node c = image.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (SameName(c.name(), "FITSKeyword")) {
            std::string v = Attr(c, "value");
            // A quoted text loses its outer quotes, and a doubled quote inside stands for one:
            // 'it''s' becomes it's. The second Trim removes the padding that stood inside the
            // quotes.
            if (v.size() > 1 && v[0] == '\'') {
                v = v.substr(1, v.size() - 2);
                std::string u;
                for (size_t i = 0; i < v.size(); ++i) {
                    u += v[i];
                    if (v[i] == '\'' && i + 1 < v.size() && v[i + 1] == '\'') ++i;
                }
                v = Trim(u);
            }
            // Kept as NAME=value, the form FindKeyword searches. The name is in capitals, the
            // value keeps its case, and repeated keywords all stay in file order.
            Img.Keywords.push_back(Upper(Attr(c, "name")) + "=" + v);
        } else if (SameName(c.name(), "ColorFilterArray")) {
            Img.CfaPattern = Upper(Attr(c, "pattern"));
        }
    }
    // Must follow the loop, which collects the keywords. The ColorFilterArray element takes
    // precedence and BAYERPAT only fills in when it gave no pattern.
    if (Img.CfaPattern.empty()) Img.CfaPattern = Upper(FindKeyword(Img, "BAYERPAT"));

    // The data block.
    const std::string location = Attr(image, "location");
    const std::vector<std::string> loc = Split(location, ':');
    const std::string kind = Lower(loc[0]);
    std::vector<uint8_t> data;
    if (kind == "attachment") {
        int64_t pos = -1, size = -1;
        // The position counts from the start of the file. It is checked before the size, so the
        // subtraction cannot go negative, and no sum of two large header numbers is ever formed.
        if (loc.size() < 3 || !ParseI64(loc[1], pos) || !ParseI64(loc[2], size) || pos < 0 || size < 0 ||
            pos > Src.Size() || size > Src.Size() - pos)
            return Fail(Error, "data block outside the file");
        data.resize(size_t(size));
        // An empty vector may have a null buffer, so nothing is read for size 0.
        if (size > 0 && !Src.ReadAt(pos, data.data(), size_t(size), ioErr)) return Fail(Error, ioErr);
    } else if (kind == "inline") {
        // The samples are the text of the Image element itself, with the encoding named after the
        // colon, as in "inline:base64".
        data = DecodeText(loc.size() > 1 ? loc[1] : std::string(), image.child_value());
    } else if (kind == "embedded") {
        // Here the text sits in a Data child, which carries its own encoding attribute.
        const pugi::xml_node d = ChildNamed(image, "Data");
        if (!d) return Fail(Error, "embedded data without <Data>");
        data = DecodeText(Attr(d, "encoding"), d.child_value());
    } else {
        return Fail(Error, "unsupported data location \"" + location + "\"");
    }

    const int64_t ss = XisfSampleSize(Img.SampleFormat);
    // The bytes of the whole image: 4000 x 3000 pixels with 3 channels of uint16 need 72,000,000.
    // The product stays small in 64 bits because the sample count was limited above and a sample
    // has at most 8 bytes.
    const int64_t need = int64_t(Img.Width) * Img.Height * Img.Channels * ss;
    if (!Img.Compression.empty() && !Decompress(Img.Compression, Attr(image, "subblocks"), data, need, Error))
        return false;
    // Every index of the loop below lies under need, so this test is what keeps it inside data. A
    // longer uncompressed block is accepted and its rest ignored.
    if (int64_t(data.size()) < need) return Fail(Error, "XISF data block too short");

    // "normal" stores the channels of a pixel side by side; anything else, also a missing
    // attribute, means one whole plane after another.
    const bool interleaved = Lower(Attr(image, "pixelStorage")) == "normal";
    // Little-endian unless "big" is stated.
    const bool big = Lower(Attr(image, "byteOrder")) == "big";
    const size_t W = size_t(Img.Width), H = size_t(Img.Height), C = size_t(Img.Channels);
    Img.Pixels.resize(C);
    for (size_t c = 0; c < C; ++c) {
        NewDoubleImage(Img.Pixels[c], Img.Width, Img.Height, 0);
        for (size_t y = 0; y < H; ++y) {
            double* row = Img.Pixels[c][y].data();
            for (size_t x = 0; x < W; ++x) {
                // With W = 100, H = 50 and 3 channels, channel 1 of the pixel x = 2, y = 1 is
                // sample 102 * 3 + 1 = 307 when interleaved, and 5000 + 100 + 2 = 5102 in planes.
                const size_t idx = interleaved ? (y * W + x) * C + c : c * W * H + y * W + x;
                const uint8_t* p = data.data() + idx * size_t(ss);
                double v;
                switch (Img.SampleFormat) {
                case 0:
                    v = p[0];
                    break;
                case 1:
                    v = LoadSample<uint16_t>(p, big);
                    break;
                case 2:
                    v = LoadSample<uint32_t>(p, big);
                    break;
                case 3:
                    v = LoadSample<float>(p, big);
                    break;
                default:
                    v = LoadSample<double>(p, big);
                    break;
                }
                row[x] = v;
            }
        }
    }
    return true;
}

} // namespace

// Bytes per sample for a code from SampleFormatCode; 0 for an unknown code.
int32_t XisfSampleSize(int32_t SampleFormat) {
    static const int32_t sizes[5] = {1, 2, 4, 4, 8};
    return SampleFormat >= 0 && SampleFormat < 5 ? sizes[SampleFormat] : 0;
}

bool ReadXisf(const std::string& FileName, TXisfImage& Image, std::string& Error) {
    FileSource src;
    src.Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The message is built before src goes out of scope, as closing the file could change errno.
    if (src.Fd < 0 || ::fstat(src.Fd, &st) != 0) {
        Error = fmt::sprintf("Cannot open file \"%s\". %s", FileName, std::strerror(errno));
        return false;
    }
    src.Length = int64_t(st.st_size);
    // Sizes from the header lead to large allocations, so running out of memory is turned into an
    // ordinary failure.
    try {
        return ReadFrom(src, Image, Error);
    } catch (const std::bad_alloc&) {
        Error = "out of memory";
        return false;
    }
}

bool ReadXisfBuffer(const std::string& Bytes, TXisfImage& Image, std::string& Error) {
    MemorySource src(Bytes);
    try {
        return ReadFrom(src, Image, Error);
    } catch (const std::bad_alloc&) {
        Error = "out of memory";
        return false;
    }
}

// The first keyword of that name wins, in any letter case. The split is at the first equals sign,
// so the value may contain others. A keyword with an empty value looks the same as a missing one.
std::string FindKeyword(const TXisfImage& Image, const std::string& Name) {
    const std::string key = Upper(Name);
    for (const std::string& k : Image.Keywords) {
        const size_t eq = k.find('=');
        if (eq != std::string::npos && Upper(k.substr(0, eq)) == key) return k.substr(eq + 1);
    }
    return {};
}

// Decodes one bare LZ4 block, without a frame header, and succeeds only when exactly Expected
// bytes come out. After a failure Dest may be partly written. Throughout, ip stays within SrcLen
// and op within Expected, so the differences used in the checks cannot wrap around.
bool Lz4DecodeInto(const uint8_t* Src, size_t SrcLen, uint8_t* Dest, size_t Expected) {
    if (SrcLen == 0) return false;
    size_t ip = 0, op = 0;
    // A length of 15 in the token means that more bytes follow, each added until one is below 255.
    // So 15, 255 and 10 make 280, while a token length of 7 reads nothing further.
    auto extend = [&](size_t& len) {
        if (len != 15) return true;
        for (;;) {
            if (ip >= SrcLen) return false;
            const uint8_t b = Src[ip++];
            len += b;
            if (b != 255) return true;
        }
    };
    while (ip < SrcLen) {
        const uint8_t token = Src[ip++];
        // The upper half of the token counts the literals, the lower half the match.
        size_t lit = token >> 4;
        if (!extend(lit)) return false;
        if (lit > SrcLen - ip || lit > Expected - op) return false;
        // An empty block has no buffer behind Dest: nothing may touch the pointer then.
        if (lit > 0) std::memcpy(Dest + op, Src + ip, lit);
        ip += lit;
        op += lit;
        if (ip >= SrcLen) break; // the last sequence has literals only
        if (SrcLen - ip < 2) return false;
        const size_t offset = size_t(Src[ip]) | (size_t(Src[ip + 1]) << 8);
        ip += 2;
        // A match copies from output already written, so an offset of 0 or one reaching before its
        // start is invalid.
        if (offset == 0 || offset > op) return false;
        size_t match = token & 15;
        if (!extend(match)) return false;
        // The format stores match lengths less 4, its shortest match.
        match += 4;
        if (match > Expected - op) return false;
        // Byte by byte on purpose, since a match may overlap its own output: offset 1 with length
        // 5 repeats the last byte five times. A memcpy would break this.
        for (size_t i = 0; i < match; ++i, ++op)
            Dest[op] = Dest[op - offset];
    }
    return op == Expected;
}

bool Lz4DecodeBlock(const std::vector<uint8_t>& Source, size_t Start, size_t Length,
                    std::vector<uint8_t>& Out, size_t Expected) {
    // Start is checked before it is subtracted, as the unsigned difference would otherwise wrap
    // around.
    if (Length == 0 || Start > Source.size() || Length > Source.size() - Start) return false;
    // Replaces the former contents of Out, also when the decoding then fails.
    Out.assign(Expected, 0);
    return Lz4DecodeInto(Source.data() + Start, Length, Out.data(), Expected);
}

// Fills exactly Expected bytes or fails. With Expected 0 the loop does not run and the answer is
// true without a look at the input.
bool ZlibInflateInto(const uint8_t* Src, size_t SrcLen, uint8_t* Dest, size_t Expected) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    size_t inDone = 0, outDone = 0;
    int rc = Z_OK;
    // zlib counts in 32 bits; feed it in pieces so that blocks above 4 GiB would work too.
    while (outDone < Expected && rc == Z_OK) {
        const size_t inChunk = std::min<size_t>(SrcLen - inDone, 1u << 30);
        const size_t outChunk = std::min<size_t>(Expected - outDone, 1u << 30);
        zs.next_in = const_cast<Bytef*>(Src + inDone);
        zs.avail_in = uInt(inChunk);
        zs.next_out = Dest + outDone;
        zs.avail_out = uInt(outChunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        // inflate lowers the avail counts by what it used, so the difference is the progress of
        // this round, and the next round starts right behind it.
        inDone += inChunk - zs.avail_in;
        outDone += outChunk - zs.avail_out;
        // Z_BUF_ERROR means that no progress was possible. With all input used up the stream is
        // cut short, and the missing output makes the result false; otherwise the error is not
        // fatal and the loop goes on.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && inDone >= SrcLen) break;
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    inflateEnd(&zs);
    // Z_OK counts as success too, because the output can be full before inflate has reached the
    // end of the stream.
    return outDone == Expected && (rc == Z_OK || rc == Z_STREAM_END);
}

// Undoes a shuffle that stored the first bytes of all items, then all second bytes and so on. With
// item size 2, the six bytes a0 a1 a2 b0 b1 b2 become a0 b0 a1 b1 a2 b2.
void UnshuffleBytes(std::vector<uint8_t>& Bytes, int32_t ItemSize) {
    if (ItemSize <= 1) return;
    const size_t item = size_t(ItemSize);
    const size_t n = Bytes.size() / item;
    std::vector<uint8_t> out(Bytes.size());
    for (size_t i = 0; i < item; ++i)
        for (size_t k = 0; k < n; ++k)
            out[k * item + i] = Bytes[i * n + k];
    // Bytes that do not fill a whole item were not shuffled and are copied as they are: of 7 bytes
    // with item size 2, the last one.
    std::copy(Bytes.begin() + std::ptrdiff_t(n * item), Bytes.end(), out.begin() + std::ptrdiff_t(n * item));
    Bytes.swap(out);
}

// ====================================================================== camera RAW

namespace {

// Lower case and with the dot, as IsRawFile compares them.
const char* const kRawExts[22] = {".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2",
                                  ".dng", ".orf", ".rw2", ".raf", ".pef", ".srw", ".rwl", ".3fr",
                                  ".erf", ".kdc", ".mos", ".mrw", ".x3f", ".iiq"};

// Pointers to LibRaw's C functions, filled in by BindAll. They are valid only as long as the
// library stays loaded.
struct LibRawApi {
    libraw_data_t* (*init)(unsigned int);
    int (*open_buffer)(libraw_data_t*, const void*, size_t);
    int (*unpack)(libraw_data_t*);
    int (*raw2image)(libraw_data_t*);
    int (*dcraw_process)(libraw_data_t*);
    int (*get_iwidth)(libraw_data_t*);
    int (*get_iheight)(libraw_data_t*);
    int (*get_color_maximum)(libraw_data_t*);
    void (*close)(libraw_data_t*);
    libraw_processed_image_t* (*dcraw_make_mem_image)(libraw_data_t*, int*);
    void (*dcraw_clear_mem)(libraw_processed_image_t*);
    const char* (*strerror)(int);
    libraw_iparams_t* (*get_iparams)(libraw_data_t*);
    libraw_imgother_t* (*get_imgother)(libraw_data_t*);
    void (*set_output_bps)(libraw_data_t*, int);
    void (*set_no_auto_bright)(libraw_data_t*, int);
    void (*set_output_color)(libraw_data_t*, int);
    void (*set_gamma)(libraw_data_t*, int, float);
    void (*set_user_mul)(libraw_data_t*, int, float);
    const char* (*version)();
};

// Lock guards the search and the texts. Tried makes the search happen once, whether it succeeds or
// not. After a load has completed, a Handle that is not null means that every function in Api is
// bound.
struct LibRawState {
    std::mutex Lock;
    bool Tried = false;
    void* Handle = nullptr;
    std::string Path;
    std::string Error;
    LibRawApi Api{};
    // When not empty, searched instead of LibRawCandidates().
    std::vector<std::string> TestCandidates;
} gLibRaw;

// Stops at the first function the library lacks and names it in missing. The table is then only
// partly filled, and the caller has to discard it.
bool BindAll(void* h, LibRawApi& api, std::string& missing) {
    struct Entry {
        const char* name;
        void** slot;
    };
    // One entry for each pointer in LibRawApi. A function added there needs an entry and a larger
    // array size here, or its pointer stays null.
    const Entry entries[20] = {
        {"libraw_init", reinterpret_cast<void**>(&api.init)},
        {"libraw_open_buffer", reinterpret_cast<void**>(&api.open_buffer)},
        {"libraw_unpack", reinterpret_cast<void**>(&api.unpack)},
        {"libraw_raw2image", reinterpret_cast<void**>(&api.raw2image)},
        {"libraw_dcraw_process", reinterpret_cast<void**>(&api.dcraw_process)},
        {"libraw_get_iwidth", reinterpret_cast<void**>(&api.get_iwidth)},
        {"libraw_get_iheight", reinterpret_cast<void**>(&api.get_iheight)},
        {"libraw_get_color_maximum", reinterpret_cast<void**>(&api.get_color_maximum)},
        {"libraw_close", reinterpret_cast<void**>(&api.close)},
        {"libraw_dcraw_make_mem_image", reinterpret_cast<void**>(&api.dcraw_make_mem_image)},
        {"libraw_dcraw_clear_mem", reinterpret_cast<void**>(&api.dcraw_clear_mem)},
        {"libraw_strerror", reinterpret_cast<void**>(&api.strerror)},
        {"libraw_get_iparams", reinterpret_cast<void**>(&api.get_iparams)},
        {"libraw_get_imgother", reinterpret_cast<void**>(&api.get_imgother)},
        {"libraw_set_output_bps", reinterpret_cast<void**>(&api.set_output_bps)},
        {"libraw_set_no_auto_bright", reinterpret_cast<void**>(&api.set_no_auto_bright)},
        {"libraw_set_output_color", reinterpret_cast<void**>(&api.set_output_color)},
        {"libraw_set_gamma", reinterpret_cast<void**>(&api.set_gamma)},
        {"libraw_set_user_mul", reinterpret_cast<void**>(&api.set_user_mul)},
        {"libraw_version", reinterpret_cast<void**>(&api.version)},
    };
    for (const Entry& e : entries) {
        *e.slot = ::dlsym(h, e.name);
        if (!*e.slot) {
            missing = e.name;
            return false;
        }
    }
    return true;
}

// The caller must hold gLibRaw.Lock; taking it here again would deadlock, since the mutex is not
// recursive.
bool LoadLocked() {
    LibRawState& s = gLibRaw;
    // A failure is remembered as well, so later calls return at once and Error keeps its text.
    if (s.Tried) return s.Handle != nullptr;
    s.Tried = true;
    const std::vector<std::string> cands = s.TestCandidates.empty() ? LibRawCandidates() : s.TestCandidates;
    for (const std::string& c : cands) {
        // A name without a slash is left to the search path of dlopen; a path is tried only when
        // it exists. The error_code form of exists does not throw.
        const bool hasPath = c.find('/') != std::string::npos;
        std::error_code ec;
        if (hasPath && !std::filesystem::exists(c, ec)) continue;
        // RTLD_NOW makes a library with unresolved symbols fail here instead of at its first call;
        // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
        if (void* h = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            s.Handle = h;
            s.Path = c;
            break;
        }
    }
    if (!s.Handle) {
        std::string joined;
        for (size_t i = 0; i < cands.size(); ++i)
            joined += (i ? ", " : "") + cands[i];
        s.Error = "LibRaw not found (" + joined + ")";
        return false;
    }
    std::string missing;
    // The first library that opens decides: when it lacks a function it is unloaded and the
    // candidates after it are not tried.
    if (!BindAll(s.Handle, s.Api, missing)) {
        s.Error = "LibRaw without " + missing;
        ::dlclose(s.Handle);
        s.Handle = nullptr;
        s.Path.clear();
        s.Api = LibRawApi{};
        return false;
    }
    return true;
}

// LibRaw's names are fixed-size arrays; strnlen keeps the reading inside the array even when no
// terminating zero is found.
std::string CString(const char* p, size_t max) {
    return Trim(std::string(p, strnlen(p, max)));
}

// Frees the processed image and closes the handle on every way out.
struct RawSession {
    const LibRawApi& Api;
    libraw_data_t* H = nullptr;
    libraw_processed_image_t* Img = nullptr;
    ~RawSession() {
        // The image is released before the handle is closed.
        if (Img) Api.dcraw_clear_mem(Img);
        if (H) Api.close(H);
    }
};

} // namespace

// Judges by the extension alone, without opening the file. A dot in a folder name does not count:
// in "/a.b/file" the last dot lies before the last slash, so the answer is false.
bool IsRawFile(const std::string& FileName) {
    const size_t slash = FileName.find_last_of('/');
    const size_t dot = FileName.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = Lower(FileName.substr(dot));
    return std::find(std::begin(kRawExts), std::end(kRawExts), ext) != std::end(kRawExts);
}

bool LoadLibRaw() {
    std::lock_guard<std::mutex> lock(gLibRaw.Lock);
    return LoadLocked();
}

// Returns a copy made under the lock. It is empty before the first attempt and after a successful
// one.
std::string LibRawError() {
    std::lock_guard<std::mutex> lock(gLibRaw.Lock);
    return gLibRaw.Error;
}

std::string LibRawPath() {
    std::lock_guard<std::mutex> lock(gLibRaw.Lock);
    return gLibRaw.Path;
}

// No ReadCameraRaw may be running, since it calls through gLibRaw.Api without holding the lock and
// the library is unloaded here. Clearing Tried lets the next LoadLibRaw search again.
void ResetLibRawForTests(const std::vector<std::string>& Candidates) {
    std::lock_guard<std::mutex> lock(gLibRaw.Lock);
    if (gLibRaw.Handle) ::dlclose(gLibRaw.Handle);
    gLibRaw.Handle = nullptr;
    gLibRaw.Tried = false;
    gLibRaw.Path.clear();
    gLibRaw.Error.clear();
    gLibRaw.Api = LibRawApi{};
    gLibRaw.TestCandidates = Candidates;
}

// Takes one of two ways after unpacking: a plain Bayer sensor fills Mosaic and returns early,
// everything else is processed by LibRaw into Red, Green and Blue.
bool ReadCameraRaw(const std::string& FileName, TZorvCameraRaw& Raw, std::string& Error) {
    Raw = TZorvCameraRaw{};
    if (!LoadLibRaw()) return Fail(Error, LibRawError());
    const LibRawApi& api = gLibRaw.Api; // bound once, never changed while loaded

    // The whole file into memory, decoded from there.
    std::vector<uint8_t> bytes;
    {
        const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            // Copied before close, which may overwrite errno.
            const std::string why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return Fail(Error, fmt::sprintf("Cannot open file \"%s\". %s", FileName, why));
        }
        // Takes over fd and closes it at the end of this block, before the decoding starts.
        FileSource src;
        src.Fd = fd;
        src.Length = int64_t(st.st_size);
        if (src.Length == 0) return Fail(Error, "empty file");
        bytes.resize(size_t(src.Length));
        std::string ioErr;
        if (!src.ReadAt(0, bytes.data(), bytes.size(), ioErr)) return Fail(Error, ioErr);
    }

    // Declared after bytes and so destroyed before it: LibRaw reads from that buffer and must be
    // closed while it still exists.
    RawSession s{api};
    s.H = api.init(0);
    if (!s.H) return Fail(Error, "LibRaw: libraw_init failed");
    int rc = api.open_buffer(s.H, bytes.data(), bytes.size());
    if (rc != 0) return Fail(Error, std::string("LibRaw: ") + api.strerror(rc));
    rc = api.unpack(s.H);
    if (rc != 0) return Fail(Error, std::string("LibRaw unpack: ") + api.strerror(rc));

    const libraw_iparams_t* ip = api.get_iparams(s.H);
    const libraw_imgother_t* other = api.get_imgother(s.H);
    if (ip)
        Raw.Camera = Trim(CString(ip->make, sizeof ip->make) + " " + CString(ip->model, sizeof ip->model));
    // A value that is not positive counts as unknown and leaves the field at its default.
    if (other && other->shutter > 0) Raw.Exposure = other->shutter;
    if (other && other->iso_speed > 0) Raw.Iso = other->iso_speed;
    Raw.ColorMax = api.get_color_maximum(s.H);

    const unsigned filters = ip ? ip->filters : 0;
    const std::string cdesc = ip ? CString(ip->cdesc, sizeof ip->cdesc) : std::string();
    // siteColor can decode filters only when it packs two bits for each sensor site, which the
    // values 0, 1 and 9 do not. Three colours and at least three letters in cdesc are needed to
    // name the pattern.
    Raw.IsMosaic = filters != 0 && filters != 1 && filters != 9 && ip && ip->colors == 3 && cdesc.size() >= 3;
    if (Raw.IsMosaic) {
        // Spreads the unpacked sensor values into s.H->image, four components per pixel, without
        // interpolating; the loop below needs this.
        rc = api.raw2image(s.H);
        if (rc != 0) return Fail(Error, std::string("LibRaw raw2image: ") + api.strerror(rc));
        const int w = api.get_iwidth(s.H), h = api.get_iheight(s.H);
        if (!s.H->image || w < 1 || h < 1) return Fail(Error, "LibRaw: no image data");
        // filters holds 2-bit colour numbers for 8 rows of 2 columns. With 0x94949494 the shifts
        // for the sites (0,0), (0,1), (1,0) and (1,1) are 0, 2, 4 and 6, giving 0, 1, 1 and 2;
        // with the letters "RGBG" that is RGGB.
        auto siteColor = [&](int row, int col) {
            return (filters >> ((((row << 1) & 15) | (col & 1)) * 2)) & 3;
        };
        int idx[2][2];
        std::string pattern;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) {
                idx[r][c] = int(siteColor(r, c));
                const size_t i = size_t(idx[r][c]);
                // With only three letters in cdesc, colour number 3 has none; it is taken as the
                // second green.
                pattern += i < cdesc.size() ? Upper(std::string(1, cdesc[i]))[0] : 'G';
            }
        Raw.CfaPattern = pattern;
        if (pattern == "RGGB" || pattern == "BGGR" || pattern == "GRBG" || pattern == "GBRG") {
            Raw.Width = w;
            Raw.Height = h;
            NewDoubleImage(Raw.Mosaic, w, h, 0);
            for (int y = 0; y < h; ++y) {
                double* row = Raw.Mosaic[size_t(y)].data();
                const auto* px = s.H->image + size_t(y) * size_t(w);
                // Each pixel has its measured value in the component of its own filter colour, so
                // the parity of row and column picks the component through idx.
                for (int x = 0; x < w; ++x)
                    row[x] = px[x][idx[y & 1][x & 1]];
            }
            return true;
        }
        // The pattern is none of the four Bayer layouts, so the file goes through LibRaw's
        // processing like one without a mosaic.
        Raw.IsMosaic = false;
    }

    // These settings must precede dcraw_process. They ask for 16-bit linear values close to the
    // sensor: gamma power and slope 1, no automatic brightening, the camera's own colour space and
    // white balance factors of 1.
    api.set_output_bps(s.H, 16);
    api.set_gamma(s.H, 0, 1.0f);
    api.set_gamma(s.H, 1, 1.0f);
    api.set_no_auto_bright(s.H, 1);
    api.set_output_color(s.H, 0);
    for (int i = 0; i < 4; ++i)
        api.set_user_mul(s.H, i, 1.0f);
    rc = api.dcraw_process(s.H);
    if (rc != 0) return Fail(Error, std::string("LibRaw process: ") + api.strerror(rc));
    int err = 0;
    s.Img = api.dcraw_make_mem_image(s.H, &err);
    if (!s.Img) return Fail(Error, std::string("LibRaw image: ") + api.strerror(err));
    // The loop below reads 16-bit samples, and with no colours the offsets computed from colors -
    // 1 would be invalid.
    if (s.Img->bits != 16 || s.Img->colors == 0) return Fail(Error, "LibRaw: unexpected output image");
    const int w = s.Img->width, h = s.Img->height, colors = s.Img->colors;
    // Checks that the buffer holds every sample, counted in 64 bits at two bytes each: 6000 x 4000
    // x 3 needs 144,000,000 bytes.
    if (uint64_t(w) * uint64_t(h) * uint64_t(colors) * 2 > s.Img->data_size)
        return Fail(Error, "LibRaw: unexpected output image");
    Raw.Width = w;
    Raw.Height = h;
    NewDoubleImage(Raw.Red, w, h, 0);
    NewDoubleImage(Raw.Green, w, h, 0);
    NewDoubleImage(Raw.Blue, w, h, 0);
    // Offsets of green and blue within a pixel. With one colour both are 0, so the grey value goes
    // into all three planes; with three or four they are 1 and 2, and a fourth component is
    // ignored.
    const size_t gOff = size_t(colors < 3 ? colors - 1 : 1);
    const size_t bOff = size_t(colors < 4 ? colors - 1 : 2);
    const auto* data = reinterpret_cast<const uint16_t*>(s.Img->data);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t b = (size_t(y) * size_t(w) + size_t(x)) * size_t(colors);
            Raw.Red[size_t(y)][size_t(x)] = data[b];
            Raw.Green[size_t(y)][size_t(x)] = data[b + gOff];
            Raw.Blue[size_t(y)][size_t(x)] = data[b + bOff];
        }
    // Replaces the sensor maximum set earlier, because the processed samples use the full 16-bit
    // scale.
    Raw.ColorMax = 65535;
    return true;
}
