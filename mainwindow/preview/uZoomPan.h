// Zoom and pan of the preview: the factor (0 = fit to the window, else 0.02..32), the position of
// the bitmap's top-left corner, the mapping between preview and image pixels and the plan of
// what a paint draws where. Pure geometry, so the window's view only executes the plan.
#pragma once

#include <cstdint>
#include <string>

struct TRectI {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    int32_t Right() const { return Left + Width; }
    int32_t Bottom() const { return Top + Height; }
    bool Empty() const { return Width <= 0 || Height <= 0; }
    bool operator==(const TRectI&) const = default;
};

// How a paint puts the bitmap into the preview.
enum TPaintMode {
    pmNoImage, // no frame: background and the "No image" text
    pmDirect,  // the image rectangle has the bitmap's size: drawn 1:1 at Target's corner
    pmPartial, // above 100 %: only Source (bitmap pixels) scaled onto Target
    pmStretch  // fit or up to 100 %: the whole bitmap stretched into Target
};

struct TPaintPlan {
    TPaintMode Mode = pmNoImage;
    TRectI Image;      // the image rectangle
    TRectI Margins[4]; // above, below, left, right of the image rectangle (may be empty)
    TRectI Source;     // bitmap pixels to draw
    TRectI Target;     // preview pixels they cover
};

class TZoomPan {
public:
    static constexpr double kMinZoom = 0.02;
    static constexpr double kMaxZoom = 32;
    // Factors of the zoom menu's items 0..6.
    static constexpr double kMenuZoom[7] = {0, 0.25, 0.5, 1, 2, 4, 8};

    double FZoom = 0;
    double FPanX = 0, FPanY = 0;
    bool FCentered = false;
    int32_t FLastPreviewW = 0, FLastPreviewH = 0;
    // Sizes of the preview box and of the rendered bitmap.
    int32_t PreviewW = 0, PreviewH = 0;
    int32_t BitmapW = 0, BitmapH = 0;

    double EffectiveZoom() const;
    TRectI ImageRect() const;
    void ClampPan();
    // Z 0 = fit; anchor Ax < 0 = the preview's centre. A non-finite factor is ignored.
    void SetZoom(double Z, int32_t Ax, int32_t Ay, bool HaveFrame);
    // The next quarter-octave factor up or down from Z.
    static double ZoomStep(double Z, bool Up);
    void CenterImage();
    void PreviewResize(int32_t W, int32_t H);
    // The image pixel under (X, Y); true when it lies inside a frame of FrameW x FrameH.
    bool ScreenToImage(int32_t X, int32_t Y, bool HaveFrame, int32_t FrameW, int32_t FrameH, int32_t& Ix,
                       int32_t& Iy) const;
    // "Fit 37 % ▾", "200 % ▾" or "Fit ▾".
    std::string ZoomCaption(bool HaveFrame) const;
    TPaintPlan PaintPlan(bool HaveFrame) const;
};
