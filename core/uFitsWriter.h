// Writing FITS files: single 8- or 16-bit frames and 32-bit float stacks, each with the
// observation context of TFitsMeta in its header. Every file is written under its name plus
// ".tmp" and moved over the final name only when complete, so a reader never sees half a file.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"

// A file that cannot be created or moved into place.
class EFCreateError : public Exception {
public:
    using Exception::Exception;
};

// A write to an open file that did not complete (disk full, I/O error).
class EWriteError : public Exception {
public:
    using Exception::Exception;
};

// The observation context that travels with a capture into every header.
struct TFitsMeta {
    std::string Instrument;
    std::string SensorName; // filled by the main window, written by nobody here
    std::string Object;
    std::string Observer;
    std::string Telescope;
    double PixelSizeX = 0; // unbinned, micrometres; 0 or NaN when unknown
    double PixelSizeY = 0;
    double FocalLength = 0; // millimetres; 0 or NaN when unknown
    std::string ImageType;  // empty means "Light Frame"
    std::string Filter;
    bool HasCoords = false;
    double RA = 0;  // hours, equinox of date
    double Dec = 0; // degrees, equinox of date
    bool HasSite = false;
    double Latitude = 0;
    double Longitude = 0; // east positive
    bool HasFocuser = false;
    int32_t FocuserPos = 0;
    double FocuserTemp = std::numeric_limits<double>::quiet_NaN();
    // A stack written as one frame: the frames in it and their summed exposure; 0 for a frame.
    int32_t StackCount = 0;
    double TotalExposure = 0;
};

// Builds a FITS header from 80-character cards in the standard's fixed format.
class TCardList {
public:
    // Always a multiple of 80 characters; after Finish a multiple of 2880.
    std::string Text;

    void AddString(const std::string& Keyword, const std::string& Value, const std::string& Comment = "");
    void AddInt(const std::string& Keyword, int64_t Value, const std::string& Comment = "");
    void AddFloat(const std::string& Keyword, double Value, const std::string& Comment = "");
    void AddBool(const std::string& Keyword, bool Value, const std::string& Comment = "");
    // One raw card, cut or padded to 80 characters.
    void AddCard(const std::string& Card);
    // Adds END and pads with blanks to the next multiple of 2880.
    void Finish();
};

// "yyyy-mm-ddThh:nn:ss.zzz" of a UTC TDateTime (DATE-OBS and the capture settings files).
std::string FormatFitsDateTime(TDateTime T);
// Czech letters with diacritics to plain letters, every other byte outside 32..126 to '_'.
std::string FoldFitsText(const std::string& Text);
// Float card value: 12 significant digits, '.' separator, ".0" appended to integral values.
std::string FormatFitsFloat(double Value);

// Creates the folder of FileName (all missing levels), writes the frame to FileName + ".tmp"
// and moves it over FileName. A failure raises and leaves no temporary behind.
void WriteFitsFrame(const std::string& FileName, const TQXFrame& Frame, const TFitsMeta& Meta);
// The first half of WriteFitsFrame: creates the folder, writes the frame to FileName + ".tmp",
// asks the system to start writing it to the disk without waiting for that, and returns the
// temporary name (a failure raises and removes it). ReplaceTmpFile(that name, FileName)
// completes the file.
std::string WriteFitsFrameData(const std::string& FileName, const TQXFrame& Frame, const TFitsMeta& Meta);
// Header and data of one frame: BITPIX 8 when MaxADU < 256, else 16 with BZERO 32768.
void WriteFitsFrameStream(std::ostream& Stream, const TQXFrame& Frame, const TFitsMeta& Meta);
// A float stack: Values holds Width x Height x Planes samples, planes interleaved; Ref gives the
// acquisition values of the first frame of the stack.
void WriteFitsStack(const std::string& FileName, int32_t Width, int32_t Height, int32_t Planes,
                    const std::vector<float>& Values, const TQXFrame& Ref, const TFitsMeta& Meta,
                    int32_t StackCount, double TotalExposure);
// ReplaceFile with its failure raised as EFCreateError.
void ReplaceTmpFile(const std::string& TmpName, const std::string& FileName);

// The header cards of one frame, ready to be written (exposed for the writers of other formats
// and for tests).
std::string BuildFitsFrameHeader(const TQXFrame& Frame, const TFitsMeta& Meta);
