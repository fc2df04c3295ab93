// The simulated camera's view of the sky: a gnomonic picture behind a telescope. Plate scale,
// projection of sky positions into frame pixels, local pixel steps per arcsecond, the
// separation used for cache decisions, straight streaks, and the FITS cards (a TAN world
// coordinate system plus the simulator's own SIM- cards) of a rendered frame. Pure functions,
// safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TZorvSkyTrail; // ZorvSkyBodiesDraw.h

struct TZorvSkyView {
    double RA = 0;     // optical axis, radians, J2000
    double Dec = 0;    // radians
    double PA = 0;     // position angle of the camera, degrees
    bool Flip = false; // picture mirrored left-right
    double FocalMm = 575;
    double PixelUm = 2.9; // physical pixel
    int32_t Binning = 1;
    int32_t Width = 1936; // binned pixels
    int32_t Height = 1096;
};
using TZorvSkyViews = std::vector<TZorvSkyView>;

// A TAN world coordinate system; reference pixel 1-based, angles in degrees.
struct TSkyWcs {
    double CrPix1 = 0, CrPix2 = 0;
    double CrVal1 = 0, CrVal2 = 0;
    double Cd11 = 0, Cd12 = 0, Cd21 = 0, Cd22 = 0;
};

constexpr double kRadPerArcsec = 4.84813681109536e-6;

TZorvSkyView DefaultSkyView();
// Arcseconds per (binned) pixel; a Binning of 0 or less counts as 1; 0 when FocalMm <= 0.
double PlateScale(const TZorvSkyView& View);
// Half the frame diagonal, radians.
double FieldRadius(const TZorvSkyView& View);
// Pixel of a sky position (radians): centres at integer coordinates, x right, y down. False
// (x = y = 0) for a point 90 degrees or more from the axis and for positions that are not
// finite numbers.
bool SkyToPixel(const TZorvSkyView& View, double RA, double Dec, double& X, double& Y);
// SkyToPixel plus the pixel displacement of one arcsecond east (DxE, DyE) and north (DxN, DyN).
bool SkyPixelJacobian(const TZorvSkyView& View, double RA, double Dec, double& X, double& Y, double& DxE,
                      double& DyE, double& DxN, double& DyN);
// Haversine angle in radians; the root is rounded to single precision before the clamp.
double SkySeparation(double RA1, double Dec1, double RA2, double Dec2);
TSkyWcs ViewWcs(const TZorvSkyView& View);
// Adds one streak into Image (Width x Height values row by row); nothing when Image is smaller.
void DrawTrail(std::vector<float>& Image, int32_t Width, int32_t Height, const TZorvSkyTrail& Trail);

// An ordered list of 80-character FITS header cards; numbers written the same on every locale.
class TCards {
public:
    TCards() = default;
    // Text padded with blanks or cut to exactly 80 characters.
    void AddCard(const std::string& Text);
    // 15 significant digits, "E", signed exponent of at least two digits: 5.75000000000000E+02.
    void AddFloat(const std::string& Key, double Value, const std::string& Comment = {});
    // Quoted, quotes doubled, blank-padded to 8 characters counted before doubling.
    void AddString(const std::string& Key, const std::string& Text, const std::string& Comment = {});
    const std::vector<std::string>& Cards() const { return FCards; }
    // All cards run together.
    std::string Text() const;
    static std::string FormatFloat(double Value);

private:
    std::vector<std::string> FCards;
};

// The cards of a simulated frame whose delivered sub-frame starts at WindowX, WindowY (binned).
std::string WcsCards(const TZorvSkyView& View, int32_t WindowX, int32_t WindowY);
