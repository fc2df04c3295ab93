// The planetary mode of stacking from files: the description of each chosen image or video, and
// the run that measures every frame, keeps the best, optionally measures every alignment point
// in every kept frame, and stacks the kept frames in file order on the caller's thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "planet/uPlanetStack.h"
#include "uCalibration.h"
#include "uFrame.h"

// One row of the stack-from-files list.
struct TColorFileInfo {
    std::string FileName; // full path
    bool Use = false;     // goes into the stack; starts true exactly when Note is empty
    bool HasChannel = false;
    int32_t Channel = 0; // the colour channel of a colour stack (not used by the planetary mode)
    std::string Filter;
    double Exposure = 0; // seconds, 0 when not given
    std::string DateObs;
    int32_t Width = 0, Height = 0;
    bool Measured = false;
    int32_t Stars = 0;
    double Fwhm = std::numeric_limits<double>::quiet_NaN();
    std::string Note;   // empty for a usable file, else why it is not used
    int32_t Frames = 0; // frames of a video
    std::string Format; // the reader's description of the file
};
using TColorFileInfos = std::vector<TColorFileInfo>;

// What went into a stack from files: the frames stacked and their summed exposure.
struct TFileStackTotals {
    int32_t Frames = 0;
    double TotalExposure = 0; // seconds
};

struct TPlanetFrameRef {
    int32_t FileIndex = 0;
    int32_t FrameIndex = 0;
    double Quality = 0;
};

// Frames done, frames total, the file's full name; false stops the run.
using TPlanetProgress = std::function<bool(int32_t Done, int32_t Total, const std::string& FileName)>;

// Fills Info for the planetary list; raises with a user text when the file cannot be opened.
void ReadPlanetFileInfo(TColorFileInfo& Info, const std::string& FileName);

// The number of frames kept of Measured: KeepPct clamped to 1..100, rounded halves to even, at
// least 1 and at most Measured.
int32_t PlanetKeepCount(int32_t KeepPct, int32_t Measured);

// Which frames of a run have a disc unlike the others' (ShapeUnlike against the median shape).
// Nothing is odd among fewer than 5 frames.
std::vector<bool> PlanetShapeOutliers(const std::vector<TPlanetDiscShape>& Shapes);

// True when ResultFrame holds a result at least one pixel wide. Log gets every message; Progress
// and Calibration may be empty. A frame that cannot be read skips the rest of its file in that
// pass with one log line; the run goes on with the other files.
bool PlanetStackFromFiles(const TColorFileInfos& Files, const TPlanetStackSettings& Settings,
                          TQXFrame& ResultFrame, std::vector<std::string>& Log,
                          const TPlanetProgress& Progress, TCalibration* Calibration,
                          TFileStackTotals* Totals = nullptr);
