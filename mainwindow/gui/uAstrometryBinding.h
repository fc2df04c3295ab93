// The main window's astrometry seam over the panels of the astrometry folder: the guiding panel
// of the Devices page's Guiding tab today; the solve and sequence panels answer as idle until
// they are placed (no annotation, nothing busy, no sequence).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "uMainSeams.h"

class QObject;
class QWidget;
class TGuidePanel;
class TMountPanel;
class TQxCustomIniFile;
class TSolvePanelView;

class TAstrometryBinding : public TAstrometrySeam {
public:
    // The guiding panel is built in GuideHost; its log lines go to Log.
    TAstrometryBinding(QObject* Owner, QWidget* GuideHost,
                       std::function<void(const std::vector<std::string>&)> Log);

    TGuidePanel* Guide() const { return FGuide; }
    TSolvePanelView* Solve() const { return FSolve; }
    // The astrometry panel: its sections in Host, polar alignment in PolarHost. StartCamera
    // starts live view (false without a camera); Optics gives pixel size and focal length.
    void AttachSolvePanel(QObject* Owner, QWidget* Host, TMountPanel* Mount, QWidget* PolarHost,
                          std::function<bool()> StartCamera,
                          std::function<void(double& PixelSizeUm, double& FocalLengthMm)> Optics);

    // Sections Guide (and later Solve, Sequence) of the settings file.
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);

    bool AnnotateOn() override { return false; }
    bool SolveBusy() override;
    bool NeedsResolve(int32_t Width, int32_t Height) override;
    void StartAutoSolve() override;
    void AbortSolve(const std::string& Reason) override;
    void OfferFrame(const TQXFrame& Frame) override;
    void Tick() override;
    bool SequenceRunning() override { return false; }
    void StopSequence(const std::string&) override {}
    void SequenceTick() override {}
    void StopGuiding() override;
    void TakeWcsLog(std::vector<std::string>&) override {}

private:
    TGuidePanel* FGuide = nullptr;
    TSolvePanelView* FSolve = nullptr;
    std::function<void(const std::vector<std::string>&)> FLog;
};
