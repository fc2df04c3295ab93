#include "uAstrometryBinding.h"

#include "uGuidePanel.h"
#include "uIniFiles.h"
#include "uSolvePanelView.h"
#include "uStarDetect.h"

TAstrometryBinding::TAstrometryBinding(QObject* Owner, QWidget* GuideHost,
                                       std::function<void(const std::vector<std::string>&)> Log) {
    FGuide = TGuidePanel::Create(Owner, GuideHost);
    FGuide->OnLog = Log;
    FLog = std::move(Log);
}

void TAstrometryBinding::AttachSolvePanel(QObject* Owner, QWidget* Host, TMountPanel* Mount,
                                          QWidget* PolarHost, std::function<bool()> StartCamera,
                                          std::function<void(double&, double&)> Optics) {
    FSolve = new TSolvePanelView(Owner, Host, Mount, PolarHost);
    TSolvePanel& m = FSolve->Model();
    m.OnLog = FLog;
    m.OnStartCamera = std::move(StartCamera);
    m.OnGetOptics = std::move(Optics);
    m.OnTargetObject = [&m](const TSkyObject& Obj) { m.SetTargetObject(Obj); };
    // The stars the polar-alignment arrow picks from.
    m.OnDetectStars = [](const TQXFrame& Frame, int32_t MaxStars, double Sigma) {
        TStarArray found;
        TDetectStats stats;
        DetectStars(found, Frame, stats, MaxStars, Sigma);
        std::vector<TPanelStar> stars;
        for (const TStar& s : found)
            stars.push_back({s.X, s.Y, s.Peak, s.Saturated});
        return stars;
    };
}

bool TAstrometryBinding::SolveBusy() {
    return FSolve && FSolve->Model().IsBusy();
}

bool TAstrometryBinding::NeedsResolve(int32_t Width, int32_t Height) {
    return FSolve && FSolve->Model().NeedsResolve(Width, Height);
}

void TAstrometryBinding::StartAutoSolve() {
    if (FSolve) FSolve->Model().StartAutoSolve();
}

void TAstrometryBinding::AbortSolve(const std::string& Reason) {
    if (FSolve) FSolve->Model().Abort(Reason);
}

void TAstrometryBinding::OfferFrame(const TQXFrame& Frame) {
    if (FSolve && FSolve->Model().WantsFrame()) FSolve->Model().SolveFrame(Frame);
}

void TAstrometryBinding::LoadSettings(const TQxCustomIniFile& Ini) {
    if (FSolve) FSolve->LoadSettings(Ini);
    FGuide->LoadSettings(Ini);
}

void TAstrometryBinding::SaveSettings(TQxCustomIniFile& Ini) {
    if (FSolve) FSolve->SaveSettings(Ini);
    FGuide->SaveSettings(Ini);
}

void TAstrometryBinding::Tick() {
    if (FSolve) FSolve->Tick();
    FGuide->Tick();
}

void TAstrometryBinding::StopGuiding() {
    FGuide->StopGuiding();
}
