/*
 * Keeps the values and limits of the camera's imaging controls in two parallel sets, FImaging as
 * the master and FImagingCopy as its mirror, and turns changes into queued camera commands. A
 * user's change enters through UserChange, is limited by the control's setters and ends in the
 * handler chosen by RunHandler; one made in the copy goes through the master first.
 * SyncImagingControls carries master values back to the copy. TChangeScope counts nesting so that
 * the views are told once per outermost change, and TFillGuard marks writes made by the program
 * itself. BuildCameraControls has to succeed before the handlers have any effect.
 */
#include "capture/uImagingModel.h"

#include <algorithm>
#include <cmath>
#include <fmt/printf.h>

#include "shell/uMainSettings.h"
#include "uIniFiles.h"
#include "uMainLog.h"
#include "uTranslate.h"

namespace {

// Halves round away from zero: 1.25 with one decimal gives 1.3.
double RoundTo(double V, int Decimals) {
    const double f = std::pow(10.0, std::clamp(Decimals, 0, 9));
    return std::round(V * f) / f;
}

// The first N characters of a UTF-8 text (a character never split).
std::string FirstChars(const std::string& S, size_t N) {
    // Bytes of the form 10xxxxxx continue a character, so they are skipped together with their
    // lead byte: for "µm" and N = 1 both bytes of "µ" are returned.
    size_t i = 0, count = 0;
    while (i < S.size() && count < N) {
        ++i;
        while (i < S.size() && (uint8_t(S[i]) & 0xC0) == 0x80)
            ++i;
        ++count;
    }
    return S.substr(0, i);
}

void CutList(std::vector<std::string>& List) {
    // Cut at the end only, so the remaining indexes still match the driver's.
    if (List.size() > TImagingModel::MaxListEntries) List.resize(TImagingModel::MaxListEntries);
}

// The setters depend on each other: the decimals come first because the limits are rounded with
// them, and the value comes last so that it is limited by the final range.
TImagingControl MakeEdit(const std::string& Row, int Decimals, double Min, double Max, double Increment,
                         double Value) {
    TImagingControl c;
    c.Present = true;
    c.Kind = ikEdit;
    c.RowCaption = Row;
    c.SetDecimals(Decimals);
    c.SetMin(Min);
    c.SetMax(Max);
    c.Increment = Increment;
    c.SetValue(Value);
    return c;
}

TImagingControl MakeList(const std::string& Row, const std::vector<std::string>& Items, int Index) {
    TImagingControl c;
    c.Present = true;
    c.Kind = ikList;
    c.RowCaption = Row;
    // The items must be in place before the index is set, as SetItemIndex turns an index beyond
    // the count into -1.
    c.Items = Items;
    c.SetItemIndex(Index);
    return c;
}

TImagingControl MakeCheck(const std::string& Row, const std::string& Caption, bool Checked,
                          const std::string& Hint = "") {
    TImagingControl c;
    c.Present = true;
    c.Kind = ikCheck;
    c.RowCaption = Row;
    c.Caption = Caption;
    c.Checked = Checked;
    c.Hint = Hint;
    return c;
}

TImagingControl MakeTrack(double Min, double Max, double Position) {
    TImagingControl c;
    c.Present = true;
    c.Kind = ikTrack;
    c.SetMin(Min);
    c.SetMax(Max);
    c.SetValue(Position);
    return c;
}

TImagingControl MakeLabel(const std::string& Row, const std::string& Caption) {
    TImagingControl c;
    c.Present = true;
    c.Kind = ikLabel;
    c.RowCaption = Row;
    c.Caption = Caption;
    return c;
}

// Index min(count - 1, max(Current, 0)), as the lists are preset from the camera's values.
int PresetIndex(int Count, int Current) {
    // With 3 entries, 7 gives 2 and -1 gives 0. An empty list gives -1, no selection.
    return std::min(Count - 1, std::max(Current, 0));
}

} // namespace

// ---- one control -----------------------------------------------------------------------------

void TImagingControl::SetDecimals(int D) {
    // The limits are rounded along with the value: going to 0 decimals turns a maximum of 3.6 into
    // 4, and the value is then limited by the new range.
    Decimals = std::clamp(D, 0, 9);
    Min = RoundTo(Min, Decimals);
    Max = RoundTo(Max, Decimals);
    SetValue(Value);
}

void TImagingControl::SetMin(double V) {
    if (std::isnan(V)) return;
    Min = RoundTo(V, Decimals);
    // Keeps Min <= Max, which std::clamp requires. The limit set last wins: SetMin(8) on a range
    // of 2 to 5 gives 8 to 8.
    if (Max < Min) Max = Min;
    SetValue(Value);
}

void TImagingControl::SetMax(double V) {
    if (std::isnan(V)) return;
    Max = RoundTo(V, Decimals);
    // The counterpart to SetMin: SetMax(2) on a range of 5 to 10 gives 2 to 2.
    if (Min > Max) Min = Max;
    SetValue(Value);
}

void TImagingControl::SetValue(double V) {
    if (std::isnan(V)) return;
    // NaN was refused above because std::clamp would pass it on. Rounding comes before limiting;
    // the limits are themselves rounded, so the result keeps the decimals.
    Value = std::clamp(RoundTo(V, Decimals), Min, Max);
}

void TImagingControl::SetItemIndex(int I) {
    ItemIndex = I >= 0 && I < Count() ? I : -1;
}

// Rounds halves away from zero, then limits the 64-bit result so that the conversion to int cannot
// overflow.
int TImagingControl::IntValue() const {
    return int(std::clamp(std::llround(Value), (long long)INT32_MIN, (long long)INT32_MAX));
}

