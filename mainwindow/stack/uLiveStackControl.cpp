/*
 * Runs a stack from its start to its saved result. A start creates one stacker and registers it as
 * a sink of the camera link; the timer steps then take its results into the shared FFrames and
 * show them through the preview. Stopping a stack that has a result moves it from FStacker to
 * FStopped, and saving, exporting, solving and state files find their source through
 * ResultStacker, or in the frames made from files. A plate solve for an export runs window events,
 * so FExportBusy keeps the click handlers from changing the stack meanwhile. UpdateStackStatus
 * derives captions, enabled states and text from all this.
 */
#include "stack/uLiveStackControl.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include "stack/uLiveStack.h"
#include "uFitsWriter.h"
#include "uImageExport.h"
#include "uTranslate.h"

namespace {

constexpr uint16_t kGlyphStop = 59162;
constexpr uint16_t kGlyphStart = 59422;

// "0.###" with '.' as the decimal separator.
std::string ExposureText(double V) {
    char buf[64];
    // to_chars ignores the locale, which keeps the separator a dot in file names.
    auto r = std::to_chars(buf, buf + sizeof buf, V, std::chars_format::fixed, 3);
    std::string s(buf, r.ptr);
    // Strips zeros only while a dot is left: 2.500 becomes "2.5", and 10.000 loses three zeros and
    // the dot but keeps the zero of "10".
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
        const bool dot = s.back() == '.';
        s.pop_back();
        if (dot) break;
    }
    // A tiny negative value such as -0.0001 is formatted as "-0.000" and trimmed to "-0", hence
    // the last case.
    return s == "-0" ? "0" : s;
}

void ClearFrame(TQXFrame& F) {
    // The rest of the control reads a width below 1 as "no picture", so an emptied frame needs no
    // separate flag.
    F.SetSize(0, 0, 1);
}

std::string WithDelimiter(std::string Folder) {
    // Either kind of slash counts as a delimiter. An empty folder stays empty, since adding "/"
    // would turn it into the root.
    if (!Folder.empty() && Folder.back() != '/' && Folder.back() != '\\') Folder += '/';
    return Folder;
}

std::string ErrorText(const std::exception& E) {
    return E.what();
}

} // namespace

// ---- pure parts ----------------------------------------------------------------------------

void StackSettingsFromFields(const TLiveStackFields& F, bool AltAzMount, TLiveStackSettings& S) {
    // Starting from a default object clears whatever the caller's settings held before, so no old
    // value survives in a member not assigned below.
    S = TLiveStackSettings();
    // Index 0 gives 0 and 2 gives 2; any other index, including -1 for no selection, falls back to
    // 1.
    S.AlignMode = F.AlignIndex == 0 ? 0 : F.AlignIndex == 2 ? 2 : 1;
    // A mount that turns the field needs the rotation even when only shifts were asked for.
    if (S.AlignMode == 0 && AltAzMount) S.AlignMode = 1;
    S.FwhmFactor = F.FwhmFactor;
    S.MinStars = F.MinStars;
    S.Clip = F.Clip;
    S.ClipSigma = F.ClipSigma;
    S.Normalize = F.Normalize;
    S.Gradient = F.GradientIndex;
    S.Weighting = F.WeightIndex;
    // The list index counts from 0 and the scale from 1: index 0 is scale 1, index 1 is scale 2.
    S.Scale = F.DrizzleIndex + 1;
    S.MaxShift = F.MaxShift;
}

TStackerKind ChooseStacker(bool PlanetMode, bool ColorChecked, bool ColorCamera) {
    // Planet mode wins over the colour option, and the colour option has no effect with a colour
    // camera.
    if (PlanetMode) return skPlanet;
    if (ColorChecked && !ColorCamera) return skColor;
    return skLive;
}

