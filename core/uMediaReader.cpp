/*
 * Gives numbered frames out of still images, SER recordings, AVI files and compressed video in one
 * shape, the TQXFrame. The constructor picks a path from the file extension: a still image is
 * loaded once and copied on request, SER and uncompressed AVI are read by file offset, and the
 * rest is decoded by TMFVideo. Opening an AVI first walks its chunks to find the video stream, its
 * format and the frame offsets; a compressed one then changes over to TMFVideo. Both video paths
 * put raw rows into FFrameBuf, which ConvertVideoFrame turns into samples, so size, bit count, row
 * order and channel count must be set before the first frame is read. FStream and FFrameBuf are
 * shared by successive reads, so two threads must not read from one reader at the same time.
 */
#include "uMediaReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/printf.h>
#include <set>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "uFitsReader.h"
#include "uMFVideo.h"
#include "uParallel.h"
#include "uTranslate.h"

namespace {

// Bytes before the first SER frame; with frames of f bytes, frame n starts at 178 + n x f.
constexpr int64_t kSerHeader = 178;
// Grouping lists inside an AVI nest two or three deep; anything deeper is not a real file.
constexpr int32_t kMaxListDepth = 16;
// An AVI stream format holds a 40-byte header and at most 256 palette entries; longer ones
// carry codec data that we do not read.
constexpr uint32_t kMaxFormatBytes = 40 + 256 * 4 + 4096;

// Keeps the point: "M31.FITS" gives ".fits", and a name without an extension gives "".
std::string LowerExt(const std::string& FileName) {
    const std::filesystem::path p(FileName);
    return AsciiLowerCase(p.extension().string());
}

// The extension without its point, cut to 10 characters, in upper case.
std::string ExtName(const std::string& FileName) {
    std::string e = LowerExt(FileName);
    if (!e.empty()) e.erase(0, 1);
    return AsciiUpperCase(e.substr(0, 10));
}

// Folds spelling variants so that descriptions agree: "a.jpeg" gives "JPG" and "a.fts" gives
// "FITS".
std::string FormatName(const std::string& FileName) {
    const std::string e = ExtName(FileName);
    if (e == "JPEG") return "JPG";
    if (e == "TIFF") return "TIF";
    if (e == "FIT" || e == "FTS") return "FITS";
    return e;
}

// Little-endian, put together byte by byte, so neither the alignment of p nor the byte order of
// the machine matters. The bytes 28 00 00 00 (hex) give 40. The caller makes sure that four bytes
// are there.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t GetI32(const uint8_t* p) {
    return int32_t(GetU32(p));
}
uint16_t GetU16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Exact comparison, letter case included. Id has no terminating zero, hence memcmp over four bytes
// and not a string compare.
bool IdIs(const char Id[4], const char* Text) {
    return std::memcmp(Id, Text, 4) == 0;
}

std::ifstream OpenShared(const std::string& FileName) {
    // Checked before the open, since opening a FIFO would already block.
    RequireRegularFile(FileName);
    std::ifstream in(FileName, std::ios::binary);
    if (!in)
        throw EFOpenError(
            fmt::sprintf(Translate("Cannot open file \"%s\". %s"), FileName, std::strerror(errno)));
    return in;
}

// Leaves the stream at its start. When the position cannot be told the result is -1, which the
// minimum-size checks of the callers turn down.
int64_t StreamSize(std::ifstream& In) {
    In.seekg(0, std::ios::end);
    const int64_t size = int64_t(In.tellg());
    In.seekg(0);
    return size;
}

std::string AvErrorText(int Error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(Error, text, sizeof text);
    return text;
}

