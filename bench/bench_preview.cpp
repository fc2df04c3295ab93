// links: zorv_mainwindow zorv_mainwindow_gui
// The preview's whole road for a 6248 x 4176 frame (histogram, automatic balance and stretch, the
// display LUT, the debayer, painting into the preview bitmap and the QImage wrap) beside one
// memcpy of the frame's samples; and painting that bitmap at 800 % into a 1600 x 1000 preview
// beside painting a 1600 x 1000 bitmap at 100 %, both through the preview box's paint.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "preview/uPreviewPipeline.h"
#include "uPreviewWidget.h"

namespace {

constexpr int kW = 6248, kH = 4176;

QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_preview";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Sky background with noise and a sprinkling of stars.
void MakeFrame(TQXFrame& F, int W, int H, bool Bayer) {
    F.SetSize(W, H, 1);
    F.SensorType = Bayer ? 2 : 0;
    uint32_t s = 777;
    for (size_t i = 0; i < F.Data.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        uint32_t v = 1200 + (s >> 25);
        if ((s & 0xFFFF) == 7) v = 30000 + (s >> 18);
        F.Data[i] = uint16_t(v > 65535 ? 65535 : v);
    }
}

class NullHost : public TPreviewHost {
public:
    void Log(const std::string&) override {}
    int64_t NowMs() override { return 0; }
};

class NullView : public TPreviewView {
public:
    void InvalidatePreview() override {}
    void InvalidateHist() override {}
    void StretchControlsChanged() override {}
    void ZoomCaptionChanged(const std::string&) override {}
    void SetPreviewCursor(int32_t) override {}
};

// The window's shared state with a pipeline over it.
struct Rig {
    std::unique_ptr<TQXFrame> Live = std::make_unique<TQXFrame>();
    TQXFrame* Display = nullptr;
    TBitmap32 Bitmap;
    bool HaveFrame = false, FirstPending = false, Filling = false;
    int32_t FrameKind = 1, ReticleMode = 0, MouseX = -1, MouseY = -1;
    TStretchParams Stretch;
    TChannelStretch Channels;
    double RX = 0.5, RY = 0.5, RR = 0.4;
    NullHost Host;
    NullView View;
    std::unique_ptr<TPreviewPipeline> P;
    Rig(int Pw, int Ph) {
        Display = Live.get();
        DefaultChannelStretch(Channels);
        P = std::make_unique<TPreviewPipeline>(TPreviewShared{Live, Display, Bitmap, HaveFrame, FrameKind,
                                                              FirstPending, Stretch, Channels, Filling,
                                                              ReticleMode, RX, RY, RR, MouseX, MouseY},
                                               Host, View, TDrawEnv{});
        P->PreviewResize(Pw, Ph);
    }
};

void WholePath(benchmark::State& State, bool Bayer, bool Debayer, int32_t Quality) {
    Rig rig(1600, 1000);
    MakeFrame(*rig.Live, kW, kH, Bayer);
    rig.P->FDebayerDown = Debayer;
    rig.P->FDebayerQuality = Quality;
    rig.P->Stretch.Controls.Auto = true;
    rig.P->Stretch.Controls.Balance = Bayer;
    rig.P->Stretch.FBalanceMethod = 1;
    rig.P->ShowFrame(*rig.Live); // buffers sized once
    int64_t sum = 0;
    for (auto _ : State) {
        rig.P->ShowFrame(*rig.Live);
        const QImage img(reinterpret_cast<const uchar*>(rig.Bitmap.Pixels.data()), rig.Bitmap.Width,
                         rig.Bitmap.Height, qsizetype(rig.Bitmap.Width) * 4, QImage::Format_RGB32);
        sum += img.width();
        benchmark::DoNotOptimize(sum);
    }
    State.counters["frames_per_s"] =
        benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_WholePathBayerBilinear(benchmark::State& S) {
    WholePath(S, true, true, 1);
}
void BM_WholePathBayerFast2x2(benchmark::State& S) {
    WholePath(S, true, true, 0);
}
void BM_WholePathMono(benchmark::State& S) {
    WholePath(S, false, false, 1);
}
BENCHMARK(BM_WholePathBayerBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholePathBayerFast2x2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholePathMono)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one memcpy of the frame's samples.
void BM_BaselineMemcpyFrame(benchmark::State& State) {
    std::vector<uint16_t> a(size_t(kW) * kH, 7), b(a.size());
    for (auto _ : State) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BaselineMemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The preview box's paint into a 1600 x 1000 image.
// NewFrame: every paint follows a new render (the block image is made again), else a repaint.
void Paint(benchmark::State& State, int Fw, int Fh, double Zoom, bool NewFrame = false) {
    App();
    Rig rig(1600, 1000);
    MakeFrame(*rig.Live, Fw, Fh, false);
    rig.P->ShowFrame(*rig.Live);
    rig.P->SetZoom(Zoom, -1, -1);
    TPreviewWidget box(nullptr);
    box.resize(1600, 1000);
    box.SetPipeline(rig.P.get());
    QImage target(1600, 1000, QImage::Format_RGB32);
    for (auto _ : State) {
        if (NewFrame) ++rig.P->RenderCount; // as after a render of the next frame
        box.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    box.SetPipeline(nullptr);
}

void BM_Paint800PercentOfLargeBitmap(benchmark::State& S) {
    Paint(S, kW, kH, 8);
}
void BM_Paint800PercentNewFrame(benchmark::State& S) {
    Paint(S, kW, kH, 8, true);
}
// Not a whole-number factor: the toolkit scales the visible part.
void BM_Paint476PercentNewFrame(benchmark::State& S) {
    Paint(S, kW, kH, std::pow(2.0, 9 / 4.0), true);
}
// Baseline: a bitmap of the preview's own size at 100 %.
void BM_BaselinePaint100Percent(benchmark::State& S) {
    Paint(S, 1600, 1000, 1);
}
BENCHMARK(BM_Paint800PercentOfLargeBitmap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Paint800PercentNewFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Paint476PercentNewFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselinePaint100Percent)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
