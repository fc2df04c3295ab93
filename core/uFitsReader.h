// Reading single images into a TQXFrame: FITS itself, XISF and camera RAW through their readers,
// chosen by the file's extension; single header keywords of FITS files; the filter of the
// image-open dialogs.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"

struct TXisfImage;
struct TZorvCameraRaw;

// A FITS file the reader refuses; the message is a user text.
class EFitsError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened for reading.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// Raises EFOpenError when FileName names something that exists but is neither a regular file
// nor a link to one: opening a FIFO blocks until a writer comes, a device or socket never gives
// an image. A name that does not exist passes, so that opening it reports why.
void RequireRegularFile(const std::string& FileName);

// "*.xisf;*.cr2;..." : the XISF and RAW extensions of the open dialogs.
extern const char* const XisfRawMask;

// The value of the first card whose keyword matches (ASCII case ignored) and that has "=" in
// column 9: a quoted string without its quotes, else the text before any "/" comment, trimmed.
// Empty when no card matches.
std::string FitsCardValue(const std::vector<std::string>& Cards, const std::string& Keyword);
// A FITS number ('.' separator, D exponent allowed); Default when the text does not read.
double ParseFitsFloat(const std::string& Text, double Default);
// A FITS date "yyyy-mm-dd[Thh:mm:ss[.s...]]" as a TDateTime; false when it does not read.
bool ParseFitsDateTime(const std::string& Text, TDateTime& Value);

// One FITS image from the stream's current position; the frame changes only when header and
// data were read in full.
void ReadFitsStream(std::istream& Stream, TQXFrame& Frame);
// FITS, XISF or camera RAW by the file's extension (anything but XISF and RAW is read as FITS).
void LoadImageFile(const std::string& FileName, TQXFrame& Frame);
bool IsXisfOrRawFile(const std::string& FileName);
void LoadXisfOrRaw(const std::string& FileName, TQXFrame& Frame);
// The value of one keyword of the primary header without reading the data; empty when absent.
std::string ReadFitsKeyword(const std::string& FileName, const std::string& Keyword);
// "FITS, XISF, RAW|*.fits;*.fit;*.fts;" + XisfRawMask + "|" + Rest.
std::string ImageOpenFilter(const std::string& Rest);

void XisfToFrame(const std::string& FileName, TQXFrame& Frame);
void RawToFrame(const std::string& FileName, TQXFrame& Frame);
// Samples scaled by Factor into a 1-channel (fewer than 3 planes) or 3-channel frame.
void PlanesToFrame(const std::vector<const TDoubleImage*>& Planes, double Factor, TQXFrame& Frame);
void ClearFrameMeta(TQXFrame& Frame);
// SensorType 2 with the offsets of Pattern at (0, 0); SensorType 0 for an unknown pattern.
void ApplyBayerPattern(TQXFrame& Frame, const std::string& Pattern);
