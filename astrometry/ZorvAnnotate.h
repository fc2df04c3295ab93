// Marking deep-sky objects in a plate-solved image: the gnomonic projection of a solution's
// eight TAN parameters (FITS pixel numbering, radians in), the objects' apparent ellipses and
// short labels, and drawing them into an 8-bit RGB image with a small bitmap font. The
// annotated export of a frame (PNG or TIFF) sits beside it, since it needs the deep-sky list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZorvSkyDso.h"
#include "uPlateSolve.h"
#include "uStretch.h"

// CRPIX1, CRPIX2 (from 1), CRVAL1, CRVAL2 (degrees), CD1_1, CD1_2, CD2_1, CD2_2 (degrees/pixel).
struct TTanSolution {
    double CrPix1 = 0, CrPix2 = 0, CrVal1 = 0, CrVal2 = 0;
    double Cd11 = 0, Cd12 = 0, Cd21 = 0, Cd22 = 0;
};
// The eight parameters of a solve result.
TTanSolution TanParams(const TSolveResult& Result);

struct TZorvAnnotation {
    std::string Label;
    double X = 0, Y = 0; // pixels from 0
    double RadiusA = 0, RadiusB = 0;
    double Angle = 0; // radians, from +x toward +y
    TZorvDsoKind Kind = zdkOther;
};
using TZorvAnnotations = std::vector<TZorvAnnotation>;

struct TAnnotColor {
    uint8_t R = 0, G = 0, B = 0;
};

// An RGB image being drawn into: Width x Height pixels, 3 bytes each, rows from the top.
struct TAnnotImage {
    uint8_t* Rgb = nullptr;
    int32_t Width = 0, Height = 0;
};

// The pixel (FITS numbering, from 1) of a position in radians; false with NaN when the point
// is 89.4 degrees or more from the reference point or the CD matrix is singular.
bool ProjectTan(const TTanSolution& S, double RA, double Dec, double& X, double& Y);
std::string AnnotationLabel(const TZorvDso& Dso);
TZorvAnnotations BuildAnnotations(const TTanSolution& S, int32_t Width, int32_t Height, const TZorvDsos& Dsos,
                                  int32_t MaxCount, double MinSizePx);
// Scale 0 or below picks AnnotationScale; a buffer shorter than Width x Height x 3 is left alone.
void DrawAnnotations(std::vector<uint8_t>& Rgb, int32_t Width, int32_t Height, const TZorvAnnotations& List,
                     uint8_t R, uint8_t G, uint8_t B, int32_t Scale);

// The primitives, each clipped to the image.
void PutPixel(const TAnnotImage& Img, int64_t X, int64_t Y, TAnnotColor C);
void PutBlock(const TAnnotImage& Img, int64_t X, int64_t Y, int32_t Size, TAnnotColor C);
void DrawThickLine(const TAnnotImage& Img, double X0, double Y0, double X1, double Y1, int32_t Thickness,
                   TAnnotColor C);
int32_t LabelTextWidth(const std::string& Text, int32_t Scale);
void DrawLabelText(const TAnnotImage& Img, int64_t X, int64_t Y, const std::string& Text, int32_t Scale,
                   TAnnotColor C, bool Outline);
int32_t AnnotationScale(int32_t Width, int32_t Height);

// Stretches the frame through the tables into 8-bit RGB, marks the objects the solution puts into
// it (at most 60, at least 6 px, amber) and writes an 8-bit PNG or a 16-bit TIFF. Returns the
// number of objects marked. Raises Exception for an empty frame, a wrong channel count, missing
// tables and file errors.
int32_t ExportAnnotated(const TQXFrame& Frame, const TRgbLUT& Luts, const TSolveResult& Solution,
                        const TZorvDsos& Objects, bool AsTiff, const std::string& FileName);
