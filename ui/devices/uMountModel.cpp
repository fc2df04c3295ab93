/*
 * Turns polled mount status into display texts and control states, and user actions into commands
 * queued on the worker. DeviceConnected reads the mount's capabilities and rate lists,
 * UpdateControls derives from them what is enabled, and RefreshStatus replaces the Snapshot at
 * each poll. Most actions use that Snapshot rather than asking the mount, so they work with the
 * last state read. The Updating flag separates the panel's own changes from the user's, so that
 * showing a status doesn't send a command. Park requests and manual moves keep extra state of
 * their own, because the status lags behind the command.
 */
#include "uMountModel.h"

#include <cmath>
#include <limits>

#include <fmt/printf.h>

#include "uAstroMath.h"
#include "uCameraWorker.h"
#include "uCommon.h"
#include "uTranslate.h"

// Both stay NaN until a mount reports its site, and this code doesn't reset them on disconnecting,
// so the last known site remains available.
double LastSiteLatitude = std::numeric_limits<double>::quiet_NaN();
double LastSiteLongitude = std::numeric_limits<double>::quiet_NaN();

namespace {
// Degrees of sky per second at the sidereal rate. Guide rates are divided by it for display:
// 0.002089 becomes 0.50×.
constexpr double kSiderealDegPerSec = 0.004178074166666667;
}

// Sorts a driver's rate name by word stems in Czech and English: 0 for sidereal, 1 for solar, 2
// for lunar, -1 for others. The number doubles as the index into RateIndex and the rate buttons,
// so "Solar" belongs to button 1.
int32_t TrackingRateKind(const std::string& RateName) {
    std::string n = AsciiLowerCase(RateName);
    auto has = [&](const char* s) { return n.find(s) != std::string::npos; };
    if (has("hvězd") || has("sider")) return 0;
    if (has("slun") || has("sol")) return 1;
    if (has("měs") || has("lun")) return 2;
    return -1;
}

TMountModel::TMountModel(TUserPrompts& APrompts, std::shared_ptr<TWorkerClock> AClock)
    : TDevicePanelModel(1, APrompts, std::move(AClock)) {
    TrackingLabel = Translate("Tracking: ") + "–";
    UpdateControls();
}

TAstroMount* TMountModel::Mount() {
    return Worker ? dynamic_cast<TAstroMount*>(Worker->Device()) : nullptr;
}

// Based on the last status, so it is false until a valid one has arrived, even if the mount is
// parked.
bool TMountModel::Parked() {
    return IsConnected() && SnapshotValid && Snapshot.AtPark;
}

void TMountModel::QueueIfConnected(int32_t Command) {
    if (IsConnected()) Worker->QueueCommand(Command);
}

// Status is written in any case; it may be used only if the result is true.
bool TMountModel::GetSnapshot(TMountStatus& Status) {
    Status = Snapshot;
    return IsConnected() && SnapshotValid && Worker->StatusReadOk();
}

// Without a connected mount it returns default capabilities, so callers need no null check.
TMountCaps TMountModel::GetCaps() {
    TAstroMount* m = Mount();
    return IsConnected() && m ? m->Caps : TMountCaps{};
}

bool TMountModel::IsAltAz() {
    if (!IsConnected()) return false;
    // Type 2 forces alt-az, 0 follows the driver, and 1 stays equatorial whatever the driver
    // reports.
    return MountType == 2 || (MountType == 0 && GetCaps().AltAzMount);
}

// Both outputs are assigned even on failure and may then be NaN, so the result must be checked.
bool TMountModel::GetSite(double& Latitude, double& Longitude) {
    TMountCaps c = GetCaps();
    Latitude = c.SiteLatitude;
    Longitude = c.SiteLongitude;
    return IsConnected() && !std::isnan(Latitude) && !std::isnan(Longitude);
}

void TMountModel::LogMountTypeNote() {
    if (!OnLog) return;
    if (IsAltAz())
        LogLine(
            Translate("Mount in alt-az mode: no meridian flip, the live stack aligns with rotation (field "
                      "rotation), polar alignment is not available"));
    else if (GetCaps().AltAzMount)
        LogLine(Translate("The driver reports an alt-az mount, the mount type is set to equatorial"));
}