std::string LiveStackStatusText(const TStackStatus& St, const TLiveStackSettings& Settings,
                                const TStackColorShifts& Shifts) {
    // The totals and the stacker's message are always part of the text; the lines between depend
    // on the settings and on what was measured.
    std::string t = fmt::sprintf(Translate("Frames %d (%.1f s)"), St.Frames, St.TotalExposure) + "\n" +
                    fmt::sprintf(Translate("rejected %d, dropped %d"), St.Rejected, St.Skipped);
    auto line = [&t](const std::string& L) { t += "\n" + L; };
    // The shift, FWHM and weight describe a stacked frame, so they are left out until there is
    // one.
    if (St.Frames >= 1) {
        line(fmt::sprintf(Translate("shift %.1f, %.1f  rot %.2f°"), St.Dx, St.Dy, St.RotationDeg));
        line(fmt::sprintf(Translate("FWHM %.2f (ref %.2f)"), St.Fwhm, St.RefFwhm));
        if (Settings.Weighting != 0)
            line(fmt::sprintf(Translate("weight of the last frame %.2f"), St.Weight));
        // The total keeps this line visible after clipping is switched off, as the pixels rejected
        // earlier still shaped the stack.
        if (Settings.Clip || St.TotalRejectedPixels >= 1)
            line(fmt::sprintf(Translate("σ-clip: %d px (%.2f %%), total %d"), St.RejectedPixels,
                              St.RejectedPixelPct, St.TotalRejectedPixels));
        // The value is printed without decimals, so an offset below 0.5 either way, such as -0.3,
        // would only read as zero.
        if (std::fabs(St.BackgroundOffset) >= 0.5)
            line(fmt::sprintf(Translate("background vs. reference: %.0f ADU"), St.BackgroundOffset) +
                 (Settings.Normalize ? Translate(" (matched)") : std::string()));
        if (Settings.Gradient > 0)
            line(fmt::sprintf(Translate("gradient: range %.0f ADU (tiles %d)"), St.GradientRange,
                              St.GradientTiles));
    }
    if (Shifts.Valid)
        line(fmt::sprintf(Translate("Colors: R %.1f, %.1f / B %.1f, %.1f px"), Shifts.RX, Shifts.RY,
                          Shifts.BX, Shifts.BY));
    line(St.Message);
    return t;
}

// Kinds 0 and 2 have their own titles; 1 and any other value count as mono.
std::string FileStackKindTitle(int32_t Kind) {
    switch (Kind) {
    case 0:
        return Translate("Color from files");
    case 2:
        return Translate("Planetary stack from files");
    default:
        return Translate("Mono stack from files");
    }
}

std::string FileStackKindWord(int32_t Kind, const std::string& Filter) {
    // The filter matters only for the mono kind: "Ha" gives "Ha_stack", no filter gives "stack".
    if (Kind == 0) return "LRGB";
    if (Kind == 2) return "planet";
    return Filter.empty() ? "stack" : Filter + "_stack";
}

std::string ForceExtension(const std::string& Path, const std::string& Extension) {
    // A dot counts as the start of an extension only behind the last slash: "a.b/m31" with ".png"
    // becomes "a.b/m31.png", not "a.png". The new ending may be more than an extension: "m31.fits"
    // with "_sharp.fits" becomes "m31_sharp.fits".
    const size_t slash = Path.find_last_of("/\\");
    const size_t dot = Path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return Path.substr(0, dot) + Extension;
    return Path + Extension;
}

// ---- the control -----------------------------------------------------------------------------

TLiveStackControl::TLiveStackControl(TLiveStackHost& Host, TStackPreview& Preview)
    : FHost(Host), FPreview(Preview) {
    MakeLiveStacker = [](const TLiveStackSettings& S) -> std::unique_ptr<TStackerBase> {
        return std::make_unique<TLiveStacker>(S);
    };
}

// Members are destroyed after this body, so the sink is removed here while the stacker still
// exists. FStopped needs no such step because StopStack has already taken it off the link.
TLiveStackControl::~TLiveStackControl() {
    // The camera must not hand a frame to a freed stacker.
    if (FStacker)
        if (TCameraLink* link = FHost.CameraLink()) link->RemoveSink(FStacker.get());
}

void TLiveStackControl::GetStackOptions(TLiveStackSettings& Settings) {
    StackSettingsFromFields(Fields, FHost.AltAzMount(), Settings);
}

// Null can also mean that a stack from files takes precedence over the stopped one, so callers
// that get null check FileStackResultExists next.
TStackerBase* TLiveStackControl::ResultStacker() {
    if (FStacker) return FStacker.get();
    return FileStackResultExists() ? nullptr : FStopped.get();
}

// The pointer refers into FFrames and is not owned by the caller. Without a running stacker only
// the files picture qualifies; the kept picture of a stopped stack is not offered here.
TQXFrame* TLiveStackControl::ShownStackFrame() {
    if (!Fields.ShowStack) return nullptr;
    TQXFrame& f = FStacker ? FFrames.StackView : FFrames.FilesView;
    return f.Width >= 1 ? &f : nullptr;
}

bool TLiveStackControl::IsStackViewShown() {
    return ShownStackFrame() != nullptr;
}

// StackEnhanced tells that StackView was made from StackRaw, so it has to fall together with the
// two frames.
void TLiveStackControl::ClearLiveFrames() {
    ClearFrame(FFrames.StackView);
    ClearFrame(FFrames.StackRaw);
    FFrames.StackEnhanced = false;
}

// Comes before each clearing of the live frames, so that a job on the old stack does not outlive
// the pictures it belongs to.
void TLiveStackControl::DiscardEnhancement() {
    if (Links.Enhance) Links.Enhance->Discard();
}

// Saving and exporting call this first, before they read the frames an unfinished job may still
// have to fill.
void TLiveStackControl::WaitForEnhancement() {
    if (Links.Enhance) Links.Enhance->WaitForEnhancement();
}

