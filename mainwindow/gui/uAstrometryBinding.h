// The main window's astrometry seam over the panels of the astrometry folder: the guiding panel
// of the Devices page's Guiding tab and the astrometry panel with what the window shares with it
// (the preview's overlays and clicks, the stack's plate solving, the object field); the sequence
// panel answers as idle until it is placed (no sequence).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uMainSeams.h"

class QObject;
class QWidget;
class TGuidePanel;
class TMountPanel;
class TQxCustomIniFile;
class TMainSeqHost;
class TSeqHost;
class TSequencePanelView;
class TSolvePanel;
class TSolvePanelView;
class TPreviewPipeline;
class TStackSolveLink;
class TStackSolveOverPanel;
class TWcsQueue;
struct TSkyObject;

class TAstrometryBinding : public TAstrometrySeam {
public:
    // The guiding panel is built in GuideHost; its log lines go to Log.
    TAstrometryBinding(QObject* Owner, QWidget* GuideHost,
                       std::function<void(const std::vector<std::string>&)> Log);
    ~TAstrometryBinding() override;

    TGuidePanel* Guide() const { return FGuide; }
    TSolvePanelView* Solve() const { return FSolve; }
    // The astrometry panel: its sections in Host, polar alignment in PolarHost. StartCamera
    // starts live view (false without a camera); Optics gives pixel size and focal length.
    void AttachSolvePanel(QObject* Owner, QWidget* Host, TMountPanel* Mount, QWidget* PolarHost,
                          std::function<bool()> StartCamera,
                          std::function<void(double& PixelSizeUm, double& FocalLengthMm)> Optics);

    // The Sequence page's panel over the window's sequencer host, which the binding keeps until
    // the panel (and its running sessions) are gone; the host's solved frames go to WcsQueue.
    void AttachSequencePanel(QWidget* Host, std::unique_ptr<TMainSeqHost> SeqHost);
    TSequencePanelView* Sequence() const { return FSequence.get(); }

    // The window's annotation state (View menu); off while unset.
    std::function<bool()> Annotate;
    // Repaints the preview when the panel's solution, arrow or target changed (ticked).
    std::function<void()> RepaintPreview;
    // A catalogue object became the target: the window's object fields take its short name.
    std::function<void(const std::string& ShortName)> OnTargetName;
    // Brings the Astrometry page forward for a stack solve.
    std::function<void()> ShowSolvePage;
    // The preview draws the panel's arrow, labels and outline; a click picks the arrow's star.
    void BindPreview(TPreviewPipeline& Pipe);
    // The target of the mount and astrometry panels: the object fields and the panel's outline.
    void SetTargetObject(const TSkyObject& Obj);
    // Live stacking's plate solving over the panel; null before AttachSolvePanel.
    TStackSolveLink* StackSolve() const;
    // True while a stack solve waits for its result; the window then asks it to end first.
    bool IsWaiting() const;
    void CloseRequested();

    // Runs a command of the astrometry panel on its freshly read fields and shows the outcome.
    void Command(const std::function<void(TSolvePanel&)>& Action);
    // Opens the polar-alignment section and scrolls it into view.
    void RevealPolarSection();

    // The solver settings of the program-settings dialog: ASTAP path, field of view, search radius.
    void GetSolverSettings(std::string& Path, double& FovDeg, double& RadiusDeg);
    void SetSolverSettings(const std::string& Path, double FovDeg, double RadiusDeg);

    // The background queue that writes plate solutions into saved files, made on first need with
    // the panel's solve parameters and kept until the window goes; null while the panel's ASTAP
    // path names no file.
    TWcsQueue* WcsQueue();

    // Sections Guide and Solve (and later Sequence) of the settings file.
    void LoadSettings(const TQxCustomIniFile& Ini);
    void SaveSettings(TQxCustomIniFile& Ini);

    bool AnnotateOn() override { return Annotate && Annotate(); }
    bool SolveBusy() override;
    bool NeedsResolve(int32_t Width, int32_t Height) override;
    void StartAutoSolve() override;
    void AbortSolve(const std::string& Reason) override;
    void OfferFrame(const TQXFrame& Frame) override;
    void Tick() override;
    bool SequenceRunning() override;
    void StopSequence(const std::string& Reason) override;
    void SequenceTick() override;
    void StopGuiding() override;
    void TakeWcsLog(std::vector<std::string>& Lines) override;

private:
    TGuidePanel* FGuide = nullptr;
    TSolvePanelView* FSolve = nullptr;
    std::function<void(const std::vector<std::string>&)> FLog;
    std::unique_ptr<TStackSolveOverPanel> FStackSolve;
    std::unique_ptr<TWcsQueue> FWcsQueue;
    // The host outlives the panel: the panel's engine stops through it when it goes.
    std::unique_ptr<TSeqHost> FSeqHost;
    std::unique_ptr<TSequencePanelView> FSequence;
    // What the preview showed of the panel at the last tick.
    struct TShown {
        uint32_t SolveCount = 0;
        bool Solution = false, Arrow = false, Target = false;
        double Arrow4[4] = {0, 0, 0, 0};
        bool operator==(const TShown&) const = default;
    } FShown;
};
