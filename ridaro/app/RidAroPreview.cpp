#include "RidAroPreview.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/printf.h>

#include "RidAroSimState.h"
#include "uParallel.h"
#include "uTranslate.h"

void RobustLevels(const uint16_t* Samples, size_t Count, size_t Stride, double& Black, double& White) {
    Black = 0;
    White = 1;
    if (Count == 0) return;
    const size_t k = std::max<size_t>(Count / 20000, 1);
    std::vector<double> v;
    v.reserve(Count / k + 1);
    for (size_t i = 0; i < Count; i += k)
        v.push_back(Samples[i * Stride]);
    // The middle element of the sorted samples, without sorting them all.
    const auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    const double m = *mid;
    for (double& x : v)
        x = std::fabs(x - m);
    std::nth_element(v.begin(), mid, v.end());
    const double sigma = std::max(1.4826 * *mid, 0.5);
    Black = m - 1.5 * sigma;
    White = m + 40 * sigma;
}

namespace {

// The asinh stretch of a plane as a table over every sample value, so that each pixel costs one
// look-up.
std::vector<uint8_t> StretchTable(double Black, double White, uint32_t MaxValue) {
    std::vector<uint8_t> t(size_t(MaxValue) + 1);
    const double range = std::max(White - Black, 1e-6), norm = 255 / std::asinh(12.0);
    const auto stretch = [norm](double v) { return uint8_t(std::lround(std::asinh(12 * v) * norm)); };
    // Most sample values lie below the black level or above the white one, where the stretch is
    // clamped: those entries take the value at 0 or 1 without an asinh each (a table per plane
    // is built for every preview picture, three of them for a colour one).
    const uint8_t low = stretch(0.0), high = stretch(1.0);
    for (uint32_t s = 0; s <= MaxValue; ++s) {
        const double v = (s - Black) / range;
        t[s] = v <= 0.0 ? low : v >= 1.0 ? high : stretch(v);
    }
    return t;
}

} // namespace

void BuildPreviewRgb(const TQXFrame& Frame, int32_t& Width, int32_t& Height, TRidAroRgb& Picture) {
    Width = Height = 0;
    Picture.clear();
    if (Frame.Width < 1 || Frame.Height < 1 ||
        Frame.Data.size() < size_t(Frame.Width) * Frame.Height * Frame.Channels)
        return;
    const size_t w = size_t(Frame.Width), h = size_t(Frame.Height);
    if (Frame.IsBayer()) {
        const int32_t px = Frame.BayerPhaseX(), py = Frame.BayerPhaseY();
        Width = Frame.Width / 2;
        Height = Frame.Height / 2;
        if (Width < 1 || Height < 1) {
            Width = Height = 0;
            return;
        }
        // The cell's samples by colour, with the first pixel's place in the RGGB pattern.
        std::vector<uint16_t> planes[3];
        for (auto& p : planes)
            p.resize(size_t(Width) * Height);
        for (int32_t y = 0; y < Height; ++y)
            for (int32_t x = 0; x < Width; ++x) {
                const uint16_t* r0 = Frame.Data.data() + size_t(2 * y) * w + 2 * x;
                const uint16_t* r1 = r0 + w;
                const uint16_t c[2][2] = {{r0[0], r0[1]}, {r1[0], r1[1]}};
                // Pattern cell (row, column) of sample (dy, dx): ((dy + py) & 1, (dx + px) & 1).
                uint32_t red = 0, green = 0, blue = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const int pr = (dy + py) & 1, pc = (dx + px) & 1;
                        if (pr == 0 && pc == 0)
                            red = c[dy][dx];
                        else if (pr == 1 && pc == 1)
                            blue = c[dy][dx];
                        else
                            green += c[dy][dx];
                    }
                const size_t i = size_t(y) * Width + x;
                planes[0][i] = uint16_t(red);
                planes[1][i] = uint16_t(green / 2);
                planes[2][i] = uint16_t(blue);
            }
        Picture.resize(size_t(Width) * Height * 3);
        for (int p = 0; p < 3; ++p) {
            double black = 0, white = 1;
            RobustLevels(planes[p].data(), planes[p].size(), 1, black, white);
            const std::vector<uint8_t> t = StretchTable(black, white, 65535);
            for (size_t i = 0; i < planes[p].size(); ++i)
                Picture[i * 3 + p] = t[planes[p][i]];
        }
        return;
    }
    Width = Frame.Width;
    Height = Frame.Height;
    const size_t n = w * h;
    Picture.resize(n * 3);
    if (Frame.Channels == 3) {
        for (int p = 0; p < 3; ++p) {
            double black = 0, white = 1;
            RobustLevels(Frame.Data.data() + p, n, 3, black, white);
            const std::vector<uint8_t> t = StretchTable(black, white, 65535);
            for (size_t i = 0; i < n; ++i)
                Picture[i * 3 + p] = t[Frame.Data[i * 3 + p]];
        }
        return;
    }
    double black = 0, white = 1;
    RobustLevels(Frame.Data.data(), n, size_t(Frame.Channels), black, white);
    const std::vector<uint8_t> t = StretchTable(black, white, 65535);
    for (size_t i = 0; i < n; ++i)
        Picture[i * 3] = Picture[i * 3 + 1] = Picture[i * 3 + 2] = t[Frame.Data[i * size_t(Frame.Channels)]];
}

