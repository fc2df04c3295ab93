/*
 * Turns camera frames and stacked float images into FITS files. A TCardList collects the header as
 * one string of fixed-width cards, Finish closes it, and the pixel data follows, turned from
 * interleaved samples into one plane after another in big-endian order. Saves go to a temporary
 * beside the target. It is filled, closed with an error check and then swapped in by
 * ReplaceTmpFile, so a failed write leaves the target name untouched and the temporary is deleted.
 * WriteFitsFrameData stops before the swap and hands the temporary to its caller.
 */
#include "uFitsWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "uAppPaths.h"
#include "uAstroMath.h"
#include "uTranslate.h"

namespace {

constexpr size_t kCard = 80;
// Header and data must each fill whole blocks of this size; one block holds 36 cards.
constexpr size_t kBlock = 2880;

// Nearest multiple of Step, ties to even (the default rounding mode of nearbyint).
double RoundTo(double Value, double Step) {
    // The product can carry a binary tail: 0.3 with step 0.1 gives 0.30000000000000004.
    // FormatFitsFloat prints 12 digits, which hides it.
    return std::nearbyint(Value / Step) * Step;
}

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The keyword is cut or padded to 8 columns and the value indicator takes columns 9 and 10, so
// each value starts in column 11. "Gain" becomes "GAIN    = ".
std::string KeywordField(const std::string& Keyword) {
    std::string k = UpperAscii(Keyword).substr(0, 8);
    k.resize(8, ' ');
    return k + "= ";
}

// The value right-aligned so that it ends in column 30.
std::string RightAligned(const std::string& Value) {
    // A value of 20 characters or more is kept whole and may run past column 30; cutting digits
    // would change the number.
    return Value.size() >= 20 ? Value : std::string(20 - Value.size(), ' ') + Value;
}

std::string PadCard(std::string Card) {
    Card.resize(kCard, ' ');
    return Card;
}

// The comment comes last, so when AddCard cuts a long card the comment is lost before the value.
std::string WithComment(const std::string& Card, const std::string& Comment) {
    return Comment.empty() ? Card : Card + " / " + Comment;
}

// Zero, negative and NaN all count as unknown.
bool Known(double v) {
    return v > 0 && !std::isnan(v);
}

// Writes Size bytes or raises EWriteError naming the file.
void WriteBytes(std::ostream& Stream, const void* Data, size_t Size, const std::string& Name) {
    Stream.write(static_cast<const char*>(Data), std::streamsize(Size));
    // The stream buffers, so a full disk may show up only in a later write or in the close;
    // CloseTmp catches the latter.
    if (!Stream)
        throw EWriteError(
            fmt::sprintf(Translate("Error writing file \"%s\". %s"), Name, std::strerror(errno)));
}

// Data is padded with zero bytes, unlike the header, which is padded with spaces. For 2,000,000
// data bytes the rest is 1280, so 1600 zeros follow; an exact multiple gets none.
void WritePadding(std::ostream& Stream, size_t DataBytes, const std::string& Name) {
    const size_t rest = DataBytes % kBlock;
    if (rest == 0) return;
    static const char zeros[kBlock] = {};
    WriteBytes(Stream, zeros, kBlock - rest, Name);
}

// The pixel size is written as the binned size: 3.76 um at binning 2 gives 7.52.
void AddMetaCards(TCardList& C, const TQXFrame& Frame, const TFitsMeta& Meta, const char* PixComment) {
    if (Known(Meta.PixelSizeX))
        C.AddFloat("XPIXSZ", RoundTo(Frame.BinX * Meta.PixelSizeX, 0.0001), PixComment);
    // Each size only when known: a NaN or zero height must not turn into a bogus card.
    if (Known(Meta.PixelSizeY))
        C.AddFloat("YPIXSZ", RoundTo(Frame.BinY * Meta.PixelSizeY, 0.0001), PixComment);
    if (Known(Meta.FocalLength))
        C.AddFloat("FOCALLEN", RoundTo(Meta.FocalLength, 0.1), "[mm] telescope focal length");
}

void AddTargetCards(TCardList& C, const TFitsMeta& Meta) {
    if (!Meta.Object.empty()) C.AddString("OBJECT", Meta.Object);
    if (!Meta.Filter.empty()) C.AddString("FILTER", Meta.Filter, "filter");
    if (Meta.HasCoords) {
        // Meta.RA is in hours and this card in degrees, so 5.5 h is written as 82.5. OBJCTRA below
        // takes the hours directly.
        C.AddFloat("RA", RoundTo(Meta.RA * 15, 0.00001), "[deg] telescope RA (JNow)");
        C.AddFloat("DEC", RoundTo(Meta.Dec, 0.00001), "[deg] telescope Dec (JNow)");
        C.AddString("OBJCTRA", FormatFitsRA(Meta.RA), "[h m s] telescope RA");
        C.AddString("OBJCTDEC", FormatFitsDec(Meta.Dec), "[d m s] telescope Dec");
    }
    if (Meta.HasSite) {
        C.AddFloat("SITELAT", RoundTo(Meta.Latitude, 0.00001), "[deg] site latitude");
        C.AddFloat("SITELONG", RoundTo(Meta.Longitude, 0.00001), "[deg] site longitude, east positive");
    }
    if (Meta.HasFocuser) {
        C.AddInt("FOCUSPOS", Meta.FocuserPos, "[step] focuser position");
        // NaN marks a missing temperature; the position card is still written without it.
        if (!std::isnan(Meta.FocuserTemp))
            C.AddFloat("FOCTEMP", RoundTo(Meta.FocuserTemp, 0.01), "[degC] focuser temperature");
    }
}

// FITS fixes the order SIMPLE, BITPIX, NAXIS, NAXISn, so callers must add the first two just
// before this call. A plane count other than 3 is declared as a two-dimensional image.
void AddAxisCards(TCardList& C, int32_t Width, int32_t Height, int32_t Planes) {
    C.AddInt("NAXIS", Planes == 3 ? 3 : 2);
    C.AddInt("NAXIS1", Width, "width");
    C.AddInt("NAXIS2", Height, "height");
    if (Planes == 3) C.AddInt("NAXIS3", 3, "RGB planes");
    C.AddBool("EXTEND", true);
}

// Creates missing parent directories and returns the open temporary, with its path in TmpName. The
// name is derived from FileName alone, so two saves to the same target must not run at once.
// Truncation discards what an earlier run may have left there.
std::ofstream CreateTmp(const std::string& FileName, std::string& TmpName) {
    const std::filesystem::path parent = std::filesystem::path(FileName).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            throw EFCreateError(
                fmt::sprintf(Translate("Cannot create file \"%s\". %s"), FileName, ec.message()));
    }
    TmpName = FileName + ".tmp";
    std::ofstream out(TmpName, std::ios::binary | std::ios::trunc);
    if (!out)
        throw EFCreateError(
            fmt::sprintf(Translate("Cannot create file \"%s\". %s"), TmpName, std::strerror(errno)));
    return out;
}

