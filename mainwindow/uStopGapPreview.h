// The preview until the full pipeline is bound: each new live frame through the histogram, the
// automatic stretch and the display table into the window's preview bitmap, which the view wraps
// without copying and paints fitted to the window.
#pragma once

#include "uMainSeams.h"
#include "uMainView.h"
#include "uStretch.h"

class TStopGapPreview : public TPreviewSeam {
public:
    // Target background and shadow clipping of the automatic stretch.
    static constexpr double kTarget = 0.25;
    static constexpr double kShadowSigma = -2.8;

    TStopGapPreview(TBitmap32& Bitmap, TMainView& View) : FBitmap(Bitmap), FView(View) {}
    void ProcessNewFrame(const TQXFrame& Frame) override;
    void UpdateColorControls() override {}

    const TStretchParams& Stretch() const { return FStretch; }

private:
    TBitmap32& FBitmap;
    TMainView& FView;
    THistogram FHist;
    TStretchParams FStretch;
    TChannelStretch FChannels;
    TRgbLUT FLut;
};
