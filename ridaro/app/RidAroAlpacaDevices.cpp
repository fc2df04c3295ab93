/*
 * Answers Alpaca requests for a camera, a mount, a focuser and a filter wheel, with the shared
 * state held in one TRidAroServer. Get functions write the JSON text of a value into V and Put
 * functions act on the device; both return false for a name they do not handle and report refused
 * values by throwing EAlpaca. Images go another way: SendImageArray renders or reuses the frame
 * under the server's lock, publishes it in a share and builds the reply after leaving that lock.
 * Both reply forms list samples column by column: the binary one from a transposed copy cached in
 * the share, the JSON one from bands read while it is sent.
 */
#include "RidAroAlpacaDevices.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "RidAroSimState.h"

namespace {

std::string Int(int64_t V) {
    return std::to_string(V);
}

// =============================================================================================
// Image replies

constexpr int32_t kImageBytesHeader = 44;

// The detour through uint32_t keeps sign bits out of the shifts, and the byte order does not
// depend on the host: 1280 (0x500) becomes 00 05 00 00.
void PutLE32(char* P, int32_t V) {
    const uint32_t u = uint32_t(V);
    P[0] = char(u & 0xFF);
    P[1] = char((u >> 8) & 0xFF);
    P[2] = char((u >> 16) & 0xFF);
    P[3] = char((u >> 24) & 0xFF);
}

// Writes eleven 32-bit fields, 44 bytes in all, so H must have room for them. With an error the
// five fields describing the image are zero, while the first five, among them the error, both ids
// and the offset of the data, keep their values.
void ImageBytesHeader(char* H, int32_t Error, uint32_t ClientId, uint32_t ServerId, int32_t Width,
                      int32_t Height) {
    const bool ok = Error == 0;
    const int32_t fields[11] = {
        1,          Error,      int32_t(ClientId), int32_t(ServerId), kImageBytesHeader,
        ok ? 2 : 0, ok ? 8 : 0, ok ? 2 : 0,        ok ? Width : 0,    ok ? Height : 0,
        0};
    for (int i = 0; i < 11; ++i)
        PutLE32(H + 4 * i, fields[i]);
}

// memcpy is used because P is a plain char pointer that need not be aligned for a 16-bit store; a
// big-endian host places the two bytes by hand.
inline void StoreLE16(char* P, uint16_t V) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(P, &V, 2);
#else
    P[0] = char(V & 0xFF);
    P[1] = char(V >> 8);
#endif
}

// Columns X0 .. X0 + Bw - 1 of the frame's first channel into Out, column after column, each
// column Height little-endian 16-bit samples. Eight rows are read at a time along the band's
// width (eight input streams, few pages) and sixteen bytes written into each column, so the
// band touches each input page once: column by column the transposition waits on address
// translation, one page per row.
void FillColumnBand(const TQXFrame& Frame, int32_t X0, int32_t Bw, char* Out) {
    const int32_t h = Frame.Height, c = std::max(Frame.Channels, 1);
    const uint16_t* data = Frame.Data.data();
    const size_t column = size_t(h) * 2;
    const size_t stride = size_t(Frame.Width) * size_t(c);
    int32_t y0 = 0;
    if (c == 1) {
        for (; y0 + 8 <= h; y0 += 8) {
            const uint16_t* r = data + size_t(y0) * stride + size_t(X0);
            char* o = Out + size_t(y0) * 2;
            // All eight samples of a column are gathered before they are stored, so the eight
            // reads run along neighbouring rows and the sixteen bytes written are contiguous.
            for (int32_t k = 0; k < Bw; ++k) {
                uint16_t v[8];
                for (int i = 0; i < 8; ++i)
                    v[i] = r[size_t(i) * stride + size_t(k)];
                char* at = o + size_t(k) * column;
                for (int i = 0; i < 8; ++i)
                    StoreLE16(at + 2 * i, v[i]);
            }
        }
    }
    // Takes the rows left over by the blocks of eight: with 20 rows, y0 is 16 here and rows 16 to
    // 19 remain. With several channels the fast loop was skipped, y0 is still 0 and this loop does
    // the whole band, stepping c samples per pixel.
    for (int32_t y = y0; y < h; ++y) {
        const uint16_t* row = data + size_t(y) * stride + size_t(X0) * size_t(c);
        char* at = Out + size_t(y) * 2;
        for (int32_t k = 0; k < Bw; ++k)
            StoreLE16(at + size_t(k) * column, row[size_t(k) * size_t(c)]);
    }
}

constexpr int32_t kBandColumns = 256;

// A band of columns taken from a shared image under its lock; false once the image is no
// longer served (a new render took it back).
bool FillSharedBand(TRidAroImageShare& Image, int32_t X0, int32_t Bw, char* Out) {
    // The lock is held for one band and not for the whole reply, so a new render waits at most for
    // the band being copied and not for a slow client.
    std::lock_guard<std::mutex> hold(Image.Lock);
    if (!Image.Frame) return false;
    FillColumnBand(*Image.Frame, X0, Bw, Out);
    return true;
}

// The image as a share of its own (a frame that nobody renders into again).
std::shared_ptr<TRidAroImageShare> OwnShare(std::shared_ptr<const TQXFrame> Frame) {
    // A null Frame is accepted and gives a share that looks like a withdrawn image, so the body
    // builders answer null for it.
    auto share = std::make_shared<TRidAroImageShare>();
    share->Frame = std::move(Frame);
    return share;
}

} // namespace

// The samples of one image as ImageBytes sends them, prepared once per image and sent by every
// reply from then on; never written again once made.
struct TRidAroImageBytes {
    std::unique_ptr<char[]> Data;
    size_t Size = 0;
    int32_t Width = 0, Height = 0;

    // The sizes are computed in size_t because 2 * W * H can exceed 32 bits. new char[] leaves the
    // memory uninitialised, sparing a pass over it before the samples are written; an empty image
    // still gets one byte, so Data is not null.
    TRidAroImageBytes(int32_t W, int32_t H)
        : Data(new char[std::max<size_t>(2 * size_t(W) * size_t(H), 1)]), Size(2 * size_t(W) * size_t(H)),
          Width(W), Height(H) {}
};

