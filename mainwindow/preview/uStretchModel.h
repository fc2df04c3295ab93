// The display stretch of the preview without widgets: the levels, channel levels and shifts, the
// colour-correction method, the automatic stretch and balance, the Histogram page's controls as
// values, the histogram's hit tests and drags, what its paint shows (as a display list) and the
// view undo over the display-state text. The stretch changes only what the preview shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZorvUndo.h"
#include "preview/uOverlays.h"
#include "uStretch.h"
#include "preview/uViewState.h"

// The window's shared display state, owned by the window.
struct TDisplayShared {
    TStretchParams& Stretch;
    TChannelStretch& ChannelStretch;
    bool& FillingUI;
    bool& HaveFrame;
    int32_t& FrameKind;
    bool& FirstFramePending;
    TQXFrame*& DisplayFrame;
};

// What the model asks of the window.
class TStretchHost {
public:
    virtual ~TStretchHost() = default;
    virtual void RenderPreview() = 0;
    virtual void InvalidateHist() = 0;
    // Control values, visibility or captions changed: the view copies them into its widgets.
    virtual void StretchControlsChanged() = 0;
    virtual int64_t NowMs() = 0;
    // The colour stacker takes the colour-correction method over.
    virtual void StackOptionChange() {}
    // A colour camera is connected / a colour stack is running or chosen.
    virtual bool IsColorCamera() { return false; }
    virtual bool IsColorStack() { return false; }
};

// The Histogram page's controls as values (the view mirrors them).
struct TStretchControls {
    bool Auto = true;           // chkAuto
    bool HistZoom = true;       // chkHistZoom
    bool Balance = false;       // chkBalance
    bool BalanceEnabled = true; // chkBalance and cbHistChan
    int32_t HistChanIndex = 0;  // cbHistChan: All, R, G, B
    int32_t BalanceGroupIndex = 1;
    std::string StretchLabel; // lblStretch
    std::string ShiftLabel;   // FShiftLabel
    bool UndoEnabled = false; // btnViewUndo
    // Visibility: chkBalance, cbHistChan, btnShiftReset, FShiftLabel.
    bool ColorVisible = true;
    // FStackGainLabel, lblColorR, seColorR, lblColorB, seColorB.
    bool StackColorVisible = true;
    bool ColorTabVisible = true;
    bool DebayerEnabled = true;   // btnDebayer and cbDebayerQ
    int32_t LayoutGeneration = 0; // raised when the Colors tab must be laid out again
};

// The enhancement's part of the display state: its "enh" text, putting one back, and its change.
struct TEnhanceSlot {
    std::function<std::string()> Text; // unset: no enhancement controls
    std::function<void(const std::string&)> Apply;
    std::function<void()> Change;
};

class TStretchModel {
public:
    static constexpr double kTarget = 0.25;
    static constexpr double kShadowSigma = -2.8;
    static constexpr int64_t kDragRenderMs = 40;
    static constexpr int32_t kUndoDepth = 50;

    TStretchModel(TDisplayShared Shared, TStretchHost& Host, TDrawEnv Env);

    TDisplayShared S;
    TStretchControls Controls;
    TEnhanceSlot Enhance;

    int32_t FBalanceMethod = 1; // 0 background, 1 star, 2 off
    int32_t FHistChannel = 0;   // 0 All, 1 R, 2 G, 3 B
    int32_t FHistDrag = 0;      // 0 none, 1 black, 2 midtone, 3 white, 4 channel shift
    int32_t FHistDragChannel = 0, FHistDragX = 0;
    double FHistDragShift = 0;
    int32_t FHistAxisMax = 0;
    std::array<std::vector<int32_t>, 3> FHistCurveY;
    int64_t FHistRenderTick = 0;
    THistogram FHistogram;
    TRgbLUT FDisplayLut;
    std::string FViewState;
    TZorvUndo FViewUndo{kUndoDepth};
    // pbHist's client size.
    int32_t HistW = 0, HistH = 0;

    // ---- state ---------------------------------------------------------------------------
    TStretchParams& EditedLevels();
    void UpdateColorControls();
    void SetBalanceMethod(int32_t M);
    void AutoBalance();
    TStretchParams AutoStretch();
    void UpdateStretchLabel();
    // The display-state text of the present values.
    std::string ViewStateText();
    void PushViewUndo(int64_t IntervalMs);
    void ViewUndoClick();

    // ---- control handlers (the control already shows the new value) -----------------------
    void BalanceMethodClick(int32_t Index);
    void BalanceChange(bool Checked);
    void HistChanChange(int32_t Index);
    void AutoStretchChange(bool Checked);
    void HistZoomChange(bool Checked);
    void ResetStretchClick();
    void ShiftResetClick();

    // ---- histogram ------------------------------------------------------------------------
    void HistogramSliderPositions(int32_t& Black, int32_t& Mid, int32_t& White) const;
    int32_t HistogramSliderAt(int32_t X) const;
    int32_t HistogramChannelAt(int32_t X, int32_t Y) const;
    // Buttons: 1 left, 2 right.
    void HistMouseDown(int32_t Button, int32_t X, int32_t Y);
    // 0 default cursor, 1 west-east sizing (slider), 2 horizontal split (curve).
    int32_t HistMouseMove(int32_t X, int32_t Y);
    void HistMouseUp();
    // The paint of pbHist as a display list (background first); keeps the axis and curve heights.
    TDisplayList HistPaint();

private:
    void ReStretch();
    void RaiseFilling(const std::function<void()>& Fn);
    int32_t LevelX(double V) const;
    TStretchHost& FHost;
    TDrawEnv FEnv;
};
