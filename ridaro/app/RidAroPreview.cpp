#include "RidAroPreview.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/printf.h>

#include "RidAroSimState.h"

void RobustLevels(const uint16_t* Samples, size_t Count, size_t Stride, double& Black, double& White) {
    Black = 0;
    White = 1;
    if (Count == 0) return;
    const size_t k = std::max<size_t>(Count / 20000, 1);
    std::vector<double> v;
    v.reserve(Count / k + 1);
    for (size_t i = 0; i < Count; i += k)
        v.push_back(Samples[i * Stride]);
    std::sort(v.begin(), v.end());
    const double m = v[v.size() / 2];
    for (double& x : v)
        x = std::fabs(x - m);
    std::sort(v.begin(), v.end());
    const double sigma = std::max(1.4826 * v[v.size() / 2], 0.5);
    Black = m - 1.5 * sigma;
    White = m + 40 * sigma;
}

namespace {

// The asinh stretch of a plane as a table over every sample value, so that each pixel costs one
// look-up.
std::vector<uint8_t> StretchTable(double Black, double White, uint32_t MaxValue) {
    std::vector<uint8_t> t(size_t(MaxValue) + 1);
    const double range = std::max(White - Black, 1e-6), norm = 255 / std::asinh(12.0);
    for (uint32_t s = 0; s <= MaxValue; ++s) {
        const double v = std::clamp((s - Black) / range, 0.0, 1.0);
        t[s] = uint8_t(std::lround(std::asinh(12 * v) * norm));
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

void BuildPreviewPicture(const TQXFrame& Frame, int32_t MaxWidth, int32_t& Width, int32_t& Height,
                         TRidAroRgb& Picture) {
    const bool mono = !Frame.IsBayer() && Frame.Channels != 3;
    const size_t w = size_t(std::max(Frame.Width, 0)), h = size_t(std::max(Frame.Height, 0));
    const size_t ch = size_t(std::max(Frame.Channels, 1));
    if (!mono || Frame.Width <= MaxWidth || MaxWidth < 1 || Frame.Height < 1 ||
        Frame.Data.size() < w * h * ch) {
        BuildPreviewRgb(Frame, Width, Height, Picture);
        if (Width != 0) DownsampleRgb(Width, Height, Picture, MaxWidth);
        return;
    }
    // A grey picture: the block means of the stretched samples, without the full-size picture
    // in between (the same bytes as building it and shrinking it).
    const int32_t f = (Frame.Width + MaxWidth - 1) / MaxWidth;
    const int32_t nw = Frame.Width / f, nh = Frame.Height / f;
    if (nw < 1 || nh < 1) {
        BuildPreviewRgb(Frame, Width, Height, Picture);
        return;
    }
    double black = 0, white = 1;
    RobustLevels(Frame.Data.data(), w * h, ch, black, white);
    const std::vector<uint8_t> t = StretchTable(black, white, 65535);
    const uint32_t area = uint32_t(f) * uint32_t(f);
    Picture.assign(size_t(nw) * nh * 3, 0);
    std::vector<uint32_t> sums(static_cast<size_t>(nw));
    for (int32_t y = 0; y < nh; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int32_t dy = 0; dy < f; ++dy) {
            const uint16_t* row = Frame.Data.data() + size_t(y * f + dy) * w * ch;
            for (int32_t x = 0; x < nw; ++x) {
                const uint16_t* p = row + size_t(x) * size_t(f) * ch;
                uint32_t s = 0;
                for (int32_t dx = 0; dx < f; ++dx, p += ch)
                    s += t[*p];
                sums[size_t(x)] += s;
            }
        }
        uint8_t* o = Picture.data() + size_t(y) * nw * 3;
        for (int32_t x = 0; x < nw; ++x)
            o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = uint8_t(sums[size_t(x)] / area);
    }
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
    TRidAroLockHold hold(FServer, true);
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
            if (FServer.TakeNewFrame(FFrame, FFrameSerial, age)) {
                Publish(true);
            } else {
                bool served = false;
                {
                    TRidAroLockHold hold(FServer, false);
                    served = FServer.DisplayFrameTick != 0;
                }
                if (Enabled.load() && (!served || age > uint64_t(kClientHoldMs)) && RenderOne())
                    Publish(false);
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
            TRidAroLockHold hold(FServer, true);
            const bool color = Color.load();
            const std::string key = fmt::sprintf("%d %d %.3f %d", SimWidth.load(), SimHeight.load(),
                                                 SimPixelUm.load(), int(color));
            if (!FCamera || key != FCameraKey) {
                FCamera.reset();
                FCamera = FServer.CreateCamera(color);
                FCamera->Connect();
                FCameraKey = key;
            }
            const int32_t bin = PreviewBinning(FCamera->Info.Width, FCamera->Caps.MaxBinX, color);
            if (FCamera->Bin != bin) FCamera->SetBinning(bin);
            FCamera->StartExposure(exposure, true);
        }
        Pause(int32_t(exposure * 1000) + 5);
        if (Terminated()) return false;
        TRidAroLockHold hold(FServer, true);
        for (int i = 0; !FCamera->ImageReady(); ++i) {
            if (Terminated() || i > 12000) throw Exception("the preview camera does not finish its exposure");
            FServer.Unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            FServer.LockIdleCamera();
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
    int32_t w = 0, h = 0;
    TRidAroRgb rgb;
    BuildPreviewPicture(FFrame, kMaxWidth, w, h, rgb);
    std::lock_guard<std::mutex> hold(FPictureLock);
    FPicture.swap(rgb);
    FPictureWidth = w;
    FPictureHeight = h;
    FFromClient = FromClient;
    ++FPictureSerial;
}
