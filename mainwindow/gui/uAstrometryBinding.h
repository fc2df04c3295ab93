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
class TQxCustomIniFile;

class TAstrometryBinding : public TAstrometrySeam {
public:
    // The guiding panel is built in GuideHost; its log lines go to Log.
    TAstrometryBinding(QObject* Owner, QWidget* GuideHost,
                       std::function<void(const std::vector<std::string>&)> Log);

    TGuidePanel* Guide() const { return FGuide; }

    // Sections Guide (and later Solve, Sequence) of the settings file.
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);

    bool AnnotateOn() override { return false; }
    bool SolveBusy() override { return false; }
    bool NeedsResolve(int32_t, int32_t) override { return false; }
    void StartAutoSolve() override {}
    void AbortSolve(const std::string&) override {}
    void Tick() override;
    bool SequenceRunning() override { return false; }
    void StopSequence(const std::string&) override {}
    void SequenceTick() override {}
    void StopGuiding() override;
    void TakeWcsLog(std::vector<std::string>&) override {}

private:
    TGuidePanel* FGuide = nullptr;
};