void TLiveStackControl::ShowDisplayFrame() {
    // Without a usable camera frame the preview keeps what it shows.
    TQXFrame* d = FPreview.DisplayFrame();
    if (d && d->Width >= 1) FPreview.ShowFrame(*d);
}

// True means the caller has to give up; the user has been told why in the log.
bool TLiveStackControl::RefuseWhileExporting() {
    if (!FExportBusy) return false;
    FHost.Log(Translate("The stack export is waiting for its plate solution – try again when it is done."));
    return true;
}

// ---- start, stop, reset ----------------------------------------------------------------------

void TLiveStackControl::StackClick() {
    // The same button starts and stops. The refusal comes before both, since either would take
    // away the stack a waiting export belongs to.
    if (RefuseWhileExporting()) return;
    if (FStacker) {
        StopStack();
        return;
    }
    TCameraLink* link = FHost.CameraLink();
    if (!link || !FHost.CameraConnected()) return;
    // From here on the previous result is given up, live or from files; the early returns below
    // therefore refresh the status, which must no longer offer it.
    DiscardEnhancement();
    FStopped.reset();
    ClearLiveFrames();
    ClearFrame(FFrames.FilesView);
    ClearFrame(FFrames.FilesRaw);

    const TStackerKind kind =
        ChooseStacker(Fields.PlanetMode, Fields.ColorFromFilters, FHost.IsColorCamera());
    // The planetary and colour stackers come from optional links, so a missing link refuses the
    // start instead of falling back to the live stacker.
    if (kind == skPlanet && !Links.Planet) {
        FHost.Log(Translate("Planetary stacking is not available in this version."));
        UpdateStackStatus();
        return;
    }
    if (kind == skColor && !Links.Color) {
        FHost.Log(Translate("Color stacking from filters is not available in this version."));
        UpdateStackStatus();
        return;
    }
    // Reports the change that StackSettingsFromFields makes for such a mount. The planetary
    // stacker is created without these settings and needs no notice.
    if (kind != skPlanet && Fields.AlignIndex == 0 && FHost.AltAzMount())
        FHost.Log(Translate("Live stack: alt-az mount - aligning with rotation instead of shift only"));
    TLiveStackSettings settings;
    GetStackOptions(settings);
    std::unique_ptr<TStackerBase> stacker = kind == skPlanet  ? Links.Planet->CreatePlanetStacker()
                                            : kind == skColor ? Links.Color->CreateColorStacker(settings)
                                                              : MakeLiveStacker(settings);
    if (!stacker) {
        UpdateStackStatus();
        return;
    }
    // The order matters: the stacker is reset and owned by FStacker before the link learns its
    // plain pointer, so the first frame meets an empty stacker that stays alive.
    stacker->Reset();
    FStacker = std::move(stacker);
    link->AddSink(FStacker.get());
    // A camera that already runs is left as it is, and stopping the stack does not stop the camera
    // either.
    if (!link->IsRunning()) link->SetRunning(true);
    // The option is changed by code and not by the user, so the view has to be told to show it.
    Fields.ShowStack = true;
    if (View) View->ShowFields();
    if (kind == skPlanet)
        Links.Planet->StackStarted();
    else if (kind == skColor)
        Links.Color->StackStarted();
    else
        FHost.Log(Translate("Live stack started – the first frame with enough stars is the reference."));
    UpdateStackStatus();
}

void TLiveStackControl::StopStack() {
    if (!FStacker) return;
    // The sink goes first: no further frame can arrive between reading the totals for the log and
    // keeping the result.
    if (TCameraLink* link = FHost.CameraLink()) link->RemoveSink(FStacker.get());
    if (Links.Color) Links.Color->StackStopped();
    TStackStatus st;
    FStacker->GetStatus(st);
    FHost.Log(fmt::sprintf(TranslatePlural("Live stack stopped: %d frame (%.1f s), rejected %d, dropped %d",
                                           "Live stack stopped: %d frames (%.1f s), rejected %d, dropped %d",
                                           st.Frames),
                           st.Frames, st.TotalExposure, st.Rejected, st.Skipped));
    // The preview goes back to the camera's frames; a stack with frames in it stays, with its
    // result frames, for Save FITS, Export, Solve and Save state until the next start.
    const bool showedStack = FPreview.DisplayedFrame() == &FFrames.StackView;
    DiscardEnhancement();
    // A stack stopped before the timer fetched its first result has frames but no picture yet, so
    // the result is taken now. It comes straight from the stacker and is not enhanced.
    if (st.Frames > 0 && FFrames.StackView.Width < 1 && FStacker->TakeResult(FFrames.StackView))
        FFrames.StackEnhanced = false;
    // A stopped stack is kept only with both a frame count and a picture, which lets the status
    // offer saving and exporting whenever FStopped is the source.
    if (st.Frames > 0 && FFrames.StackView.Width >= 1) {
        FStopped = std::move(FStacker);
    } else {
        FStacker.reset();
        ClearLiveFrames();
    }
    // The second test also covers other pictures, such as a stack from files, that are in the
    // preview instead of the camera's frame.
    if (showedStack || FPreview.DisplayedFrame() != FPreview.DisplayFrame()) ShowDisplayFrame();
    UpdateStackStatus();
}