void TMountModel::DeviceConnected() {
    TDevicePanelModel::DeviceConnected();
    // Invalidated before anything else, so the previous mount's park state and position aren't
    // taken for those of the new one.
    SnapshotValid = false;
    LogMountTypeNote();
    TMountCaps c = GetCaps();
    RateIndex = {-1, -1, -1};
    // Running backwards lets the first rate of a kind win. Sidereal, Lunar, Solar, Sidereal 2 give
    // RateIndex 0, 2, 1; the extra sidereal rate is overwritten by index 0.
    for (int32_t i = int32_t(c.TrackingRateNames.size()) - 1; i >= 0; --i) {
        int32_t k = TrackingRateKind(c.TrackingRateNames[size_t(i)]);
        if (k >= 0) RateIndex[size_t(k)] = i;
    }
    Updating = true;
    // A choice already made in this session beats the saved MoveRate. Either may come from a mount
    // with more speeds, so it is limited to the new list: 3 on a mount with two rates becomes 1.
    int32_t chosen = ManualRateIndex >= 0 ? ManualRateIndex : MoveRate;
    ManualRateItems = c.AxisRateNames;
    ManualRateIndex =
        ManualRateItems.empty() ? -1 : std::clamp(chosen, 0, int32_t(ManualRateItems.size()) - 1);
    TrackingRateItems = c.TrackingRateNames;
    // Nothing is selected until a status tells which rate is in force.
    TrackingRateIndex = -1;
    Updating = false;
}

void TMountModel::UpdateControls() {
    TDevicePanelModel::UpdateControls();
    bool conn = IsConnected(), parked = Parked();
    TMountCaps c = GetCaps();
    // With a single rate there is nothing to choose, so the rate list needs at least two.
    bool manyRates = c.TrackingRateNames.size() >= 2;
    Enabled.Current = Enabled.Stop = conn;
    Enabled.GoTo = conn && c.CanSlew && !parked;
    Enabled.Sync = conn && c.CanSync && !parked;
    Enabled.Move = conn && c.CanMoveAxis && !parked;
    Enabled.ManualRate = conn && c.CanMoveAxis;
    // One control serves both directions, so it depends on whether the mount can do the opposite
    // of its present state.
    Enabled.Park = conn && ((parked && c.CanUnpark) || (!parked && c.CanPark));
    Enabled.NoTracking = conn && c.CanSetTracking && !parked;
    for (size_t k = 0; k < 3; ++k) {
        // A rate button is useful if it can either start tracking or change the rate, and only if
        // the mount has a rate of that kind.
        Enabled.RateButtons[k] = conn && !parked && RateIndex[k] >= 0 && (c.CanSetTracking || manyRates);
        if (!conn) TrackButtonDown[k] = false;
    }
    Enabled.TrackCheck = conn && c.CanSetTracking && !parked;
    Enabled.TrackingRate = conn && manyRates;
    Enabled.ParkButton = conn && c.CanPark && !parked;
    Enabled.UnparkButton = conn && c.CanUnpark && parked;
    Enabled.HomeButton = conn && c.CanFindHome;
    Enabled.Pulse = conn && c.CanPulseGuide && !parked;
    Enabled.PulseLength = conn && c.CanPulseGuide;
    if (!conn)
        GuideRateText = "–";
    else if (!c.CanPulseGuide)
        GuideRateText = Translate("the mount does not support it");
    else if (std::isnan(c.GuideRateRA) || std::isnan(c.GuideRateDec))
        GuideRateText = Translate("the driver does not report it");
    else
        GuideRateText = fmt::sprintf(Translate("RA %.2f×, Dec %.2f× sidereal"),
                                     c.GuideRateRA / kSiderealDegPerSec, c.GuideRateDec / kSiderealDegPerSec);
    // Any park request is forgotten with the connection, or the check box would wait for an answer
    // that can't come.
    if (!conn) {
        ClearStatusTexts();
        ParkPending = false;
        ParkChecked = false;
    }
}

void TMountModel::ClearStatusTexts() {
    RAText = DecText = AltAzText = LstText = PierText = StateText = FieldRotationText = "–";
    StateColor = crNormal;
    TrackingLabel = Translate("Tracking: ") + "–";
    TrackingHint.clear();
    TrackButtonDown[3] = false;
}

