// Bilinear demosaicing of a one-channel colour-filter-array frame into an RGB frame.
#pragma once

#include "uFrame.h"

// Dst becomes Src's size with three channels (R, G, B), takes all of Src's metadata and the sensor
// type colour (1). Each colour of a pixel is the truncated mean of that colour over the pixel's
// 3 x 3 neighbourhood inside the frame; the pixel's own colour is its own sample. The mosaic's
// phase follows StartX/StartY and the Bayer offsets (red at even sensor rows and columns).
// A frame narrower or lower than 2 gets samples 0; an empty Src gives an empty Dst. Raises
// Exception when Src has more than one channel or is Dst. Synchronous and stateless: rows are
// shared among the parallel loop's bands, and the call returns when all are done.
void DebayerBilinear(const TQXFrame& Src, TQXFrame& Dst);