namespace {

// The image's samples as ImageBytes: made by the first reply that needs them, bands of columns
// filled by a few threads at once, under the share's lock (a new render waits for it).
std::shared_ptr<const TRidAroImageBytes> PreparedBytes(TRidAroImageShare& Image) {
    // Two locks, taken in this order: BytesLock makes a second reply wait for the first one's copy
    // instead of making its own, and Lock keeps the frame in place while it is read. Code that
    // needs both must take them in the same order or risk a deadlock.
    std::lock_guard<std::mutex> once(Image.BytesLock);
    // A copy already made is returned without looking at the frame, since it does not depend on
    // the frame any more.
    if (Image.Bytes) return Image.Bytes;
    std::lock_guard<std::mutex> hold(Image.Lock);
    if (!Image.Frame) return nullptr;
    const TQXFrame& f = *Image.Frame;
    auto bytes = std::make_shared<TRidAroImageBytes>(std::max(f.Width, 0), std::max(f.Height, 0));
    // Rounded up so that a narrow last band counts: a width of 4656 gives (4656 + 255) / 256 = 19
    // bands, the last starting at column 4608 and 48 columns wide. An empty image has no bands and
    // yields an empty copy, which is different from the null returned for a withdrawn image.
    const int32_t bands = bytes->Size ? (f.Width + kBandColumns - 1) / kBandColumns : 0;
    const size_t column = size_t(f.Height) * 2;
    // Worker First takes bands First, First + Step and so on. No two workers share a band, and a
    // band covers its own byte range of the output, so the workers need no lock between them.
    const auto fill = [&](int32_t First, int32_t Step) {
        for (int32_t b = First; b < bands; b += Step) {
            const int32_t x0 = b * kBandColumns;
            FillColumnBand(f, x0, std::min(kBandColumns, f.Width - x0),
                           bytes->Data.get() + size_t(x0) * column);
        }
    };
    // A large image is transposed by several threads; the first reply waits for all of them.
    const int32_t helpers =
        bands >= 8 ? std::clamp(int32_t(std::thread::hardware_concurrency()) / 2, 1, 4) - 1 : 0;
    // Eight hardware threads give clamp(4, 1, 4) - 1 = 3 helpers, and this thread works as number
    // 0: with 19 bands, helper 1 takes bands 1, 5, 9, 13 and 17. A hardware_concurrency() of 0,
    // meaning unknown, gives no helpers and this thread does everything.
    std::vector<std::thread> threads;
    for (int32_t t = 1; t <= helpers; ++t)
        threads.emplace_back(fill, t, helpers + 1);
    fill(0, helpers + 1);
    // The helpers use this function's locals by reference and read the frame under the lock held
    // here, so they must end before either goes away.
    for (std::thread& t : threads)
        t.join();
    // Stored after the joins, so the share does not offer a copy that is still being filled.
    Image.Bytes = bytes;
    return bytes;
}

// The ImageBytes reply: the header of this reply, then the image's prepared samples.
class TImageBytesBody : public TRidAroBody {
public:
    // The body keeps the prepared copy and not the share, so a later render can take the frame
    // back without disturbing a reply under way. The header belongs to this body because the
    // transaction ids differ from reply to reply, while the samples are shared.
    TImageBytesBody(std::shared_ptr<const TRidAroImageBytes> Bytes, uint32_t ClientId, uint32_t ServerId)
        : FBytes(std::move(Bytes)) {
        ImageBytesHeader(FHeader, 0, ClientId, ServerId, FBytes->Width, FBytes->Height);
    }
    uint64_t Size() const override { return kImageBytesHeader + FBytes->Size; }
    void Write(const TSend& Send) override {
        if (!Send(FHeader, kImageBytesHeader)) return;
        // Blocks of 8 MiB: 20 MiB of samples go out as 8, 8 and 4. A false from Send ends the
        // reply at once.
        constexpr size_t kBlock = size_t(8) << 20;
        for (size_t at = 0; at < FBytes->Size; at += kBlock)
            if (!Send(FBytes->Data.get() + at, std::min(kBlock, FBytes->Size - at))) return;
    }
    // Prefix() followed by the samples at Prepared() is the same byte sequence that Write() sends,
    // and the samples number Size() minus the header's 44 bytes. Change one of the two ways and
    // the other must follow.
    std::string Prefix() const override { return std::string(FHeader, kImageBytesHeader); }
    const char* Prepared() const override { return FBytes->Size ? FBytes->Data.get() : nullptr; }

private:
    std::shared_ptr<const TRidAroImageBytes> FBytes;
    char FHeader[kImageBytesHeader];
};

} // namespace

std::unique_ptr<TRidAroBody> ImageBytesBody(std::shared_ptr<TRidAroImageShare> Image, uint32_t ClientId,
                                            uint32_t ServerId) {
    // May transpose the whole image before returning, or wait while another reply does so. Null
    // means that the image was withdrawn before a copy was made.
    std::shared_ptr<const TRidAroImageBytes> bytes = PreparedBytes(*Image);
    if (!bytes) return nullptr;
    return std::make_unique<TImageBytesBody>(std::move(bytes), ClientId, ServerId);
}

std::unique_ptr<TRidAroBody> ImageBytesBody(std::shared_ptr<const TQXFrame> Frame, uint32_t ClientId,
                                            uint32_t ServerId) {
    return ImageBytesBody(OwnShare(std::move(Frame)), ClientId, ServerId);
}

// The message follows the header directly, at the offset the header names for the data, and has no
// terminating zero; its length follows from the length of the reply.
std::string ImageBytesError(int32_t ErrorNumber, const std::string& Message, uint32_t ClientId,
                            uint32_t ServerId) {
    std::string out(size_t(kImageBytesHeader), '\0');
    ImageBytesHeader(out.data(), ErrorNumber, ClientId, ServerId, 0, 0);
    out += Message;
    return out;
}