// Closing flushes the last buffered bytes, so this check must pass before the file may replace the
// target. It does not force the data onto the disk.
void CloseTmp(std::ofstream& Out, const std::string& TmpName) {
    Out.close();
    if (!Out)
        throw EWriteError(
            fmt::sprintf(Translate("Error writing file \"%s\". %s"), TmpName, std::strerror(errno)));
}

} // namespace

// Reduces text to printable ASCII, the only characters a FITS header may hold. "Kůň" becomes
// "Kun". Other bytes outside 32 to 126 become one underscore each, so a two-byte letter missing
// from the table, such as "ö", gives two.
std::string FoldFitsText(const std::string& Text) {
    // Two-byte UTF-8 forms of the Czech letters and their plain replacements.
    static const char* const from[30] = {"á", "č", "ď", "é", "ě", "í", "ň", "ó", "ř", "š",
                                         "ť", "ú", "ů", "ý", "ž", "Á", "Č", "Ď", "É", "Ě",
                                         "Í", "Ň", "Ó", "Ř", "Š", "Ť", "Ú", "Ů", "Ý", "Ž"};
    // Entry k here replaces entry k of the table above, so both must keep the same order and
    // length.
    static const char to[31] = "acdeeinorstuuyzACDEEINORSTUUYZ";
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size();) {
        bool replaced = false;
        // A pair needs two bytes; a lone lead byte at the end of the text falls through and
        // becomes an underscore.
        if (i + 1 < Text.size()) {
            for (int k = 0; k < 30; ++k) {
                if (Text[i] == from[k][0] && Text[i + 1] == from[k][1]) {
                    out += to[k];
                    i += 2;
                    replaced = true;
                    break;
                }
            }
        }
        if (replaced) continue;
        const unsigned char c = static_cast<unsigned char>(Text[i++]);
        out += (c < 32 || c > 126) ? '_' : char(c);
    }
    return out;
}