void DownsampleRgb(int32_t& Width, int32_t& Height, TRidAroRgb& Picture, int32_t MaxWidth) {
    if (Width <= MaxWidth || MaxWidth < 1) return;
    const int32_t f = (Width + MaxWidth - 1) / MaxWidth;
    const int32_t nw = Width / f, nh = Height / f;
    if (nw < 1 || nh < 1) return;
    TRidAroRgb out(size_t(nw) * nh * 3);
    const uint32_t area = uint32_t(f) * uint32_t(f);
    // Row by row, so that the picture is read once in memory order.
    std::vector<uint32_t> sums(size_t(nw) * 3);
    for (int32_t y = 0; y < nh; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int32_t dy = 0; dy < f; ++dy) {
            const uint8_t* row = Picture.data() + size_t(y * f + dy) * size_t(Width) * 3;
            for (int32_t x = 0; x < nw; ++x) {
                const uint8_t* p = row + size_t(x) * size_t(f) * 3;
                uint32_t* s = sums.data() + size_t(x) * 3;
                for (int32_t dx = 0; dx < f; ++dx, p += 3) {
                    s[0] += p[0];
                    s[1] += p[1];
                    s[2] += p[2];
                }
            }
        }
        uint8_t* o = out.data() + size_t(y) * nw * 3;
        for (size_t i = 0; i < sums.size(); ++i)
            o[i] = uint8_t(sums[i] / area);
    }
    Picture.swap(out);
    Width = nw;
    Height = nh;
}

namespace {

// The planes of a frame as the preview reads them: a Bayer frame gives one pixel per 2x2 cell
// (red, the mean of the greens, blue), three channels their planes, anything else one grey plane.
class TPreviewPlanes {
public:
    int32_t Width = 0, Height = 0, Count = 1;

    explicit TPreviewPlanes(const TQXFrame& F)
        : FData(F.Data.data()), FStride(size_t(std::max(F.Width, 0))),
          FChannels(size_t(std::max(F.Channels, 1))), FBayer(F.IsBayer()) {
        if (FBayer) {
            Width = F.Width / 2;
            Height = F.Height / 2;
            Count = 3;
            const int32_t px = F.BayerPhaseX(), py = F.BayerPhaseY();
            // Which sample of a cell is red and which blue (the other two are green).
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int pr = (dy + py) & 1, pc = (dx + px) & 1;
                    const size_t at = size_t(dy) * FStride + size_t(dx);
                    if (pr == 0 && pc == 0)
                        FRed = at;
                    else if (pr == 1 && pc == 1)
                        FBlue = at;
                    else
                        FGreen[FGreens++ & 1] = at;
                }
        } else {
            Width = F.Width;
            Height = F.Height;
            Count = F.Channels == 3 ? 3 : 1;
        }
    }
    // The value of plane P at picture pixel (X, Y).
    uint16_t At(int32_t P, int32_t X, int32_t Y) const {
        if (!FBayer) return FData[(size_t(Y) * FStride + size_t(X)) * FChannels + size_t(Count == 3 ? P : 0)];
        const uint16_t* c = FData + size_t(2 * Y) * FStride + size_t(2 * X);
        if (P == 0) return c[FRed];
        if (P == 2) return c[FBlue];
        return uint16_t((uint32_t(c[FGreen[0]]) + c[FGreen[1]]) / 2);
    }