namespace {

// Each comparison that holds adds one digit: 255 gives 1 + 1 + 1 = 3, and 0 gives 1. The sum goes
// into the announced size, so it must agree with what std::to_chars writes.
inline size_t DecimalDigits(uint16_t V) {
    return 1 + size_t(V >= 10) + size_t(V >= 100) + size_t(V >= 1000) + size_t(V >= 10000);
}

// The JSON image text produced band by band while it is sent: its length is counted first (one
// pass over the samples), so no block of the whole text is ever built or cleared. Like the
// ImageBytes reply it takes its bands from the shared image and keeps no frame.
class TJsonImageBody : public TRidAroBody {
public:
    // Called with the share's lock held and its frame present.
    TJsonImageBody(std::shared_ptr<TRidAroImageShare> Image, uint32_t ClientId, uint32_t ServerId)
        : FImage(std::move(Image)) {
        const TQXFrame& frame = *FImage->Frame;
        // The dimensions are copied because the frame may be withdrawn between this constructor
        // and Write(), which must still know how many columns to expect.
        FWidth = frame.Width;
        FHeight = frame.Height;
        FTail = AlpacaEnvelope("", ClientId, ServerId, 0, "");
        FTail[0] = ','; // the envelope without its opening brace follows the array
        const int32_t w = FWidth, h = FHeight, c = std::max(frame.Channels, 1);
        size_t digits = 0;
        const uint16_t* d = frame.Data.data();
        const size_t n = size_t(w) * size_t(h);
        if (c == 1) {
            for (size_t i = 0; i < n; ++i)
                digits += DecimalDigits(d[i]);
        } else {
            for (size_t i = 0; i < n; ++i)
                digits += DecimalDigits(d[i * size_t(c)]);
        }
        // Commas inside the columns plus commas between them. A 2 x 2 image with rows 0, 10 and
        // 255, 7 is sent as [[0,255],[10,7]]: 7 digits, 2 * 1 + 1 = 3 commas and 6 brackets.
        const size_t commas = w > 0 ? size_t(w) * size_t(std::max(h - 1, 0)) + size_t(w - 1) : 0;
        // Two brackets per column and the one closing the array are added here; the opening one is
        // already in kHead. Size() is known before any text exists, so a change to the text made
        // by Write() needs the same change in this sum.
        FSize = kHead.size() + digits + commas + 2 * size_t(w) + 1 + FTail.size();
    }
    uint64_t Size() const override { return FSize; }
    void Write(const TSend& Send) override {
        const int32_t w = FWidth, h = FHeight;
        const int32_t bandColumns = std::max(1, std::min(kBandColumns, w));
        // One band's samples and one band's text are the largest buffers needed, and they are
        // reused for each band.
        std::vector<uint16_t> band(size_t(bandColumns) * size_t(h));
        // Room for the worst case: five digits and a comma per sample, two brackets and a comma
        // per column, kHead before the first band and the closing bracket after the last.
        std::unique_ptr<char[]> text(new char[kHead.size() + size_t(bandColumns) * (size_t(h) * 6 + 3) + 16]);
        char* p = text.get();
        std::memcpy(p, kHead.data(), kHead.size());
        p += kHead.size();
        for (int32_t x0 = 0; x0 < w; x0 += kBandColumns) {
            const int32_t bw = std::min(kBandColumns, w - x0);
            // The image can be withdrawn between two bands. The text then stops here, without its
            // tail and shorter than Size().
            if (!FillSharedBand(*FImage, x0, bw, reinterpret_cast<char*>(band.data()))) return;
            const uint16_t* v = band.data();
            for (int32_t k = 0; k < bw; ++k) {
                // The index counts across bands, so a band after the first also begins with a
                // comma and the array's first column has none.
                if (x0 + k) *p++ = ',';
                *p++ = '[';
                for (int32_t y = 0; y < h; ++y) {
                    uint16_t s16;
                    // The band holds little-endian bytes whatever the host, because FillColumnBand
                    // wrote it; a big-endian host therefore swaps them back below.
                    std::memcpy(&s16, v++, 2);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
                    s16 = uint16_t((s16 >> 8) | (s16 << 8));
#endif
                    // Five characters are enough for 65535, the largest sample, so the conversion
                    // does not fail and ptr is the end of the digits.
                    p = std::to_chars(p, p + 5, s16).ptr;
                    *p++ = ',';
                }
                if (h > 0) --p; // no comma after a column's last sample
                *p++ = ']';
            }
            // The array's closing bracket goes out with the last band, saving a separate small
            // send.
            if (x0 + bw >= w) *p++ = ']';
            if (!Send(text.get(), size_t(p - text.get()))) return;
            p = text.get();
        }
        // Without columns the loop does not run, and kHead is still waiting in the buffer: the
        // bracket makes the array empty before both are sent.
        if (w <= 0) *p++ = ']';
        if (p != text.get() && !Send(text.get(), size_t(p - text.get()))) return;
        Send(FTail.data(), FTail.size());
    }

private:
    static constexpr std::string_view kHead = "{\"Type\":2,\"Rank\":2,\"Value\":[";
    std::shared_ptr<TRidAroImageShare> FImage;
    int32_t FWidth = 0, FHeight = 0;
    std::string FTail;
    size_t FSize = 0;
};

} // namespace

std::unique_ptr<TRidAroBody> ImageJsonBody(std::shared_ptr<TRidAroImageShare> Image, uint32_t ClientId,
                                           uint32_t ServerId) {
    // Held while the constructor reads every sample to count the digits. The guard refers to a
    // mutex inside the share, which stays alive although Image is moved away, because the new body
    // owns the share by then.
    std::lock_guard<std::mutex> hold(Image->Lock);
    if (!Image->Frame) return nullptr;
    return std::make_unique<TJsonImageBody>(std::move(Image), ClientId, ServerId);
}

std::unique_ptr<TRidAroBody> ImageJsonBody(std::shared_ptr<const TQXFrame> Frame, uint32_t ClientId,
                                           uint32_t ServerId) {
    return ImageJsonBody(OwnShare(std::move(Frame)), ClientId, ServerId);
}

