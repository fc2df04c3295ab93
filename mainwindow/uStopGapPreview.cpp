/*
 * Turns each new frame into the preview bitmap: histogram, stretch from it, display table,
 * rendering, then notice to the view.
 */
#include "uStopGapPreview.h"

void TStopGapPreview::ProcessNewFrame(const TQXFrame& Frame) {
    if (Frame.Width < 1) return;
    ComputeHistogram(Frame, FHist);
    AutoStretch(FStretch, FHist, kTarget, kShadowSigma);
    DefaultChannelStretch(FChannels);
    BuildDisplayLut(FStretch, FChannels, Frame.MaxADU, FLut);
    RenderFrame(Frame, FLut, Frame.IsBayer(), FBitmap);
    FView.PreviewChanged(FBitmap);
}