    // The three planes at picture pixel (X, Y) at once (Count 3).
    void At3(int32_t X, int32_t Y, uint16_t& R, uint16_t& G, uint16_t& B) const {
        if (!FBayer) {
            const uint16_t* c = FData + (size_t(Y) * FStride + size_t(X)) * FChannels;
            R = c[0];
            G = c[1];
            B = c[2];
            return;
        }
        const uint16_t* c = FData + size_t(2 * Y) * FStride + size_t(2 * X);
        R = c[FRed];
        B = c[FBlue];
        G = uint16_t((uint32_t(c[FGreen[0]]) + c[FGreen[1]]) / 2);
    }
    // A grey plane's row and the distance between its samples (the common case, read directly).
    bool Grey() const { return !FBayer && Count == 1; }
    // A Bayer frame's row of cells for picture row Y, and where red, blue and the two greens lie
    // in a cell (its first sample at 2 x the picture column).
    bool Bayer() const { return FBayer; }
    const uint16_t* CellRow(int32_t Y) const { return FData + size_t(2 * Y) * FStride; }
    void CellOffsets(size_t& Red, size_t& Blue, size_t& Green0, size_t& Green1) const {
        Red = FRed;
        Blue = FBlue;
        Green0 = FGreen[0];
        Green1 = FGreen[1];
    }
    const uint16_t* GreyRow(int32_t Y) const { return FData + size_t(Y) * FStride * FChannels; }
    size_t Step() const { return FChannels; }

private:
    const uint16_t* FData;
    size_t FStride, FChannels;
    bool FBayer;
    size_t FRed = 0, FBlue = 0, FGreen[2] = {0, 0};
    int FGreens = 0;
};

} // namespace