// Decodes a whole picture file with FFmpeg's still-image decoders into 16-bit R, G, B triples;
// 8-bit components arrive as v x 257, as the grey and depth rules expect.
void DecodePicture(const std::string& FileName, AVCodecID Codec, std::vector<uint16_t>& Rgb, int32_t& W,
                   int32_t& H) {
    std::ifstream in = OpenShared(FileName);
    const int64_t size = StreamSize(in);
    // The packet size is an int, so the file and its padding together have to stay within 32 bits.
    if (size <= 0 || size > int64_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
        throw Exception(Translate("image cannot be read: ") + AvErrorText(AVERROR_INVALIDDATA));
    // FFmpeg's decoders may read a little past the end of their input; the extra bytes must exist
    // and be zero.
    std::vector<uint8_t> bytes(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        throw Exception(Translate("image cannot be read: ") + std::strerror(errno));

    // Releases the FFmpeg objects on every way out, the throws included. The free functions accept
    // null, so a set-up that stopped halfway, or a copy that needed no Sws, is released the same
    // way.
    struct TDecoder {
        AVCodecContext* Ctx = nullptr;
        AVPacket* Pkt = nullptr;
        AVFrame* Frame = nullptr;
        SwsContext* Sws = nullptr;
        ~TDecoder() {
            sws_freeContext(Sws);
            av_frame_free(&Frame);
            av_packet_free(&Pkt);
            avcodec_free_context(&Ctx);
        }
    } d;
    const AVCodec* codec = avcodec_find_decoder(Codec);
    // Stands until avcodec_open2 gives its own result, so a missing decoder and a failed
    // allocation both end in the error below.
    int err = AVERROR_DECODER_NOT_FOUND;
    if (codec && (d.Ctx = avcodec_alloc_context3(codec)) && (d.Pkt = av_packet_alloc()) &&
        (d.Frame = av_frame_alloc())) {
        // There is one picture to decode, so further frame threads would have nothing to do.
        d.Ctx->thread_count = 1;
        err = avcodec_open2(d.Ctx, codec, nullptr);
        if (err >= 0) {
            // The packet borrows the bytes: it has no buffer reference of its own, so freeing it
            // leaves them to the vector.
            d.Pkt->data = bytes.data();
            d.Pkt->size = int(size);
            err = avcodec_send_packet(d.Ctx, d.Pkt);
            if (err >= 0) {
                // The null packet announces the end of the input; a decoder that holds pictures
                // back then hands this one out and does not ask for more data.
                avcodec_send_packet(d.Ctx, nullptr);
                err = avcodec_receive_frame(d.Ctx, d.Frame);
            }
        }
    }
    if (err < 0) throw Exception(Translate("image cannot be read: ") + AvErrorText(err));
    W = d.Frame->width;
    H = d.Frame->height;
    if (W < 1 || H < 1) throw Exception(Translate("empty image"));
    // Multiplied in 64 bits and checked before the allocation. Three samples a pixel count even
    // for a grey picture, because the intermediate buffer holds triples.
    if (int64_t(W) * H * 3 > TQXFrame::kMaxSamples)
        throw Exception(fmt::sprintf(Translate("frame size %d x %d x %d not supported"), W, H, 3));
    Rgb.resize(size_t(W) * size_t(H) * 3);

    const auto fmt = AVPixelFormat(d.Frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    // Judged by the first component: more than 8 bits go through a 16-bit target, so that the
    // conversion does not cut them down to 8.
    const bool deep = desc && desc->comp[0].depth > 8;
    // The common 16-bit layouts are copied exactly; everything else goes through libswscale.
    if (fmt == AV_PIX_FMT_GRAY16BE || fmt == AV_PIX_FMT_GRAY16LE || fmt == AV_PIX_FMT_RGB48BE ||
        fmt == AV_PIX_FMT_RGB48LE || fmt == AV_PIX_FMT_RGBA64BE || fmt == AV_PIX_FMT_RGBA64LE) {
        const bool be = fmt == AV_PIX_FMT_GRAY16BE || fmt == AV_PIX_FMT_RGB48BE || fmt == AV_PIX_FMT_RGBA64BE;
        // Samples per stored pixel. Grey repeats its one sample into R, G and B; with RGBA the
        // step of 8 bytes passes over the alpha value, which is not read.
        const int comps = (fmt == AV_PIX_FMT_GRAY16BE || fmt == AV_PIX_FMT_GRAY16LE) ? 1
                          : (fmt == AV_PIX_FMT_RGB48BE || fmt == AV_PIX_FMT_RGB48LE) ? 3
                                                                                     : 4;
        for (int32_t y = 0; y < H; ++y) {
            // Rows are found through linesize, which can be larger than the pixels need because of
            // padding, or negative for a picture stored bottom up; hence the signed arithmetic.
            const uint8_t* s = d.Frame->data[0] + ptrdiff_t(y) * d.Frame->linesize[0];
            uint16_t* o = Rgb.data() + size_t(y) * size_t(W) * 3;
            for (int32_t x = 0; x < W; ++x, s += 2 * comps, o += 3) {
                for (int c = 0; c < 3; ++c) {
                    const uint8_t* v = s + 2 * (comps == 1 ? 0 : c);
                    o[c] = be ? uint16_t(v[0] << 8 | v[1]) : uint16_t(v[0] | v[1] << 8);
                }
            }
        }
        return;
    }
    const AVPixelFormat target = deep ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
    // Source and target have the same size, so this changes the layout and the levels but does not
    // scale.
    d.Sws = CreatePictureConverter(W, H, fmt, d.Frame->color_range == AVCOL_RANGE_JPEG, W, H, target,
                                   SWS_BICUBIC);
    if (!d.Sws) throw Exception(Translate("image cannot be read: ") + AvErrorText(AVERROR(ENOSYS)));
    const int rowBytes = W * (deep ? 6 : 3);
    std::vector<uint8_t> out(size_t(rowBytes) * size_t(H));
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {rowBytes, 0, 0, 0};
    sws_scale(d.Sws, d.Frame->data, d.Frame->linesize, 0, H, dst, dstStride);
    const size_t n = size_t(W) * size_t(H) * 3;
    for (size_t i = 0; i < n; ++i)
        Rgb[i] = deep ? uint16_t(out[2 * i] | out[2 * i + 1] << 8) : uint16_t(out[i] * 257);
}

// Depth first: the files of a folder are listed before those of its subfolders. Seen is shared by
// the whole recursion.
void FindIn(const std::string& Folder, const std::function<bool(const std::string&)>& Accept,
            std::vector<std::string>& List, std::set<std::pair<dev_t, ino_t>>& Seen) {
    struct stat st {};
    // stat follows links, so a linked folder is known by the device and inode of its target,
    // whatever path led to it. A missing path or a plain file adds nothing.
    if (::stat(Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A link back up the tree (or to a folder listed before) would repeat files or never end.
    if (!Seen.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(Folder, ec);
    // A folder that cannot be opened is passed over, and the search goes on with the others.
    if (ec) return;
    std::vector<std::string> files, folders;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "." || name == "..") continue;
        std::error_code e2;
        if (it->is_directory(e2))
            folders.push_back(name);
        else if (Accept(name) && it->is_regular_file(e2)) // no FIFO, socket or device
            files.push_back(name);
    }
    // Letter case is ignored; the stable sort leaves names that differ only in case in the order
    // the directory gave them.
    const auto byName = [](const std::string& a, const std::string& b) {
        return AsciiLowerCase(a) < AsciiLowerCase(b);
    };
    std::stable_sort(files.begin(), files.end(), byName);
    std::stable_sort(folders.begin(), folders.end(), byName);
    // "/data" and "/data/" both give "/data/" in front of the names.
    const std::string prefix = (!Folder.empty() && Folder.back() == '/') ? Folder : Folder + "/";
    for (const auto& f : files)
        List.push_back(prefix + f);
    for (const auto& f : folders)
        FindIn(prefix + f, Accept, List, Seen);
}

} // namespace

// Label and mask alternate, parted by "|", and the patterns inside a mask by ";". The extensions
// written here have to be kept in step with MediaKind, which decides what is really opened.
std::string MediaOpenFilter() {
    return Translate("Images and video (FITS, PNG, JPG, BMP, TIFF, SER, AVI, MP4, MOV, MKV, WMV)") + "|" +
           XisfRawMask +
           ";*.fits;*.fit;*.fts;*.png;*.jpg;*.jpeg;*.bmp;*.tif;*.tiff;*.ser;*.avi;*.mp4;*.m4v;*.mov;*.mkv;*."
           "wmv|" +
           Translate("All files") + "|*.*";
}

// Goes by the name alone and does not open the file. The constructor chooses its reader from the
// result, and FindMediaFiles passes bare names without a folder.
int32_t MediaKind(const std::string& FileName) {
    const std::string e = LowerExt(FileName);
    if (e == ".fits" || e == ".fit" || e == ".fts" || IsXisfOrRawFile(FileName)) return mkAstroImage;
    if (e == ".png" || e == ".jpg" || e == ".jpeg" || e == ".bmp" || e == ".tif" || e == ".tiff")
        return mkPicture;
    if (e == ".ser") return mkSer;
    if (e == ".avi") return mkAvi;
    if (e == ".mp4" || e == ".m4v" || e == ".mov" || e == ".mkv" || e == ".wmv") return mkVideo;
    return mkNone;
}

// Appends to List without clearing it. Accept is given the bare file name, while List receives the
// path. The set of visited folders starts empty with each call, so a later search can list the
// same folder again.
void FindFilesInTree(const std::string& Folder, const std::function<bool(const std::string&)>& Accept,
                     std::vector<std::string>& List) {
    std::set<std::pair<dev_t, ino_t>> seen;
    FindIn(Folder, Accept, List, seen);
}

void FindMediaFiles(const std::string& Folder, std::vector<std::string>& List) {
    FindFilesInTree(
        Folder, [](const std::string& Name) { return MediaKind(Name) != mkNone; }, List);
}

// The cards are moved out before ClearFrameMeta and put back after it, so they survive whatever it
// clears. Readers call this before they set their own MaxADU and SensorType, which it would
// otherwise overwrite.
void ResetFrameMeta(TQXFrame& Frame) {
    // Everything but the header cards, which belong to whoever set them.
    std::string cards = std::move(Frame.ExtraCards);
    ClearFrameMeta(Frame);
    Frame.ExtraCards = std::move(cards);
    Frame.MaxADU = 65535;
    Frame.SensorType = 0;
}

// Decodes to 16-bit triples first, then looks at the samples to find the smallest form that loses
// nothing: one channel when R, G and B agree in every pixel, and 8-bit levels when every sample is
// a multiple of 257.
void ReadImageFile(const std::string& FileName, TQXFrame& Frame) {
    const std::string e = LowerExt(FileName);
    AVCodecID codec;
    if (e == ".png")
        codec = AV_CODEC_ID_PNG;
    else if (e == ".jpg" || e == ".jpeg")
        codec = AV_CODEC_ID_MJPEG;
    else if (e == ".bmp")
        codec = AV_CODEC_ID_BMP;
    else if (e == ".tif" || e == ".tiff")
        codec = AV_CODEC_ID_TIFF;
    else
        throw Exception(Translate("unknown image format ") + e);
    std::vector<uint16_t> rgb;
    int32_t w = 0, h = 0;
    DecodePicture(FileName, codec, rgb, w, h);
    // Both hold until a pixel disproves them, and the scan ends once both have failed.
    bool grey = true, eight = true;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        if (rgb[i] != rgb[i + 1] || rgb[i] != rgb[i + 2]) grey = false;
        if (rgb[i] % 257 || rgb[i + 1] % 257 || rgb[i + 2] % 257) eight = false;
        if (!grey && !eight) break;
    }
    Frame.SetSize(w, h, grey ? 1 : 3);
    ResetFrameMeta(Frame);
    Frame.SensorType = grey ? 0 : 1;
    // The maximum and the divisor belong together: an 8-bit level of 200 arrives as 51400, is
    // stored as 51400 / 257 = 200 and is measured against 255. Deeper pictures keep their samples
    // and 65535.
    Frame.MaxADU = eight ? 255 : 65535;
    const uint16_t div = eight ? 257 : 1;
    uint16_t* o = Frame.Data.data();
    if (grey)
        for (size_t i = 0; i < rgb.size(); i += 3)
            *o++ = uint16_t(rgb[i] / div);
    else
        for (size_t i = 0; i < rgb.size(); ++i)
            *o++ = uint16_t(rgb[i] / div);
}

// Opens the file and fills in size, channels, frame count and description, or throws and leaves no
// object behind.
TMediaReader::TMediaReader(const std::string& FileName) : FFileName(FileName) {
    FKind = MediaKind(FileName);
    if (FKind == mkNone) throw Exception(Translate("unknown file type"));
    // Every kind, before any reader opens the path: a FIFO would block the calling thread.
    RequireRegularFile(FileName);
    switch (FKind) {
    case mkAstroImage:
    case mkPicture: {
        // A still image is held in memory for the life of the reader, and ReadFrame copies from
        // it.
        FImage = std::make_unique<TQXFrame>();
        if (FKind == mkAstroImage)
            LoadImageFile(FileName, *FImage);
        else
            ReadImageFile(FileName, *FImage);
        FFrameCount = 1;
        FWidth = FImage->Width;
        FHeight = FImage->Height;
        FChannels = FImage->Channels;
        FDescription = FormatName(FileName) + (FImage->MaxADU >= 256 ? " 16 bit" : " 8 bit");
        if (FImage->Channels == 3)
            FDescription += " RGB";
        else if (FImage->IsBayer())
            FDescription += " Bayer";
        break;
    }
    case mkSer:
        OpenSer();
        break;
    case mkAvi:
        OpenAvi();
        break;
    default:
        // With a hint of 0 TMFVideo counts the frames itself, by one pass over the packets.
        OpenMF(0);
        break;
    }
}

// Defined here, where uMFVideo.h is included, because deleting a TMFVideo needs its complete type.
TMediaReader::~TMediaReader() = default;

// The range check here covers the readers below, which index their tables with n unchecked. A
// compressed AVI has the kind mkAvi and reaches its decoder through ReadVideoFrame.
void TMediaReader::ReadFrame(int32_t n, TQXFrame& Frame) {
    if (n < 0 || n >= FFrameCount)
        throw Exception(fmt::sprintf(Translate("frame %d out of range (%d)"), n, FFrameCount));
    if (FImage)
        Frame.Assign(*FImage);
    else if (FKind == mkSer)
        ReadSerFrame(n, Frame);
    else
        ReadVideoFrame(n, Frame);
    Frame.FrameNo = n;
}

// Reads exactly Count bytes or throws. The clear comes first because an earlier read past the end
// leaves error flags that would make this seek and read fail as well.
void TMediaReader::ReadAt(int64_t At, void* Dest, size_t Count) {
    FStream.clear();
    FStream.seekg(At);
    if (!FStream.read(static_cast<char*>(Dest), std::streamsize(Count)))
        throw Exception(fmt::sprintf(Translate("Cannot read the file \"%s\"."), FFileName));
}

// ---- SER ---------------------------------------------------------------------------------------

void TMediaReader::OpenSer() {
    FStream = OpenShared(FFileName);
    FFileSize = StreamSize(FStream);
    if (FFileSize < kSerHeader) throw Exception(Translate("SER: file is shorter than the header"));
    uint8_t h[kSerHeader];
    ReadAt(0, h, sizeof h);
    // Little-endian 32-bit fields at fixed places in the header.
    FColorId = GetI32(h + 18);
    FWidth = GetI32(h + 26);
    FHeight = GetI32(h + 30);
    FBitDepth = GetI32(h + 34);
    const int32_t declared = GetI32(h + 38);
    // Builds the exception when called, so the message shows the values just read from the header.
    const auto invalid = [this] {
        return Exception(
            fmt::sprintf(Translate("SER: invalid header (%d × %d, %d bit)"), FWidth, FHeight, FBitDepth));
    };
    // With positive sides the frame size below is at least one byte, so the division by f cannot
    // be one by zero.
    if (FWidth < 1 || FHeight < 1 || FBitDepth < 1 || FBitDepth > 16) throw invalid();
    const char* colour = nullptr;
    switch (FColorId) {
    case 0:
        colour = "mono";
        break;
    case 8:
        colour = "Bayer RGGB";
        break;
    case 9:
        colour = "Bayer GRBG";
        break;
    case 10:
        colour = "Bayer GBRG";
        break;
    case 11:
        colour = "Bayer BGGR";
        break;
    case 100:
        colour = "RGB";
        break;
    case 101:
        colour = "BGR";
        break;
    default:
        throw Exception(fmt::sprintf(Translate("SER: color format %d is not supported"), FColorId));
    }
    // Mono and Bayer recordings hold one sample a pixel, RGB and BGR three.
    FChannels = FColorId < 100 ? 1 : 3;
    FBytesPerSample = FBitDepth > 8 ? 2 : 1;
    if (int64_t(FWidth) * FHeight * FChannels > TQXFrame::kMaxSamples) throw invalid();
    // Bytes of one frame: 1920 x 1080 mono at 12 bits takes 2 bytes a sample, so 4147200.
    const int64_t f = int64_t(FWidth) * FHeight * FChannels * FBytesPerSample;
    int64_t count = declared;
    // A capture that was killed names fewer frames than it holds (0 before its first count),
    // one cut short names more: either way its whole frames are what it has.
    const bool cut = declared <= 0 || FFileSize < kSerHeader + f * int64_t(declared);
    // The division drops a partial last frame: with f = 1000, 10 frames declared and 7500 bytes
    // after the header, 7 frames remain.
    if (cut) count = (FFileSize - kSerHeader) / f;
    if (count <= 0) throw Exception(Translate("SER: no frame"));
    FFrameCount = int32_t(count);
    // A file cut short ends in a partial frame, never in the trailer: its bytes are pixels even
    // when there are enough of them to pass for time stamps. So are those of a capture killed
    // before its count caught up with the frames: at least one whole frame more than counted.
    const int64_t rest = FFileSize - kSerHeader - f * count;
    // The trailer holds 8 bytes a frame. With f = 1000 and 10 frames, 80 bytes left over are read
    // as stamps; 1080 bytes leave a whole frame beyond the stamps, so the stamps are not read.
    if (!cut && rest >= 8 * count && rest - 8 * count < f) {
        FStamps.resize(size_t(count));
        ReadAt(kSerHeader + f * count, FStamps.data(), size_t(count) * 8);
        for (auto& s : FStamps) { // little-endian on disk
            uint8_t b[8];
            std::memcpy(b, &s, 8);
            // Starts from the highest byte, which gives the same number on a machine of either
            // byte order.
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i)
                v = v << 8 | b[i];
            s = int64_t(v);
        }
    }
    // The size of this buffer is also the frame size ReadSerFrame works with, so it must stay as
    // set here.
    FFrameBuf.resize(size_t(f));
    FDescription = fmt::sprintf("SER %d bit %s", FBitDepth, colour);
}

// Reads frame n at its offset and widens the samples to 16 bits without scaling: a stored 4095 of
// a 12-bit recording stays 4095, and MaxADU tells the range.
void TMediaReader::ReadSerFrame(int32_t n, TQXFrame& Frame) {
    const int64_t f = int64_t(FFrameBuf.size());
    ReadAt(kSerHeader + int64_t(n) * f, FFrameBuf.data(), size_t(f));
    Frame.SetSize(FWidth, FHeight, FChannels);
    ResetFrameMeta(Frame);
    const size_t samples = size_t(FWidth) * size_t(FHeight) * size_t(FChannels);
    uint16_t* o = Frame.Data.data();
    const uint8_t* s = FFrameBuf.data();
    if (FBytesPerSample == 1)
        for (size_t i = 0; i < samples; ++i)
            o[i] = s[i];
    else
        for (size_t i = 0; i < samples; ++i)
            o[i] = uint16_t(s[2 * i] | s[2 * i + 1] << 8);
    // Colour id 101 stores blue first; exchanging the outer samples of each triple gives R, G, B.
    if (FColorId == 101)
        for (size_t i = 0; i + 2 < samples; i += 3)
            std::swap(o[i], o[i + 2]);
    // 8 bits give 255, 12 bits 4095 and 16 bits 65535.
    int32_t maxAdu = int32_t((1u << FBitDepth) - 1);
    if (FBitDepth > 8)
        Frame.FixMaxADU(maxAdu);
    else
        Frame.MaxADU = maxAdu;
    // The offsets are the column and row of the red pixel in the 2 x 2 pattern: 8 (RGGB) gives
    // 0,0; 9 (GRBG) gives 1,0; 10 (GBRG) gives 0,1; 11 (BGGR) gives 1,1.
    if (FColorId >= 8 && FColorId <= 11) {
        Frame.SensorType = 2;
        Frame.BayerOffsetX = FColorId & 1;
        Frame.BayerOffsetY = (FColorId - 8) / 2;
    } else if (FColorId >= 100) {
        Frame.SensorType = 1;
    }
    // Stamps count 100-ns units, 864000000000 to a day, from the start of year 1; taking off
    // 693593 days moves day 0 to 30 December 1899. Without a trailer, or with a stamp of 0 or
    // less, DateObs stays as the reset left it.
    if (size_t(n) < FStamps.size() && FStamps[size_t(n)] > 0)
        Frame.DateObs = double(FStamps[size_t(n)]) / 864000000000.0 - 693593.0;
}

// ---- AVI and decoded video ---------------------------------------------------------------------

void TMediaReader::GreyPalette() {
    // Entry i is the grey level i, so an 8-bit pixel stands for itself until OpenAvi puts a stored
    // palette over the first entries.
    for (int i = 0; i < 256; ++i)
        FPalette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
}

// Bytes from one row to the next. Bitmap rows are filled up to a multiple of 4: 5 pixels of 24
// bits need 15 bytes and take 16. The Y8 layouts are read without padding, and at 32 bits the
// result equals the Width x 4 rows of TMFVideo.
int64_t TMediaReader::StrideOf() const {
    if (FIsY8) return FWidth;
    return ((int64_t(FWidth) * FBitCount + 31) / 32) * 4;
}

// Size is that of the content, without the 8 header bytes. A header that would pass the end of the
// file gives false and not an exception, so a recording cut short keeps the frames found so far.
bool TMediaReader::ReadChunkHeader(int64_t At, char Id[4], uint32_t& Size) {
    if (At + 8 > FFileSize) return false;
    uint8_t h[8];
    ReadAt(At, h, 8);
    std::memcpy(Id, h, 4);
    Size = GetU32(h + 4);
    return true;
}

// Collects stream number, format and frame positions into members shared by the whole recursion.
// It relies on file order: strh names the video stream, the strf after it supplies the format, and
// data chunks count as frames once the stream is known.
void TMediaReader::WalkChunks(int64_t Start, int64_t End, bool InMovi, int32_t Depth) {
    for (int64_t p = Start; p + 8 <= End;) {
        char id[4];
        uint32_t size = 0;
        if (!ReadChunkHeader(p, id, size)) return;
        // Both kinds carry a 4-byte type and then further chunks. Taking RIFF as well lets the
        // walk go on into additional RIFF segments of a long recording.
        if (IdIs(id, "LIST") || IdIs(id, "RIFF")) {
            if (p + 12 > FFileSize) return;
            char type[4];
            ReadAt(p + 8, type, 4);
            // The counter starts at -1, so the first stream list is stream 0, the number its data
            // chunks carry.
            if (IdIs(type, "strl")) ++FStrlCounter;
            // The content begins after 8 header bytes and the 4-byte type. Its end is held to that
            // of the parent, so a damaged size cannot lead the inner walk outside; lists at the
            // depth limit are stepped over.
            if (Depth < kMaxListDepth)
                WalkChunks(p + 12, std::min<int64_t>(End, p + 8 + int64_t(size)),
                           InMovi || IdIs(type, "movi"), Depth + 1);
        } else if (IdIs(id, "strh") && size >= 8) {
            char type[4];
            ReadAt(p + 8, type, 4);
            // The first video stream is the one used; later ones leave the number alone.
            if (IdIs(type, "vids") && FVideoStream < 0) FVideoStream = FStrlCounter;
        } else if (IdIs(id, "strf") && FStrlCounter == FVideoStream && FVideoStream >= 0 && FFormat.empty() &&
                   size >= 40) {
            // At least 40 bytes, so OpenAvi can read the header fields without further checks; the
            // upper bound keeps a damaged size from asking for a huge buffer.
            FFormat.resize(std::min(size, kMaxFormatBytes));
            ReadAt(p + 8, FFormat.data(), FFormat.size());
        } else if (InMovi && FVideoStream >= 0 && FVideoStream <= 99) {
            // Frame chunks are named by two decimal digits and "db" or "dc": stream 3 has "03db"
            // or "03dc". Sound and other streams do not match.
            if (id[0] == char('0' + FVideoStream / 10) && id[1] == char('0' + FVideoStream % 10) &&
                id[2] == 'd' && (id[3] == 'b' || id[3] == 'c') && FFrameOffsets.size() < size_t(INT32_MAX)) {
                // Offset and size are added together, so index n in both lists is frame n. Chunks
                // of size 0 are kept as well, because they hold a place in the numbering.
                FFrameOffsets.push_back(p + 8);
                FFrameSizes.push_back(int32_t(std::min<uint32_t>(size, INT32_MAX)));
            }
        }
        // Content of odd length is followed by one fill byte: size 5 moves on by 8 + 5 + 1 = 14.
        // The sum is made in 64 bits and is at least 8, so the walk moves forward.
        p += 8 + int64_t(size) + (size & 1);
    }
}

void TMediaReader::OpenAvi() {
    FStream = OpenShared(FFileName);
    FFileSize = StreamSize(FStream);
    if (FFileSize < 12) throw Exception(Translate("AVI: file is too short"));
    uint8_t head[12];
    ReadAt(0, head, 12);
    if (head[0] != 'R' || head[1] != 'I' || std::memcmp(head + 8, "AVI ", 4) != 0)
        throw Exception(Translate("AVI: not a RIFF AVI file"));
    // Starting values the walk depends on: no stream seen, no video stream chosen, no format
    // stored.
    FStrlCounter = -1;
    FVideoStream = -1;
    FFormat.clear();
    WalkChunks(0, FFileSize, false, 0);
    if (FFormat.empty()) throw Exception(Translate("AVI: video stream description is missing"));
    FFrameCount = int32_t(FFrameOffsets.size());

    // The format begins with a bitmap header: width at byte 4, height at 8, bits per pixel at 14,
    // compression at 16.
    const uint8_t* bi = FFormat.data();
    const int32_t width = GetI32(bi + 4);
    const int32_t height = GetI32(bi + 8);
    FBitCount = GetU16(bi + 14);
    const uint32_t compression = GetU32(bi + 16);
    const std::string fourcc(reinterpret_cast<const char*>(bi + 16), 4);
    FWidth = width;
    // A negative height marks rows stored from the top; otherwise the bottom row comes first.
    FTopDown = height < 0;
    // INT32_MIN has no positive counterpart, so it becomes 0, which the size check refuses.
    FHeight = height == INT32_MIN ? 0 : std::abs(height);
    // These codes name plain 8-bit grey, which needs no decoder: the bytes are read directly, top
    // row first.
    if (fourcc == "Y800" || fourcc == "Y8  " || fourcc == "GREY") {
        FIsY8 = true;
        FBitCount = 8;
        FTopDown = true;
    } else if (compression != 0) {
        std::string codec = fourcc;
        // A compression value that does not begin with a printable character is shown as a decimal
        // number, so 1 appears as "1".
        if (uint8_t(codec[0]) < 32 || uint8_t(codec[0]) > 126) codec = fmt::format("{}", compression);
        codec = TrimText(codec);
        FWidth = width == INT32_MIN ? 0 : std::abs(width);
        // Compressed video is decoded; the frame chunks found give its frame count.
        FStream.close();
        // A count of 1 or more spares TMFVideo its counting pass; with 0 it counts for itself. The
        // handler for EMFNoDecoder has to stand before the general one, which would otherwise take
        // it and give the other message.
        try {
            OpenMF(FFrameCount);
        } catch (const EMFNoDecoder&) {
            FMF.reset();
            throw Exception(fmt::sprintf(
                Translate("AVI with compression \"%s\" is not supported – no decoder in the system (FFmpeg)"),
                codec));
        } catch (const std::exception& e) {
            FMF.reset();
            throw Exception(fmt::sprintf(Translate("AVI with compression \"%s\": %s"), codec, e.what()));
        }
        return;
    }
    if (FBitCount != 8 && FBitCount != 24 && FBitCount != 32)
        throw Exception(fmt::sprintf(Translate("AVI: %d bits per pixel are not supported"), FBitCount));
    if (FWidth < 1 || FHeight < 1 || int64_t(FWidth) * FHeight > TQXFrame::kMaxSamples)
        throw Exception(Translate("AVI: invalid size"));
    // The grey levels go in first, so indices beyond a short stored palette still have a value.
    GreyPalette();
    if (FBitCount == 8 && !FIsY8) {
        // The number of colours used, where 0 means the full 256. It is also held to what was
        // read: a format of 104 bytes has room for (104 - 40) / 4 = 16 entries.
        int64_t n = GetU32(bi + 32);
        if (n == 0) n = 256;
        n = std::min<int64_t>({n, (int64_t(FFormat.size()) - 40) / 4, 256});
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t* e = bi + 40 + 4 * i;
            // Stored as blue, green, red and a spare byte; turned round to R, G, B here.
            FPalette[size_t(i)] = {e[2], e[1], e[0]};
        }
    }
    // The frame holds up to three samples a pixel; the limit holds before anything is allocated.
    const bool greyPalette =
        FIsY8 || (FBitCount == 8 && std::all_of(FPalette.begin(), FPalette.end(),
                                                [](const TRgb& c) { return c.R == c.G && c.G == c.B; }));
    if (int64_t(FWidth) * FHeight * (greyPalette ? 1 : 3) > TQXFrame::kMaxSamples)
        throw Exception(Translate("AVI: invalid size"));
    // Also true for an empty list, so a file without frame chunks ends here too. Past this point
    // at least one chunk holds data, which the search in ReadVideoFrame needs.
    if (std::all_of(FFrameSizes.begin(), FFrameSizes.end(), [](int32_t s) { return s == 0; }))
        throw Exception(Translate("AVI: no frame"));
    FFrameBuf.resize(size_t(StrideOf() * FHeight));

    FIsGrey = true;
    if (FBitCount == 8 && !FIsY8) {
        FIsGrey = greyPalette;
    } else if (FBitCount >= 24) {
        // Three channels have to be set before the trial read, because ConvertVideoFrame goes by
        // FChannels and the comparison needs R, G and B apart. The first frame decides for the
        // whole file.
        FChannels = 3;
        TQXFrame first;
        ReadVideoFrame(0, first);
        const uint16_t* s = first.Data.data();
        const size_t n = size_t(first.PixelCount());
        for (size_t i = 0; i < n && FIsGrey; ++i, s += 3)
            if (s[0] != s[1] || s[1] != s[2]) FIsGrey = false;
    }
    FChannels = FIsGrey ? 1 : 3;
    if (FIsY8)
        FDescription = fmt::sprintf(Translate("AVI 8 bit mono (%s)"), TrimText(fourcc));
    else
        FDescription = FIsGrey ? fmt::sprintf(Translate("AVI %d bit (grey)"), FBitCount)
                               : fmt::sprintf("AVI %d bit", FBitCount);
}