void TLiveStackControl::StackResetClick() {
    if (!FStacker || RefuseWhileExporting()) return;
    // The stacker stays registered with the camera link, so the frames that follow begin a new
    // stack without another start.
    FStacker->Reset();
    DiscardEnhancement();
    ClearLiveFrames();
    ShowDisplayFrame();
    FHost.Log(Translate("Live stack reset."));
}

void TLiveStackControl::StackOptionChange() {
    // Without a running stacker nothing needs passing on: the next start reads the fields itself.
    if (!FStacker) return;
    TLiveStackSettings s;
    GetStackOptions(s);
    FStacker->SetSettings(s);
    if (Links.Color && Links.Color->IsColorStacker(FStacker.get()))
        Links.Color->ColorOptionsChanged(*FStacker);
}

void TLiveStackControl::StackViewChange() {
    // With "Show stack" off, or on but without a picture so far, the preview falls back to the
    // camera's frame.
    if (TQXFrame* shown = ShownStackFrame()) {
        FPreview.ShowFrame(*shown);
        return;
    }
    ShowDisplayFrame();
}

// ---- the timer -------------------------------------------------------------------------------

void TLiveStackControl::UpdateColorStackStatus() {
    if (Links.Color && FStacker && Links.Color->IsColorStacker(FStacker.get()))
        Links.Color->UpdateColorStackStatus();
}

void TLiveStackControl::PollEnhanceJob() {
    if (Links.Enhance) Links.Enhance->PollEnhanceJob();
}

void TLiveStackControl::FileStackSteps() {
    // Calling an empty std::function throws, so an unbound step is skipped.
    if (OnFileStackSteps) OnFileStackSteps();
}

void TLiveStackControl::StackViewStep() {
    if (!FStacker) return;
    TStackEnhanceLink* e = Links.Enhance;
    if (e && e->IsActive()) {
        // While the job works on an older result the stacker keeps the newer one.
        if (!e->IsJobIdle() || !FStacker->TakeResult(FFrames.StackRaw)) return;
        FFrames.StackEnhanced = true;
        // Small results are enhanced within this call, large ones handed over as a job: a count of
        // 3,999,999 is still done at once, 4,000,000 is submitted.
        if (FFrames.StackRaw.PixelCount() > 3999999) {
            // The first large result has no enhanced picture to show yet, so the raw one stands
            // in. Later results leave the previous view in place until the job delivers.
            if (FFrames.StackView.Width < 1) {
                FFrames.StackView.Assign(FFrames.StackRaw);
                if (Fields.ShowStack) FPreview.ShowFrame(FFrames.StackView);
            }
            e->Submit(FFrames.StackRaw, 0);
        } else {
            e->EnhanceNow(FFrames.StackRaw, FFrames.StackView);
            if (Fields.ShowStack) FPreview.ShowFrame(FFrames.StackView);
        }
        return;
    }
    // No new result means no redraw; the last picture stays in the view.
    if (!FStacker->TakeResult(FFrames.StackView)) return;
    FFrames.StackEnhanced = false;
    // The view now holds an unprocessed result, so information from an earlier enhancement no
    // longer describes it.
    if (e) e->ClearInfo();
    if (Fields.ShowStack) FPreview.ShowFrame(FFrames.StackView);
}