// Runs the streaming body into a string, so the text is identical to that of a streamed reply.
// Frame must not be null: the body would be null too, and it is used here without a test.
std::string ImageJson(std::shared_ptr<const TQXFrame> Frame, uint32_t ClientId, uint32_t ServerId) {
    std::string text;
    ImageJsonBody(std::move(Frame), ClientId, ServerId)->Write([&text](const char* D, size_t N) {
        text.append(D, N);
        return true;
    });
    return text;
}

void SendImageArray(TRidAroServer& S, const TRidAroRequest& Request, TRidAroResponse& R, uint32_t ClientId) {
    int32_t error = 0;
    std::string message;
    std::shared_ptr<TRidAroImageShare> image;
    {
        // The hold ends with this block, before the reply is built: transposing the image or
        // counting its digits then does not keep other requests waiting for the server.
        TRidAroLockHold hold(S, true);
        try {
            CheckConnected(S.Camera->Connected());
            // An image already rendered is served again without asking the camera. StartExposure
            // clears the flag, so the next request after a new exposure comes through here.
            if (!S.ImageValid) {
                if (!S.Camera->ImageReady()) throw EAlpaca(aeInvalidOperation, "no image is ready");
                // Replies still sending the last image and the preview let go of it first; its
                // memory is then rendered into again.
                S.WithdrawImage();
                // A use count of 1 means that S.ImageFrame is the sole owner and its memory can be
                // reused. If something still holds the frame after the withdrawal, it keeps its
                // pixels and the render gets a new frame.
                if (!S.ImageFrame || S.ImageFrame.use_count() != 1)
                    S.ImageFrame = std::make_shared<TQXFrame>();
                // This second reference keeps the frame alive while DownloadFrame is outside the
                // lock. It also raises the use count, so a request that tests it meanwhile does
                // not take this frame for free.
                std::shared_ptr<TQXFrame> target = S.ImageFrame;
                S.PublishBuiltInDevices();
                S.Camera->DownloadFrame(*target); // renders; leaves the lock around its long stretches
                // Set after the render has returned: if DownloadFrame throws, the flag stays false
                // and a later request renders again instead of serving a partly filled frame.
                S.ImageValid = true;
                // A new share and not the old one refilled: a JSON reply begun on the previous
                // image still points to the old share, finds it empty and stops, and cannot
                // continue with samples of this image. The new share also starts without prepared
                // bytes.
                S.ImageShare = std::make_shared<TRidAroImageShare>();
                S.ImageShare->Frame = S.ImageFrame;
                S.DisplayFrame = S.ImageFrame;
                S.DisplayFrameNumber++;
                S.DisplayFrameTick = S.NowTick();
            }
            // A valid image whose share is gone is published again without a render. Its
            // ImageBytes copy has to be made anew, since that was kept in the old share.
            if (!S.ImageShare && S.ImageFrame) {
                S.ImageShare = std::make_shared<TRidAroImageShare>();
                S.ImageShare->Frame = S.ImageFrame;
            }
            image = S.ImageShare;
        } catch (const EAlpaca& e) {
            error = e.ErrorNumber;
            message = e.what();
        } catch (const std::exception& e) {
            error = aeDriverError;
            message = e.what();
        }
    }
    // Taken for failures as well as for images, so an error reply carries a server transaction
    // number of its own.
    const uint32_t serverId = uint32_t(S.NextServerTransaction());
    // The Accept header is compared in lower case and may list other types too; without this type
    // the reply is JSON.
    const bool bytes = AsciiLowerCase(Request.Accept).find("application/imagebytes") != std::string::npos;
    if (error == 0 && image) {
        R.Stream =
            bytes ? ImageBytesBody(image, ClientId, serverId) : ImageJsonBody(image, ClientId, serverId);
        if (!R.Stream) {
            // Taken back by a newer render in the moment since the lock was left.
            error = aeInvalidOperation;
            message = "no image is ready";
        }
    } else if (error == 0) {
        error = aeInvalidOperation;
        message = "no image is ready";
    }
    // R.Stream carries an image and R.Body an error. The error has the form the client asked for,
    // so a client that expects ImageBytes finds the error number in the binary header.
    if (bytes) {
        R.ContentType = "application/imagebytes";
        if (error != 0) R.Body = ImageBytesError(error, message, ClientId, serverId);
        return;
    }
    R.ContentType = "application/json";
    if (error != 0) R.Body = AlpacaEnvelope("", ClientId, serverId, error, message);
}

// =============================================================================================
// Camera

