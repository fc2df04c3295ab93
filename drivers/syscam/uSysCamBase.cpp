/*
 * Chooses among the capture formats of a system camera and converts its raw frames into TQXFrame.
 * SysCamFourCCFamily reduces the many format codes to a few pixel layouts; the row and size
 * helpers and SysCamConvertFrame depend only on that family. The conversion checks region and
 * buffer once, then handles rows independently through the packed, paired or planar code for the
 * family. Eight-bit sources keep their 0 to 255 range in 16-bit samples, and motion JPEG is
 * recognised as a family but rejected for conversion.
 */
#include "syscam/uSysCamBase.h"

#include <algorithm>
#include <fmt/printf.h>

#include "uParallel.h"
#include "uTranslate.h"

namespace {

inline uint16_t Clamp8(int v) {
    return uint16_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// ITU-R BT.601 with limited-range input, in integers.
inline uint16_t YuvToGrey(int Y) {
    // Stretches 16..235 to 0..255 in 8-bit fixed point, with 128 for rounding: 235 gives (298 *
    // 219 + 128) >> 8 = 255. Values outside that range are clamped.
    return Clamp8((298 * (Y - 16) + 128) >> 8);
}
inline uint16_t Luma(int R, int G, int B) {
    // The weights add up to 256, so white gives (65280 + 128) >> 8 = 255 and no clamp is needed.
    return uint16_t((77 * R + 150 * G + 29 * B + 128) >> 8);
}

// Packed pixels of Bpp bytes with red, green and blue at the given byte positions.
template <int Bpp, int RI, int GI, int BI>
void ConvertPacked(const uint8_t* Row, int32_t Left, int32_t Right, bool Mono, uint16_t* o) {
    const uint8_t* p = Row + ptrdiff_t(Left) * Bpp;
    if (Mono)
        for (int32_t x = Left; x < Right; ++x, p += Bpp)
            *o++ = Luma(p[RI], p[GI], p[BI]);
    else
        for (int32_t x = Left; x < Right; ++x, p += Bpp, o += 3) {
            o[0] = p[RI];
            o[1] = p[GI];
            o[2] = p[BI];
        }
}

// One pixel from its luma and the chroma terms of its pair.
inline void YuvTermsToRgb(int Y, int Rv, int Guv, int Bu, uint16_t* Out) {
    // The shared luma part already holds the rounding term, so the chroma terms must come in the
    // same scale of 256 and unrounded. Strong colours can leave 0..255, hence the clamps.
    const int c = 298 * (Y - 16) + 128;
    Out[0] = Clamp8((c + Rv) >> 8);
    Out[1] = Clamp8((c + Guv) >> 8);
    Out[2] = Clamp8((c + Bu) >> 8);
}

// Pairs of pixels in 4 bytes with the two lumas and the chroma at the given byte positions.
template <int Y0, int UI, int Y1, int VI>
void ConvertPairs(const uint8_t* Row, int32_t Left, int32_t Right, bool Mono, uint16_t* o) {
    if (Mono) {
        for (int32_t x = Left; x < Right; ++x) {
            // Clearing the lowest bit finds the pair, at two bytes per pixel on average: x = 5
            // reads the second luma of the pair at byte 8.
            const uint8_t* pair = Row + ptrdiff_t(x & ~1) * 2;
            *o++ = YuvToGrey((x & 1) ? pair[Y1] : pair[Y0]);
        }
        return;
    }
    // The region may start or end inside a pair. For Left 3 and Right 6, x = 3 takes only the
    // second luma of its pair, then 4 and 5 share the next one.
    for (int32_t x = Left; x < Right;) {
        const uint8_t* pair = Row + ptrdiff_t(x & ~1) * 2;
        const int d = pair[UI] - 128, e = pair[VI] - 128;
        // Computed once per pair, since both pixels share the chroma; 128 is neutral and makes all
        // three terms zero.
        const int rv = 409 * e, guv = -100 * d - 208 * e, bu = 516 * d;
        if (!(x & 1)) {
            YuvTermsToRgb(pair[Y0], rv, guv, bu, o);
            o += 3;
            // An odd Right ends on the first pixel of a pair; going on would write past the end of
            // the output row.
            if (++x >= Right) break;
        }
        YuvTermsToRgb(pair[Y1], rv, guv, bu, o);
        o += 3;
        ++x;
    }
}

} // namespace

std::string SysCamFormatText(const TSysCamFormat& Format) {
    std::string s = fmt::sprintf("%d × %d   %s", Format.Width, Format.Height, Format.FourCC);
    if (Format.Fps > 0) s += fmt::sprintf("   %.0f fps", Format.Fps);
    return s;
}

std::string SysCamFormatKey(const TSysCamFormat& Format) {
    // Neither the frame rate nor NativeIndex is part of the key, so formats that differ only there
    // share one, and SysCamFindFormat returns the first of them.
    return fmt::sprintf("%dx%d %s", Format.Width, Format.Height, Format.FourCC);
}

int32_t SysCamFindFormat(const TSysCamFormats& Formats, const std::string& Key) {
    for (size_t i = 0; i < Formats.size(); ++i)
        if (AsciiSameText(SysCamFormatKey(Formats[i]), Key)) return int32_t(i);
    return -1;
}

TSysPixelFamily SysCamFourCCFamily(const std::string& FourCC) {
    // Blank-padded and lower-case codes are normalised first, because the lists below are compared
    // exactly.
    const std::string s = AsciiUpperCase(TrimText(FourCC));
    const auto in = [&s](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (s == n) return true;
        return false;
    };
    if (in({"RGB32", "BGRA", "BGRX", "BGR4", "XR24", "AR24"})) return spfRGB32;
    // The name RGB24 stands for blue-first bytes here, unlike RGB3 below; swapping the two would
    // exchange red and blue.
    if (in({"RGB24", "BGR3"})) return spfBGR24;
    if (in({"RGB3"})) return spfRGB24;
    if (in({"YUY2", "YUYV", "YUNV", "V422", "YUVS"})) return spfYUY2;
    if (in({"UYVY", "Y422", "UYNV", "2VUY"})) return spfUYVY;
    if (in({"NV12", "420V", "420F"})) return spfNV12;
    // "Y8  " trims to "Y8"; the blank-padded codes of the table come out the same.
    if (in({"GREY", "Y800", "Y8", "L8", "GRAY"})) return spfGrey8;
    if (in({"Y16", "L16"})) return spfGrey16;
    if (in({"MJPG", "JPEG", "DMB1"})) return spfMJPG;
    return spfUnknown;
}

void SysCamSortFormats(TSysCamFormats& Formats) {
    std::stable_sort(Formats.begin(), Formats.end(), [](const TSysCamFormat& a, const TSysCamFormat& b) {
        // Widened before multiplying, so large dimensions cannot overflow 32 bits.
        const int64_t pa = int64_t(a.Width) * a.Height, pb = int64_t(b.Width) * b.Height;
        if (pa != pb) return pa > pb;
        return AsciiLowerCase(a.FourCC) < AsciiLowerCase(b.FourCC);
    });
}

bool SysCamBetterFormat(const TSysCamFormat& A, const TSysCamFormat& Candidate) {
    const int64_t pa = int64_t(A.Width) * A.Height, pc = int64_t(Candidate.Width) * Candidate.Height;
    if (pa != pc) return pa > pc;
    // Rates within 0.5 fps count as equal, so 29.97 and 30 tie and the compression decides. At
    // equal size, motion JPEG at 30 fps still beats an uncompressed format at 5.
    if (A.Fps > Candidate.Fps + 0.5) return true;
    if (A.Fps < Candidate.Fps - 0.5) return false;
    // On a full tie this is false both ways, so SysCamBestFormat keeps the earlier entry.
    return SysCamFourCCFamily(A.FourCC) != spfMJPG && SysCamFourCCFamily(Candidate.FourCC) == spfMJPG;
}

int32_t SysCamBestFormat(const TSysCamFormats& Formats) {
    if (Formats.empty()) return -1;
    int32_t best = 0;
    for (size_t i = 1; i < Formats.size(); ++i)
        if (SysCamBetterFormat(Formats[i], Formats[size_t(best)])) best = int32_t(i);
    return best;
}

// For NV12 the chroma rows are counted as well: a height of 481 gives 481 + 241 = 722 rows.
int32_t SysCamRowCount(TSysPixelFamily Family, int32_t Height) {
    // An odd height still has a chroma row for its last luma row.
    return Family == spfNV12 ? Height + (Height + 1) / 2 : Height;
}

// The smallest stride a frame may have, without padding. A width of 641 needs 321 pairs, so 1284
// bytes in YUY2 and 642 in NV12, where the chroma row sets the size.
int64_t SysCamPackedRow(TSysPixelFamily Family, int32_t Width) {
    const int64_t w = Width;
    switch (Family) {
    case spfRGB32:
        return w * 4;
    case spfBGR24:
    case spfRGB24:
        return w * 3;
    case spfYUY2:
    case spfUYVY:
        return (w + 1) / 2 * 4; // the last pixel of an odd row still has its pair
    case spfGrey16:
        return w * 2;
    case spfNV12:
        return (w + 1) / 2 * 2;
    default:
        return w;
    }
}

void SysCamConvertFrame(const TSysFrameBuf& Buf, bool Mono, int32_t Left, int32_t Top, int32_t Right,
                        int32_t Bottom, TQXFrame& Frame) {
    // An empty region is refused too, so the output has at least one row and one column.
    if (Left < 0 || Top < 0 || Right <= Left || Bottom <= Top || Right > Buf.Width || Bottom > Buf.Height)
        throw ESysCamError(Translate("System camera: invalid frame region"));
    const int64_t rows = SysCamRowCount(Buf.Family, Buf.Height);
    // The checks that keep the pixel loops inside Data. The product is formed in 64 bits, and Data
    // may be larger than Size because the buffer is reused.
    if (Buf.Stride < 1 || Buf.Stride < SysCamPackedRow(Buf.Family, Buf.Width) ||
        Buf.Size < rows * Buf.Stride || size_t(Buf.Size) > Buf.Data.size())
        throw ESysCamError(Translate("System camera: incomplete frame"));
    const TSysPixelFamily fam = Buf.Family;
    if (fam == spfUnknown || fam == spfMJPG)
        throw ESysCamError(Translate("System camera: unsupported pixel format"));
    // Grey sources have no colour to deliver, so they give one channel even when colour was asked
    // for.
    const bool mono = Mono || fam == spfGrey8 || fam == spfGrey16;
    // Sized before the parallel part starts, because the bands write straight into the rows.
    Frame.SetSize(Right - Left, Bottom - Top, mono ? 1 : 3);
    Frame.MaxADU = fam == spfGrey16 ? 65535 : 255;
    Frame.SensorType = mono ? 0 : 1;
    const uint8_t* data = Buf.Data.data();
    const ptrdiff_t stride = Buf.Stride;
    // First and Last are both included, matching the Bottom - 1 passed below. Each y writes only
    // its own output row, so bands need no locking.
    const auto band = [&](int32_t First, int32_t Last, int32_t) {
        for (int32_t y = First; y <= Last; ++y) {
            const uint8_t* row = data + ptrdiff_t(y) * stride;
            uint16_t* o = Frame.Row(y - Top);
            switch (fam) {
            case spfRGB32:
                ConvertPacked<4, 2, 1, 0>(row, Left, Right, mono, o);
                break;
            case spfBGR24:
                ConvertPacked<3, 2, 1, 0>(row, Left, Right, mono, o);
                break;
            case spfRGB24:
                ConvertPacked<3, 0, 1, 2>(row, Left, Right, mono, o);
                break;
            case spfYUY2:
                ConvertPairs<0, 1, 2, 3>(row, Left, Right, mono, o);
                break;
            case spfUYVY:
                ConvertPairs<1, 0, 3, 2>(row, Left, Right, mono, o);
                break;
            case spfNV12: {
                // The chroma plane starts right after Height luma rows with the same stride, and
                // two luma rows share one of its rows: y = 6 and y = 7 both use row 3.
                const uint8_t* uv = data + ptrdiff_t(Buf.Height + y / 2) * stride;
                if (mono) {
                    for (int32_t x = Left; x < Right; ++x)
                        *o++ = YuvToGrey(row[x]);
                } else {
                    for (int32_t x = Left; x < Right; ++x, o += 3) {
                        // U sits at the even byte and V after it, so x = 4 and x = 5 both read
                        // bytes 4 and 5.
                        const int c = x & ~1, d = uv[c] - 128, e = uv[c + 1] - 128;
                        YuvTermsToRgb(row[x], 409 * e, -100 * d - 208 * e, 516 * d, o);
                    }
                }
                break;
            }
            case spfGrey8:
                for (int32_t x = Left; x < Right; ++x)
                    *o++ = row[x];
                break;
            case spfGrey16:
                // Low byte first, whatever the byte order of the machine: 0x34 followed by 0x12
                // gives 0x1234.
                for (int32_t x = Left; x < Right; ++x)
                    *o++ = uint16_t(row[2 * x] | row[2 * x + 1] << 8);
                break;
            default:
                break;
            }
        }
    };
    // Rows are independent: a full frame converts in bands on several threads.
    ParallelFor(Top, Bottom - 1, band, std::max<int32_t>(16, 131072 / std::max(Right - Left, 1)));
}
