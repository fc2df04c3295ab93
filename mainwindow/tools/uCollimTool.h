// The "Collimation and Bahtinov mask" section without widgets: the chosen tool, the sign, the
// simulator's mask, live frames measured at most every 300 ms with the defocused-star or mask
// analyses, the results smoothed over successive frames into a readable verdict, and the marks
// the preview draws over the image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "analysis/uCollimation.h"
#include "preview/uOverlays.h"
#include "uFrame.h"

// What the section shows.
struct TCollimFaces {
    int32_t Tool = 0;         // 0 off, 1 Bahtinov mask, 2 Tri-Bahtinov mask, 3 defocused star
    int32_t SimMask = 0;      // 0 none, 1 Bahtinov mask, 2 Tri-Bahtinov mask
    bool SignEnabled = false; // "invert sign" only for the two mask tools
    bool SignChecked = false;
    bool MaskVisible = false; // the simulator's mask row
    std::string Label;        // the verdict; lines joined by "\n"
    bool operator==(const TCollimFaces&) const = default;
};

class TCollimView {
public:
    virtual ~TCollimView() = default;
    virtual void ShowCollim(const TCollimFaces& Faces) = 0;
    virtual void InvalidatePreview() = 0;
};

class TCollimTool {
public:
    static constexpr int64_t kMeasureMs = 300;
    static constexpr double kSmoothing = 0.25;

    // Now: the millisecond tick that throttles the measurements.
    explicit TCollimTool(std::function<int64_t()> Now);

    TCollimView* View = nullptr;

    // The tool list or "invert sign" changed.
    void CollimChange(int32_t Tool, bool InvertSign);
    // The simulator's mask list changed: the camera simulator renders that mask from its next frame.
    void SimMaskChange(int32_t Index);
    // The mask row is shown exactly while the camera is the built-in simulator.
    void UpdateSimMaskVisibility(bool SimulatorCamera);
    // The menu's "Collimation and Bahtinov mask": an idle section starts with the Bahtinov mask.
    void MenuCommand();
    // A new live frame (not while a stack is shown); skipped within 300 ms of the last measurement.
    void MeasureCollimation(const TQXFrame& Frame);
    bool CollimationOn() const { return FFaces.Tool >= 1; }

    // The marks over the preview for the chosen tool's last good result.
    void DrawOverlay(TDrawer& D, const TImageMap& M) const;

    static std::string FocusDirectionText(double Error);
    // "%.2f" with "+" in front of values at least 0.
    static std::string Signed(double V);

    const TCollimFaces& Faces() const { return FFaces; }

    // ---- measurement state ----
    TBahtinovResult FBahtinov;
    TTriBahtinovResult FTriBahtinov;
    TDefocusResult FDefocus;
    int32_t FCollimCount = 0;
    double FCollimAvgX = 0, FCollimAvgY = 0;
    double FTriAvg[3] = {0, 0, 0};
    int64_t FCollimTick = 0;

private:
    void MeasureBahtinov(const TQXFrame& Frame, double Sign);
    void MeasureTriBahtinov(const TQXFrame& Frame, double Sign);
    void MeasureDefocus(const TQXFrame& Frame);
    static double Smooth(double Avg, double Value, int32_t Count);
    void SetLabel(const std::string& Text);
    void Show();

    std::function<int64_t()> FNow;
    bool FMeasured = false; // FCollimTick holds a measurement
    TCollimFaces FFaces;
};