std::string FormatFitsFloat(double Value) {
    // Twelve significant digits with sign and exponent need at most 19 characters, so the result
    // fits the 20-column value field. 120 prints as "120" and gets ".0" below, which marks it as a
    // float; 1E-07 is left as it is.
    std::string s = fmt::format("{:.12G}", Value);
    if (s.find('.') == std::string::npos && s.find('E') == std::string::npos &&
        s.find("INF") == std::string::npos && s.find("NAN") == std::string::npos)
        s += ".0";
    return s;
}

// No time zone is converted here. The DATE-OBS cards call the value UTC, so T must already be UTC.
std::string FormatFitsDateTime(TDateTime T) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(T, y, mo, d, h, mi, s, ms);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", y, mo, d, h, mi, s, ms);
}

void TCardList::AddString(const std::string& Keyword, const std::string& Value, const std::string& Comment) {
    std::string v;
    // Folding comes first, so that the length limits below count single-byte characters. A quote
    // inside a FITS string is written twice: O'Neil becomes O''Neil, then padded to 8 characters.
    for (char c : FoldFitsText(Value)) {
        v += c;
        if (c == '\'') v += '\'';
    }
    if (v.size() < 8) v.resize(8, ' ');
    // 80 columns less 10 for the keyword field and 2 for the enclosing quotes leave 68.
    if (v.size() > 68) {
        v.resize(68);
        size_t quotes = 0;
        // Quotes come in pairs, so an odd run at the end means the cut fell inside one. With 67
        // letters and an apostrophe, the 69 characters are cut to 68 and the single quote left
        // over is dropped.
        while (quotes < v.size() && v[v.size() - 1 - quotes] == '\'')
            ++quotes;
        if (quotes % 2 == 1) v.pop_back(); // never split a doubled quote
    }
    AddCard(WithComment(KeywordField(Keyword) + "'" + v + "'", FoldFitsText(Comment)));
}

// Unlike AddString, the numeric and logical forms write Comment unfolded, so it must already be
// plain ASCII.
void TCardList::AddInt(const std::string& Keyword, int64_t Value, const std::string& Comment) {
    AddCard(WithComment(KeywordField(Keyword) + RightAligned(std::to_string(Value)), Comment));
}

// NaN would be written as the bare word NAN, which is no FITS number, so a value that may be unset
// has to be tested before the call.
void TCardList::AddFloat(const std::string& Keyword, double Value, const std::string& Comment) {
    AddCard(WithComment(KeywordField(Keyword) + RightAligned(FormatFitsFloat(Value)), Comment));
}

void TCardList::AddBool(const std::string& Keyword, bool Value, const std::string& Comment) {
    // Ten columns of keyword field plus 19 spaces put the letter in column 30, where FITS expects
    // a logical value.
    AddCard(WithComment(KeywordField(Keyword) + std::string(19, ' ') + (Value ? "T" : "F"), Comment));
}

// Each call adds exactly 80 characters, cutting or padding as needed, so Text stays a whole number
// of cards.
void TCardList::AddCard(const std::string& Card) {
    Text += PadCard(Card.substr(0, kCard));
}