void TLiveStackControl::UpdateStackStatus() {
    TLiveStackFaces f;
    const bool connected = FHost.CameraLink() && FHost.CameraConnected();
    const bool colorStacker = FStacker && Links.Color && Links.Color->IsColorStacker(FStacker.get());
    f.ChannelVisible = colorStacker;
    if (colorStacker) f.ChannelText = Links.Color->ChannelSummary(*FStacker);
    // Follows ChooseStacker, which ignores this option with a colour camera.
    f.ColorEnabled = !FHost.IsColorCamera();
    if (FStacker) {
        f.ToolCaption = Translate("Stop LiveStack");
        f.ToolHint = Translate("Stop live stack");
        f.ToolGlyph = kGlyphStop;
    } else {
        f.ToolCaption = Translate("LiveStack");
        f.ToolHint = Translate("Start live stack");
        f.ToolGlyph = kGlyphStart;
    }
    // A running stack can be stopped even when the camera has been disconnected; a start needs the
    // connection.
    f.ToolEnabled = FStacker || connected;
    if (FStacker) {
        f.StartCaption = Translate("■ Stop stack");
        f.StartEnabled = !FExportBusy;
        // A planetary result is a crop around the disc: nothing to plate-solve, no state file.
        const bool planet = Links.Planet && Links.Planet->IsPlanetStacker(FStacker.get());
        f.ResetEnabled = f.SaveEnabled = f.ExportEnabled = true;
        f.StateEnabled = f.LoadEnabled = !planet;
        f.SolveEnabled = !planet && Links.Solve != nullptr;
        f.DrizzleEnabled = false;
        TStackStatus st;
        FStacker->GetStatus(st);
        const TStackColorShifts shifts = Links.Enhance ? Links.Enhance->ColorShifts() : TStackColorShifts();
        if (planet) {
            f.Status = Links.Planet->StatusText(*FStacker, st, shifts);
        } else {
            TLiveStackSettings s;
            GetStackOptions(s);
            f.Status = LiveStackStatusText(st, s, shifts);
        }
    } else {
        const bool files = FileStackResultExists();
        // A files result makes ResultStacker return null here, so files and stopped are never both
        // set and the status names one source. Reset and load keep their default of false, as both
        // need a running stacker.
        TStackerBase* stopped = ResultStacker();
        const bool planet = stopped && Links.Planet && Links.Planet->IsPlanetStacker(stopped);
        f.StartCaption = Translate("▶ Start stack");
        f.StartEnabled = connected;
        f.SaveEnabled = f.ExportEnabled = files || stopped;
        f.SolveEnabled = (files || (stopped && !planet)) && Links.Solve != nullptr;
        f.StateEnabled = stopped && !planet;
        f.DrizzleEnabled = true;
        f.Status = Translate("Stack not running.");
        if (files)
            f.Status += "\n" + fmt::sprintf(Translate("%s %d × %d: can be saved, exported and solved."),
                                            FileStackKindTitle(FFrames.FilesKind), FFrames.FilesView.Width,
                                            FFrames.FilesView.Height);
        else if (stopped)
            f.Status += "\n" + fmt::sprintf(Translate("%s %d × %d: can be saved, exported and solved."),
                                            Translate("Live stack"), FFrames.StackView.Width,
                                            FFrames.StackView.Height);
    }
    // The status is refreshed every 200 ms, so the widgets are only touched when something
    // differs. FFacesShown forces the first update even if the faces equal the defaults.
    if (!FFacesShown || !(f == FFaces)) {
        FFaces = f;
        FFacesShown = true;
        if (View) View->ShowStack(FFaces);
    }
    // Told on each call, also when this section's faces did not change.
    if (Links.Planet) Links.Planet->StackStatusChanged();
}

// ---- names -----------------------------------------------------------------------------------

std::string TLiveStackControl::CaptureTarget(const TCaptureSettings& S) const {
    return S.Meta.Object.empty() ? std::string("Capture") : S.Meta.Object;
}

std::string TLiveStackControl::TimeText() {
    int y, mo, d, h, mi, se, ms;
    DecodeDateTime(FHost.Now(), y, mo, d, h, mi, se, ms);
    // Two digits each, so 21:05:09 gives "21_05_09"; underscores replace the colons that some file
    // systems refuse in names.
    return fmt::sprintf("%.2d_%.2d_%.2d", h, mi, se);
}

// The capture folder with the subfolder template expanded for Frame, ending in a delimiter.
std::string TLiveStackControl::StackFolder(const TCaptureSettings& S, const TQXFrame& Frame) {
    // The capture's own name builder expands and guards the subfolder levels; a one-letter file
    // template leaves exactly the folder in front of it.
    TCaptureSettings c = S;
    // Changed in a copy, so the caller's template stays intact. A base name such as "/astro/M31/x"
    // minus its last character leaves "/astro/M31/".
    c.FileTemplate = "x";
    const std::string base = BuildCaptureBaseName(c, FHost.Now(), &Frame);
    return base.substr(0, base.size() - 1);
}

// ---- Save FITS -----------------------------------------------------------------------------

void TLiveStackControl::StackSaveClick() {
    // Waiting comes before choosing the source, so the enhanced picture saved beside the stack is
    // the finished one.
    WaitForEnhancement();
    if (TStackerBase* stacker = ResultStacker()) {
        SaveLiveFits(*stacker);
    } else if (FileStackResultExists()) {
        SaveFilesFits();
    } else {
        FHost.Log(Translate("Stack not running – nothing to save."));
    }
}