// Describes the rows TMFVideo delivers, 32 bits a pixel with the top row first. This must be in
// place before DetectGreyVideo, which already reads frames through the normal path.
void TMediaReader::OpenMF(int32_t Hint) {
    FMF = std::make_unique<TMFVideo>(FFileName, Hint);
    FWidth = FMF->Width();
    FHeight = FMF->Height();
    FFrameCount = FMF->FrameCount();
    FBitCount = 32;
    FTopDown = true;
    DetectGreyVideo();
    FDescription =
        fmt::sprintf("%s %s (FFmpeg)%s", ExtName(FFileName), FMF->CodecName(), FIsGrey ? " grey" : "");
}

void TMediaReader::DetectGreyVideo() {
    // Y8 is off so that the row length follows the 32 bits, and three channels are set so that the
    // test sees the colours apart.
    FIsY8 = false;
    GreyPalette();
    FChannels = 3;
    FIsGrey = true;
    TQXFrame f;
    for (int32_t j = 0; j < 3 && FIsGrey; ++j) {
        if (j > 0 && j >= FFrameCount) break;
        // First, middle and last frame: of 101 frames, numbers 0, 50 and 100. The product is made
        // in 64 bits because the count may be large.
        ReadFrame(int32_t(int64_t(FFrameCount - 1) * j / 2), f);
        const uint16_t* s = f.Data.data();
        const size_t n = size_t(f.PixelCount());
        // A difference of up to 2 from green still passes as grey, which leaves room for rounding
        // in the colour conversion: 100, 101, 102 passes and 100, 103, 100 does not. The break
        // leaves the pixel loop, and the condition of the outer loop then ends the sampling.
        for (size_t i = 0; i < n; ++i, s += 3)
            if (std::abs(int(s[0]) - int(s[1])) > 2 || std::abs(int(s[2]) - int(s[1])) > 2) {
                FIsGrey = false;
                break;
            }
    }
    FChannels = FIsGrey ? 1 : 3;
}