TImagingControl& TImagingControls::At(TImagingMember M) {
    // Shares the table of the const version; the cast only gives back the write access the caller
    // already had.
    return const_cast<TImagingControl&>(static_cast<const TImagingControls*>(this)->At(M));
}

const TImagingControl& TImagingControls::At(TImagingMember M) const {
    // The entries must stand in the order of TImagingMember, as the enum value is the index into
    // this table. A member added to the enum needs its entry at the same place.
    static constexpr TImagingControl TImagingControls::*Members[imMemberCount] = {
        &TImagingControls::ExposureEdit,    &TImagingControls::QuickExposure, &TImagingControls::LongExposure,
        &TImagingControls::ExposureLabel,   &TImagingControls::GainEdit,      &TImagingControls::OffsetEdit,
        &TImagingControls::GainTrack,       &TImagingControls::OffsetTrack,   &TImagingControls::GainList,
        &TImagingControls::OffsetList,      &TImagingControls::ReadoutList,   &TImagingControls::BinningList,
        &TImagingControls::VideoCheck,      &TImagingControls::CoolerCheck,   &TImagingControls::TargetEdit,
        &TImagingControls::TemperatureLabel};
    // A value outside the enum reaches the first or last member instead of reading past the table.
    return this->*Members[std::clamp(int(M), 0, int(imMemberCount) - 1)];
}

// ---- the model -------------------------------------------------------------------------------

TImagingModel::TImagingModel(TImagingHost& Host, bool* FillingUI)
    : FHost(Host), FFillingUI(FillingUI ? FillingUI : &FOwnFilling) {}

TImagingModel::~TImagingModel() {
    // The views outlive the model here, so they are told to let go of it.
    for (TImagingViewIntf* v : Views)
        if (v) v->ImagingModelGone();
}

// Only the outermost scope notifies. A change of the copy's exposure opens scopes in UserChange,
// MirrorImagingControl and ExposureChange, yet the views hear of it once, after all values are
// settled.
TImagingModel::TChangeScope::~TChangeScope() {
    if (--Model.FDepth == 0) Model.NotifyValues();
}

void TImagingModel::NotifyValues() {
    if (!FBuilt) return;
    for (TImagingViewIntf* v : Views)
        if (v) v->ImagingValuesChanged();
}

// Unlike NotifyValues this does not ask for FBuilt, because the removal of the controls is
// announced here too.
void TImagingModel::NotifyRebuilt() {
    for (TImagingViewIntf* v : Views)
        if (v) v->ImagingRebuilt();
}

void TImagingModel::ReadSettings(double& Exposure, double& CoolRate, bool& WarmBeforeOff, int32_t& Usb) {
    // The defaults are set before the file is opened, so a failed read still leaves usable values;
    // what was read before the failure is kept.
    Exposure = 0.1;
    FExposureLE = false;
    CoolRate = 0;
    WarmBeforeOff = false;
    Usb = -1;
    try {
        TQxIniFile ini(FHost.SettingsFile());
        Exposure = ini.ReadFloat("Capture", "Exposure", 0.1);
        if (!std::isfinite(Exposure)) Exposure = 0.1;
        // Without a stored mode the exposure decides: 2 s starts in seconds, 0.5 s in
        // milliseconds.
        FExposureLE = ini.ReadBool("Capture", "ExposureLE", Exposure >= 1);
        CoolRate = std::clamp(ini.ReadFloat("Camera", "CoolRate", 0), 0.0, 20.0);
        // The clamp before it leaves NaN unchanged, so the test has to follow.
        if (std::isnan(CoolRate)) CoolRate = 0;
        WarmBeforeOff = ini.ReadBool("Camera", "WarmBeforeOff", false);
        if (FCam.Caps.HasUsbBandwidth) Usb = ini.ReadInteger("Native", UsbSettingKey(FCam.Info.Name), -1);
    } catch (const std::exception& e) {
        FHost.Log(SettingsFailureText(FHost.SettingsFile(), e.what()));
    }
}

// A failure is logged and not passed on: the change stays in force in the model and the camera and
// is merely not remembered.
void TImagingModel::WriteSettings(const std::function<void(TQxCustomIniFile&)>& Write) {
    try {
        TQxIniFile ini(FHost.SettingsFile());
        Write(ini);
        ini.UpdateFile();
    } catch (const std::exception& e) {
        FHost.Log(SettingsFailureText(FHost.SettingsFile(), e.what()));
    }
}

// Repairs FCam.Caps in place before any control is built from it, so that the limits, lists and
// later clamps all see the same repaired values.
void TImagingModel::MakeCameraSafe() {
    TCameraCaps& c = FCam.Caps;
    // The finite tests are needed beside the comparison, because any comparison with NaN is false
    // and would let such a range pass.
    if (!std::isfinite(c.ExposureMin) || !std::isfinite(c.ExposureMax) || c.ExposureMin > c.ExposureMax) {
        FHost.Log(fmt::sprintf(Translate("The camera reports an unusable exposure range (%g to %g s); "
                                         "0.0001 to 3600 s is used"),
                               c.ExposureMin, c.ExposureMax));
        c.ExposureMin = 0.0001;
        c.ExposureMax = 3600;
    }
    // Bounds the loop that fills the binning list.
    c.MaxBinX = std::min(c.MaxBinX, MaxBinningEntries);
    CutList(c.Gains);
    CutList(c.Offsets);
    CutList(c.ReadoutModes);
}

double TImagingModel::ClampExposure(double Seconds) const {
    const TCameraCaps& c = FCam.Caps;
    // Written as a negation so that NaN also ends at the minimum.
    if (!(Seconds > c.ExposureMin)) return c.ExposureMin;
    return Seconds > c.ExposureMax ? c.ExposureMax : Seconds;
}