void TLiveStackControl::SaveLiveFits(TStackerBase& Stacker) {
    std::string path;
    try {
        TStackStatus st;
        Stacker.GetStatus(st);
        TCaptureSettings cs;
        FHost.BuildCaptureSettings(cs);
        const std::string folder = StackFolder(cs, FFrames.StackView);
        // A folder that cannot be created throws, which the handler below turns into a log line.
        std::filesystem::create_directories(folder);
        // With 12 frames and an exposure of 30 the name reads like "M31_stack_12x30s_21_05_09".
        const std::string name = fmt::sprintf("%s_stack_%dx%s_%s", CaptureTarget(cs), st.Frames,
                                              ExposureText(FFrames.StackView.Exposure) + "s", TimeText());
        // Only the name is sanitized; the folder has to keep its separators.
        path = UniqueFileName(folder + SanitizeFileName(name), ".fits");
        if (!Stacker.SaveFits(path, cs.Meta)) {
            FHost.Log(Translate("The stack is empty so far."));
            return;
        }
        FHost.Log(
            fmt::sprintf(TranslatePlural("Stack (%d frame, %.1f s) saved as 32-bit FITS: %s",
                                         "Stack (%d frames, %.1f s) saved as 32-bit FITS: %s", st.Frames),
                         st.Frames, st.TotalExposure, path));
        // The stacker has written its own data above. The enhanced picture exists only in
        // StackView, so it goes into a second file: "M31.fits" is joined by "M31_sharp.fits".
        if (FFrames.StackEnhanced && Links.Enhance && Links.Enhance->IsActive() &&
            FFrames.StackView.Width >= 1) {
            const std::string sharp = ForceExtension(path, "_sharp.fits");
            WriteFitsFrame(sharp, FFrames.StackView, cs.Meta);
            FHost.Log(Translate("Enhanced version (Enhance tab) saved: ") + sharp);
        }
    } catch (const std::exception& e) {
        FHost.Log(Translate("Saving the stack failed: ") + ErrorText(e));
    }
}

void TLiveStackControl::SaveFilesFits() {
    try {
        TCaptureSettings cs;
        FHost.BuildCaptureSettings(cs);
        // Kind 0 is combined from several filters and named so, kind 1 keeps the filter of its
        // files, and others carry none, which also clears the filter set for the capture.
        cs.Meta.Filter = FFrames.FilesKind == 0 ? "LRGB" : FFrames.FilesKind == 1 ? FFrames.FilesFilter : "";
        // The frames name their object; frames that name none keep the capture's.
        if (!FFrames.FilesObject.empty()) cs.Meta.Object = FFrames.FilesObject;
        // Count and exposure describe the stacked files, not the camera's current capture.
        cs.Meta.StackCount = FFrames.FilesTotals.Frames;
        cs.Meta.TotalExposure = FFrames.FilesTotals.TotalExposure;
        const std::string folder = StackFolder(cs, FFrames.FilesView);
        std::filesystem::create_directories(folder);
        const std::string name =
            fmt::sprintf("%s_%s_%s", CaptureTarget(cs),
                         FileStackKindWord(FFrames.FilesKind, FFrames.FilesFilter), TimeText());
        const std::string path = UniqueFileName(folder + SanitizeFileName(name), ".fits");
        // A filled FilesRaw means FilesView may be the enhanced version, so the raw frame is the
        // main file. Without it FilesView is the only data and no second file is written.
        const TQXFrame& raw = FFrames.FilesRaw.Width >= 1 ? FFrames.FilesRaw : FFrames.FilesView;
        WriteFitsFrame(path, raw, cs.Meta);
        FHost.Log(FileStackKindTitle(FFrames.FilesKind) + Translate(" – saved: ") + path);
        if (FFrames.FilesRaw.Width >= 1 && Links.Enhance && Links.Enhance->IsActive()) {
            const std::string sharp = ForceExtension(path, "_sharp.fits");
            WriteFitsFrame(sharp, FFrames.FilesView, cs.Meta);
            FHost.Log(Translate("Enhanced version (Enhance tab) saved: ") + sharp);
        }
    } catch (const std::exception& e) {
        FHost.Log(Translate("Saving failed: ") + ErrorText(e));
    }
}

// ---- Export ----------------------------------------------------------------------------------

std::string TLiveStackControl::ExportFilter() {
    // The position of each entry is the 1-based index ExportTo branches on: 1 stretched PNG, 2
    // TIFF, 3 16-bit PNG, 4 and 5 annotated. Reordering here needs the same change there.
    return Translate("PNG 8 bit – stretched as in the preview (*.png)|*.png|") +
           Translate("TIFF 16 bit – linear data (*.tif)|*.tif|") +
           Translate("PNG 16 bit – linear data (*.png)|*.png") + "|" +
           Translate(
               "PNG 8 bit – stretched, objects of the catalogue annotated (plate solving) (*.png)|*.png|") +
           Translate(
               "TIFF 16 bit – stretched, objects of the catalogue annotated (plate solving) (*.tif)|*.tif");
}

std::string TLiveStackControl::StateFilter() {
    return Translate("Stack state (*.qxstack)|*.qxstack");
}