void TMountModel::RefreshStatus() {
    // Catches a release whose event never arrived, for instance with the pointer outside the
    // window; otherwise the mount would keep turning.
    if (MoveDir >= 0 && LeftButtonDown && !LeftButtonDown()) StopManualMove();
    TMountStatus s;
    Worker->GetMountStatus(s);
    // Read before Snapshot is replaced, because the comparison further down needs the previous
    // park state.
    bool oldParked = SnapshotValid && Snapshot.AtPark;
    // A mount that no longer answers (its server went away) shows nothing rather than the last
    // position and tracking read.
    if (!Worker->StatusReadOk()) {
        Snapshot = TMountStatus();
        SnapshotValid = false;
        ClearStatusTexts();
        TrackChecked = false;
        TrackButtonDown.fill(false);
        // Enabled controls depend on the park state, so they are recomputed when it changes rather
        // than at each poll.
        if (oldParked) UpdateControls();
        return;
    }
    double lat, lon;
    // Published only when both coordinates are known, so a mount without a site doesn't erase the
    // last good values.
    if (GetSite(lat, lon)) {
        LastSiteLatitude = lat;
        LastSiteLongitude = lon;
        SearchLatitude = lat; // the solar-system search of the object catalogue
        SearchLongitude = lon;
    }
    Snapshot = s;
    // A status without right ascension counts as having no position. The texts are still filled,
    // but actions that need the position are held back.
    SnapshotValid = !std::isnan(s.RA);
    RAText = FormatRA(s.RA);
    DecText = FormatDec(s.Dec);
    AltAzText = std::isnan(s.Altitude) ? "–" : fmt::sprintf("%.2f° / %.2f°", s.Altitude, s.Azimuth);
    if (std::isnan(s.SiderealTime))
        LstText = "–";
    else if (std::isnan(s.RA))
        LstText = FormatRA(s.SiderealTime);
    else {
        double ha = HourAngle(s.RA, s.SiderealTime);
        // A negative hour angle prints its own minus sign, so just the plus is added: 1.5 shows as
        // +1.50 h.
        LstText = FormatRA(s.SiderealTime) + " / " + (ha >= 0 ? "+" : "") + fmt::sprintf("%.2f h", ha);
    }
    PierText = SideOfPierName(s.SideOfPier);
    if (!IsAltAz())
        FieldRotationText = Translate("equatorial");
    else {
        double rate = std::numeric_limits<double>::quiet_NaN();
        // Field rotation depends on latitude; without a site the rate stays NaN and the plain mode
        // name is shown.
        if (GetSite(lat, lon)) rate = FieldRotationRate(s.Altitude, s.Azimuth, lat);
        FieldRotationText = std::isnan(rate) ? Translate("alt-az") : fmt::sprintf("%.3f°/min", rate);
    }
    std::string st;
    // Several of these can be true together, so the order sets the priority: a mount that slews
    // while tracking shows as slewing.
    if (s.AtPark)
        st = Translate("parked");
    else if (s.Slewing)
        st = Translate("slewing…");
    else if (s.ManualMotion)
        st = Translate("manual motion");
    else if (Worker->PulseGuiding())
        st = Translate("guide pulse");
    else if (s.Tracking)
        st = Translate("tracking");
    else
        st = Translate("stopped (not tracking)");
    if (s.AtHome) st += Translate(", home position");
    StateText = st;
    StateColor = (s.Slewing || s.ManualMotion) ? crWarning : s.Tracking ? crGood : crNormal;
    Updating = true;
    TrackChecked = s.Tracking;
    // An unknown rate number leaves the selection as it was, since it has no entry in the list.
    if (s.TrackingRate >= 0 && s.TrackingRate < int32_t(TrackingRateItems.size()))
        TrackingRateIndex = s.TrackingRate;
    Updating = false;
    RefreshTracking(s);
    if (oldParked != (SnapshotValid && Snapshot.AtPark)) UpdateControls();
}