// Starts by dropping the old controls, so that a missing camera leaves both sets empty and the
// views learn of it. With a camera the settings are read, both sets are filled from them and the
// views are told to rebuild.
void TImagingModel::BuildCameraControls() {
    TChangeScope scope(*this);
    FImaging = {};
    FImagingCopy = {};
    FUsbEdit = FCoolRateEdit = FWarmBeforeOffCheck = {};
    FBuilt = false;
    TImagingCamera cam;
    if (!FHost.GetCameraSnapshot(cam)) {
        NotifyRebuilt();
        return;
    }
    FCam = std::move(cam);
    // Has to come before the settings are read and the sections built, since both use the
    // capabilities.
    MakeCameraSafe();
    int32_t usb = -1;
    {
        TFillGuard filling(*FFillingUI);
        FBuilt = true;
        FDriverMaxAdu = FSensorMaxAdu = FCam.Info.MaxADU;
        FHost.SetCameraStatusText(FormatSensorInfo(FCam.Info.MaxADU));
        ReadSettings(FBuildExposure, FBuildCoolRate, FBuildWarmBeforeOff, usb);
        // The stored exposure is not tied to a camera, so it may lie outside the range of this
        // one.
        FBuildExposure = ClampExposure(FBuildExposure);
        BuildImagingSection(0, FImaging);
        BuildImagingSection(1, FImagingCopy);
        if (FCam.Caps.CanSetTemperature) FHost.SetCoolerRamp(FBuildCoolRate, FBuildWarmBeforeOff);
        // A stored bandwidth is used only within this camera's range, and a command is sent only
        // when the camera reports a different value.
        if (FUsbEdit.Present && usb >= FCam.Caps.UsbMin && usb <= FCam.Caps.UsbMax) {
            FUsbEdit.SetValue(usb);
            if (usb != FCam.UsbBandwidth) FHost.QueueInt(cmUsbBandwidth, usb);
        }
    }
    NotifyRebuilt();
    // Filling the controls runs no handler, so the restored exposure has to be sent explicitly.
    FHost.QueueFloat(cmExposure, FBuildExposure);
}

// Builds one of the two sets from FCam and the FBuild values. The USB, cooling rate and warm-up
// controls exist once, outside the sets, and are made only with Index 0.
void TImagingModel::BuildImagingSection(int Index, TImagingControls& C) {
    const TCameraCaps& caps = FCam.Caps;
    C = {};
    // Set up without limits, because SetExposureUnit below fills in range, decimals and value for
    // the current unit. That method returns at once unless Present is set, so this comes first.
    C.ExposureEdit.Present = true;
    C.ExposureEdit.Kind = ikEdit;
    C.ExposureLabel = MakeLabel("", Translate("Exposure [ms]"));
    C.LongExposure =
        MakeCheck("", Translate("LE"), FExposureLE,
                  Translate("LE (long exposure): enter the exposure in seconds instead of milliseconds"));
    SetExposureUnit(C, FBuildExposure);

    std::vector<std::string> quick;
    std::vector<int> objects;
    for (int k = 0; k < QuickExposureCount; ++k) {
        const double t = QuickExposureTable[k];
        // The tolerance keeps a table time that equals a camera limit but differs from it in the
        // last bits. Both vectors grow together: row i of the list stands for table entry
        // objects[i], as times out of range leave gaps.
        if (t >= caps.ExposureMin - 1e-9 && t <= caps.ExposureMax + 1e-9) {
            quick.push_back(FormatExposureTime(t));
            objects.push_back(k);
        }
    }
    C.QuickExposure = MakeList(Translate("Quick select"), quick, -1);
    C.QuickExposure.Objects = objects;
    C.QuickExposure.DropDownCount = 16;
    // The row is found through the table indexes, so it is chosen only after Objects is filled.
    C.QuickExposure.SetItemIndex(QuickExposureIndex(&objects, FBuildExposure));
    C.QuickExposure.Hint =
        Translate("Common exposure times: up to 1 s in ms, from 1 s in s (from 1 s the field "
                  "switches to seconds - LE)");

    // Builds either a list of names, whose index is the value itself, or a number field with a
    // slider over the same range. Controls not made here stay absent, and the handlers rely on
    // that.
    auto valueRows = [&](bool Has, bool IsIndex, const std::vector<std::string>& Names, int32_t Min,
                         int32_t Max, int32_t Current, const std::string& Row, TImagingControl& List,
                         TImagingControl& Edit, TImagingControl& Track) {
        if (!Has) return;
        if (IsIndex) {
            List = MakeList(Row, Names, PresetIndex(int(Names.size()), Current));
            return;
        }
        Edit = MakeEdit(Row, 0, Min, Max, 1, Current);
        Edit.Hint = fmt::sprintf("%d – %d", Min, Max);
        // The slider spans at least one step: limits of 5 and 5 give a track of 5 to 6.
        Track =
            MakeTrack(Min, std::max(double(Max), double(Min) + 1), Current); // no overflow at the int limit
    };
    valueRows(caps.HasGain, caps.GainIsIndex, caps.Gains, caps.GainMin, caps.GainMax, FCam.Gain,
              Translate("Gain"), C.GainList, C.GainEdit, C.GainTrack);
    valueRows(caps.HasOffset, caps.OffsetIsIndex, caps.Offsets, caps.OffsetMin, caps.OffsetMax, FCam.Offset,
              Translate("Offset"), C.OffsetList, C.OffsetEdit, C.OffsetTrack);

    if (!caps.ReadoutModes.empty()) {
        // The driver names its modes in English; they are shown in the user's language.
        std::vector<std::string> modes;
        for (const std::string& m : caps.ReadoutModes)
            modes.push_back(Translate(m));
        C.ReadoutList = MakeList(Translate("Readout mode"), modes,
                                 PresetIndex(int(caps.ReadoutModes.size()), FCam.ReadoutMode));
    }

    if (Index == 0 && caps.HasUsbBandwidth) {
        FUsbEdit = MakeEdit("", 0, caps.UsbMin, caps.UsbMax, 1, FCam.UsbBandwidth);
        if (caps.UsbHigherIsFaster) {
            FUsbEdit.RowCaption = Translate("USB bandwidth");
            FUsbEdit.Hint =
                fmt::sprintf(Translate("Higher = faster download. Lower it if frames arrive late or the "
                                       "camera waits for a frame. Range %d – %d"),
                             caps.UsbMin, caps.UsbMax);
        } else {
            FUsbEdit.RowCaption = Translate("USB traffic");
            FUsbEdit.Hint = fmt::sprintf(
                Translate("Lower = faster download. Raise it if frames arrive late or the camera waits for a "
                          "frame. "
                          "Single frames only, video always uses the fastest setting. Range %d – %d"),
                caps.UsbMin, caps.UsbMax);
        }
    }

    // Row k - 1 stands for k × k binning, so a camera at bin 2 selects row 1. BinningChange adds
    // the 1 again.
    std::vector<std::string> bins;
    for (int k = 1; k <= caps.MaxBinX; ++k)
        bins.push_back(fmt::sprintf("%d × %d", k, k));
    C.BinningList = MakeList(Translate("Binning"), bins, PresetIndex(int(bins.size()), FCam.Bin - 1));

    if (caps.CanStream)
        C.VideoCheck =
            MakeCheck(Translate("Live mode"), Translate("video stream"), false,
                      Translate("Live view from the camera video stream (faster than repeated exposures)"));

    if (caps.HasTemperature || caps.CanSetTemperature) {
        // A camera that only measures its temperature gets just the label.
        if (caps.CanSetTemperature) {
            C.CoolerCheck = MakeCheck(Translate("Cooler"), Translate("on"), false);
            C.TargetEdit = MakeEdit(Translate("Target [°C]"), 1, -50, 40, 1, -10);
            if (Index == 0) {
                FCoolRateEdit = MakeEdit(Translate("Rate [°C/min]"), 1, 0, 20, 0.5, FBuildCoolRate);
                FCoolRateEdit.Hint = Translate(
                    "Gradual change of the target temperature when cooling and warming (0 = at once)");
                FWarmBeforeOffCheck = MakeCheck(
                    Translate("Warm up"), Translate("before switching off"), FBuildWarmBeforeOff,
                    Translate("Switching the cooler off, disconnecting the camera or closing the program "
                              "first raises the temperature gradually (at the rate above, 2 °C/min when "
                              "it is 0) and then switches the cooler off"));
            }
        }
        C.TemperatureLabel = MakeLabel(Translate("Temperature"), "–");
    }
}