// Call once, after the last card; readers stop at END. With 40 cards before it, Text is 3280
// characters long and 2480 spaces bring it to 5760.
void TCardList::Finish() {
    AddCard("END");
    const size_t rest = Text.size() % kBlock;
    if (rest) Text.append(kBlock - rest, ' ');
}

// Describes the data that WriteFitsFrameStream writes, so the depth test and the axis values must
// agree with that method. ExtraCards is taken in pieces of 80 characters and must therefore be a
// run of whole cards without an END, which would close the header early.
std::string BuildFitsFrameHeader(const TQXFrame& Frame, const TFitsMeta& Meta) {
    const bool eightBit = Frame.MaxADU < 256;
    TCardList C;
    C.AddBool("SIMPLE", true, "file conforms to FITS standard");
    if (eightBit)
        C.AddInt("BITPIX", 8, "unsigned 8-bit");
    else
        C.AddInt("BITPIX", 16, "16-bit, unsigned via BZERO");
    AddAxisCards(C, Frame.Width, Frame.Height, Frame.Channels);
    if (!eightBit) {
        // Readers compute stored value times BSCALE plus BZERO: sample 0 is stored as -32768 and
        // 65535 as 32767.
        C.AddInt("BZERO", 32768, "offset data range to that of unsigned short");
        C.AddInt("BSCALE", 1);
    }
    C.AddString("ROWORDER", "TOP-DOWN", "order of the rows in the image array");
    C.AddString("DATE-OBS", FormatFitsDateTime(Frame.DateObs), "UTC start of exposure");
    C.AddFloat("EXPTIME", Frame.Exposure, "[s] exposure time");
    C.AddFloat("EXPOSURE", Frame.Exposure, "[s] exposure time");
    if (!std::isnan(Frame.Temperature))
        C.AddFloat("CCD-TEMP", RoundTo(Frame.Temperature, 0.01), "[C] sensor temperature");
    C.AddInt("XBINNING", Frame.BinX);
    C.AddInt("YBINNING", Frame.BinY);
    AddMetaCards(C, Frame, Meta, "[um] pixel size incl. binning");
    C.AddInt("XORGSUBF", Frame.StartX, "subframe origin X");
    C.AddInt("YORGSUBF", Frame.StartY, "subframe origin Y");
    C.AddInt("GAIN", Frame.Gain, "camera gain setting");
    C.AddInt("OFFSET", Frame.Offset, "camera offset setting");
    if (Frame.IsBayer()) {
        // The offsets are folded into the pattern name, so they are written as 0.
        C.AddString("BAYERPAT", Frame.BayerPatternName(), "CFA pattern at (0,0)");
        C.AddInt("XBAYROFF", 0);
        C.AddInt("YBAYROFF", 0);
    }
    C.AddString("IMAGETYP", Meta.ImageType.empty() ? std::string("Light Frame") : Meta.ImageType);
    AddTargetCards(C, Meta);
    if (!Meta.Instrument.empty()) C.AddString("INSTRUME", Meta.Instrument, "camera");
    if (!Meta.Telescope.empty()) C.AddString("TELESCOP", Meta.Telescope);
    if (!Meta.Observer.empty()) C.AddString("OBSERVER", Meta.Observer);
    C.AddInt("FRAMENO", Frame.FrameNo, "frame number in session");
    if (Meta.StackCount > 0) {
        C.AddInt("STACKCNT", Meta.StackCount, "number of stacked frames");
        C.AddFloat("TOTALEXP", RoundTo(Meta.TotalExposure, 0.001), "[s] total integration");
    }
    // Cards from the camera describe the full sensor; a sub-frame would contradict them.
    if (!Frame.ExtraCards.empty() && Frame.StartX == 0 && Frame.StartY == 0)
        for (size_t i = 0; i < Frame.ExtraCards.size(); i += kCard)
            C.AddCard(Frame.ExtraCards.substr(i, kCard));
    C.AddString("SWCREATE", "ZorvCapture", "software");
    C.Finish();
    return C.Text;
}