// Updates the park check, the tracking label and the rate buttons from one status.
void TMountModel::RefreshTracking(const TMountStatus& Status) {
    // After a request the box shows the wish, not the status, or it would flip back while the
    // mount is still on its way. The wait ends when the status agrees or the time runs out; from
    // the next poll the box follows the mount again.
    if (ParkPending) {
        if (ParkChecked == Status.AtPark || Clock->Tick() - ParkPendingSince > kParkPendingMs)
            ParkPending = false;
    } else
        ParkChecked = Status.AtPark;
    // Binding the reference to a member of the returned temporary keeps the whole temporary alive
    // to the end of the function.
    const auto& names = GetCaps().TrackingRateNames;
    std::string text;
    if (Status.AtPark || !Status.Tracking)
        text = Translate("off");
    else if (Status.TrackingRate >= 0 && Status.TrackingRate < int32_t(names.size()))
        text = names[size_t(Status.TrackingRate)];
    else
        text = Translate("on");
    TrackingLabel = Translate("Tracking: ") + text;
    TrackingHint = TrackingLabel;
    bool running = !Status.AtPark && Status.Tracking;
    TrackButtonDown[3] = !running;
    for (size_t k = 0; k < 3; ++k)
        TrackButtonDown[k] = running && RateIndex[k] == Status.TrackingRate;
}

// Negative indexes, such as an empty selection, are ignored and larger ones limited to 2. The
// controls are refreshed because the alt-az state may have changed.
void TMountModel::MountTypeChange(int32_t Index) {
    if (Updating || Index < 0) return;
    MountType = std::clamp(Index, 0, 2);
    if (IsConnected()) LogMountTypeNote();
    UpdateControls();
    Changed();
}

void TMountModel::SetGotoFields(const std::string& RA, const std::string& Dec) {
    Updating = true;
    GotoRA = RA;
    GotoDec = Dec;
    Updating = false;
    Changed();
}

void TMountModel::CurrentClick() {
    if (SnapshotValid) SetGotoFields(FormatFitsRA(Snapshot.RA), FormatFitsDec(Snapshot.Dec));
}

void TMountModel::ObjectPicked(const TSkyObject& Object) {
    double ra = Object.RA, dec = Object.Dec;
    // Catalogue coordinates refer to J2000, while the GoTo fields hold those of the current date.
    // Local copies are converted, and the callback still receives the object with its J2000
    // values.
    PrecessJ2000ToNow(ra, dec);
    SetGotoFields(FormatFitsRA(ra), FormatFitsDec(dec));
    if (OnTargetChosen) OnTargetChosen(Object);
}

// Reads both fields, right ascension in hours and declination in degrees, and warns at the first
// bad one. The outputs are valid only when it returns true.
bool TMountModel::ParseTarget(double& RA, double& Dec) {
    // The range test is written as a negation so that NaN fails it too. 24 itself is refused,
    // being the same as 0.
    if (!ParseRA(GotoRA, RA) || !(RA >= 0 && RA < 24)) {
        Prompts.Warning(Translate("GoTo"), Translate("Invalid right ascension: ") + "\"" + GotoRA + "\"\n" +
                                               Translate("Enter e.g. 05 35 17, 5:35:17, 5h35m17s or 5.588."));
        return false;
    }
    if (!ParseDec(GotoDec, Dec) || !(std::fabs(Dec) <= 90)) {
        Prompts.Warning(Translate("GoTo"), Translate("Invalid declination: ") + "\"" + GotoDec + "\"\n" +
                                               Translate("Enter e.g. -05 23 28, -5:23:28 or -5.391."));
        return false;
    }
    return true;
}

void TMountModel::GotoClick() {
    double ra, dec;
    if (!IsConnected() || !ParseTarget(ra, dec)) return;
    double lat, lon;
    // The horizon question needs the site and the sidereal time. If either is unknown, the GoTo is
    // sent without asking.
    if (SnapshotValid && GetSite(lat, lon) && !std::isnan(Snapshot.SiderealTime)) {
        double alt, az;
        EquToAltAz(ra, dec, Snapshot.SiderealTime, lat, alt, az);
        if (alt < 0 &&
            !Prompts.AskYesNo(
                Translate("GoTo"),
                fmt::sprintf(Translate("The target is below the horizon (altitude %.1f°). Continue "
                                       "anyway?"),
                             alt)))
            return;
    }
    Worker->QueueGoTo(ra, dec);
}

void TMountModel::SyncClick() {
    double ra, dec;
    if (!IsConnected() || !ParseTarget(ra, dec)) return;
    // A sync changes the mount's idea of where it points and so affects later GoTos, hence the
    // question.
    if (Prompts.Confirm(Translate("Sync"),
                        fmt::sprintf(Translate("Set the mount position to RA %s, Dec %s?"), FormatRA(ra),
                                     FormatDec(dec)) +
                            "\n" +
                            Translate("Use it when the telescope really points at this target (e.g. after "
                                      "centering a star).")))
        Worker->QueueSync(ra, dec);
}