void TImagingModel::ClearCameraControls() {
    // The views are told only when controls existed, so repeated calls cause no rebuild.
    const bool was = FBuilt;
    FImaging = {};
    FImagingCopy = {};
    FUsbEdit = FCoolRateEdit = FWarmBeforeOffCheck = {};
    FBuilt = false;
    if (was) NotifyRebuilt();
}

// The smallest n with 2^n - 1 >= MaxAdu: 4095 gives 12, 4096 gives 13 and 65535 gives 16. The
// shift is done in 64 bits, so that n = 31 does not overflow.
int32_t TImagingModel::BitDepthOfMaxAdu(int64_t MaxAdu) {
    for (int32_t n = 1; n <= 31; ++n)
        if ((int64_t(1) << n) - 1 >= MaxAdu) return n;
    return 32;
}

std::string TImagingModel::FormatSensorInfo(int32_t MaxAdu) const {
    const TCameraInfo& i = FCam.Info;
    std::vector<std::string> lines{i.Name};
    if (!i.SensorName.empty()) lines.push_back(Translate("Sensor: ") + i.SensorName);
    std::string size = fmt::sprintf(Translate("%d × %d px"), i.Width, i.Height);
    if (i.PixelSizeX > 0) size += fmt::sprintf(", %.2f µm", i.PixelSizeX);
    lines.push_back(size);
    lines.push_back(TQXFrame::SensorTypeText(i.SensorType) +
                    fmt::sprintf(Translate(", MaxADU %d (%d bit)"), MaxAdu, BitDepthOfMaxAdu(MaxAdu)));
    // FDriverMaxAdu keeps the value from the time the controls were built, so this line appears
    // only after SetSensorMaxAdu brought a different one.
    if (MaxAdu != FDriverMaxAdu)
        lines.push_back(
            fmt::sprintf(Translate("  (driver reports MaxADU %d – corrected from the data)"), FDriverMaxAdu));
    if (!i.DriverInfo.empty())
        lines.push_back(Translate("Driver: ") + FirstChars(i.DriverInfo, 40) + " " + i.DriverVersion);
    lines.push_back(FCam.Description);
    std::string s;
    for (size_t k = 0; k < lines.size(); ++k)
        s += (k ? "\n" : "") + lines[k];
    return s;
}

void TImagingModel::SetSensorMaxAdu(int32_t MaxAdu) {
    // An unchanged value returns early and spares rebuilding the status text.
    if (!FBuilt || MaxAdu == FSensorMaxAdu) return;
    FSensorMaxAdu = MaxAdu;
    FHost.SetCameraStatusText(FormatSensorInfo(MaxAdu));
}

void TImagingModel::ShowTemperature(const std::string& Text) {
    TChangeScope scope(*this);
    // Only the master's label is written; the copy receives the text with the next
    // SyncImagingControls.
    if (FImaging.TemperatureLabel.Present) FImaging.TemperatureLabel.Caption = Text;
}

// ---- exposure --------------------------------------------------------------------------------