// Data must hold Width * Height * Channels interleaved samples and the sizes must not be negative;
// neither is checked here. Stream has no known file name, so errors say "FITS" and
// WriteFitsFrameData puts the path in.
void WriteFitsFrameStream(std::ostream& Stream, const TQXFrame& Frame, const TFitsMeta& Meta) {
    const std::string header = BuildFitsFrameHeader(Frame, Meta);
    WriteBytes(Stream, header.data(), header.size(), "FITS");
    const size_t pixels = size_t(Frame.Width) * size_t(Frame.Height);
    const size_t C = size_t(Frame.Channels);
    const uint16_t* src = Frame.Data.data();
    const bool eightBit = Frame.MaxADU < 256;
    // Converted in pieces of a fixed buffer that stays in the cache: a frame-sized buffer would
    // cost a fresh allocation and a second trip through memory for every file.
    constexpr size_t kChunk = 256 * 1024;
    std::unique_ptr<uint16_t[]> buf(new uint16_t[kChunk]);
    for (size_t c = 0; c < C; ++c)
        for (size_t first = 0; first < pixels; first += kChunk) {
            const size_t n = std::min(kChunk, pixels - first);
            // First sample of this piece for channel c. With 3 channels, c = 1 and first = 262144
            // it is element 786433; the loops below then step by C.
            const uint16_t* in = src + first * C + c;
            if (eightBit) {
                // The same buffer serves as bytes; n never exceeds kChunk, so it is at most half
                // used.
                auto* out = reinterpret_cast<uint8_t*>(buf.get());
                for (size_t i = 0; i < n; ++i) {
                    const uint16_t v = in[i * C];
                    // Clamped, because a plain cast would wrap: 300 would become 44 instead of
                    // 255.
                    out[i] = uint8_t(v > 255 ? 255 : v);
                }
                WriteBytes(Stream, out, n, "FITS");
            } else {
                // Sample 0x1234 becomes 0x9234 and lands in the file as bytes 92 34. The swap
                // assumes a little-endian machine.
                uint16_t* out = buf.get();
                // sample - 32768 as big-endian two's complement is the sample with its top bit
                // flipped, bytes swapped.
                if (C == 1)
                    for (size_t i = 0; i < n; ++i)
                        out[i] = __builtin_bswap16(uint16_t(in[i] ^ 0x8000u));
                else
                    for (size_t i = 0; i < n; ++i)
                        out[i] = __builtin_bswap16(uint16_t(in[i * C] ^ 0x8000u));
                WriteBytes(Stream, out, n * 2, "FITS");
            }
        }
    WritePadding(Stream, pixels * C * (eightBit ? 1 : 2), "FITS");
}