bool GetCameraProperty(TRidAroServer& S, const std::string& M, const TAlpacaParams& /*Params*/,
                       std::string& V) {
    TAstroCamera& cam = *S.Camera;
    // Checked before the name is looked at, whereas PutCameraMethod turns away unknown names
    // first.
    CheckConnected(cam.Connected());
    const TCameraInfo& info = cam.Info;
    const TCameraCaps& caps = cam.Caps;
    if (M == "cameraxsize")
        V = Int(info.Width);
    else if (M == "cameraysize")
        V = Int(info.Height);
    else if (M == "pixelsizex")
        V = JsonFloat(info.PixelSizeX);
    else if (M == "pixelsizey")
        V = JsonFloat(info.PixelSizeY);
    else if (M == "sensortype")
        V = info.SensorType != 0 ? "2" : "0";
    else if (M == "sensorname")
        V = JsonEscape(info.SensorName);
    else if (M == "bayeroffsetx")
        V = Int(info.BayerOffsetX);
    else if (M == "bayeroffsety")
        V = Int(info.BayerOffsetY);
    else if (M == "maxadu")
        V = Int(info.MaxADU);
    else if (M == "electronsperadu")
        V = JsonFloat(info.ElectronsPerADU);
    else if (M == "fullwellcapacity")
        V = JsonFloat(info.FullWellCapacity);
    else if (M == "binx" || M == "biny")
        V = Int(cam.Bin);
    else if (M == "maxbinx" || M == "maxbiny")
        V = Int(caps.MaxBinX);
    else if (M == "canasymmetricbin" || M == "canfastreadout" || M == "canpulseguide" ||
             M == "ispulseguiding")
        V = "false";
    else if (M == "startx")
        V = Int(cam.RoiX);
    else if (M == "starty")
        V = Int(cam.RoiY);
    else if (M == "numx")
        V = Int(cam.RoiWidth);
    else if (M == "numy")
        V = Int(cam.RoiHeight);
    else if (M == "gain")
        V = Int(cam.Gain);
    else if (M == "gainmin")
        V = Int(caps.GainMin);
    else if (M == "gainmax")
        V = Int(caps.GainMax);
    else if (M == "offset")
        V = Int(cam.Offset);
    else if (M == "offsetmin")
        V = Int(caps.OffsetMin);
    else if (M == "offsetmax")
        V = Int(caps.OffsetMax);
    else if (M == "readoutmode")
        V = Int(cam.ReadoutMode);
    else if (M == "readoutmodes")
        V = JsonStringArray(caps.ReadoutModes);
    else if (M == "cansetccdtemperature")
        V = JsonBool(caps.CanSetTemperature);
    else if (M == "cangetcoolerpower")
        V = JsonBool(caps.CanGetCoolerPower);
    else if (M == "canabortexposure" || M == "canstopexposure" || M == "hasshutter")
        V = "true";
    else if (M == "exposuremin")
        V = JsonFloat(caps.ExposureMin);
    else if (M == "exposuremax")
        V = JsonFloat(caps.ExposureMax);
    else if (M == "exposureresolution")
        V = JsonFloat(0.0001);
    else if (M == "heatsinktemperature")
        V = JsonFloat(15);
    else if (M == "ccdtemperature" || M == "setccdtemperature" || M == "cooleron" || M == "coolerpower") {
        // The cooler is queried for these four names and not for the others, and each request
        // takes a fresh status.
        TCoolerStatus st;
        cam.GetCoolerStatus(st);
        if (M == "ccdtemperature")
            V = JsonFloat(st.Temperature);
        else if (M == "setccdtemperature")
            V = JsonFloat(st.SetPoint);
        else if (M == "cooleron")
            V = JsonBool(st.CoolerOn);
        else
            V = JsonFloat(st.CoolerPower);
    } else if (M == "camerastate")
        V = Int(cam.CameraState());
    else if (M == "imageready")
        V = JsonBool(cam.ImageReady());
    else if (M == "percentcompleted") {
        // Times are in days, hence the 86400: 30 seconds into a 120-second exposure gives 25. The
        // clamp covers a clock that was set back and the time between the end of the exposure and
        // the image being ready; a zero-length exposure reports 0 until then.
        double pct = 0;
        if (cam.ImageReady())
            pct = 100;
        else if (S.LastExposureDuration > 0)
            pct = std::clamp((S.NowUtc() - S.LastExposureStart) * 86400.0 / S.LastExposureDuration * 100.0,
                             0.0, 100.0);
        V = Int(std::lround(pct));
    } else if (M == "lastexposureduration")
        V = JsonFloat(S.LastExposureDuration);
    else if (M == "lastexposurestarttime")
        V = JsonEscape(AlpacaDateTime(S.LastExposureStart));
    else
        return false;
    return true;
}

namespace {

void StartExposure(TRidAroServer& S, const TAlpacaParams& P) {
    TAstroCamera& cam = *S.Camera;
    const double duration = ParamFloat(P, "Duration");
    // isfinite refuses NaN and infinity. Zero is accepted even below the camera's minimum: with
    // ExposureMin at 0.001, a duration of 0 passes and 0.0005 is refused.
    const bool inRange = std::isfinite(duration) && duration >= 0 && duration <= cam.Caps.ExposureMax &&
                         (duration == 0 || duration >= cam.Caps.ExposureMin);
    if (!inRange) throw EAlpaca(aeInvalidValue, "exposure out of range");
    // Both parameters are checked before anything changes, and the previous image stays served
    // until the camera has really started a new exposure.
    const bool light = ParamBool(P, "Light");
    const TDateTime start = S.NowUtc();
    S.PublishBuiltInDevices(); // the exposure starts where the mount points now
    // If the camera throws here, the three assignments below do not happen, and the last duration,
    // the start time and the valid image remain those of the previous exposure.
    cam.StartExposure(duration, light);
    S.LastExposureDuration = duration;
    S.LastExposureStart = start;
    S.ImageValid = false;
}

// Asking for the state the camera is already in does nothing.
void SetCameraConnected(TRidAroServer& S, bool On) {
    if (On) {
        if (!S.Camera->Connected()) {
            // A changed colour choice takes effect here, on connecting, by making a new camera.
            // While a camera is connected it is not replaced, so its settings hold until it is
            // disconnected.
            if (S.RequestedColor != S.CameraColor) {
                S.Camera = S.CreateCamera(S.RequestedColor);
                S.CameraColor = S.RequestedColor;
            }
            S.Camera->Connect();
        }
    } else if (S.Camera->Connected()) {
        S.Camera->Disconnect();
    }
}

} // namespace