bool TImagingModel::CurrentExposureGain(double& Seconds, int32_t& Gain) const {
    if (!FBuilt || !FImaging.ExposureEdit.Present) return false;
    const TImagingControls& c = FImaging;
    Seconds = ExposureSeconds();
    // For a camera with named gains this is the index into the list, otherwise the number itself.
    // -1 means no gain, or a list without a selection.
    Gain = !FCam.Caps.HasGain      ? -1
           : c.GainList.Present ? c.GainList.ItemIndex
           : c.GainEdit.Present ? c.GainEdit.IntValue()
                                : -1;
    return true;
}

// The field holds seconds or milliseconds depending on FExposureLE: 250 in millisecond mode gives
// 0.25.
double TImagingModel::ExposureSeconds() const {
    if (!FImaging.ExposureEdit.Present) return 0;
    return FExposureLE ? FImaging.ExposureEdit.Value : FImaging.ExposureEdit.Value / 1000;
}

// Changes the master's display only and sends nothing; the callers queue the exposure themselves.
void TImagingModel::SetExposureSeconds(double Seconds) {
    TChangeScope scope(*this);
    if (!FImaging.ExposureEdit.Present) return;
    FImaging.ExposureEdit.SetValue(FExposureLE ? Seconds : Seconds * 1000);
    if (FImaging.QuickExposure.Present)
        FImaging.QuickExposure.SetItemIndex(QuickExposureIndex(&FImaging.QuickExposure.Objects, Seconds));
}

// Converts one set's exposure field to the unit in FExposureLE, which the caller must have set
// before. Seconds is in seconds in either mode.
void TImagingModel::SetExposureUnit(TImagingControls& C, double Seconds) {
    if (!C.ExposureEdit.Present) return;
    TChangeScope scope(*this);
    TFillGuard filling(*FFillingUI);
    const double f = FExposureLE ? 1 : 1000;
    TImagingControl& e = C.ExposureEdit;
    e.SecondsMode = FExposureLE;
    // The order of a spin edit's settings matters: the value is limited by each of them.
    e.SetMin(0);
    // The minimum was lowered to 0 first, so that a limit in the old unit cannot push the new
    // value up. From milliseconds to seconds an old minimum of 10 would otherwise turn 2 s into 10
    // s.
    e.SetMax(FCam.Caps.ExposureMax * f);
    e.SetDecimals(3);
    e.Increment = FExposureLE ? 1 : 10;
    e.SetValue(Seconds * f);
    // The real minimum follows once the value is in the new unit. Three decimals apply to it as
    // well: 0.0001 s stays 0.1 in milliseconds but rounds to 0 in seconds.
    e.SetMin(FCam.Caps.ExposureMin * f);
    C.ExposureLabel.Caption = FExposureLE ? Translate("Exposure [s]") : Translate("Exposure [ms]");
    if (C.LongExposure.Present && C.LongExposure.Checked != FExposureLE) C.LongExposure.Checked = FExposureLE;
}

// ---- change handlers -------------------------------------------------------------------------

void TImagingModel::ExposureChange() {
    if (!Active()) return;
    TChangeScope scope(*this);
    const double s = ExposureSeconds();
    {
        // The selection follows the typed time and must not be taken for a choice of the user.
        TFillGuard filling(*FFillingUI);
        FImaging.QuickExposure.SetItemIndex(QuickExposureIndex(&FImaging.QuickExposure.Objects, s));
    }
    FHost.QueueFloat(cmExposure, s);
}

void TImagingModel::QuickExposureChange() {
    if (!Active()) return;
    const TImagingControl& q = FImaging.QuickExposure;
    if (q.ItemIndex < 0 || size_t(q.ItemIndex) >= q.Objects.size()) return;
    // The row number is not the table index, because times outside the camera's range were left
    // out of the list.
    const int k = q.Objects[size_t(q.ItemIndex)];
    if (k < 0 || k >= QuickExposureCount) return;
    TChangeScope scope(*this);
    const double t = ClampExposure(QuickExposureTable[k]);
    {
        TFillGuard filling(*FFillingUI);
        // The unit changes only when the new time lies on the other side of 1 s: choosing 2 s in
        // millisecond mode switches to seconds. The flag is set first because SetExposureUnit
        // reads it, and both sets are switched since they share it.
        if ((t >= 1) != FExposureLE) {
            FExposureLE = t >= 1;
            SetExposureUnit(FImaging, t);
            SetExposureUnit(FImagingCopy, t);
        }
        SetExposureSeconds(t);
    }
    FHost.QueueFloat(cmExposure, t);
}

void TImagingModel::ExposureModeChange() {
    if (!Active()) return;
    TChangeScope scope(*this);
    // Read before the flag changes, as the field is interpreted by it: 500 ms must be taken as 0.5
    // s, not as 500 s. The duration stays the same, so no command is queued.
    const double s = ExposureSeconds();
    FExposureLE = FImaging.LongExposure.Checked;
    SetExposureUnit(FImaging, s);
    SetExposureUnit(FImagingCopy, s);
}

// Common path for gain and offset, where one value can be shown by a field and a slider or by a
// list. The control that changed supplies the value, the others follow under the fill guard, and a
// single command is queued.
void TImagingModel::ValueChange(TImagingMember Sender, TImagingMember Edit, TImagingMember Track,
                                TImagingMember List, int32_t Kind) {
    if (!Active()) return;
    TChangeScope scope(*this);
    TImagingControl& edit = FImaging.At(Edit);
    TImagingControl& track = FImaging.At(Track);
    const int32_t value = Sender == List    ? FImaging.At(List).ItemIndex
                          : Sender == Track ? track.IntValue()
                                            : edit.IntValue();
    {
        TFillGuard filling(*FFillingUI);
        // The sender is left alone, so that nothing is written back into a control in use.
        if (edit.Present && Sender != Edit) edit.SetValue(value);
        if (track.Present && Sender != Track) track.SetValue(value);
    }
    FHost.QueueInt(Kind, value);
}

