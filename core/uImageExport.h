// Exporting the current frame for use outside astronomy software: a 16-bit PNG of the raw
// samples, an 8-bit PNG as the frame is shown on screen, and an uncompressed 16-bit baseline TIFF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uFrame.h"
#include "uStretch.h"

// Raises Exception "Empty frame" or "Unsupported number of channels: %d".
void CheckExportFrame(const TQXFrame& Frame);
// Linear PNG, 16 bits per channel, grey or RGB, the raw samples (not scaled to MaxADU).
void SavePng16(const TQXFrame& Frame, const std::string& FileName);
// Display PNG, 8 bits per channel, through the lookup tables; "Stretch LUT is missing" without.
void SavePngStretched(const TQXFrame& Frame, const TRgbLUT& Luts, const std::string& FileName);
// Both PNG exports: Linear writes the raw samples, otherwise the table levels.
void WritePngImage(const TQXFrame& Frame, const TRgbLUT& Luts, bool Linear, const std::string& FileName);
// 8-bit RGB PNG of a buffer of Width x Height x 3 bytes, rows from the top; "Empty frame" for a
// size below 1 or a shorter buffer.
void SavePngRgb8(const std::vector<uint8_t>& Rgb, int32_t Width, int32_t Height, const std::string& FileName);
// Little-endian baseline TIFF with one strip, 16 bits per sample.
void SaveTiff16(const TQXFrame& Frame, const std::string& FileName);