void TLiveStackControl::StackExportClick() {
    if (RefuseWhileExporting()) return;
    WaitForEnhancement();
    TStackerBase* stacker = ResultStacker();
    const bool files = !stacker && FileStackResultExists();
    // A stacker may be running without having delivered a picture yet, so the view is tested too.
    if (!files && (!stacker || FFrames.StackView.Width < 1)) {
        FHost.Log(Translate("The stack is empty so far – nothing to export."));
        return;
    }
    TStackStatus st;
    if (stacker) stacker->GetStatus(st);
    TCaptureSettings cs;
    FHost.BuildCaptureSettings(cs);
    if (files && !FFrames.FilesObject.empty()) cs.Meta.Object = FFrames.FilesObject;
    // The image is exported from a copy, so a stack result arriving while the dialog or a plate
    // solve waits cannot change it half-way.
    TQXFrame image;
    image.Assign(files ? FFrames.FilesView : FFrames.StackView);

    TStackFileDialog d;
    d.Title = Translate("Export stack");
    d.Filter = ExportFilter();
    d.FilterIndex = 1;
    d.OverwritePrompt = true;
    d.InitialDir = WithDelimiter(cs.Folder);
    try {
        const std::string sub = StackFolder(cs, image);
        std::error_code ec;
        // The subfolder is offered only if it exists, as nothing is created before the user has
        // chosen. The error_code form makes a failed check count as "no".
        if (std::filesystem::is_directory(sub, ec)) d.InitialDir = sub;
    } catch (const std::exception&) {
        // A blank capture folder: the dialog starts where the system puts it.
    }
    d.FileName = SanitizeFileName(
        files ? fmt::sprintf("%s_%s_%s", CaptureTarget(cs),
                             FileStackKindWord(FFrames.FilesKind, FFrames.FilesFilter), TimeText())
              : fmt::sprintf("%s_stack_%dx_%s", CaptureTarget(cs), st.Frames, TimeText()));
    // Goes in as the preselected filter and comes back as the chosen one.
    int32_t index = d.FilterIndex;
    const std::string path = FHost.ChooseSaveFile(d, index);
    if (path.empty()) return;
    try {
        ExportTo(image, files, st, path, index);
    } catch (const std::exception& e) {
        FHost.Log(Translate("Stack export failed: ") + ErrorText(e));
    }
}

void TLiveStackControl::ExportTo(const TQXFrame& Image, bool IsFilesResult, const TStackStatus& St,
                                 std::string Path, int32_t Index) {
    // The preview's table fits only while a stack frame is shown; otherwise it belongs to a camera
    // frame. In that case, or without a table, one is computed from the histogram of the exported
    // picture.
    auto stretchTable = [&](TRgbLUT& Lut) {
        if (IsStackViewShown() && FPreview.CurrentLut(Lut)) return;
        THistogram hist;
        ComputeHistogram(Image, hist);
        TStretchParams p = DefaultStretch();
        AutoStretch(p, hist, 0.25, -2.8);
        TChannelStretch channels;
        DefaultChannelStretch(channels);
        BuildDisplayLut(p, channels, Image.MaxADU, Lut);
    };
    if (Index == 2) {
        // The chosen format decides the ending: "m31.png" typed with the TIFF filter is written as
        // "m31.tif".
        Path = ForceExtension(Path, ".tif");
        SaveTiff16(Image, Path);
    } else if (Index == 3) {
        Path = ForceExtension(Path, ".png");
        SavePng16(Image, Path);
    } else if (Index == 4 || Index == 5) {
        Path = ForceExtension(Path, Index == 5 ? ".tif" : ".png");
        TRgbLUT lut;
        // Taken before the solve, because window events run during the wait and could change what
        // the preview shows.
        stretchTable(lut);
        // Also false without a solve link, which is why Links.Solve can be used unchecked below.
        if (!ExportSolve(Image, IsFilesResult)) {
            FHost.Log(Translate("Annotation: the stack was not solved – nothing exported (ASTAP and its star "
                                "database are needed)."));
            return;
        }
        // An empty catalogue is only reported; the picture is still exported.
        if (Links.Solve->CatalogueEmpty())
            FHost.Log(Translate("Annotation: no catalogue of objects (deep_sky.csv of ASTAP or OpenNGC in "
                                "the settings folder)."));
        const int32_t n = Links.Solve->ExportAnnotated(Image, lut, Index == 5, Path);
        FHost.Log(fmt::sprintf(
            TranslatePlural("Annotation: %d object labelled.", "Annotation: %d objects labelled.", n), n));
    } else {
        // Index 1 and any unexpected value end here.
        Path = ForceExtension(Path, ".png");
        TRgbLUT lut;
        stretchTable(lut);
        SavePngStretched(Image, lut, Path);
    }
    if (IsFilesResult)
        FHost.Log(FileStackKindTitle(FFrames.FilesKind) + Translate(" – exported: ") + Path);
    else
        FHost.Log(fmt::sprintf(
            TranslatePlural("Stack (%d frame) exported: %s", "Stack (%d frames) exported: %s", St.Frames),
            St.Frames, Path));
}

