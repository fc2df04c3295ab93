// What the preview draws of the astrometry panel over the image: the polar-alignment arrow, the
// labels of a solved preview and the target's outline. Widget-free: it appends to the preview's
// display list through the overlay drawer, in the screen pixels of the image map.
#pragma once

#include <cstdint>

#include "preview/uOverlays.h"

class TSolvePanel;

// Day colours; the drawer maps them for night mode.
constexpr TOvColor kSolveArrowColor = OvRGB(0xFF, 0xFF, 0x00);
constexpr TOvColor kSolveMarkerColor = OvRGB(0x80, 0xC0, 0xFF);
constexpr TOvColor kSolveLabelColor = OvRGB(0xFF, 0xE0, 0x60);
constexpr TOvColor kSolveOutlineColor = OvRGB(0xFF, 0xD0, 0x40);

// BitmapW x BitmapH: the rendered preview (the image's size). Labels only with Annotate on.
void DrawSolveOverlays(TDrawer& D, const TImageMap& M, TSolvePanel& Panel, bool Annotate, int32_t BitmapW,
                       int32_t BitmapH);

// The arrow from (TailX, TailY) to (HeadX, HeadY) in image pixels, its head pulled back along it
// into the W x H image.
void DrawPolarArrow(TDrawer& D, const TImageMap& M, double TailX, double TailY, double HeadX, double HeadY,
                    int32_t W, int32_t H);