void TImagingModel::GainChange(TImagingMember Sender) {
    ValueChange(Sender, imGainEdit, imGainTrack, imGainList, cmGain);
}

void TImagingModel::OffsetChange(TImagingMember Sender) {
    ValueChange(Sender, imOffsetEdit, imOffsetTrack, imOffsetList, cmOffset);
}

void TImagingModel::ReadoutModeChange() {
    if (!Active()) return;
    FHost.QueueInt(cmReadoutMode, FImaging.ReadoutList.ItemIndex);
}

void TImagingModel::BinningChange() {
    if (!Active()) return;
    FHost.QueueInt(cmBinning, FImaging.BinningList.ItemIndex + 1);
}

void TImagingModel::UsbBandwidthChange() {
    if (!Active() || !FUsbEdit.Present) return;
    // The value comes from the field after its limits were applied, so what is sent and stored
    // lies within the camera's range.
    const int32_t v = FUsbEdit.IntValue();
    FHost.QueueInt(cmUsbBandwidth, v);
    // Stored per camera name, so each model keeps its own bandwidth.
    const std::string key = UsbSettingKey(FCam.Info.Name);
    WriteSettings([&](TQxCustomIniFile& Ini) { Ini.WriteInteger("Native", key, v); });
}

void TImagingModel::VideoModeChange() {
    if (!Active()) return;
    const bool on = FImaging.VideoCheck.Checked;
    FHost.QueueBool(cmVideo, on);
    FHost.Log(on ? Translate("Live view: video stream (capture receives the stream frames)")
                 : Translate("Live view: repeated exposures"));
}

void TImagingModel::CoolerChange() {
    if (!Active()) return;
    const bool on = FImaging.CoolerCheck.Checked;
    // The target is queued ahead of the switch, so that the cooler starts towards the temperature
    // shown. Switching off sends no target.
    if (on && FImaging.TargetEdit.Present) FHost.QueueFloat(cmCoolerTarget, FImaging.TargetEdit.Value);
    FHost.QueueBool(cmCooler, on);
}

void TImagingModel::CoolerTargetChange() {
    // The target is sent whether or not the cooler is switched on.
    if (!Active() || !FImaging.TargetEdit.Present) return;
    FHost.QueueFloat(cmCoolerTarget, FImaging.TargetEdit.Value);
}

// Rate and warm-up choice are handed over and stored together, since SetCoolerRamp takes both; a
// change of either ends here.
void TImagingModel::CoolRateChange() {
    if (!Active() || !FCoolRateEdit.Present || !FWarmBeforeOffCheck.Present) return;
    const double rate = FCoolRateEdit.Value;
    const bool warm = FWarmBeforeOffCheck.Checked;
    FHost.SetCoolerRamp(rate, warm);
    WriteSettings([&](TQxCustomIniFile& Ini) {
        Ini.WriteFloat("Camera", "CoolRate", rate);
        Ini.WriteBool("Camera", "WarmBeforeOff", warm);
    });
}

void TImagingModel::RunHandler(TImagingMember Member) {
    switch (Member) {
    case imExposureEdit:
        ExposureChange();
        break;
    case imQuickExposure:
        QuickExposureChange();
        break;
    case imLongExposure:
        ExposureModeChange();
        break;
    case imGainEdit:
    case imGainTrack:
    case imGainList:
        // Three controls share this handler, so it is told which one changed and holds the new
        // value.
        GainChange(Member);
        break;
    case imOffsetEdit:
    case imOffsetTrack:
    case imOffsetList:
        OffsetChange(Member);
        break;
    case imReadoutList:
        ReadoutModeChange();
        break;
    case imBinningList:
        BinningChange();
        break;
    case imVideoCheck:
        VideoModeChange();
        break;
    case imCoolerCheck:
        CoolerChange();
        break;
    case imTargetEdit:
        CoolerTargetChange();
        break;
    default:
        break; // labels have no handler
    }
}

namespace {
// Copies the value alone, never limits, captions or enabled state. The setters of the receiving
// control still apply its own range.
void CopyValue(const TImagingControl& From, TImagingControl& To) {
    switch (To.Kind) {
    case ikEdit:
    case ikTrack:
        To.SetValue(From.Value);
        break;
    case ikList:
        To.SetItemIndex(From.ItemIndex);
        break;
    case ikCheck:
        To.Checked = From.Checked;
        break;
    case ikLabel:
        To.Caption = From.Caption;
        break;
    }
}

// Doubles can be compared exactly because both sets are built with the same decimals and limits,
// so equal inputs are rounded to equal values.
bool SameValue(const TImagingControl& A, const TImagingControl& B) {
    switch (A.Kind) {
    case ikEdit:
    case ikTrack:
        return A.Value == B.Value;
    case ikList:
        return A.ItemIndex == B.ItemIndex;
    case ikCheck:
        return A.Checked == B.Checked;
    case ikLabel:
        return A.Caption == B.Caption;
    }
    return true;
}
} // namespace

// Carries a change made in the copy to the master and then runs the handler as if the master had
// been changed. Labels are skipped, as they are not for input.
void TImagingModel::MirrorImagingControl(TImagingMember Member) {
    if (!Active()) return;
    TImagingControl& target = FImaging.At(Member);
    const TImagingControl& source = FImagingCopy.At(Member);
    if (!target.Present || !source.Present || target.Kind == ikLabel) return;
    TChangeScope scope(*this);
    {
        TFillGuard filling(*FFillingUI);
        CopyValue(source, target);
    }
    // Runs after the fill guard has ended, because this is a real change by the user and has to
    // reach the camera.
    RunHandler(Member);
}

