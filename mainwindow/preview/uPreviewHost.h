// The preview's services from the main controller: its log and clock, the camera link for ROI
// and full chip, what the camera snapshot says of colour and pixel size, and the stacking seam.
#pragma once

#include <functional>

#include "uMainController.h"
#include "preview/uPreviewPipeline.h"

// The controller's members that the preview shares.
TPreviewShared PreviewSharedOf(TMainController& C);

class TMainPreviewHost : public TPreviewHost {
public:
    explicit TMainPreviewHost(TMainController& C) : FCtl(C) {}
    // The focal-length setting in mm (0 unknown) and the night mode; unset: 0 and day.
    std::function<double()> FocalLength;
    std::function<bool()> Night;
    // The colour stack's answers, once bound: a colour stack runs or colour from filters is
    // chosen; a stack option (the balance method) changed. Unset: no and nothing.
    std::function<bool()> ColorStack;
    std::function<void()> StackOptionChanged;

    void Log(const std::string& Text) override { FCtl.Log(Text); }
    int64_t NowMs() override { return FCtl.Now(); }
    void FrameArrived(const TQXFrame& Frame) override;
    // A camera worker exists, its camera has reported a connection, and it is not mono.
    bool IsColorCamera() override;
    bool IsStackViewShown() override;
    bool CameraConnected() override { return FCtl.CameraConnected(); }
    void QueueRoi(int32_t X, int32_t Y, int32_t W, int32_t H, int32_t Bin) override;
    void QueueFullFrame() override;
    TPixelOptics Optics() override;
    bool NightMode() override { return Night && Night(); }
    bool IsColorStack() override { return ColorStack && ColorStack(); }
    void StackOptionChange() override {
        if (StackOptionChanged) StackOptionChanged();
    }

private:
    TMainController& FCtl;
    bool FCommandsEnabled = false;
};