bool PutCameraMethod(TRidAroServer& S, const std::string& M, const TAlpacaParams& P) {
    // Handled before the connection check, since it must work on a disconnected camera, and before
    // cam is bound below, since connecting may put another object into S.Camera.
    if (M == "connected") {
        SetCameraConnected(S, ParamBool(P, "Connected"));
        return true;
    }
    static const char* const kKnown[] = {"binx",
                                         "biny",
                                         "startx",
                                         "starty",
                                         "numx",
                                         "numy",
                                         "gain",
                                         "offset",
                                         "readoutmode",
                                         "cooleron",
                                         "setccdtemperature",
                                         "startexposure",
                                         "abortexposure",
                                         "stopexposure"};
    // Names are filtered before the connection check, so an unknown name is reported as unknown
    // even without a camera. The final else below relies on this list: a name added here without a
    // branch of its own would abort the exposure.
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return M == k; }))
        return false;
    TAstroCamera& cam = *S.Camera;
    CheckConnected(cam.Connected());
    if (M == "binx" || M == "biny") {
        const int32_t bin = ParamInt(P, M == "binx" ? "BinX" : "BinY");
        if (bin < 1 || bin > cam.Caps.MaxBinX) throw EAlpaca(aeInvalidValue, "binning out of range");
        // One value serves both directions, so a client that sends BinX and then BinY with the
        // same number reaches the camera once.
        if (bin != cam.Bin) cam.SetBinning(bin);
    } else if (M == "startx") {
        cam.SetROI(ParamInt(P, "StartX"), cam.RoiY, cam.RoiWidth, cam.RoiHeight);
    } else if (M == "starty") {
        cam.SetROI(cam.RoiX, ParamInt(P, "StartY"), cam.RoiWidth, cam.RoiHeight);
    } else if (M == "numx") {
        const int32_t n = ParamInt(P, "NumX");
        // A width that no longer fits behind the current start moves the start to 0. With 4000
        // pixels at bin 2 there are 2000 columns: from RoiX 500, NumX 1500 just fits and keeps the
        // start, while 1600 resets it. The 64-bit sum cannot overflow for a large n.
        if (int64_t(cam.RoiX) + n > cam.Info.Width / std::max(cam.Bin, 1))
            cam.SetROI(0, cam.RoiY, n, cam.RoiHeight);
        else
            cam.SetROI(cam.RoiX, cam.RoiY, n, cam.RoiHeight);
    } else if (M == "numy") {
        const int32_t n = ParamInt(P, "NumY");
        // The same rule as for NumX, applied to the rows and leaving the columns alone.
        if (int64_t(cam.RoiY) + n > cam.Info.Height / std::max(cam.Bin, 1))
            cam.SetROI(cam.RoiX, 0, cam.RoiWidth, n);
        else
            cam.SetROI(cam.RoiX, cam.RoiY, cam.RoiWidth, n);
    } else if (M == "gain") {
        cam.SetGain(ParamInt(P, "Gain"));
    } else if (M == "offset") {
        cam.SetOffset(ParamInt(P, "Offset"));
    } else if (M == "readoutmode") {
        cam.SetReadoutMode(ParamInt(P, "ReadoutMode"));
    } else if (M == "cooleron") {
        cam.SetCooler(ParamBool(P, "CoolerOn"));
    } else if (M == "setccdtemperature") {
        cam.SetTargetTemperature(ParamFloat(P, "SetCCDTemperature"));
    } else if (M == "startexposure") {
        StartExposure(S, P);
    } else {
        // Reached by both abortexposure and stopexposure, so stopping early is the same as
        // aborting here.
        cam.AbortExposure();
    }
    return true;
}

// =============================================================================================
// Telescope

namespace {

constexpr double kSiderealRate = 0.004178074166666667; // degrees per second
// Multiples of the sidereal rate, slowest first. NearestSimRateIndex answers with a position in
// this list, and RateIndexOf relies on the last index being 6.
constexpr double kSimAxisRates[7] = {0.5, 1, 2, 8, 32, 128, 720};
// "axisrates" advertises 0 .. 720 x sidereal for both axes; a rate beyond it is refused. The
// bound is widened by the rounding of the advertised number, so its own value is taken.
constexpr double kMaxAxisRate = 720 * kSiderealRate * (1 + 1e-12);
// The longest guide pulse taken: longer ones would leave the mount guiding for days.
constexpr int32_t kMaxPulseMs = 60000;

// Highest index of a rate list, at least 0.
int32_t HighestIndex(const std::vector<std::string>& Names) {
    return std::max(int32_t(Names.size()) - 1, 0);
}

// Turns a signed rate in degrees per second into a direction and a rate index, the form in which
// the mount takes it. Axis 0 moves east and west, axis 1 north and south, and a rate of 0 stops
// the axis.
void MoveAxis(TRidAroServer& S, const TAlpacaParams& P) {
    const int32_t axis = ParamInt(P, "Axis");
    double rate = ParamFloatIn(P, "Rate", -kMaxAxisRate, kMaxAxisRate);
    if (axis != 0 && axis != 1) throw EAlpaca(aeInvalidValue, "invalid axis");
    TAstroMount& mount = S.Mount();
    if (axis == 1) {
        TMountStatus st;
        mount.GetStatus(st);
        // On this side of the pier the sign of axis 1 is reversed: a rate of +0.5 becomes -0.5 and
        // moves south. Only the direction changes, because RateIndexOf uses the magnitude.
        if (st.SideOfPier == spWest) rate = -rate;
    }
    if (rate != 0) {
        const int32_t dir = axis == 1 ? (rate > 0 ? mdNorth : mdSouth) : (rate > 0 ? mdWest : mdEast);
        mount.MoveAxis(dir, true, RateIndexOf(S, rate));
    } else if (axis == 1) {
        // The request does not say which way the axis was moving, so both directions are released.
        mount.MoveAxis(mdNorth, false, 0);
        mount.MoveAxis(mdSouth, false, 0);
    } else {
        mount.MoveAxis(mdEast, false, 0);
        mount.MoveAxis(mdWest, false, 0);
    }
}

} // namespace

// Compares plain differences and not ratios: 0.02 degrees per second is about 4.8 times sidereal,
// nearer to 2 than to 8, and gives index 2. The sign is ignored, and a rate above the fastest
// gives 6.
int32_t NearestSimRateIndex(double Rate) {
    const double r = std::fabs(Rate);
    int32_t best = 0;
    double bestDiff = std::fabs(kSimAxisRates[0] * kSiderealRate - r);
    for (int32_t i = 1; i < 7; ++i) {
        const double d = std::fabs(kSimAxisRates[i] * kSiderealRate - r);
        // The strict comparison keeps the slower rate when two are equally near.
        if (d < bestDiff) {
            bestDiff = d;
            best = i;
        }
    }
    return best;
}