bool TLiveStackControl::ExportSolve(const TQXFrame& Image, bool IsFilesResult) {
    FHost.Log(Translate("Annotation: plate solving the stack…"));
    if (!Links.Solve) return false;
    // Solving prefers the raw frame behind an enhanced picture. It is used only at the size of
    // Image, as FFrames may meanwhile hold a result of other dimensions; otherwise Image itself is
    // solved.
    const TQXFrame* source = &Image;
    int32_t scale = 1;
    if (IsFilesResult) {
        scale = FFrames.FilesScale;
        if (FFrames.FilesRaw.Width == Image.Width && FFrames.FilesRaw.Height == Image.Height)
            source = &FFrames.FilesRaw;
    } else {
        scale = Fields.DrizzleIndex + 1;
        if (FFrames.StackEnhanced && FFrames.StackRaw.Width == Image.Width &&
            FFrames.StackRaw.Height == Image.Height)
            source = &FFrames.StackRaw;
    }
    // The solve waits with the window's events running: its input is a copy of its own.
    TQXFrame input;
    input.Assign(*source);
    int32_t w = 0, h = 0;
    // Stays set just for the solve; while it is, RefuseWhileExporting turns the conflicting clicks
    // away.
    FExportBusy = true;
    bool ok = false;
    try {
        ok = Links.Solve->SolveForExport(input, scale, w, h);
    } catch (...) {
        // Without this an exception would leave the flag set and block start, stop, reset, load
        // and export for good. The exception itself is logged by StackExportClick.
        FExportBusy = false;
        throw;
    }
    FExportBusy = false;
    // The labels are placed on Image by this solution, so one for a picture of another size is
    // treated as a failure.
    return ok && w == Image.Width && h == Image.Height;
}

// ---- Solve stack -------------------------------------------------------------------------------

void TLiveStackControl::StackSolveClick() {
    if (!Links.Solve) return;
    // A running stacker comes first, then a stack from files, then the stopped one.
    if (!ResultStacker() && FileStackResultExists()) {
        Links.Solve->SolveStack(FFrames.FilesRaw.Width >= 1 ? FFrames.FilesRaw : FFrames.FilesView,
                                FFrames.FilesScale);
    } else if (ResultStacker() && FFrames.StackView.Width >= 1) {
        // The unenhanced frame is solved when there is one; StackRaw is only current while
        // StackEnhanced is set.
        Links.Solve->SolveStack(FFrames.StackEnhanced ? FFrames.StackRaw : FFrames.StackView,
                                Fields.DrizzleIndex + 1);
    } else {
        FHost.Log(Translate("The stack is empty so far – nothing to solve."));
    }
}

// ---- state files -------------------------------------------------------------------------------

void TLiveStackControl::StackStateClick() {
    // Works for the running stack and for a stopped one that was kept.
    TStackerBase* stacker = ResultStacker();
    if (!stacker) return;
    TStackFileDialog d;
    d.Title = Translate("Save stack state");
    d.Filter = StateFilter();
    d.DefaultExt = "qxstack";
    d.OverwritePrompt = true;
    int32_t index = 1;
    const std::string path = FHost.ChooseSaveFile(d, index);
    if (path.empty()) return;
    FHost.SetHourglass(true);
    try {
        if (stacker->SaveState(path))
            FHost.Log(Translate("Stack state saved: ") + path);
        else
            FHost.Log(Translate("The stack is empty so far – nothing to save."));
    } catch (const std::exception& e) {
        FHost.Log(Translate("Stack state could not be saved: ") + ErrorText(e));
    }
    // Reached after a failed save as well, because the handler above catches the exception;
    // otherwise the hourglass would stay.
    FHost.SetHourglass(false);
}

void TLiveStackControl::StackLoadClick() {
    // The state is loaded into the running stacker, which goes on adding camera frames to it, so a
    // stack has to be started first.
    if (!FStacker || RefuseWhileExporting()) return;
    TStackFileDialog d;
    d.Title = Translate("Load stack state");
    d.Filter = StateFilter();
    d.DefaultExt = "qxstack";
    const std::string path = FHost.ChooseOpenFile(d);
    if (path.empty()) return;
    FHost.SetHourglass(true);
    try {
        std::string error;
        // A failure arrives either as false with a reason in error or as an exception; both end in
        // the same log message.
        if (FStacker->LoadState(path, error))
            FHost.Log(Translate("Stack continues from the state: ") + path);
        else
            FHost.Log(Translate("Stack state cannot be loaded: ") + error);
    } catch (const std::exception& e) {
        FHost.Log(Translate("Stack state cannot be loaded: ") + ErrorText(e));
    }
    FHost.SetHourglass(false);
}