// Fills FFrameBuf from the decoder or from the file; the conversion after it is the same for both.
void TMediaReader::ReadVideoFrame(int32_t n, TQXFrame& Frame) {
    if (FMF) {
        FMF->ReadFrame(n, FFrameBuf);
    } else {
        // An empty chunk (a frame the recorder repeated or dropped) shows the nearest earlier
        // frame; leading empty chunks show the first one that holds data.
        int32_t k = n;
        // With sizes 0, 0, 900, 0, frame 3 goes back to 2, while frame 1 goes back to 0, finds
        // nothing and then forward to 2.
        while (FFrameSizes[size_t(k)] == 0 && k > 0)
            --k;
        while (FFrameSizes[size_t(k)] == 0 && k < FFrameCount - 1)
            ++k;
        const int64_t need = StrideOf() * FHeight;
        // A longer chunk is accepted and its surplus left unread; a shorter one is refused, since
        // reading on would take bytes of the next chunk for pixels.
        if (FFrameSizes[size_t(k)] < need)
            throw Exception(fmt::sprintf(Translate("AVI: frame %d is shorter (%d B, expected %d B)"), n,
                                         FFrameSizes[size_t(k)], need));
        if (int64_t(FFrameBuf.size()) < need) FFrameBuf.resize(size_t(need));
        ReadAt(FFrameOffsets[size_t(k)], FFrameBuf.data(), size_t(need));
    }
    ConvertVideoFrame(Frame);
}

