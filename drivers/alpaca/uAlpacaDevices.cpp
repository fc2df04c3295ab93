/*
 * Drives an Alpaca telescope, focuser and filter wheel through one TAlpacaDevice each. Connect
 * makes a fresh device object, sends "connected" true and then reads the capabilities that later
 * calls depend on, so it has to run before anything else. Later requests go through Again with the
 * operation as a lambda, so that one refused with "not connected" can be repeated from its start.
 * Required members are read with Get calls, whose refusal raises; the AlpacaOpt reads turn a
 * refusal into a default and still pass on a lost connection. Disconnect clears FConnected but
 * keeps the device object.
 */
#include "alpaca/uAlpacaDevices.h"

#include <cmath>
#include <fmt/printf.h>
#include <limits>

#include "uTranslate.h"

namespace {

// Stands for "the device gave no value" in optional readings; test it with std::isnan, as NaN
// compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Description(const std::string& Host, int32_t Port, int32_t Number) {
    return fmt::sprintf(Translate("Alpaca %s:%d #%d"), Host, Port, Number);
}

// The pointer is empty only until the first Connect. After Disconnect the object is still there,
// so a call then goes out to the server instead of failing here.
TAlpacaDevice& Require(std::unique_ptr<TAlpacaDevice>& Device, const std::string& Description) {
    if (!Device) throw EDeviceError(fmt::sprintf(Translate("%s is not connected"), Description));
    return *Device;
}

// PUT "connected" false; the answer does not matter, the driver is disconnected either way.
void TellDisconnect(std::unique_ptr<TAlpacaDevice>& Device) {
    // With no device there is nobody to tell, so Disconnect may be called before any Connect.
    if (!Device) return;
    try {
        Device->PutBool("connected", "Connected", false);
    } catch (const std::exception&) {
    }
}

} // namespace

// A server that ended and started again knows a device that was connected as not connected, and
// refuses everything with 0x407 until it is connected anew. The driver then connects it once
// more and repeats what it asked, once; the line for the log says so, so that an unattended run
// shows why its GoTo or focus step went on. Any other failure, and a second refusal, go to the
// caller as they came.
template <class F>
auto TAlpacaRevival::Run(TAlpacaDevice& Device, bool Connected, const char* What, F&& Operation)
    -> decltype(Operation()) {
    try {
        return Operation();
    } catch (const EAlpacaError& e) {
        // Connected false means the caller has not connected the device or has disconnected it on
        // purpose; connecting it again here would undo that.
        if (e.ErrorNumber != aeRemoteNotConnected || !Connected) throw;
    }
    // This stands outside the try, so a failure to connect again reaches the caller in place of
    // the first refusal, and neither the log line nor the repeat happens.
    Device.PutBool("connected", "Connected", true);
    FLog.push_back(fmt::sprintf(
        Translate("The Alpaca server answered \"not connected\" (restarted?): connected again, %s repeated"),
        What));
    // Operation runs a second time from its beginning, so it must hold everything that has to be
    // read or computed anew and nothing that may be done only once.
    return Operation();
}

// Appends to Lines without clearing it, then empties the log, so that a line is handed out once.
void TAlpacaRevival::FetchLog(std::vector<std::string>& Lines) {
    Lines.insert(Lines.end(), FLog.begin(), FLog.end());
    FLog.clear();
}

