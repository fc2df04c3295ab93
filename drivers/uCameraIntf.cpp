#include "uCameraIntf.h"

#include <algorithm>

#include "uTranslate.h"

void TAstroCamera::StartStream(double /*Seconds*/) {
    throw ECameraError(Translate("Camera does not support video stream"));
}

void TAstroCamera::ResetInfo() {
    Info = TCameraInfo{};
    Caps = TCameraCaps{};
    Info.MaxADU = 65535;
    Caps.MaxBinX = 1;
    Caps.MaxBinY = 1;
    Caps.ExposureMin = 0.0001;
    Caps.ExposureMax = 3600.0;
    Bin = 1;
}

void TAstroCamera::SetBinning(int32_t Value) {
    // One binning serves both axes, so it must fit the smaller of the two limits; a limit the
    // driver left below 1 does not count.
    Value = std::max(Value, 1);
    if (Caps.MaxBinX >= 1) Value = std::min(Value, Caps.MaxBinX);
    if (Caps.MaxBinY >= 1) Value = std::min(Value, Caps.MaxBinY);
    Bin = Value;
    RoiX = 0;
    RoiY = 0;
    RoiWidth = Info.Width / Bin;
    RoiHeight = Info.Height / Bin;
    ApplyFrame();
}

void TAstroCamera::SetROI(int32_t X, int32_t Y, int32_t Width, int32_t Height) {
    const int32_t bw = BinnedWidth();
    const int32_t bh = BinnedHeight();
    X = std::max(X, 0);
    Y = std::max(Y, 0);
    Width = std::max(Width, 1);
    Height = std::max(Height, 1);
    Width = std::min(Width, bw);
    Height = std::min(Height, bh);
    // In 64 bits: a start near the largest integer must not wrap round to a small one.
    if (int64_t(X) + Width > bw) X = bw - Width;
    if (int64_t(Y) + Height > bh) Y = bh - Height;
    RoiX = std::max(X, 0);
    RoiY = std::max(Y, 0);
    RoiWidth = std::max(Width, 1);
    RoiHeight = std::max(Height, 1);
    ApplyFrame();
}
