/*
 * Joins the guiding, plate-solving and sequence panels to the main window. The guide panel exists
 * from construction on, while the other two are attached later, so calls that need them test for
 * null and otherwise do nothing or answer false or null. Settings and commands read the solve
 * panel's controls into its model first, and changes go back to the controls through Sync. Tick
 * drives the solve and guide panels and asks for a repaint when the state behind the overlays
 * changed; the sequence has its own tick.
 */
#include "uAstrometryBinding.h"

#include <QCoreApplication>

#include "preview/uPreviewPipeline.h"
#include "sequence/uMainSeqHost.h"
#include "uCoreUtils.h"
#include "uFlatCtrls.h"
#include "uGuidePanel.h"
#include "uIniFiles.h"
#include "uObjectCatalog.h"
#include "uPlateSolve.h"
#include "uSequencePanelView.h"
#include "uSolveOverlay.h"
#include "uSolvePanelView.h"
#include "uStackSolveLink.h"
#include "uStarDetect.h"
#include "uTheme.h"

TAstrometryBinding::TAstrometryBinding(QObject* Owner, QWidget* GuideHost,
                                       std::function<void(const std::vector<std::string>&)> Log) {
    FGuide = TGuidePanel::Create(Owner, GuideHost);
    // Copied here before the move into FLog below; the other way round the panel would get a
    // moved-from function.
    FGuide->OnLog = Log;
    FLog = std::move(Log);
}

TAstrometryBinding::~TAstrometryBinding() {
    FSequence.reset(); // ends a run and its sessions while the host and the WCS queue exist
    // The host's WcsQueue callback makes a queue on demand, so the host has to go before the queue
    // is reset.
    FSeqHost.reset();
    FWcsQueue.reset(); // stops its solver before the panel goes
    if (FStackSolve) SetThreadMessagePump(nullptr);
}

void TAstrometryBinding::AttachSolvePanel(QObject* Owner, QWidget* Host, TMountPanel* Mount,
                                          QWidget* PolarHost, std::function<bool()> StartCamera,
                                          std::function<void(double&, double&)> Optics) {
    // Later calls test this plain pointer only for null, so the view must stay alive as long as
    // they can come.
    FSolve = new TSolvePanelView(Owner, Host, Mount, PolarHost);
    TSolvePanel& m = FSolve->Model();
    m.OnLog = FLog;
    m.OnStartCamera = std::move(StartCamera);
    m.OnGetOptics = std::move(Optics);
    m.OnTargetObject = [this](const TSkyObject& Obj) { SetTargetObject(Obj); };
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
    FStackSolve = std::make_unique<TStackSolveOverPanel>(m);
    FStackSolve->ShowPanel = [this] {
        if (ShowSolvePage) ShowSolvePage();
    };
    // A stack solve waits on the GUI thread; the window's events keep running meanwhile.
    SetThreadMessagePump([] { QCoreApplication::processEvents(); });
}

void TAstrometryBinding::BindPreview(TPreviewPipeline& Pipe) {
    TPreviewPipeline* p = &Pipe;
    // FSolve is tested and the bitmap size read at each draw, so the preview can be bound before
    // the solve panel is attached, and a new image size is picked up.
    Pipe.Overlays.AstrometrySlot = [this, p](TDrawer& D, const TImageMap& M) {
        if (FSolve)
            DrawSolveOverlays(D, M, FSolve->Model(), AnnotateOn(), p->S.PreviewBitmap.Width,
                              p->S.PreviewBitmap.Height);
    };
    Pipe.IsPolarArrowActive = [this] { return FSolve && FSolve->Model().IsPolarArrowActive(); };
    Pipe.SetPolarArrowStar = [this](double X, double Y) {
        if (FSolve) FSolve->Model().SetPolarArrowStar(X, Y);
    };
}

void TAstrometryBinding::SetTargetObject(const TSkyObject& Obj) {
    // The panel's OnTargetObject leads here too, so the model's SetTargetObject must not raise
    // that event, or the two would call each other without end.
    if (OnTargetName) OnTargetName(ObjectLabel(Obj));
    if (FSolve) FSolve->Model().SetTargetObject(Obj);
    if (RepaintPreview) RepaintPreview();
}

TStackSolveLink* TAstrometryBinding::StackSolve() const {
    return FStackSolve.get();
}

bool TAstrometryBinding::IsWaiting() const {
    return FSolve && FSolve->Model().IsWaiting();
}