// The GoTo for other parts of the program: it asks nothing and doesn't check the horizon. The
// order matters, since a parked mount has to be released before it can track or slew.
void TMountModel::GotoCoords(double RA, double Dec) {
    if (!IsConnected()) return;
    SetGotoFields(FormatFitsRA(RA), FormatFitsDec(Dec));
    if (SnapshotValid && Snapshot.AtPark) Worker->QueueCommand(dcUnpark);
    if (GetCaps().CanSetTracking) Worker->QueueTracking(true);
    Worker->QueueGoTo(RA, Dec);
}

void TMountModel::RefineGoto() {
    if (!IsConnected()) return;
    // Two empty fields mean no target was given, so a hint appears. A single empty field goes on
    // to ParseTarget and is reported as invalid.
    if (TrimText(GotoRA).empty() && TrimText(GotoDec).empty()) {
        Prompts.Info(Translate("Refine position"),
                     Translate("Enter a target (object or coordinates) in the GoTo "
                               "field."));
        return;
    }
    double ra, dec;
    if (ParseTarget(ra, dec) && OnRefine) OnRefine(ra, dec);
}

void TMountModel::StopMotion() {
    if (!IsConnected()) return;
    // Forgets the pressed direction, so releasing the button later sends no second stop. Dropping
    // the park request lets the check box show the real state of an interrupted parking.
    MoveDir = -1;
    ParkPending = false;
    Worker->QueueCommand(dcStop);
}

void TMountModel::DirectionDown(int32_t Direction) {
    if (!IsConnected() || Direction < 0 || Direction > 3) return;
    // Stops a movement still running before the new one starts; its direction would be lost once
    // MoveDir is overwritten.
    StopManualMove();
    int32_t d = Direction;
    if (ReverseNS && (d == mdNorth || d == mdSouth)) d = d == mdNorth ? mdSouth : mdNorth;
    if (ReverseEW && (d == mdEast || d == mdWest)) d = d == mdEast ? mdWest : mdEast;
    // MoveDir is the button pressed and MoveAxisDir the direction sent. With north-south reversed,
    // pressing north stores north and south. The stop uses the sent one, so changing the reverse
    // option during a move can't stop the wrong direction.
    MoveDir = Direction;
    MoveAxisDir = d;
    // Without a rate list the index is -1, so the first rate, 0, is sent.
    Worker->QueueMoveAxis(d, true, std::max(ManualRateIndex, 0));
}

void TMountModel::DirectionUp() {
    StopManualMove();
}

// May be called repeatedly: MoveDir is cleared first, so the release event and the poll together
// send one stop.
void TMountModel::StopManualMove() {
    if (MoveDir < 0) return;
    MoveDir = -1;
    if (Worker) Worker->QueueMoveAxis(MoveAxisDir, false, std::max(ManualRateIndex, 0));
}

void TMountModel::PulseClick(int32_t Direction) {
    if (IsConnected()) Worker->QueuePulseGuide(Direction, PulseLength);
}

void TMountModel::TrackCheckChange(bool On) {
    // RefreshStatus sets Updating while it shows the tracking state; without this guard a handler
    // fired by that change would send the state back as a command.
    if (Updating) return;
    TrackChecked = On;
    if (IsConnected()) Worker->QueueTracking(On);
}

void TMountModel::TrackingRateChange(int32_t Index) {
    if (Updating || Index < 0) return;
    TrackingRateIndex = Index;
    if (IsConnected()) Worker->QueueTrackingRate(Index);
}

void TMountModel::TrackButtonClick(int32_t Button) {
    if (!IsConnected()) return;
    if (Button == 3) {
        Worker->QueueTracking(false);
        return;
    }
    if (Button < 0 || Button > 2 || RateIndex[size_t(Button)] < 0) return;
    int32_t idx = RateIndex[size_t(Button)];
    // The rate is sent only if it differs, and before tracking is switched on, so the mount starts
    // at the chosen rate.
    if (idx != Snapshot.TrackingRate) Worker->QueueTrackingRate(idx);
    if (!Snapshot.Tracking && GetCaps().CanSetTracking) Worker->QueueTracking(true);
}

void TMountModel::ManualRateChange(int32_t Index) {
    if (Updating) return;
    ManualRateIndex = Index;
    Changed();
}

