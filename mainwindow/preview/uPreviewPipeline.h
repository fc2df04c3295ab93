// The preview of the main window without widgets: a new live frame through the focus assistant
// and the tools to the display (ProcessNewFrame), any frame made the displayed one with its
// histogram, balance and stretch (ShowFrame), the rendering through the display LUT with the
// debayers and the red night view (RenderPreview), zoom and pan, the preview's mouse with ROI
// and reticle, and the overlays as a display list. Subsystems built apart (autofocus, solver,
// collimation, polar arrow, preview-only mode) are reached through slots that stay empty until
// they are bound; an empty slot's step is skipped.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uMainSeams.h"
#include "preview/uOverlays.h"
#include "preview/uStretchModel.h"
#include "preview/uZoomPan.h"

// The window's shared state the preview reads and writes (owned by the window).
struct TPreviewShared {
    std::unique_ptr<TQXFrame>& LiveFrame;
    TQXFrame*& DisplayFrame;
    TBitmap32& PreviewBitmap;
    bool& HaveFrame;
    int32_t& FrameKind;
    bool& FirstFramePending;
    TStretchParams& Stretch;
    TChannelStretch& ChannelStretch;
    bool& FillingUI;
    int32_t& ReticleMode;
    double& ReticleX;
    double& ReticleY;
    double& ReticleR;
    int32_t& MouseImgX;
    int32_t& MouseImgY;
};

// The window's services.
class TPreviewHost {
public:
    virtual ~TPreviewHost() = default;
    virtual void Log(const std::string& Text) = 0;
    virtual int64_t NowMs() = 0;
    // A new live frame: the camera text follows its MaxADU, the first frame enables the commands.
    virtual void FrameArrived(const TQXFrame&) {}
    virtual bool IsColorCamera() { return false; }
    virtual bool IsColorStack() { return false; }
    virtual bool IsStackViewShown() { return false; }
    virtual bool CameraConnected() { return false; }
    virtual void QueueRoi(int32_t, int32_t, int32_t, int32_t, int32_t) {}
    virtual void QueueFullFrame() {}
    virtual TPixelOptics Optics() { return {}; }
    virtual bool NightMode() { return false; }
    virtual void StackOptionChange() {}
};

// What the preview tells its widgets.
class TPreviewView {
public:
    virtual ~TPreviewView() = default;
    virtual void InvalidatePreview() = 0;
    virtual void InvalidateHist() = 0;
    virtual void StretchControlsChanged() = 0;
    virtual void ZoomCaptionChanged(const std::string& Caption) = 0;
    // 0 default, 1 four-way sizing, 2 cross, 3 diagonal sizing.
    virtual void SetPreviewCursor(int32_t Cursor) = 0;
};

// Mouse buttons of the handlers.
enum TPreviewButton { pbLeft = 1, pbRight = 2, pbOther = 3 };

class TPreviewPipeline : public TPreviewSeam, private TStretchHost {
public:
    static constexpr int32_t kFocusMaxStars = 100;
    static constexpr double kFocusSigma = 6.0;
    static constexpr size_t kHfrHistory = 200;
    static constexpr int32_t kMinRoi = 16;

    TPreviewPipeline(TPreviewShared Shared, TPreviewHost& Host, TPreviewView& View, TDrawEnv Env);

    // ---- slots --------------------------------------------------------------------------------
    std::function<bool()> AutofocusActive;
    std::function<void(const TQXFrame&, const TDetectStats&)> AutofocusFrame;
    std::function<bool()> SolveWantsFrame;
    std::function<void(const TQXFrame&)> SolveFrame;
    std::function<bool()> CollimationOn; // a collimation tool is chosen
    std::function<void()> MeasureCollimation;
    std::function<bool()> IsPolarArrowActive;
    std::function<void(double, double)> SetPolarArrowStar;
    std::function<bool()> IsPreviewOnly;
    std::function<void(bool)> SetPreviewOnly;