void BuildPreviewPicture(const TQXFrame& Frame, int32_t MaxWidth, int32_t& Width, int32_t& Height,
                         TRidAroRgb& Picture) {
    Width = Height = 0;
    if (Frame.Width < 1 || Frame.Height < 1 ||
        Frame.Data.size() < size_t(Frame.Width) * Frame.Height * size_t(std::max(Frame.Channels, 1))) {
        Picture.clear();
        return;
    }
    const TPreviewPlanes planes(Frame);
    const int32_t pw = planes.Width, ph = planes.Height;
    if (pw < 1 || ph < 1) {
        Picture.clear();
        return;
    }
    // The block size of the reduction; a picture that would shrink to nothing keeps its size.
    int32_t f = pw > MaxWidth && MaxWidth >= 1 ? (pw + MaxWidth - 1) / MaxWidth : 1;
    if (pw / f < 1 || ph / f < 1) f = 1;
    const int32_t nw = pw / f, nh = ph / f;
    // Stretch levels of each plane from every k-th picture pixel, as the full picture gives them.
    const size_t n = size_t(pw) * size_t(ph);
    const size_t k = std::max<size_t>(n / 20000, 1);
    std::vector<uint8_t> tables[3];
    std::vector<uint16_t> sample;
    sample.reserve(n / k + 1);
    for (int32_t p = 0; p < planes.Count; ++p) {
        sample.clear();
        for (size_t i = 0; i < n; i += k)
            sample.push_back(planes.At(p, int32_t(i % size_t(pw)), int32_t(i / size_t(pw))));
        double black = 0, white = 1;
        RobustLevels(sample.data(), sample.size(), 1, black, white);
        tables[p] = StretchTable(black, white, 65535);
    }
    // One pass over the samples: each output byte is the mean of the stretched values of its
    // block, straight into the kept buffer; bands of output rows run side by side.
    const uint32_t area = uint32_t(f) * uint32_t(f);
    Picture.resize(size_t(nw) * size_t(nh) * 3);
    ParallelFor(
        0, nh - 1,
        [&](int32_t First, int32_t Last, int32_t) {
            std::vector<uint32_t> sums(size_t(nw) * 3);
            for (int32_t y = First; y <= Last; ++y) {
                std::fill(sums.begin(), sums.end(), 0u);
                for (int32_t dy = 0; dy < f; ++dy) {
                    const int32_t row = y * f + dy;
                    if (planes.Grey()) {
                        const uint8_t* t = tables[0].data();
                        const uint16_t* r = planes.GreyRow(row);
                        const size_t step = planes.Step();
                        for (int32_t x = 0; x < nw; ++x) {
                            uint32_t sum = 0;
                            for (int32_t dx = 0; dx < f; ++dx, r += step)
                                sum += t[*r];
                            sums[size_t(x) * 3] += sum;
                        }
                        continue;
                    }
                    const uint8_t *tr = tables[0].data(), *tg = tables[1].data(), *tb = tables[2].data();
                    if (planes.Bayer()) {
                        // The cells of a row read in order, their offsets held in registers.
                        size_t ro, bo, g0, g1;
                        planes.CellOffsets(ro, bo, g0, g1);
                        const uint16_t* c = planes.CellRow(row);
                        for (int32_t x = 0; x < nw; ++x) {
                            uint32_t r = 0, g = 0, b = 0;
                            for (int32_t dx = 0; dx < f; ++dx, c += 2) {
                                r += tr[c[ro]];
                                g += tg[(uint32_t(c[g0]) + c[g1]) / 2];
                                b += tb[c[bo]];
                            }
                            uint32_t* sp = sums.data() + size_t(x) * 3;
                            sp[0] += r;
                            sp[1] += g;
                            sp[2] += b;
                        }
                        continue;
                    }
                    for (int32_t x = 0; x < nw; ++x) {
                        uint32_t r = 0, g = 0, b = 0;
                        for (int32_t dx = 0; dx < f; ++dx) {
                            uint16_t vr, vg, vb;
                            planes.At3(x * f + dx, row, vr, vg, vb);
                            r += tr[vr];
                            g += tg[vg];
                            b += tb[vb];
                        }
                        uint32_t* sp = sums.data() + size_t(x) * 3;
                        sp[0] += r;
                        sp[1] += g;
                        sp[2] += b;
                    }
                }
                uint8_t* o = Picture.data() + size_t(y) * size_t(nw) * 3;
                for (int32_t x = 0; x < nw; ++x) {
                    const uint32_t* sp = sums.data() + size_t(x) * 3;
                    if (planes.Count == 3) {
                        o[3 * x] = uint8_t(sp[0] / area);
                        o[3 * x + 1] = uint8_t(sp[1] / area);
                        o[3 * x + 2] = uint8_t(sp[2] / area);
                    } else {
                        o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = uint8_t(sp[0] / area);
                    }
                }
            }
        },
        8);
    Width = nw;
    Height = nh;
}

int32_t PreviewBinning(int32_t SensorWidth, int32_t MaxBin, bool Color) {
    if (Color) return 1;
    const int32_t wanted = (SensorWidth + TRidAroPreview::kMaxWidth - 1) / TRidAroPreview::kMaxWidth;
    return std::max(std::min(MaxBin, wanted), 1);
}

// ---------------------------------------------------------------------------------------------

TRidAroPreview::TRidAroPreview(TRidAroServer& Server, bool StartEnabled) : FServer(Server) {
    Enabled.store(StartEnabled);
    Start();
}

