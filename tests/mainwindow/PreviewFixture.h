// A preview pipeline over state owned by the test, a recording host and view, a fake clock and
// synthetic frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "preview/uPreviewPipeline.h"

namespace previewtest {

// Stands in for the window behind the pipeline: its requests and log lines are stored or counted
// in plain members, and its questions are answered from members a test sets beforehand.
class RecordingHost : public TPreviewHost {
public:
    std::vector<std::string> Lines;
    // The fake clock stands still at this value until a test changes it, so no time passes between
    // calls.
    int64_t Now = 100000;
    bool Connected = true, StackShown = false, ColorCamera = false, Night = false;
    struct TRoi {
        int32_t X, Y, W, H, Bin;
    };
    // Requests are kept in call order and no camera acts on them, so a test must deliver the
    // smaller frame itself.
    std::vector<TRoi> Rois;
    int FullFrames = 0, Frames = 0, StackOptions = 0;
    TPixelOptics Optic;
    void Log(const std::string& T) override { Lines.push_back(T); }
    int64_t NowMs() override { return Now; }
    void FrameArrived(const TQXFrame&) override { ++Frames; }
    bool IsColorCamera() override { return ColorCamera; }
    bool IsStackViewShown() override { return StackShown; }
    bool CameraConnected() override { return Connected; }
    void QueueRoi(int32_t X, int32_t Y, int32_t W, int32_t H, int32_t Bin) override {
        Rois.push_back({X, Y, W, H, Bin});
    }
    void QueueFullFrame() override { ++FullFrames; }
    TPixelOptics Optics() override { return Optic; }
    bool NightMode() override { return Night; }
    void StackOptionChange() override { ++StackOptions; }
};

// Nothing is painted here; each repaint request only raises a counter.
class RecordingView : public TPreviewView {
public:
    int PreviewPaints = 0, HistPaints = 0, ControlSyncs = 0;
    std::string Caption;
    int32_t Cursor = 0;
    void InvalidatePreview() override { ++PreviewPaints; }
    void InvalidateHist() override { ++HistPaints; }
    std::function<void()> OnControls; // a Histogram page under test follows the model
    void StretchControlsChanged() override {
        ++ControlSyncs;
        if (OnControls) OnControls();
    }
    void ZoomCaptionChanged(const std::string& C) override { Caption = C; }
    void SetPreviewCursor(int32_t C) override { Cursor = C; }
};

// The window's shared members the preview works on.
struct PreviewRig {
    std::unique_ptr<TQXFrame> Live = std::make_unique<TQXFrame>();
    // Not owned: points to Live at first, and to the test's own frame after ShowFrame is given
    // one.
    TQXFrame* Display = nullptr;
    TBitmap32 Bitmap;
    bool HaveFrame = false;
    int32_t FrameKind = 1;
    bool FirstPending = false;
    TStretchParams Stretch;
    TChannelStretch Channels;
    bool Filling = false;
    int32_t ReticleMode = 0;
    double RX = 0.5, RY = 0.5, RR = 0.4;
    // -1 means that the mouse is outside the image.
    int32_t MouseX = -1, MouseY = -1;
    RecordingHost Host;
    RecordingView View;
    // Declared last so that it is destroyed first, while the host, view and state it refers to
    // still exist.
    std::unique_ptr<TPreviewPipeline> P;

    // The default environment is unscaled, in day colours, with fixed-pitch text.
    explicit PreviewRig(int32_t PreviewW = 400, int32_t PreviewH = 300, TDrawEnv Env = {}) {
        Display = Live.get();
        DefaultChannelStretch(Channels);
        const TDrawEnv& env = Env;
        // The members are matched by position, so this order must follow the declaration of
        // TPreviewShared.
        P = std::make_unique<TPreviewPipeline>(TPreviewShared{Live, Display, Bitmap, HaveFrame, FrameKind,
                                                              FirstPending, Stretch, Channels, Filling,
                                                              ReticleMode, RX, RY, RR, MouseX, MouseY},
                                               Host, View, env);
        // The fit zoom needs the view size before the first frame: at 400 x 300, a 1000 x 800
        // frame is shown 375 x 300.
        P->PreviewResize(PreviewW, PreviewH);
    }
    // A new live frame as the timer hands it over.
    void Arrive(const TQXFrame& F) {
        // The pipeline is handed Live and not F, so F may be a temporary.
        Live->Assign(F);
        P->ProcessNewFrame(*Live);
    }
};

// Mono ramp-and-noise frame W x H with a few bright pixels.
inline std::unique_ptr<TQXFrame> MonoFrame(int32_t W, int32_t H, int32_t MaxAdu = 65535, uint32_t Seed = 1) {
    auto fp = std::make_unique<TQXFrame>();
    TQXFrame& f = *fp;
    f.SetSize(W, H, 1);
    f.MaxADU = MaxAdu;
    uint32_t s = Seed;
    for (size_t i = 0; i < f.Data.size(); ++i) {
        // Unsigned arithmetic wraps at 32 bits, so a seed gives the same frame on every run.
        s = s * 1664525u + 1013904223u;
        // The top byte gives noise of 0 to 1020 and the column a ramp of 2 per pixel: with seed 1
        // the first sample is 1000 + 60 * 4 + 0 = 1240.
        f.Data[i] = uint16_t(
            std::min<uint32_t>(uint32_t(MaxAdu), 1000 + (s >> 24) * 4 + uint32_t(i % size_t(W)) * 2));
    }
    // Samples 7, 104, 201 and so on become bright, 49151 at the default MaxAdu.
    for (size_t i = 7; i < f.Data.size(); i += 97)
        f.Data[i] = uint16_t(MaxAdu * 3 / 4);
    return fp;
}

// A Bayer frame (RGGB) whose red, green and blue sites hold distinct levels with some noise.
inline std::unique_ptr<TQXFrame> BayerFrame(int32_t W, int32_t H, uint32_t Seed = 3) {
    auto fp = MonoFrame(W, H, 65535, Seed);
    TQXFrame& f = *fp;
    f.SensorType = 2;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            uint16_t& v = f.Data[size_t(y) * size_t(W) + size_t(x)];
            // 0 is red, 1 green and 2 blue; x = 3, y = 1 is odd in both, hence blue.
            const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
            // The sum is formed as int, so it is capped before it could wrap in 16 bits.
            v = uint16_t(std::min(65535, v + (c == 0 ? 6000 : c == 1 ? 2000 : 9000)));
        }
    return fp;
}

// Three interleaved samples per pixel come from one mono sample, each channel 1500 above the one
// before: 1240 becomes 1240, 2740, 4240.
inline std::unique_ptr<TQXFrame> RgbFrame(int32_t W, int32_t H, uint32_t Seed = 5) {
    auto mp = MonoFrame(W, H, 65535, Seed);
    const TQXFrame& m = *mp;
    auto fp = std::make_unique<TQXFrame>();
    TQXFrame& f = *fp;
    f.SetSize(W, H, 3);
    f.SensorType = 1;
    for (size_t i = 0; i < m.Data.size(); ++i)
        for (int c = 0; c < 3; ++c)
            f.Data[i * 3 + size_t(c)] = uint16_t(std::min(65535, m.Data[i] + c * 1500));
    return fp;
}

} // namespace previewtest