namespace {

// With WithDescription false, Description and InterfaceVersion of Info keep the values they had.
void ReadIdentity(TAlpacaDevice& D, TDeviceInfo& Info, const char* DefaultName, bool WithDescription) {
    Info.Name = AlpacaOptString(D, "name", DefaultName);
    if (WithDescription) Info.Description = AlpacaOptString(D, "description", "");
    Info.DriverInfo = AlpacaOptString(D, "driverinfo", "");
    Info.DriverVersion = AlpacaOptString(D, "driverversion", "");
    if (WithDescription) Info.InterfaceVersion = AlpacaOptInt(D, "interfaceversion", 1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Mount

TAlpacaMount::TAlpacaMount(const std::string& AHost, int32_t APort, int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceNumber(ADeviceNumber) {}

std::string TAlpacaMount::GetDescription() { return Description(Host, Port, DeviceNumber); }

TAlpacaDevice& TAlpacaMount::Dev() { return Require(Device, GetDescription()); }

void TAlpacaMount::Connect() {
    Device = std::make_unique<TAlpacaDevice>(Host, Port, "telescope", DeviceNumber);
    FConnected = false;
    ResetCaps();
    Rates = TMountRates{};
    TAlpacaDevice& d = *Device;
    // This must come before the optional reads: a device that is not connected would refuse them,
    // and the refusals would pass for missing capabilities.
    d.PutBool("connected", "Connected", true);
    FConnected = true;

    ReadIdentity(d, Info, "Alpaca mount", true);
    Caps.CanSlew = AlpacaOptBool(d, "canslewasync", false);
    Caps.CanSync = AlpacaOptBool(d, "cansync", false);
    Caps.CanAbortSlew = Caps.CanSlew;
    Caps.CanPark = AlpacaOptBool(d, "canpark", false);
    Caps.CanUnpark = AlpacaOptBool(d, "canunpark", false);
    Caps.CanFindHome = AlpacaOptBool(d, "canfindhome", false);
    Caps.CanSetTracking = AlpacaOptBool(d, "cansettracking", false);
    Caps.CanPulseGuide = AlpacaOptBool(d, "canpulseguide", false);
    if (Caps.CanPulseGuide) {
        Caps.GuideRateRA = PositiveOrNaN(AlpacaOptFloat(d, "guideraterightascension", kNaN));
        Caps.GuideRateDec = PositiveOrNaN(AlpacaOptFloat(d, "guideratedeclination", kNaN));
    }
    // Anything but a JSON true counts as "cannot move". A refusal gives false too, while a failed
    // transfer or a malformed reply ends Connect.
    auto canMove = [&](int axis) {
        try {
            const nlohmann::json v = d.Get("canmoveaxis", fmt::sprintf("Axis=%d", axis));
            return v.is_boolean() && v.get<bool>();
        } catch (const EAlpacaError& e) {
            if (e.DeviceAnswered()) return false;
            throw;
        }
    };
    // Both axes have to be movable. When axis 0 is not, axis 1 is not asked.
    Caps.CanMoveAxis = canMove(0) && canMove(1);

    Caps.SiteLatitude = AlpacaOptFloat(d, "sitelatitude", kNaN);
    Caps.SiteLongitude = AlpacaOptFloat(d, "sitelongitude", kNaN);
    // Found out by trying a read: the NaN default shows that the device refused it.
    Caps.HasAltAz = !std::isnan(AlpacaOptFloat(d, "altitude", kNaN));
    // The default -2 lies outside ASCOM's pier sides -1, 0 and 1, so a mount that answers -1
    // (unknown) still counts as having the property.
    Caps.HasSideOfPier = AlpacaOptInt(d, "sideofpier", -2) != -2;
    // ASCOM's code 2 is J2000. A mount that refuses the read gets 1, topocentric, and so false.
    Caps.UsesJ2000 = AlpacaOptInt(d, "equatorialsystem", 1) == 2;
    // Code 0 is the alt-azimuth alignment; the default -1 keeps a mount that does not tell from
    // being taken for one.
    Caps.AltAzMount = AlpacaOptInt(d, "alignmentmode", -1) == 0;

    // A list the device refuses stays empty; a lost connection fails the connection.
    auto optList = [&](const char* method, const std::string& params) {
        try {
            return d.Get(method, params);
        } catch (const EAlpacaError& e) {
            if (e.DeviceAnswered()) return nlohmann::json();
            throw;
        }
    };
    std::vector<int32_t> codes;
    const nlohmann::json rates = optList("trackingrates", std::string());
    if (rates.is_array())
        for (const auto& e : rates)
            if (e.is_number_integer()) codes.push_back(e.get<int32_t>());
    std::vector<TRateRange> ranges;
    bool noAxisRates = false;
    if (Caps.CanMoveAxis) {
        const nlohmann::json axis = optList("axisrates", "Axis=0");
        if (axis.is_array())
            for (const auto& e : axis) {
                if (!e.is_object()) continue;
                // A limit that is missing or not a number keeps the default of TRateRange, and the
                // entry still counts as a range.
                TRateRange r;
                if (e.contains("Minimum") && e["Minimum"].is_number()) r.Minimum = e["Minimum"].get<double>();
                if (e.contains("Maximum") && e["Maximum"].is_number()) r.Maximum = e["Maximum"].get<double>();
                ranges.push_back(r);
            }
        // An empty list is the mount saying that its axes cannot be moved; a refused read only
        // leaves the ranges unknown, and the standard multiples are offered.
        noAxisRates = axis.is_array() && ranges.empty();
    }
    BuildMountRates(Rates, codes, ranges);
    if (noAxisRates) {
        Rates.AxisRates.clear();
        Rates.AxisNames.clear();
    }
    // Without a list of drive rates from the mount there is nothing to choose: the menu stays
    // empty and SetTrackingRate does nothing, rather than sending a code the mount never offered.
    if (!codes.empty()) Caps.TrackingRateNames = Rates.TrackingNames;
    Caps.AxisRateNames = Rates.AxisNames;
    // Runs after the lists are final. With "axisrates" answered by [], AxisNames is empty,
    // CanMoveAxis becomes false and AbortSlew sends no "moveaxis".
    if (Caps.AxisRateNames.empty()) Caps.CanMoveAxis = false;
}

void TAlpacaMount::Disconnect() {
    TellDisconnect(Device);
    FConnected = false;
}

void TAlpacaMount::GetStatus(TMountStatus& Status) {
    // The first read is a required one: a forgotten connection shows there, before an optional
    // read could take its default for the refusal.
    Again("rightascension", [&] { ReadStatus(Status); });
}

void TAlpacaMount::ReadStatus(TMountStatus& Status) {
    TAlpacaDevice& d = Dev();
    // Each property is a request of its own. "Slewing" comes first, so that a status saying the
    // mount stands still carries the position it stopped at, never one read during the slew's
    // last step (which a follower would take for a jump of the mount).
    Status.Slewing = AlpacaOptBool(d, "slewing", false);
    // The first read that raises on a refusal. After a server restart Slewing has just taken its
    // default false; the error raised here has the whole of ReadStatus repeated, which reads
    // Slewing again.
    Status.RA = d.GetFloat("rightascension");
    Status.Dec = d.GetFloat("declination");
    // Needs both coordinates, as it converts them as a pair.
    FromMountCoords(Status.RA, Status.Dec);
    if (Caps.HasAltAz) {
        Status.Altitude = AlpacaOptFloat(d, "altitude", kNaN);
        Status.Azimuth = AlpacaOptFloat(d, "azimuth", kNaN);
    } else {
        Status.Altitude = Status.Azimuth = kNaN;
    }
    Status.SiderealTime = AlpacaOptFloat(d, "siderealtime", kNaN);
    Status.Tracking = AlpacaOptBool(d, "tracking", false);
    // The capability is tested first, which saves a request per status for a mount that cannot
    // park.
    Status.AtPark = Caps.CanPark && AlpacaOptBool(d, "atpark", false);
    Status.AtHome = Caps.CanFindHome && AlpacaOptBool(d, "athome", false);
    Status.SideOfPier = Caps.HasSideOfPier ? PierSideFromAscom(AlpacaOptInt(d, "sideofpier", -1)) : spUnknown;
    const int32_t index = TrackingRateIndex(Rates, AlpacaOptInt(d, "trackingrate", -1));
    // Without a rate list from the mount TrackingRateNames is empty, so even index 0 gives -1: the
    // index reported has a name to show.
    Status.TrackingRate = index < int32_t(Caps.TrackingRateNames.size()) ? index : -1;
    Status.IsPulseGuiding = Caps.CanPulseGuide && AlpacaOptBool(d, "ispulseguiding", false);
}

void TAlpacaMount::SlewTo(double RA, double Dec) {
    // Converted and formatted once, outside the repeated part, so that a repeat sends the same
    // coordinates and does not convert them twice.
    ToMountCoords(RA, Dec);
    const std::string params =
        "RightAscension=" + AlpacaFormatFloat(RA) + "&Declination=" + AlpacaFormatFloat(Dec);
    Again("slewtocoordinatesasync", [&] { Dev().Put("slewtocoordinatesasync", params); });
}

void TAlpacaMount::SyncTo(double RA, double Dec) {
    ToMountCoords(RA, Dec);
    const std::string params =
        "RightAscension=" + AlpacaFormatFloat(RA) + "&Declination=" + AlpacaFormatFloat(Dec);
    Again("synctocoordinates", [&] { Dev().Put("synctocoordinates", params); });
}

void TAlpacaMount::AbortSlew() {
    // Taken outside the attempts, so a mount without a device object raises at once.
    TAlpacaDevice& d = Dev();
    std::string first;
    // Collects the error instead of raising it, so that a refused "abortslew" does not keep the
    // axis stops from being sent. Only the first message is kept.
    auto attempt = [&](const char* method, const std::string& params) {
        try {
            Again(method, [&] { d.Put(method, params); });
        } catch (const std::exception& e) {
            if (first.empty()) first = e.what();
        }
    };
    attempt("abortslew", std::string());
    if (Caps.CanMoveAxis) {
        // Rate 0 stops an axis. Both axes are stopped, since an axis motion may be under way
        // without a slew.
        attempt("moveaxis", "Axis=0&Rate=0");
        attempt("moveaxis", "Axis=1&Rate=0");
    }
    if (!first.empty()) throw EDeviceError(first);
}

void TAlpacaMount::MoveAxis(int32_t Direction, bool On, int32_t RateIndex) {
    Again("moveaxis", [&] { StartAxis(Direction, On, RateIndex); });
}

void TAlpacaMount::StartAxis(int32_t Direction, bool On, int32_t RateIndex) {
    TAlpacaDevice& d = Dev();
    int32_t pier = spUnknown;
    // The pier side is asked only for north and south. If the server has forgotten the connection,
    // this optional read gives -1, but the "moveaxis" below then raises and the repeat of
    // StartAxis reads the side anew.
    if ((Direction == mdNorth || Direction == mdSouth) && Caps.HasSideOfPier)
        pier = PierSideFromAscom(AlpacaOptInt(d, "sideofpier", -1));
    int32_t axis = 0;
    double rate = 0;
    AxisMotionFor(Rates, Direction, On, RateIndex, pier, axis, rate);
    // AlpacaFormatFloat gives the rate its '.' whatever the locale.
    d.Put("moveaxis", fmt::sprintf("Axis=%d&", axis) + "Rate=" + AlpacaFormatFloat(rate));
}

void TAlpacaMount::PulseGuide(int32_t Direction, int32_t DurationMs) {
    if (!Caps.CanPulseGuide) throw EDeviceError(Translate("Mount does not support pulse guiding"));
    const std::string params = fmt::sprintf("Direction=%d&Duration=%d", Direction, DurationMs);
    Again("pulseguide", [&] { Dev().Put("pulseguide", params); });
}

void TAlpacaMount::SetTracking(bool On) {
    Again("tracking", [&] { Dev().PutBool("tracking", "Tracking", On); });
}

void TAlpacaMount::SetTrackingRate(int32_t Index) {
    // Both lists bound the index: TrackingRateNames stays empty when the mount offered no rates,
    // whatever TrackingCodes holds.
    if (Index < 0 || Index >= int32_t(Rates.TrackingCodes.size()) ||
        Index >= int32_t(Caps.TrackingRateNames.size()))
        return;
    // The menu index is not the code on the wire. With codes 0 and 2 in that order, index 1 sends
    // 2.
    const int32_t code = Rates.TrackingCodes[size_t(Index)];
    Again("trackingrate", [&] { Dev().PutInt("trackingrate", "TrackingRate", code); });
}

void TAlpacaMount::Park() {
    Again("park", [&] { Dev().Put("park"); });
}
void TAlpacaMount::Unpark() {
    Again("unpark", [&] { Dev().Put("unpark"); });
}
void TAlpacaMount::FindHome() {
    Again("findhome", [&] { Dev().Put("findhome"); });
}

// ---------------------------------------------------------------------------------------------
// Focuser

TAlpacaFocuser::TAlpacaFocuser(const std::string& AHost, int32_t APort, int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceNumber(ADeviceNumber) {}

std::string TAlpacaFocuser::GetDescription() { return Description(Host, Port, DeviceNumber); }

TAlpacaDevice& TAlpacaFocuser::Dev() { return Require(Device, GetDescription()); }

void TAlpacaFocuser::Connect() {
    Device = std::make_unique<TAlpacaDevice>(Host, Port, "focuser", DeviceNumber);
    FConnected = false;
    ResetCaps();
    TAlpacaDevice& d = *Device;
    d.PutBool("connected", "Connected", true);
    FConnected = true;

    ReadIdentity(d, Info, "Alpaca focuser", true);
    // These two are required: a focuser that refuses either makes Connect raise.
    Absolute = d.GetBool("absolute");
    MaxStep = d.GetInt("maxstep");
    // Needs MaxStep from the line above; a focuser that names no limit for one move may travel its
    // whole range at once.
    MaxIncrement = AlpacaOptInt(d, "maxincrement", MaxStep);
    StepSize = AlpacaOptFloat(d, "stepsize", kNaN);
    // Decided once here, so that GetStatus does not ask a focuser without a sensor on every call.
    HasTemperature = AlpacaCanRead(d, "temperature");
    CanTempComp = AlpacaOptBool(d, "tempcompavailable", false);
    // Set without asking the device; one that cannot halt refuses the request, and Halt passes
    // that on.
    CanHalt = true;
    Position = 0;
}

void TAlpacaFocuser::Disconnect() {
    TellDisconnect(Device);
    FConnected = false;
}

void TAlpacaFocuser::Move(int32_t Value) {
    Again("move", [&] { Dev().PutInt("move", "Position", Value); });
}

void TAlpacaFocuser::GetStatus(TFocuserStatus& Status) {
    // Position and ismoving are required reads, made before the optional ones.
    Again("position", [&] {
        TAlpacaDevice& d = Dev();
        // A relative focuser is not asked for its position; the stored Position is reported
        // instead.
        Status.Position = Absolute ? d.GetInt("position") : Position;
        Status.IsMoving = d.GetBool("ismoving");
        Status.Temperature = HasTemperature ? AlpacaOptFloat(d, "temperature", kNaN) : kNaN;
        Status.TempComp = CanTempComp && AlpacaOptBool(d, "tempcomp", false);
    });
}

void TAlpacaFocuser::Halt() {
    Again("halt", [&] { Dev().Put("halt"); });
}

void TAlpacaFocuser::SetTempComp(bool On) {
    Again("tempcomp", [&] { Dev().PutBool("tempcomp", "TempComp", On); });
}

// ---------------------------------------------------------------------------------------------
// Filter wheel

TAlpacaFilterWheel::TAlpacaFilterWheel(const std::string& AHost, int32_t APort, int32_t ADeviceNumber)
    : Host(AHost), Port(APort), DeviceNumber(ADeviceNumber) {}

std::string TAlpacaFilterWheel::GetDescription() { return Description(Host, Port, DeviceNumber); }

TAlpacaDevice& TAlpacaFilterWheel::Dev() { return Require(Device, GetDescription()); }

void TAlpacaFilterWheel::Connect() {
    Device = std::make_unique<TAlpacaDevice>(Host, Port, "filterwheel", DeviceNumber);
    FConnected = false;
    Names.clear();
    FocusOffsets.clear();
    TAlpacaDevice& d = *Device;
    d.PutBool("connected", "Connected", true);
    FConnected = true;

    ReadIdentity(d, Info, "Alpaca filter wheel", false);
    // Required, unlike the offsets below: without names Connect raises.
    Names = d.GetStringList("names");
    try {
        const nlohmann::json offsets = d.Get("focusoffsets");
        if (offsets.is_array())
            for (const auto& e : offsets) {
                // Stops instead of skipping, since an offset belongs to the slot of the same
                // index. From 10, null, 30 only the 10 is kept; skipping would give slot 1 the
                // offset of slot 2.
                if (!e.is_number()) break;
                FocusOffsets.push_back(int32_t(std::lrint(e.get<double>())));
            }
    } catch (const EAlpacaError& e) {
        // A wheel that refuses the offsets is used without them; a lost connection ends Connect.
        if (!e.DeviceAnswered()) throw;
    }
    // Slots count from 0 and the substitute names from 1, so a blank name in slot 0 becomes
    // "Filter 1".
    for (size_t i = 0; i < Names.size(); ++i)
        if (TrimText(Names[i]).empty()) Names[i] = fmt::sprintf(Translate("Filter %d"), int32_t(i + 1));
}

void TAlpacaFilterWheel::Disconnect() {
    TellDisconnect(Device);
    FConnected = false;
}

int32_t TAlpacaFilterWheel::GetPosition() {
    // The value is passed on unchanged, including the -1 with which ASCOM reports a wheel in
    // motion.
    return Again("position", [&] { return Dev().GetInt("position"); });
}

void TAlpacaFilterWheel::SetPosition(int32_t Slot) {
    // Slot counts from 0, the same as the index into Names and FocusOffsets.
    Again("position", [&] { Dev().PutInt("position", "Position", Slot); });
}