// Value is read by the kind of control: the number for a field or slider, the row for a list, zero
// or non-zero for a check box. Numbers out of range are limited, and rows out of range become no
// selection.
void TImagingModel::UserChange(int Set, TImagingMember Member, double Value) {
    if (!FBuilt) return;
    TImagingControl& c = Controls(Set).At(Member);
    if (!c.Present) return;
    TChangeScope scope(*this);
    switch (c.Kind) {
    case ikEdit:
    case ikTrack:
        c.SetValue(Value);
        break;
    case ikList:
        c.SetItemIndex(int(Value));
        break;
    case ikCheck:
        c.Checked = Value != 0;
        break;
    case ikLabel:
        return;
    }
    // The copy has no handlers of its own, so its changes take the way through the master.
    if (Set == 0)
        RunHandler(Member);
    else
        MirrorImagingControl(Member);
}

void TImagingModel::UserChangeUsb(int32_t Value) {
    // The single controls are cleared together with the sets, so Present also answers whether a
    // camera's controls are built.
    if (!FUsbEdit.Present) return;
    TChangeScope scope(*this);
    FUsbEdit.SetValue(Value);
    UsbBandwidthChange();
}

void TImagingModel::UserChangeCoolRate(double Rate) {
    if (!FCoolRateEdit.Present) return;
    TChangeScope scope(*this);
    FCoolRateEdit.SetValue(Rate);
    CoolRateChange();
}

void TImagingModel::UserChangeWarmBeforeOff(bool On) {
    if (!FWarmBeforeOffCheck.Present) return;
    TChangeScope scope(*this);
    FWarmBeforeOffCheck.Checked = On;
    CoolRateChange();
}

// Runs from master to copy only; the opposite direction is MirrorImagingControl. During a fill it
// returns at once, so half-written values are not copied.
void TImagingModel::SyncImagingControls() {
    if (*FFillingUI || !FBuilt) return;
    // Within an open change scope the notification is left to the end of that scope.
    bool copied = false;
    {
        TFillGuard filling(*FFillingUI);
        for (int m = 0; m < imMemberCount; ++m) {
            const auto member = TImagingMember(m);
            const TImagingControl& from = FImaging.At(member);
            TImagingControl& to = FImagingCopy.At(member);
            if (!from.Present || !to.Present || SameValue(from, to)) continue;
            // An edit being typed in or a list that is open stays as the user has it.
            if (Views[1] && Views[1]->ImagingControlBusy(member)) continue;
            CopyValue(from, to);
            copied = true;
        }
    }
    // The timer calls this five times a second: the views are told only when something moved.
    if (copied && FDepth == 0) NotifyValues();
}

void TImagingModel::LockImagingControls(bool Locked) {
    TChangeScope scope(*this);
    // The cooler, its target and the temperature label are not in the list, so cooling can still
    // be changed while the exposure settings are locked.
    static constexpr TImagingMember locked[] = {
        imExposureEdit, imQuickExposure, imLongExposure, imGainEdit,    imOffsetEdit,  imGainTrack,
        imOffsetTrack,  imGainList,      imOffsetList,   imReadoutList, imBinningList, imVideoCheck};
    for (int set = 0; set < 2; ++set)
        for (TImagingMember m : locked)
            Controls(set).At(m).Enabled = !Locked;
    FUsbEdit.Enabled = !Locked;
    FHost.LockWindowControls(Locked);
}

// ---- settings from other parts of the program ----------------------------------------------

void TImagingModel::ApplyExposureSettings(double Seconds, int32_t Gain, int32_t Offset, int32_t Binning) {
    // Shows and sends settings that do not come from the user's controls. A negative gain or
    // offset, or a binning below 1, means to leave that value as it is.
    if (!FHost.HasCameraWorker() || !FHost.CameraConnected() || !FBuilt) return;
    TChangeScope scope(*this);
    TImagingControls& c = FImaging;
    const TCameraCaps& caps = FCam.Caps;
    // The values shown so far are noted before they are overwritten below; afterwards the
    // comparison would find no difference and send nothing.
    auto noted = [](const TImagingControl& List, const TImagingControl& Edit) {
        return List.Present ? List.ItemIndex : Edit.Present ? Edit.IntValue() : -1;
    };
    const int32_t notedGain = noted(c.GainList, c.GainEdit);
    const int32_t notedOffset = noted(c.OffsetList, c.OffsetEdit);
    const int32_t notedBin = c.BinningList.Present ? c.BinningList.ItemIndex + 1 : 0;
    const double s = ClampExposure(Seconds);
    {
        TFillGuard filling(*FFillingUI);
        SetExposureSeconds(s);
        auto show = [](int32_t V, TImagingControl& List, TImagingControl& Edit, TImagingControl& Track) {
            // The list is preset within its entries, so a number past the end selects the last
            // one.
            if (List.Present) List.SetItemIndex(PresetIndex(List.Count(), V));
            if (Edit.Present) Edit.SetValue(V);
            if (Track.Present) Track.SetValue(V);
        };
        if (Gain >= 0 && caps.HasGain) show(Gain, c.GainList, c.GainEdit, c.GainTrack);
        if (Offset >= 0 && caps.HasOffset) show(Offset, c.OffsetList, c.OffsetEdit, c.OffsetTrack);
        if (Binning >= 1 && c.BinningList.Present)
            c.BinningList.SetItemIndex(std::min(c.BinningList.Count() - 1, Binning - 1));
    }
    // The exposure is sent each time, while gain, offset and binning are sent only when they
    // differ from what was shown.
    FHost.QueueFloat(cmExposure, s);
    if (Gain >= 0 && caps.HasGain && Gain != notedGain) FHost.QueueInt(cmGain, Gain);
    if (Offset >= 0 && caps.HasOffset && Offset != notedOffset) FHost.QueueInt(cmOffset, Offset);
    // With MaxBinX = 4 a request for 8 becomes 4, and nothing is sent if 4 is already selected.
    if (Binning >= 1) {
        // The binning the camera will get is compared, so that asking again for the binning in
        // force sends nothing (a binning command also resets the region of interest).
        const int32_t bin = std::min(Binning, std::max(caps.MaxBinX, 1));
        if (bin != notedBin) FHost.QueueInt(cmBinning, bin);
    }
}

