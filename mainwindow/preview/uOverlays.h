// What the preview draws over the image: the reticle with its angular sizes, the collimation marks
// and the astrometry panel's arrow, labels and outline (slots filled by their subsystems), the
// focus assistant's stars and HFR chart and the ROI rubber band. Drawing produces a display list
// of lines, circles, polylines and boxed texts in screen pixels whose colours have already passed
// the night-colour mapping; the Qt view only replays it. The histogram's painting uses the same
// list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uStarDetect.h"
#include "preview/uZoomPan.h"

// Red in the low byte, then green, then blue (the kit's colour layout).
using TOvColor = uint32_t;
constexpr TOvColor OvRGB(int R, int G, int B) {
    return TOvColor(R) | (TOvColor(G) << 8) | (TOvColor(B) << 16);
}

struct TPointD {
    double X = 0, Y = 0;
};

enum TDrawKind {
    dkLine,     // Pts[0] to Pts[1]
    dkCircle,   // centre Pts[0], Radius
    dkPolyline, // Pts, closed when Closed
    dkPolygon,  // Pts filled with Fill, outlined in Color
    dkRect,     // outline from Pts[0] (left, top) to Pts[1] (right, bottom), both exclusive of nothing
    dkFillRect, // filled with Color
    dkText,     // Text with its top-left corner at Pts[0]; Boxed: a box of BoxColor behind it
    dkClip      // clip to Clip from here on; an empty Clip turns clipping off
};

struct TDrawItem {
    TDrawKind Kind = dkLine;
    TOvColor Color = 0;
    TOvColor Fill = 0;
    int32_t PenWidth = 1;
    bool Dashed = false;
    bool Closed = false;
    std::vector<TPointD> Pts;
    double Radius = 0;
    std::string Text;
    int32_t FontSize = 8;
    bool Bold = false;
    bool Boxed = false;
    TOvColor BoxColor = 0;
    TRectI Clip;
};
using TDisplayList = std::vector<TDrawItem>;

struct TSizeI {
    int32_t Width = 0, Height = 0;
};

// What drawing needs of the screen: design-size scaling, the night mapping and text metrics.
struct TDrawEnv {
    std::function<int32_t(int32_t)> Scale;                               // identity when unset
    std::function<TOvColor(TOvColor)> NightColor;                        // identity when unset
    std::function<TSizeI(const std::string&, int32_t, bool)> TextExtent; // text, font size, bold
    int32_t S(int32_t V) const { return Scale ? Scale(V) : V; }
    TOvColor C(TOvColor V) const { return NightColor ? NightColor(V) : V; }
    TSizeI Extent(const std::string& Text, int32_t Size, bool Bold = false) const;
};

// Appending helpers with the night mapping applied.
class TDrawer {
public:
    TDrawer(const TDrawEnv& Env, TDisplayList& List) : E(Env), L(List) {}
    void Line(double X1, double Y1, double X2, double Y2, TOvColor C, int32_t Width = 1, bool Dashed = false);
    void Circle(double X, double Y, double R, TOvColor C, int32_t Width = 1);
    void Polyline(std::vector<TPointD> Pts, TOvColor C, bool Closed, int32_t Width = 1);
    void Polygon(std::vector<TPointD> Pts, TOvColor Outline, TOvColor Fill);
    void Rect(double L, double T, double R, double B, TOvColor C, bool Dashed = false);
    void FillRect(const TRectI& R, TOvColor C);
    void Text(double X, double Y, const std::string& T, TOvColor C, int32_t Size, bool Bold = false);
    void BoxedText(double X, double Y, const std::string& T, TOvColor C, TOvColor Box, int32_t Size);
    void Clip(const TRectI& R);
    const TDrawEnv& Env() const { return E; }

private:
    const TDrawEnv& E;
    TDisplayList& L;
};

// Maps image pixels to the screen for one image rectangle: (x + 0.5) x scale, rounded, + corner.
struct TImageMap {
    TRectI R;
    double Scale = 1;
    TImageMap(const TRectI& ImageRect, int32_t BitmapWidth)
        : R(ImageRect), Scale(BitmapWidth > 0 ? double(ImageRect.Width) / BitmapWidth : 1) {}
    double X(double Ix) const;
    double Y(double Iy) const;
};

// The optics behind the pixel texts.
struct TPixelOptics {
    double FocalLength = 0; // mm, the focal-length setting
    bool Connected = false; // a camera is connected
    double PixelSize = 0;   // µm
    int32_t Binning = 1;    // of the shown frame
};
std::string FormatPixelAngle(double Pixels, const TPixelOptics& Optics);

// Everything the overlays read of the window.
struct TOverlayState {
    int32_t ReticleMode = 0;
    double ReticleX = 0.5, ReticleY = 0.5, ReticleR = 0.4;
    bool HaveFrame = false;
    int32_t BitmapW = 0, BitmapH = 0; // the rendered bitmap
    int32_t FrameW = 0, FrameH = 0;   // the frame shown
    TPixelOptics Optics;
    bool StackViewShown = false;
    bool FocusOn = false;
    const TStarArray* Stars = nullptr;
    double MedianHfr = 0, MedianFwhm = 0; // NaN when unknown
    const std::vector<double>* HfrHistory = nullptr;
    bool RoiDragging = false;
    int32_t RoiX0 = 0, RoiY0 = 0, RoiX1 = 0, RoiY1 = 0;
};

// A drawing step of another subsystem: it draws with the map's image-to-screen helpers.
using TOverlaySlot = std::function<void(TDrawer&, const TImageMap&)>;

class TPreviewOverlays {
public:
    explicit TPreviewOverlays(TDrawEnv Env) : FEnv(std::move(Env)) {}
    // Collimation marks (Bahtinov, Tri-Bahtinov, defocused star): not drawn over a stack view.
    TOverlaySlot CollimationSlot;
    // Polar-alignment arrow, annotation labels and target outline.
    TOverlaySlot AstrometrySlot;

    void DrawPreviewOverlays(TDisplayList& List, const TRectI& R, const TOverlayState& S) const;
    void DrawReticle(TDisplayList& List, const TRectI& R, const TOverlayState& S) const;
    // 0 nothing, 1 the centre, 2 a circle or tick (Circle 1..4; 4 when nothing was hit).
    int32_t ReticleHitTest(int32_t X, int32_t Y, const TRectI& R, const TOverlayState& S,
                           int32_t& Circle) const;
    const TDrawEnv& Env() const { return FEnv; }

private:
    void DrawFocus(TDrawer& D, const TImageMap& M, const TOverlayState& S) const;
    TDrawEnv FEnv;
};

// The wheel's zoom: one step down divides by 1.2, up multiplies; within 0.08 of 1 it is exactly 1.
double WheelZoom(double EffectiveZoom, bool Up);