// Returns the path of a complete, closed temporary. From then on the caller owns it and must
// either swap it in with ReplaceTmpFile or delete it.
std::string WriteFitsFrameData(const std::string& FileName, const TQXFrame& Frame, const TFitsMeta& Meta) {
    std::string tmp;
    std::ofstream out = CreateTmp(FileName, tmp);
    // A partial temporary would keep its space: on a full disk every later save would fail too.
    try {
        try {
            WriteFitsFrameStream(out, Frame, Meta);
        } catch (const EWriteError&) {
            // Raised again with the temporary's path in place of the "FITS" label.
            throw EWriteError(
                fmt::sprintf(Translate("Error writing file \"%s\". %s"), tmp, std::strerror(errno)));
        }
        CloseTmp(out, tmp);
    } catch (...) {
        out.close();
        ::unlink(tmp.c_str());
        throw;
    }
    // The write-back starts now, so that the later sync finds most of the data on the disk.
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a head start: if the file cannot be reopened or the call fails, the save still counts
    // as good. Offset 0 with length 0 covers the whole file.
    if (fd >= 0) {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
    return tmp;
}

void WriteFitsFrame(const std::string& FileName, const TQXFrame& Frame, const TFitsMeta& Meta) {
    const std::string tmp = WriteFitsFrameData(FileName, Frame, Meta);
    try {
        // WriteFitsFrameData cleans up after its own failures, so only a failed swap is left to
        // handle here.
        ReplaceTmpFile(tmp, FileName);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// Values holds interleaved samples like a frame's Data; Ref supplies the exposure, binning and
// gain cards. Size check, header and conversion all come before the temporary is created, so a
// failure there leaves no file behind.
void WriteFitsStack(const std::string& FileName, int32_t Width, int32_t Height, int32_t Planes,
                    const std::vector<float>& Values, const TQXFrame& Ref, const TFitsMeta& Meta,
                    int32_t StackCount, double TotalExposure) {
    // Negative sizes count as 0; cast directly to size_t they would become huge.
    const size_t pixels = size_t(std::max(Width, 0)) * size_t(std::max(Height, 0));
    const size_t n = pixels * size_t(std::max(Planes, 0));
    // A short array would make the writer read past its end.
    if (Values.size() < n)
        throw Exception(fmt::sprintf("stack data holds %d of %d values", int64_t(Values.size()), int64_t(n)));
    TCardList C;
    C.AddBool("SIMPLE", true, "file conforms to FITS standard");
    C.AddInt("BITPIX", -32, "IEEE single precision float");
    AddAxisCards(C, Width, Height, Planes);
    C.AddString("ROWORDER", "TOP-DOWN", "order of the rows in the image array");
    C.AddString("DATE-OBS", FormatFitsDateTime(Ref.DateObs), "UTC start of first exposure");
    C.AddFloat("EXPTIME", Ref.Exposure, "[s] single sub exposure");
    C.AddInt("STACKCNT", StackCount, "number of stacked frames");
    C.AddFloat("TOTALEXP", RoundTo(TotalExposure, 0.001), "[s] total integration");
    C.AddInt("XBINNING", Ref.BinX);
    C.AddInt("YBINNING", Ref.BinY);
    AddMetaCards(C, Ref, Meta, "[um]");
    C.AddInt("GAIN", Ref.Gain);
    C.AddInt("OFFSET", Ref.Offset);
    C.AddString("IMAGETYP", "Light Frame");
    AddTargetCards(C, Meta);
    if (!Meta.Instrument.empty()) C.AddString("INSTRUME", Meta.Instrument, "camera");
    C.AddString("SWCREATE", "ZorvCapture live stack", "software");
    C.Finish();

    // The whole image is converted in memory before writing: 4000 x 3000 pixels in 3 planes need
    // 144 MB on top of Values.
    std::unique_ptr<uint32_t[]> buf(new uint32_t[n ? n : 1]);
    uint32_t* out = buf.get();
    const size_t P = size_t(std::max(Planes, 1));
    for (size_t c = 0; c < P && n; ++c)
        for (size_t i = 0; i < pixels; ++i) {
            uint32_t bits;
            // Copying the bits allows the byte swap on an integer; converting the float by value
            // would lose its fraction.
            std::memcpy(&bits, &Values[i * P + c], 4);
            *out++ = __builtin_bswap32(bits);
        }

    std::string tmp;
    std::ofstream file = CreateTmp(FileName, tmp);
    // A stack is saved again and again into one name: a temporary left by a full disk would
    // keep the space and make every later save fail too.
    try {
        WriteBytes(file, C.Text.data(), C.Text.size(), tmp);
        WriteBytes(file, buf.get(), n * 4, tmp);
        WritePadding(file, n * 4, tmp);
        CloseTmp(file, tmp);
        // The swap lies inside the try block, so its failure removes the temporary too.
        ReplaceTmpFile(tmp, FileName);
    } catch (...) {
        file.close();
        std::remove(tmp.c_str());
        throw;
    }
}

// Turns ReplaceFile's false result and message into an exception. The temporary is not removed
// here; that is left to the caller.
void ReplaceTmpFile(const std::string& TmpName, const std::string& FileName) {
    std::string err;
    if (!ReplaceFile(TmpName, FileName, err)) throw EFCreateError(err);
}