// Maps the nearest built-in rate onto the rate list of an external mount by position, since that
// list has names and no speeds to compare. Without an external mount the index is used as it is.
int32_t RateIndexOf(TRidAroServer& S, double Rate) {
    const int32_t index = NearestSimRateIndex(Rate);
    TAstroMount* ext = S.ExtMountNow();
    if (!ext) return index;
    const auto& names = ext->Caps.AxisRateNames;
    if (names.empty()) return 0;
    const int32_t n = int32_t(names.size()) - 1;
    // Stretches 0 .. 6 over 0 .. n: with four names n is 3, and index 5 gives 5 * 3 / 6 = 2.5,
    // rounded to 3. The ends meet, so the slowest stays the slowest entry and the fastest the
    // last.
    return std::clamp(int32_t(std::lround(double(index) * n / 6.0)), 0, n);
}

bool GetTelescopeProperty(TRidAroServer& S, const std::string& M, const TAlpacaParams& P, std::string& V) {
    CheckConnected(S.MountConnected);
    TAstroMount& mount = S.Mount();
    // One status is read per request, and the status values below come from that reading.
    TMountStatus st;
    mount.GetStatus(st);
    const TMountCaps& caps = mount.Caps;
    if (M == "rightascension")
        V = JsonFloat(st.RA);
    else if (M == "declination")
        V = JsonFloat(st.Dec);
    else if (M == "altitude")
        V = JsonFloat(st.Altitude);
    else if (M == "azimuth")
        V = JsonFloat(st.Azimuth);
    else if (M == "siderealtime")
        V = JsonFloat(st.SiderealTime);
    else if (M == "slewing")
        V = JsonBool(st.Slewing);
    else if (M == "tracking")
        V = JsonBool(st.Tracking);
    else if (M == "trackingrate")
        V = Int(std::max(st.TrackingRate, 0));
    else if (M == "trackingrates") {
        // An external mount with no named rates still reports [0], because HighestIndex does not
        // go below 0; the built-in one reports [0,1,2].
        const int32_t n = S.ExtMountNow() ? HighestIndex(caps.TrackingRateNames) : 2;
        V = "[";
        for (int32_t i = 0; i <= n; ++i) {
            if (i) V += ',';
            V += Int(i);
        }
        V += ']';
    } else if (M == "atpark")
        V = JsonBool(st.AtPark);
    else if (M == "athome")
        V = JsonBool(st.AtHome);
    else if (M == "ispulseguiding")
        V = JsonBool(st.IsPulseGuiding);
    else if (M == "sideofpier")
        V = st.SideOfPier == spEast ? "0" : st.SideOfPier == spWest ? "1" : "-1";
    else if (M == "sitelatitude" || M == "sitelongitude") {
        double lat = caps.SiteLatitude, lon = caps.SiteLongitude;
        // If either coordinate is missing, both are taken from the simulated site, so a latitude
        // from the mount is not paired with a longitude from elsewhere.
        if (std::isnan(lat) || std::isnan(lon)) {
            lat = SimSiteLat.load();
            lon = SimSiteLon.load();
        }
        V = JsonFloat(M == "sitelatitude" ? lat : lon);
    } else if (M == "siteelevation")
        V = "300";
    else if (M == "alignmentmode")
        V = "2";
    else if (M == "equatorialsystem")
        V = "1";
    else if (M == "utcdate")
        V = JsonEscape(AlpacaDateTime(S.NowUtc()) + "Z");
    else if (M == "canslew" || M == "canslewasync")
        V = JsonBool(caps.CanSlew);
    else if (M == "cansync")
        V = JsonBool(caps.CanSync);
    else if (M == "canpark")
        V = JsonBool(caps.CanPark);
    else if (M == "canunpark")
        V = JsonBool(caps.CanUnpark);
    else if (M == "canfindhome")
        V = JsonBool(caps.CanFindHome);
    else if (M == "cansettracking")
        V = JsonBool(caps.CanSetTracking);
    else if (M == "canpulseguide")
        V = JsonBool(caps.CanPulseGuide);
    else if (M == "canslewaltaz" || M == "canslewaltazasync" || M == "cansyncaltaz" || M == "cansetpark" ||
             M == "cansetpierside" || M == "cansetdeclinationrate" || M == "cansetrightascensionrate" ||
             M == "cansetguiderates" || M == "doesrefraction")
        V = "false";
    else if (M == "canmoveaxis") {
        // An axis other than 0 and 1 is answered with false and not with an error, and axisrates
        // likewise gives an empty list for it. MoveAxis does refuse such an axis.
        const int32_t axis = ParamInt(P, "Axis");
        V = JsonBool((axis == 0 || axis == 1) && caps.CanMoveAxis);
    } else if (M == "axisrates") {
        const int32_t axis = ParamInt(P, "Axis");
        V = (axis == 0 || axis == 1) ? "[{\"Minimum\":0,\"Maximum\":" + JsonFloat(720 * kSiderealRate) + "}]"
                                     : "[]";
    } else if (M == "guideraterightascension")
        V = JsonFloat(caps.GuideRateRA);
    else if (M == "guideratedeclination")
        V = JsonFloat(caps.GuideRateDec);
    else if (M == "targetrightascension" || M == "targetdeclination")
        throw EAlpaca(aeValueNotSet, "the target is not set");
    else
        return false;
    return true;
}

