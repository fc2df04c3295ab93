/*
 * Turns the planetary option values into stacker settings and into the start and status texts, and
 * ties the section to the live stack. The pure functions come first and touch no control. The
 * control registers itself as the Planet link of the stack section; a click runs through that
 * section's StackClick, and the section comes back through the link for the stacker, the start
 * line and the status. Option changes travel the other way, straight into a planetary stacker that
 * is already running. Both sides share the section's PlanetMode field and its current stacker, so
 * neither is copied here.
 */
#include "stack/uPlanetControl.h"

#include <fmt/printf.h>

#include <algorithm>

#include "stack/uLiveStackControl.h"
#include "uTranslate.h"

// ---- pure parts ----------------------------------------------------------------------------

void ClampPlanetFields(TPlanetFields& F) {
    // Each value is pulled to the nearest end of its range: a KeepPct of 0 becomes 1, 150 becomes
    // 100.
    F.KeepPct = std::clamp(F.KeepPct, kPlanetKeepMin, kPlanetKeepMax);
    F.APSize = std::clamp(F.APSize, kPlanetApMin, kPlanetApMax);
    F.LocalPct = std::clamp(F.LocalPct, kPlanetLocalMin, kPlanetLocalMax);
}

void PlanetSettingsFromFields(const TPlanetFields& F, TPlanetStackSettings& S) {
    // Cleared whole: the stacker's own rendering enhancement stays off, the window enhances.
    S = TPlanetStackSettings();
    S.KeepPct = F.KeepPct;
    // The field keeps its size while the check is off; only the settings get 0. Checking it again
    // therefore brings back the earlier size, such as 32.
    S.APSize = F.APEnabled ? F.APSize : 0;
    S.LocalPct = F.LocalPct;
}

std::string PlanetStartText(const TPlanetFields& F) {
    std::string suffix;
    if (F.APEnabled) {
        suffix = fmt::sprintf(Translate(", multi-point alignment of %d px"), F.APSize);
        // The per-point part appears only inside the AP branch, so a LocalPct of 50 with AP off is
        // not mentioned, although the settings still carry it.
        if (F.LocalPct < 100)
            suffix +=
                fmt::sprintf(Translate(", in each point the best %d %% (selection per AP)"), F.LocalPct);
    }
    return fmt::sprintf(
        Translate("Planet stack started: best %d %% of frames, reference from the first ten%s."), F.KeepPct,
        suffix);
}

std::string PlanetStatusText(const TStackStatus& St, bool HasAp, int32_t ApCount, double ApShift,
                             const TStackColorShifts& Shifts) {
    std::string t = fmt::sprintf(Translate("Frames %d (%.1f s)"), St.Frames, St.TotalExposure) + "\n" +
                    fmt::sprintf(Translate("rejected %d, dropped %d"), St.Rejected, St.Skipped);
    auto line = [&t](const std::string& L) { t += "\n" + L; };
    // With no frame counted yet the quality and shift lines give way to the reference message.
    // Weight is a fraction here: 0.85 is shown as 85 %.
    if (St.Frames != 0) {
        line(fmt::sprintf(Translate("quality of the last %.0f %% of the best"), St.Weight * 100));
        line(fmt::sprintf(Translate("shift %.1f, %.1f px"), St.Dx, St.Dy));
    } else {
        line(Translate("selecting the reference…"));
    }
    // The plural form follows the total ApCount, not the matches, so "1 of 12" still reads
    // "points".
    if (St.Frames >= 1 && HasAp)
        line(fmt::sprintf(TranslatePlural("AP: %d of %d point, local shift %.2f px",
                                          "AP: %d of %d points, local shift %.2f px", ApCount),
                          St.Matches, ApCount, ApShift));
    if (Shifts.Valid)
        line(fmt::sprintf(Translate("Colors: R %.1f, %.1f / B %.1f, %.1f px"), Shifts.RX, Shifts.RY,
                          Shifts.BX, Shifts.BY));
    return t;
}

// ---- the control -----------------------------------------------------------------------------

TPlanetControl::TPlanetControl(TLiveStackControl& Stack, TPlanetHost& Host) : FStack(Stack), FHost(Host) {
    // The destructor reads the section again, so Stack must outlive this control.
    FStack.Links.Planet = this;
}