// Called in pairs: Starting notes the present exposure and binning and applies the focusing ones,
// the later call brings the noted ones back. Gain and offset are passed as -1 and stay untouched.
void TImagingModel::AutofocusExposure(double Seconds, int32_t Binning, bool Starting) {
    if (Starting) {
        FAfSavedExposure = FImaging.ExposureEdit.Present ? ExposureSeconds() : 0;
        FAfSavedBinning = FImaging.BinningList.Present ? FImaging.BinningList.ItemIndex + 1 : 0;
        // Without a time of its own the focusing keeps the current exposure and changes only the
        // binning.
        const double s = Seconds > 0 ? Seconds : FAfSavedExposure;
        if (s > 0) ApplyExposureSettings(s, -1, -1, Binning);
    } else if (FAfSavedExposure > 0) {
        // A noted exposure of 0 meant that there was no field to read, and then nothing is
        // restored; a noted binning of 0 leaves the binning alone.
        ApplyExposureSettings(FAfSavedExposure, -1, -1, FAfSavedBinning);
    }
}

// ---- warm-up ---------------------------------------------------------------------------------

bool TImagingModel::WarmUpBeforeClose(int32_t Action) {
    // True tells the caller to put off its action, which WarmUpStep performs later. A second
    // request while one is pending drops it and returns false, so that the caller goes ahead at
    // once.
    if (FWarmUpAction != 0) {
        FWarmUpAction = 0;
        FHost.Log(Translate("Warming up skipped"));
        return false;
    }
    if (!FHost.HasCameraWorker() || !FHost.CameraConnected()) return false;
    if (!FWarmBeforeOffCheck.Present || !FWarmBeforeOffCheck.Checked) return false;
    TCoolerStatus status;
    FHost.GetCoolerStatus(status);
    // Warming up needs a running cooler and a known temperature, and is not worth the wait from 19
    // °C up.
    if (!status.CoolerOn || std::isnan(status.Temperature) || status.Temperature >= 19) return false;
    {
        TChangeScope scope(*this);
        // Declared after the scope and therefore destroyed before it: the views are told only when
        // the fill has ended.
        TFillGuard filling(*FFillingUI);
        FImaging.CoolerCheck.Checked = false;
    }
    // Queued here because unticking the box under the fill guard runs no handler.
    FHost.QueueBool(cmCooler, false);
    FWarmUpAction = Action;
    FHost.Log(
        Action == 3
            ? Translate("Warming up the camera before closing the program – close again to quit at once")
            : Translate("Warming up the camera before disconnecting – disconnect again to disconnect "
                        "at once"));
    return true;
}

// Meant to be called repeatedly. It returns while the ramp is warming or the cooler still reports
// being on, and performs the postponed action in the first call after both are over.
void TImagingModel::WarmUpStep() {
    if (FWarmUpAction == 0) return;
    // Without a camera worker there is nothing left to wait for, and the postponed action is
    // dropped with it.
    if (!FHost.HasCameraWorker()) {
        FWarmUpAction = 0;
        return;
    }
    double target = 0;
    if (FHost.GetCoolerRamp(target) == crWarmingUp) return;
    TCoolerStatus status;
    FHost.GetCoolerStatus(status);
    if (status.CoolerOn) return;
    const int32_t action = FWarmUpAction;
    // Cleared before the action runs: closing can lead back into WarmUpBeforeClose, which would
    // take a pending action for a second request.
    FWarmUpAction = 0;
    switch (action) {
    case 1:
        FHost.CloseCamera();
        break;
    case 2:
        FHost.DisconnectAll();
        break;
    case 3:
        FHost.CloseWindow();
        break;
    default:
        break;
    }
}

// ---- keys ------------------------------------------------------------------------------------

std::string TImagingModel::QhyWheelFilterNames() {
    // Serves both as the default for a missing key and as the result when the file cannot be read.
    std::string names = "L,R,G,B,Ha,OIII,SII";
    try {
        TQxIniFile ini(FHost.SettingsFile());
        names = ini.ReadString("Native", "QHYCFW", names);
    } catch (const std::exception& e) {
        FHost.Log(SettingsFailureText(FHost.SettingsFile(), e.what()));
    }
    return names;
}

// Makes a camera name usable as a key: "Cam=A]" becomes "USB Cam_A)". Reading and writing must
// both go through here, or the stored value would not be found again.
std::string TImagingModel::UsbSettingKey(const std::string& CameraName) {
    std::string key = "USB " + CameraName;
    for (char& ch : key) {
        const auto u = uint8_t(ch);
        // An equals sign would end the key and a line break would split the entry. The unsigned
        // value keeps UTF-8 bytes above 127 from counting as negative and being replaced.
        if (ch == '=' || u < 32 || u == 127)
            ch = '_';
        else if (ch == ']')
            ch = ')';
    }
    // The settings file trims the blanks around a key when it writes it; the key read back
    // must be the one stored.
    size_t b = 0, e = key.size();
    // A name ending in a blank is stored without it, and an empty name leaves just "USB".
    while (b < e && key[b] == ' ')
        ++b;
    while (e > b && key[e - 1] == ' ')
        --e;
    return key.substr(b, e - b);
}