void TMountModel::ReverseChange(bool NS, bool On) {
    if (Updating) return;
    (NS ? ReverseNS : ReverseEW) = On;
    Changed();
}

void TMountModel::ParkCheckChange(bool On) {
    if (Updating || !IsConnected()) return;
    bool old = ParkChecked;
    ParkChecked = On;
    // Set before the question, because polls may go on while the dialog is open and would reset
    // the box to the old state.
    ParkPending = true;
    ParkPendingSince = Clock->Tick();
    if (On && !Prompts.Confirm(Translate("Parking"), Translate("Park the mount?"))) {
        ParkPending = false;
        // A refusal restores the box as it was; Changed then passes the reverted state on.
        ParkChecked = old;
        Changed();
        return;
    }
    Worker->QueueCommand(On ? dcPark : dcUnpark);
    // Restarted so that the time spent in the dialog doesn't use up the wait for the mount.
    ParkPendingSince = Clock->Tick();
    Changed();
}

void TMountModel::ParkClick() {
    if (IsConnected() && Prompts.Confirm(Translate("Parking"), Translate("Park the mount?")))
        Worker->QueueCommand(dcPark);
}

void TMountModel::UnparkClick() {
    QueueIfConnected(dcUnpark);
}
void TMountModel::HomeClick() {
    QueueIfConnected(dcFindHome);
}

void TMountModel::LoadSettings(TQxCustomIniFile& Ini) {
    Updating = true;
    ReverseNS = Ini.ReadBool("Mount", "ReverseNS", false);
    ReverseEW = Ini.ReadBool("Mount", "ReverseEW", false);
    // Only the lower end is limited here. How many rates exist is known after connecting, where
    // DeviceConnected applies the upper limit.
    MoveRate = std::max(Ini.ReadInteger("Mount", "MoveRate", 3), 0);
    MountType = std::clamp(Ini.ReadInteger("Mount", "Type", 0), 0, 2);
    GotoRA = Ini.ReadString("Mount", "GotoRA", "");
    GotoDec = Ini.ReadString("Mount", "GotoDec", "");
    Updating = false;
    Changed();
}

void TMountModel::SaveSettings(TQxCustomIniFile& Ini) {
    Ini.WriteBool("Mount", "ReverseNS", ReverseNS);
    Ini.WriteBool("Mount", "ReverseEW", ReverseEW);
    // Without a selected rate, for example when no mount was connected, the loaded value is
    // written back unchanged.
    if (ManualRateIndex >= 0) MoveRate = ManualRateIndex;
    Ini.WriteInteger("Mount", "MoveRate", MoveRate);
    Ini.WriteInteger("Mount", "Type", MountType);
    Ini.WriteString("Mount", "GotoRA", GotoRA);
    Ini.WriteString("Mount", "GotoDec", GotoDec);
}

// Stores just the reverse options and the manual rate. Mount type and target stay out of profiles,
// so loading one doesn't change them.
void TMountModel::SaveToProfile(TQxCustomIniFile& Ini, const std::string& Section) {
    Ini.WriteBool(Section, "Mount.ReverseNS", ReverseNS);
    Ini.WriteBool(Section, "Mount.ReverseEW", ReverseEW);
    Ini.WriteInteger(Section, "Mount.MoveRate", ManualRateIndex >= 0 ? ManualRateIndex : MoveRate);
}

void TMountModel::LoadFromProfile(TQxCustomIniFile& Ini, const std::string& Section) {
    Updating = true;
    if (Ini.ValueExists(Section, "Mount.ReverseNS"))
        ReverseNS = Ini.ReadBool(Section, "Mount.ReverseNS", ReverseNS);
    if (Ini.ValueExists(Section, "Mount.ReverseEW"))
        ReverseEW = Ini.ReadBool(Section, "Mount.ReverseEW", ReverseEW);
    if (Ini.ValueExists(Section, "Mount.MoveRate")) {
        int32_t r = Ini.ReadInteger(Section, "Mount.MoveRate", -1);
        // A rate the current list doesn't have is dropped, not limited: 5 on a mount with four
        // rates keeps the present choice. With an empty list any stored rate is ignored.
        if (r >= 0 && r < int32_t(ManualRateItems.size())) ManualRateIndex = r;
    }
    Updating = false;
    Changed();
}