void TAstrometryBinding::CloseRequested() {
    if (FSolve) FSolve->Model().CloseRequested();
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

void TAstrometryBinding::Command(const std::function<void(TSolvePanel&)>& Action) {
    if (!FSolve) return;
    FSolve->ReadControls();
    Action(FSolve->Model());
    FSolve->Model().Refresh();
    FSolve->Sync();
}

void TAstrometryBinding::RevealPolarSection() {
    if (!FSolve) return;
    // The section's content is the one of the polar button's ancestors that a section holds.
    for (QWidget* w = FSolve->btnPolar; w && w != FSolve->PolarHost; w = w->parentWidget())
        RevealSection(w);
}

void TAstrometryBinding::GetSolverSettings(std::string& Path, double& FovDeg, double& RadiusDeg) {
    // Without a panel the three outputs keep what the caller put in them.
    if (!FSolve) return;
    FSolve->ReadControls();
    FSolve->Model().GetSolverSettings(Path, FovDeg, RadiusDeg);
}

void TAstrometryBinding::SetSolverSettings(const std::string& Path, double FovDeg, double RadiusDeg) {
    if (!FSolve) return;
    // Takes in fields the user has just edited, which Sync would otherwise overwrite with the
    // model's older values.
    FSolve->ReadControls();
    FSolve->Model().SetSolverSettings(Path, FovDeg, RadiusDeg);
    FSolve->Sync(); // the panel's fields, or its next tick would read the old ones back
}

TWcsQueue* TAstrometryBinding::WcsQueue() {
    // An existing queue is returned without reading the controls again. While there is none, each
    // call tries anew, so a solver path entered later still takes effect.
    if (FWcsQueue || !FSolve) return FWcsQueue.get();
    FSolve->ReadControls();
    return MakeWcsQueueOnce(FWcsQueue, FSolve->Model());
}

void TAstrometryBinding::TakeWcsLog(std::vector<std::string>& Lines) {
    if (FWcsQueue) FWcsQueue->TakeLog(Lines);
}

void TAstrometryBinding::AttachSequencePanel(QWidget* Host, std::unique_ptr<TMainSeqHost> SeqHost) {
    // The queue is freed after the host and the panel with its sessions (destructor).
    SeqHost->Parts.WcsQueue = [this] { return WcsQueue(); };
    // This move empties SeqHost and keeps the host as its base class, so Parts has to be filled in
    // before it. The panel below refers to the host and is therefore made last.
    FSeqHost = std::move(SeqHost);
    FSequence = std::make_unique<TSequencePanelView>(nullptr, Host, *FSeqHost);
}

bool TAstrometryBinding::SequenceRunning() {
    return FSequence && FSequence->Model().IsRunning();
}

void TAstrometryBinding::StopSequence(const std::string& Reason) {
    if (FSequence) FSequence->Model().StopSequence(Reason);
}

void TAstrometryBinding::SequenceTick() {
    if (FSequence) FSequence->Tick();
}

void TAstrometryBinding::LoadSettings(const TQxCustomIniFile& Ini) {
    // A panel that is not attached yet is skipped, so both have to be attached before the settings
    // are loaded.
    if (FSolve) FSolve->LoadSettings(Ini);
    if (FSequence) FSequence->LoadSettings(Ini);
    FGuide->LoadSettings(Ini);
}

void TAstrometryBinding::SaveSettings(TQxCustomIniFile& Ini) {
    if (FSolve) FSolve->SaveSettings(Ini);
    if (FSequence) FSequence->SaveSettings(Ini);
    FGuide->SaveSettings(Ini);
}

void TAstrometryBinding::Tick() {
    if (FSolve) {
        FSolve->Tick();
        const TSolvePanel& m = FSolve->Model();
        TShown now;
        now.SolveCount = m.SolveCount;
        now.Solution = m.HasSolution;
        now.Target = m.HasTargetObject;
        now.Arrow = m.GetPolarArrow(now.Arrow4[0], now.Arrow4[1], now.Arrow4[2], now.Arrow4[3]);
        // Compares field by field: a SolveCount going from 3 to 4 repaints although Solution stays
        // true, while an arrow that has not moved causes no repaint.
        if (!(now == FShown)) {
            FShown = now;
            if (RepaintPreview) RepaintPreview();
        }
    }
    FGuide->Tick();
}

void TAstrometryBinding::StopGuiding() {
    FGuide->StopGuiding();
}