bool PutTelescopeMethod(TRidAroServer& S, const std::string& M, const TAlpacaParams& P) {
    TAstroMount& mount = S.Mount();
    if (M == "connected") {
        if (ParamBool(P, "Connected")) {
            // The mount may already be running for the program itself, so it is connected only
            // when needed. MountConnected is the Alpaca side's own flag; it is set last, so a
            // Connect that throws leaves it unchanged.
            if (!mount.Connected()) mount.Connect();
            S.MountConnected = true;
        } else {
            S.MountConnected = false; // the mount keeps running; the simulated sky follows it
        }
        return true;
    }
    static const char* const kKnown[] = {"slewtocoordinates",
                                         "slewtocoordinatesasync",
                                         "synctocoordinates",
                                         "abortslew",
                                         "tracking",
                                         "trackingrate",
                                         "park",
                                         "unpark",
                                         "findhome",
                                         "moveaxis",
                                         "pulseguide"};
    // Unknown names leave before the connection check. The last else below takes whatever remains
    // of this list as pulseguide, so a new name needs its own branch.
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return M == k; }))
        return false;
    CheckConnected(S.MountConnected);
    if (M == "slewtocoordinates" || M == "slewtocoordinatesasync" || M == "synctocoordinates") {
        // Coordinates outside the sky are refused as ASCOM asks, before the mount is touched.
        const double dec = ParamFloatIn(P, "Declination", -90.0, 90.0);
        const double ra = ParamFloatIn(P, "RightAscension", 0.0, 24.0);
        // Both slew names end in the same SlewTo call; how far a slew has come is read from the
        // slewing property.
        if (M == "synctocoordinates")
            mount.SyncTo(ra, dec);
        else
            mount.SlewTo(ra, dec);
    } else if (M == "abortslew") {
        mount.AbortSlew();
    } else if (M == "tracking") {
        mount.SetTracking(ParamBool(P, "Tracking"));
    } else if (M == "trackingrate") {
        const int32_t n = HighestIndex(mount.Caps.TrackingRateNames);
        // A rate number outside the list is moved to the nearest end and not refused: with three
        // names, 5 selects 2.
        mount.SetTrackingRate(std::clamp(ParamInt(P, "TrackingRate"), 0, n));
    } else if (M == "park") {
        mount.Park();
    } else if (M == "unpark") {
        mount.Unpark();
    } else if (M == "findhome") {
        mount.FindHome();
    } else if (M == "moveaxis") {
        MoveAxis(S, P);
    } else {
        // The direction is passed on as the number received, so this check is what keeps it within
        // the four values. Duration is in milliseconds, from 0 to 60000.
        const int32_t dir = ParamInt(P, "Direction");
        if (dir < 0 || dir > 3) throw EAlpaca(aeInvalidValue, "invalid direction");
        mount.PulseGuide(dir, ParamIntIn(P, "Duration", 0, kMaxPulseMs));
    }
    return true;
}

// =============================================================================================
// Focuser and filter wheel

std::string FocuserValueOrMissing(double Value) {
    if (!std::isfinite(Value)) throw EAlpaca(aeNotImplemented, "not available on this focuser");
    return JsonFloat(Value);
}

bool GetFocuserProperty(TRidAroServer& S, const std::string& M, const TAlpacaParams& /*Params*/,
                        std::string& V) {
    CheckConnected(S.FocuserConnected);
    TAstroFocuser& f = S.Focuser();
    // Position, movement, temperature and compensation come from this reading; the limits and the
    // step size are fields of the focuser itself.
    TFocuserStatus st;
    f.GetStatus(st);
    if (M == "absolute")
        V = "true"; // positions are absolute over Alpaca, whatever the focuser behind
    else if (M == "ismoving")
        V = JsonBool(st.IsMoving);
    else if (M == "position")
        V = Int(st.Position);
    else if (M == "maxstep")
        V = Int(f.MaxStep);
    else if (M == "maxincrement")
        V = Int(f.MaxIncrement);
    else if (M == "stepsize")
        V = FocuserValueOrMissing(f.StepSize);
    else if (M == "temperature")
        V = FocuserValueOrMissing(st.Temperature);
    else if (M == "tempcomp")
        V = JsonBool(st.TempComp);
    else if (M == "tempcompavailable")
        V = JsonBool(f.CanTempComp);
    else
        return false;
    return true;
}

bool PutFocuserMethod(TRidAroServer& S, const std::string& M, const TAlpacaParams& P) {
    TAstroFocuser& f = S.Focuser();
    if (M == "connected") {
        if (ParamBool(P, "Connected")) {
            // Works as for the mount: connecting is skipped if the focuser is already in use, and
            // disconnecting clears the flag alone, leaving the device connected for the rest of
            // the program.
            if (!f.Connected()) f.Connect();
            S.FocuserConnected = true;
        } else {
            S.FocuserConnected = false;
        }
        return true;
    }
    // The three names are checked ahead of the connection, and the last branch below takes
    // tempcomp for granted, so a further method must be added in both places.
    if (M != "move" && M != "halt" && M != "tempcomp") return false;
    CheckConnected(S.FocuserConnected);
    if (M == "move")
        f.MoveTo(ParamInt(P, "Position"));
    else if (M == "halt")
        f.Halt();
    else
        f.SetTempComp(ParamBool(P, "TempComp"));
    return true;
}

bool GetFilterWheelProperty(TRidAroServer& S, const std::string& M, const TAlpacaParams& /*Params*/,
                            std::string& V) {
    CheckConnected(S.WheelConnected);
    TAstroFilterWheel& w = S.FilterWheel();
    if (M == "position") {
        V = Int(w.GetPosition());
    } else if (M == "names") {
        std::vector<std::string> names;
        // Filters are numbered from 0, and focusoffsets runs over the same indices, so entry i of
        // both lists describes the same filter.
        for (int32_t i = 0; i < w.FilterCount(); ++i)
            names.push_back(w.FilterName(i));
        V = JsonStringArray(names);
    } else if (M == "focusoffsets") {
        V = "[";
        for (int32_t i = 0; i < w.FilterCount(); ++i) {
            if (i) V += ',';
            V += Int(w.FocusOffset(i));
        }
        V += ']';
    } else {
        return false;
    }
    return true;
}

bool PutFilterWheelMethod(TRidAroServer& S, const std::string& M, const TAlpacaParams& P) {
    TAstroFilterWheel& w = S.FilterWheel();
    if (M == "connected") {
        if (ParamBool(P, "Connected")) {
            // The wheel too is connected only when it is not yet connected, and the else branch
            // clears the flag without touching the device.
            if (!w.Connected()) w.Connect();
            S.WheelConnected = true;
        } else {
            S.WheelConnected = false;
        }
        return true;
    }
    if (M != "position") return false;
    CheckConnected(S.WheelConnected);
    const int32_t slot = ParamInt(P, "Position");
    // With five filters the slots are 0 to 4. The check comes before SetPosition, so a refused
    // number does not move the wheel.
    if (slot < 0 || slot >= w.FilterCount()) throw EAlpaca(aeInvalidValue, "invalid filter position");
    w.SetPosition(slot);
    return true;
}
