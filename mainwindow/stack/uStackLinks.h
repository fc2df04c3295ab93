// What the Live stack section shares with the controls built beside it: the stack frames it owns,
// the access the colour, enhancement and astrometry controls get to them, and the small
// interfaces through which the section reaches those controls. Each link is null until its
// control is bound; the section then falls back (no colour stacking, the raw stack shown, no
// plate solving of the stack).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "planet/uPlanetFiles.h"
#include "stack/uStackerBase.h"
#include "uFrame.h"
#include "uStretch.h"

// The frames of the running live stack and of the last stack from files. Owned by the live-stack
// control; everything here is read and written on the GUI thread only.
struct TStackFrames {
    TQXFrame StackView; // the live result as shown: the stacker's result or its enhanced form
    TQXFrame StackRaw;  // the raw result, kept apart while enhancement is active
    bool StackEnhanced =
        false;             // set exactly while StackRaw holds the raw result and StackView its enhanced form
    TQXFrame FilesView;    // the last stack from files as shown
    TQXFrame FilesRaw;     // the last stack from files as produced
    int32_t FilesKind = 0; // 0 colour from files, 1 mono from files, 2 planetary from files
    std::string FilesFilter; // filter name of a mono stack from files
    std::string FilesObject; // OBJECT of the stack's first file; empty: the capture's object
    int32_t FilesScale = 1;  // 1 or 2
    TFileStackTotals FilesTotals; // what went into the last stack from files
};

// Colour shifts of the live enhancement ("Colors: R x, y / B x, y px" in the status).
struct TStackColorShifts {
    bool Valid = false;
    double RX = 0, RY = 0, BX = 0, BY = 0;
};

// What the live-stack control offers the controls beside it.
class TLiveStackAccess {
public:
    virtual ~TLiveStackAccess() = default;
    virtual TStackFrames& Frames() = 0;
    // The running stacker, or null.
    virtual TStackerBase* Stacker() = 0;
    // "Show stack" is checked and there is a stack to show: the running stack's result, or with
    // no stacker the last stack from files. The preview then keeps it over the camera's frames.
    virtual bool IsStackViewShown() = 0;
    // "Show stack" is checked.
    virtual bool ShowStackChecked() = 0;
    // Makes Frame the frame the preview shows (a stack frame or the camera's display frame).
    virtual void ShowFrame(TQXFrame& Frame) = 0;
    // Freshly read stack options, as a start would pass them.
    virtual void GetStackOptions(TLiveStackSettings& Settings) = 0;
    virtual void Log(const std::string& Text) = 0;
};

// The colour stack from filters with a mono camera, implemented by its own control.
class TColorStackLink {
public:
    virtual ~TColorStackLink() = default;
    // Creates the colour stacker with these stack options and the balance options, prepares its
    // filter sequence or prompt (the stacker is reset and registered with the camera afterwards).
    virtual std::unique_ptr<TStackerBase> CreateColorStacker(const TLiveStackSettings& Settings) = 0;
    // After the start: the colour start line and, in prompt mode, the first filter prompt.
    virtual void StackStarted() = 0;
    // The running stacker stops: the colour-stack flags are cleared and the prompt hidden.
    virtual void StackStopped() = 0;
    // True when Stacker is a colour stacker made by CreateColorStacker.
    virtual bool IsColorStacker(const TStackerBase* Stacker) = 0;
    // An option changed while the colour stacker runs: freshly read balance options.
    virtual void ColorOptionsChanged(TStackerBase& Stacker) = 0;
    // The channel counts line while the colour stacker runs.
    virtual std::string ChannelSummary(TStackerBase& Stacker) = 0;
    // Every timer tick (wheel rotation, prompt).
    virtual void UpdateColorStackStatus() = 0;
};

// The enhancement of stack results, implemented by its own control.
class TStackEnhanceLink {
public:
    virtual ~TStackEnhanceLink() = default;
    // The current enhancement settings do anything.
    virtual bool IsActive() = 0;
    // The background job exists, is not busy and holds no result not yet taken.
    virtual bool IsJobIdle() = 0;
    // Enhances Source into Dest at once with freshly read settings and keeps the information.
    virtual void EnhanceNow(const TQXFrame& Source, TQXFrame& Dest) = 0;
    // Hands Frame to the background job (Kind 0 live stack, 1 file stack).
    virtual bool Submit(const TQXFrame& Frame, int32_t Kind) = 0;
    // Throws away what the job holds or waits for.
    virtual void Discard() = 0;
    // Waits for a pending enhancement before a save or an export.
    virtual void WaitForEnhancement() = 0;
    // Every timer tick: takes a finished job result.
    virtual void PollEnhanceJob() = 0;
    // A new raw result is shown unenhanced: the live enhancement information becomes zero.
    virtual void ClearInfo() = 0;
    // The colour alignment of the live enhancement information.
    virtual TStackColorShifts ColorShifts() = 0;
};

// Plate solving of the stack, implemented by the astrometry panel.
class TStackSolveLink {
public:
    virtual ~TStackSolveLink() = default;
    // Shows the Astrometry panel and solves Frame with this scale (1, or 2 for a drizzled stack).
    virtual void SolveStack(const TQXFrame& Frame, int32_t Scale) = 0;
    // Solves Frame and waits for the result: true when it solved, with the solved image's size.
    virtual bool SolveForExport(const TQXFrame& Frame, int32_t Scale, int32_t& SolvedWidth,
                                int32_t& SolvedHeight) = 0;
    // The deep-sky catalogue of the annotation holds no object.
    virtual bool CatalogueEmpty() = 0;
    // Draws the catalogue's objects of the last export solve over Image stretched through Lut and
    // writes it (Tiff: 16-bit TIFF, else 8-bit PNG); the number of objects labelled. May raise.
    virtual int32_t ExportAnnotated(const TQXFrame& Image, const TRgbLUT& Lut, bool Tiff,
                                    const std::string& FileName) = 0;
};

// The planetary live stack, implemented by the Planets section's control.
class TPlanetStackLink {
public:
    virtual ~TPlanetStackLink() = default;
    // Turns the camera's video stream on (or says why it cannot) and creates the planetary
    // stacker with the Planets section's settings (it is reset and registered afterwards).
    virtual std::unique_ptr<TStackerBase> CreatePlanetStacker() = 0;
    // After the start: the planetary start line.
    virtual void StackStarted() = 0;
    // True when Stacker is a planetary stacker.
    virtual bool IsPlanetStacker(const TStackerBase* Stacker) = 0;
    // The status text while the planetary stacker runs.
    virtual std::string StatusText(TStackerBase& Stacker, const TStackStatus& Status,
                                   const TStackColorShifts& Shifts) = 0;
    // The section's faces were brought up to date (every 200 ms and after each start and stop).
    virtual void StackStatusChanged() = 0;
};

// The links of the section; each pointer is the caller's and may stay null.
struct TStackLinks {
    TColorStackLink* Color = nullptr;
    TPlanetStackLink* Planet = nullptr;
    TStackEnhanceLink* Enhance = nullptr;
    TStackSolveLink* Solve = nullptr;
};