// Turns the rows in FFrameBuf into samples with a maximum of 255. StrideOf, FTopDown, FPalette and
// FChannels must already match what the buffer holds.
void TMediaReader::ConvertVideoFrame(TQXFrame& Frame) {
    Frame.SetSize(FWidth, FHeight, FChannels);
    ResetFrameMeta(Frame);
    Frame.MaxADU = 255;
    Frame.SensorType = FChannels == 1 ? 0 : 1;
    const int64_t stride = StrideOf();
    const int32_t bpp = FIsY8 ? 1 : FBitCount / 8;
    // Rows are independent: large frames convert in bands on several threads.
    ParallelFor(
        0, FHeight - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            // Each pass writes its own rows of Frame and only reads the buffer and the palette, so
            // the bands need no lock.
            for (int32_t y = First; y <= Last; ++y) {
                // Rows stored from the bottom are turned over: at height 480, row 0 comes from
                // stored row 479.
                const uint8_t* s = FFrameBuf.data() + (FTopDown ? y : FHeight - 1 - y) * stride;
                uint16_t* o = Frame.Row(y);
                if (bpp == 1) {
                    // One channel with 8-bit pixels means a grey palette, so R stands for all
                    // three components.
                    if (FChannels == 1)
                        for (int32_t x = 0; x < FWidth; ++x)
                            o[x] = FPalette[s[x]].R;
                    else
                        for (int32_t x = 0; x < FWidth; ++x, o += 3) {
                            const TRgb& c = FPalette[s[x]];
                            o[0] = c.R;
                            o[1] = c.G;
                            o[2] = c.B;
                        }
                } else if (FChannels == 1) {
                    // Green stands for the grey level; in video judged grey the other two are
                    // equal or close to it.
                    for (int32_t x = 0; x < FWidth; ++x, s += bpp)
                        o[x] = s[1];
                } else {
                    // Stored as blue, green, red; the step of bpp also passes over the fourth byte
                    // of 32-bit pixels.
                    for (int32_t x = 0; x < FWidth; ++x, s += bpp, o += 3) {
                        o[0] = s[2];
                        o[1] = s[1];
                        o[2] = s[0];
                    }
                }
            }
        },
        std::max<int32_t>(16, int32_t(262144 / std::max(FWidth, 1))));
}