    // ---- controls as values -----------------------------------------------------------------
    bool FDebayerDown = false;   // btnDebayer
    int32_t FDebayerQuality = 1; // cbDebayerQ: 0 fast (2 x 2), 1 bilinear
    bool FFocusDown = false;     // btnFocus
    bool FRoiDown = false;       // btnROI
    bool FNightRedPreview = true;

    // ---- state -------------------------------------------------------------------------------
    TPreviewShared S;
    TStretchModel Stretch;
    TZoomPan Zoom;
    TPreviewOverlays Overlays;
    TQXFrame FRenderFrame;
    TStarArray FFocusStars;
    TDetectStats FFocusStats;
    std::vector<double> FHfrHistory;
    bool FPanning = false;
    int32_t FPanStartMouseX = 0, FPanStartMouseY = 0;
    double FPanStartX = 0, FPanStartY = 0;
    bool FClickPending = false;
    int32_t FDownX = 0, FDownY = 0;
    int32_t FReticleDrag = 0, FReticleDragRing = 4;
    bool FRoiDragging = false;
    int32_t FRoiStartX = 0, FRoiStartY = 0, FRoiEndX = 0, FRoiEndY = 0;
    std::string FZoomCaption;
    int32_t RenderCount = 0;

    // ---- TPreviewSeam --------------------------------------------------------------------------
    void ProcessNewFrame(const TQXFrame& Frame) override;
    void UpdateColorControls() override { Stretch.UpdateColorControls(); }

    void ShowFrame(TQXFrame& Frame);
    void RenderPreview() override;
    void DebayerChange(bool Down, int32_t Quality);
    void FocusChange(bool Down);

    // ---- zoom --------------------------------------------------------------------------------
    void SetZoom(double Z, int32_t Ax, int32_t Ay);
    void ZoomFitClick() { SetZoom(0, -1, -1); }
    void Zoom100Click() { SetZoom(1, -1, -1); }
    void ZoomInClick() { SetZoom(TZoomPan::ZoomStep(Zoom.EffectiveZoom(), true), -1, -1); }
    void ZoomOutClick() { SetZoom(TZoomPan::ZoomStep(Zoom.EffectiveZoom(), false), -1, -1); }
    void ZoomMenuClick(int32_t Tag);
    void UpdateZoomCaption();
    void CenterImage();
    void PreviewResize(int32_t W, int32_t H);
    TRectI ImageRect() const { return Zoom.ImageRect(); }
    bool ScreenToImage(int32_t X, int32_t Y, int32_t& Ix, int32_t& Iy) const;

    // ---- mouse ----------------------------------------------------------------------------------
    void PreviewMouseDown(int32_t Button, int32_t X, int32_t Y);
    void PreviewMouseMove(int32_t X, int32_t Y);
    void PreviewMouseUp(int32_t Button, int32_t X, int32_t Y);
    void PreviewMouseLeave() { S.MouseImgX = -1; }
    void PreviewClick(int32_t X, int32_t Y);
    void FullFrameClick();
    // Notches: +1 up, -1 down (the view sums the wheel's angle into notches).
    void PreviewMouseWheel(int32_t Notches, bool Shift, int32_t X, int32_t Y);
    void PreviewDblClick(int32_t X, int32_t Y);
    int32_t ReticleHitTest(int32_t X, int32_t Y, int32_t& Circle) const;

    // ---- paint ---------------------------------------------------------------------------------
    TPaintPlan PaintPlan() const { return Zoom.PaintPlan(S.HaveFrame); }
    TOverlayState OverlayState() const;
    TDisplayList DrawPreviewOverlays() const;

private:
    // TStretchHost
    void InvalidateHist() override { FView.InvalidateHist(); }
    void StretchControlsChanged() override { FView.StretchControlsChanged(); }
    int64_t NowMs() override { return FHost.NowMs(); }
    void StackOptionChange() override { FHost.StackOptionChange(); }
    bool IsColorCamera() override { return FHost.IsColorCamera(); }
    bool IsColorStack() override { return FHost.IsColorStack(); }

    void Measure(const TQXFrame& Frame);
    void StartPan(int32_t X, int32_t Y);
    void SyncBitmapSize();
    TPreviewHost& FHost;
    TPreviewView& FView;
};
