/*
 * Answers the preview's questions and orders out of the main controller: frame arrival, sensor
 * colour, stack view, ROI and optics. Its only state of its own is FCommandsEnabled; the rest is
 * looked up on each call. Orders are silently dropped while there is no camera worker.
 */
#include "preview/uPreviewHost.h"

// The values are matched by position, so their order has to follow TPreviewShared.
TPreviewShared PreviewSharedOf(TMainController& C) {
    return {C.FLiveFrame,         C.FDisplayFrame, C.FPreviewBitmap,  C.FHaveFrame, C.FFrameKind,
            C.FFirstFramePending, C.FStretch,      C.FChannelStretch, C.FFillingUI, C.FReticleMode,
            C.FReticleX,          C.FReticleY,     C.FReticleR,       C.FMouseImgX, C.FMouseImgY};
}

void TMainPreviewHost::FrameArrived(const TQXFrame& Frame) {
    if (Frame.MaxADU > 0) FCtl.FImaging.SetSensorMaxAdu(Frame.MaxADU);
    // The first frame of a connection enables the frame commands.
    if (FCtl.FFirstFramePending || !FCtl.FHaveFrame || !FCommandsEnabled) {
        FCommandsEnabled = true;
        FCtl.UpdateCameraUI();
    }
}

bool TMainPreviewHost::IsColorCamera() {
    const TCameraSnapshot& s = FCtl.CameraSnapshot();
    return FCtl.CameraConnected() && s.Valid && s.Info.SensorType != 0;
}

bool TMainPreviewHost::IsStackViewShown() {
    return FCtl.Seams.Stacking && FCtl.Seams.Stacking->IsStackViewShown();
}

void TMainPreviewHost::QueueRoi(int32_t X, int32_t Y, int32_t W, int32_t H, int32_t Bin) {
    if (FCtl.FCamWorker) FCtl.FCamWorker->QueueRoi(X, Y, W, H, Bin);
}

void TMainPreviewHost::QueueFullFrame() {
    if (FCtl.FCamWorker) FCtl.FCamWorker->QueueInt(cmFullFrame, 0);
}

// Binning keeps its default of 1 here; TPreviewPipeline::OverlayState fills it in from the shown
// frame.
TPixelOptics TMainPreviewHost::Optics() {
    TPixelOptics o;
    o.FocalLength = FocalLength ? FocalLength() : 0;
    o.Connected = FCtl.CameraConnected();
    o.PixelSize = FCtl.CameraSnapshot().Info.PixelSizeX;
    return o;
}