// The link is cleared only while it still points here, so a control bound later keeps its own
// binding.
TPlanetControl::~TPlanetControl() {
    // A running planetary stacker is the Live stack section's; it stops there, without this link.
    if (FStack.Links.Planet == this) FStack.Links.Planet = nullptr;
}

bool TPlanetControl::PlanetMode() const {
    return FStack.Fields.PlanetMode;
}

void TPlanetControl::SetPlanetMode(bool On) {
    FStack.Fields.PlanetMode = On;
}

void TPlanetControl::GetPlanetSettings(TPlanetStackSettings& Settings) const {
    PlanetSettingsFromFields(Fields, Settings);
}

TPlanetStacker* TPlanetControl::RunningPlanetStacker() {
    // Null covers two cases: no stacker at all, or one of another kind.
    return dynamic_cast<TPlanetStacker*>(FStack.Stacker());
}

void TPlanetControl::PlanetOptionChange() {
    // A running planetary stacker gets the complete settings again, not just the changed value;
    // stackers of other kinds are left alone.
    if (TPlanetStacker* s = RunningPlanetStacker()) {
        TPlanetStackSettings settings;
        GetPlanetSettings(settings);
        s->SetPlanetSettings(settings);
    }
    // The AP check also decides whether the size control is enabled, so the faces are refreshed
    // even with nothing running.
    StackStatusChanged();
}

void TPlanetControl::PlanetStartClick() {
    // While a stacker runs the click means stop, and the mode must not change. For a start it has
    // to be set before StackClick, since the section picks the stacker by it.
    if (!FStack.Stacker() && !PlanetMode()) {
        SetPlanetMode(true);
        if (View) View->ShowPlanetFields();
    }
    FStack.StackClick();
}

void TPlanetControl::StackStatusChanged() {
    TPlanetFaces f;
    const TLiveStackFaces& live = FStack.Faces();
    f.APSizeEnabled = Fields.APEnabled;
    // The caption follows any running stacker, not only a planetary one.
    f.StartCaption = FStack.Stacker() ? Translate("■ Stop stack") : Translate("▶ Start planet stack");
    f.StartEnabled = live.StartEnabled;
    // This is called several times a second, so equal faces are not sent again. FFacesShown lets
    // the first call through whatever FFaces holds.
    if (FFacesShown && f == FFaces) return;
    FFaces = f;
    FFacesShown = true;
    if (View) View->ShowPlanetFaces(FFaces);
}

// ---- the planetary branch of the Live stack section ------------------------------------------

std::unique_ptr<TStackerBase> TPlanetControl::CreatePlanetStacker() {
    // Repeated exposures through a driver are slow; the video stream delivers frames as fast as
    // the camera can.
    if (FHost.CameraCanStream()) {
        // The stream is left alone when already on, so the log line appears only when this start
        // switched it.
        if (!FHost.VideoStreamChecked()) {
            FHost.CheckVideoStream();
            FStack.Log(
                Translate("Planet stack: camera video stream turned on (faster than repeated exposures)."));
        }
    } else {
        FStack.Log(
            Translate("Planet stack: the camera has no video stream (ASCOM, Alpaca) – each frame is a "
                      "separate exposure, ") +
            Translate("fps will be low. For fast video connect the camera via the native SDK or INDI."));
    }
    TPlanetStackSettings settings;
    GetPlanetSettings(settings);
    return std::make_unique<TPlanetStacker>(settings);
}

void TPlanetControl::StackStarted() {
    FStack.Log(PlanetStartText(Fields));
}

bool TPlanetControl::IsPlanetStacker(const TStackerBase* Stacker) {
    return dynamic_cast<const TPlanetStacker*>(Stacker) != nullptr;
}

std::string TPlanetControl::StatusText(TStackerBase& Stacker, const TStackStatus& Status,
                                       const TStackColorShifts& Shifts) {
    int32_t count = 0;
    double shift = 0;
    bool hasAp = false;
    // For another kind of stacker hasAp stays false, and the AP line is left out of the text.
    if (auto* p = dynamic_cast<TPlanetStacker*>(&Stacker)) hasAp = p->GetApStats(count, shift);
    return PlanetStatusText(Status, hasAp, count, shift, Shifts);
}