TRidAroPreview::~TRidAroPreview() {
    Terminate();
    WaitFor();
    TRidAroLockHold hold(FServer, false);
    FCamera.reset();
}

bool TRidAroPreview::TakePicture(int32_t& Serial, int32_t& Width, int32_t& Height, TRidAroRgb& Picture,
                                 bool& FromClient) {
    std::lock_guard<std::mutex> hold(FPictureLock);
    Width = FPictureWidth;
    Height = FPictureHeight;
    FromClient = FFromClient;
    Picture.clear();
    if (FPictureSerial == Serial || FPictureWidth < 1) return false;
    Picture = FPicture;
    Serial = FPictureSerial;
    return true;
}

std::string TRidAroPreview::ErrorText() {
    std::lock_guard<std::mutex> hold(FPictureLock);
    return FErrorText;
}

void TRidAroPreview::Pause(int32_t Ms) {
    for (int32_t t = 0; t < Ms && !Terminated(); t += 20)
        FServer.Clock().Sleep(std::min(20, Ms - t));
}

void TRidAroPreview::Execute() {
    while (!Terminated()) {
        try {
            uint64_t age = 0;
            std::shared_ptr<TRidAroImageShare> image;
            if (FServer.TakeNewImage(image, FFrameSerial, age)) {
                // The client's image is shrunk where it lies, under its share's lock only.
                std::unique_lock<std::mutex> read(image->Lock);
                if (image->Frame) {
                    BuildPreviewPicture(*image->Frame, kMaxWidth, FWorkWidth, FWorkHeight, FWork);
                    read.unlock();
                    Publish(true);
                }
            } else {
                bool served = false;
                {
                    TRidAroLockHold hold(FServer, false);
                    served = FServer.DisplayFrameTick != 0;
                }
                if (Enabled.load() && (!served || age > uint64_t(kClientHoldMs)) && RenderOne()) {
                    BuildPreviewPicture(FFrame, kMaxWidth, FWorkWidth, FWorkHeight, FWork);
                    Publish(false);
                }
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> hold(FPictureLock);
            FErrorText = e.what();
        }
        Pause(250);
    }
}

bool TRidAroPreview::RenderOne() {
    const double exposure = std::clamp(ExposureS.load(), 0.01, 60.0);
    try {
        {
            // Its own camera: the served camera's requests need not wait for it.
            TRidAroLockHold hold(FServer, false);
            const bool color = Color.load();
            const std::string key = fmt::sprintf("%d %d %.3f %d", SimWidth.load(), SimHeight.load(),
                                                 SimPixelUm.load(), int(color));
            if (!FCamera || key != FCameraKey) {
                FCamera.reset();
                FCamera = FServer.CreatePreviewCamera(color);
                FCamera->Connect();
                FCameraKey = key;
            }
            const int32_t bin = PreviewBinning(FCamera->Info.Width, FCamera->Caps.MaxBinX, color);
            if (FCamera->Bin != bin) FCamera->SetBinning(bin);
            FCamera->StartExposure(exposure, true);
        }
        Pause(int32_t(exposure * 1000) + 5);
        if (Terminated()) return false;
        TRidAroLockHold hold(FServer, false);
        for (int i = 0; !FCamera->ImageReady(); ++i) {
            if (Terminated() || i > 12000)
                throw Exception(Translate("the preview camera does not finish its exposure"));
            FServer.Unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            FServer.Lock();
        }
        FCamera->DownloadFrame(FFrame);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> hold(FPictureLock);
        FErrorText = e.what();
        return false;
    }
    std::lock_guard<std::mutex> hold(FPictureLock);
    FErrorText.clear();
    return true;
}

void TRidAroPreview::Publish(bool FromClient) {
    if (FWorkWidth < 1) return;
    std::lock_guard<std::mutex> hold(FPictureLock);
    // The two buffers change places, so both keep their memory from picture to picture.
    FPicture.swap(FWork);
    FPictureWidth = FWorkWidth;
    FPictureHeight = FWorkHeight;
    FFromClient = FromClient;
    ++FPictureSerial;
}
