/*
 * Runs mounts, filter wheels and focusers through late-bound ASCOM drivers. For each device,
 * Connect creates the driver object, switches the connection on and then reads what the driver can
 * do into fields that the later methods consult, so it must come before them. Members that are
 * needed raise when they fail, while optional ones fall back to a default. Disconnect tells the
 * driver and drops the object; ThreadDetach drops whatever is left and ends COM for the thread, so
 * it belongs last.
 */
#include "ascom/uAscomDevices.h"

#include <cmath>
#include <limits>

#include <fmt/printf.h>

#include "ascom/uAscomCamera.h"
#include "uTranslate.h"

namespace {

// Stands for a number the driver did not supply. NaN is unequal even to itself, so test for it
// with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The object has to go before COM is uninitialised, since it may not be released afterwards.
// Resetting the flag keeps a second call from ending COM twice.
void ReleaseDriver(TOleVariant& Driver, bool& ComInitialized) {
    Driver.Clear();
    if (ComInitialized) AscomCoUninitialize();
    ComInitialized = false;
}

// Tells the driver to disconnect, ignoring its answer, and releases it.
void DisconnectDriver(TOleVariant& Driver, bool& IsConnected, const char* Member) {
    // Connect sets the flag once the driver has accepted the connection. When a first Connect
    // fails before that, this returns at once, and the next Connect or ThreadDetach releases the
    // object.
    if (!IsConnected) return;
    try {
        AscomPut(Driver, Member, TOleVariant(false));
    } catch (...) {
    }
    // Reached even when the write failed, so a driver that has gone away still ends up
    // disconnected and released.
    IsConnected = false;
    Driver.Clear();
}

// The property's text, or Current when the read fails.
std::string ReadTextOr(const TOleVariant& Driver, const std::string& Name, const std::string& Current) {
    try {
        // Any failure gives Current, a lost connection included, so the result does not show
        // whether the driver is still there.
        return AscomGetValue(Driver, Name).AsString();
    } catch (const std::exception&) {
        return Current;
    }
}

void CallNoArgs(const TOleVariant& Driver, const std::string& Name) {
    TOleVariant r;
    AscomCall(r, Driver, Name);
}

} // namespace

// Returns true or raises. S_FALSE, meaning the thread was already initialised, is not negative and
// passes; COM wants it balanced by an uninitialise as well.
bool AscomComInit() {
    const int32_t r = AscomCoInitialize();
    if (r < 0) throw EDeviceError(fmt::sprintf(Translate("CoInitializeEx failed (0x%.8x)"), uint32_t(r)));
    return true;
}

void CreateAscomDriver(TOleVariant& V, const std::string& ProgID) {
    try {
        // V is assigned only on success. Whatever the creation raises leaves as EDeviceError, with
        // a text that names the driver.
        V = AscomCreateObject(ProgID);
    } catch (const std::exception& e) {
        throw EDeviceError(AscomCreateFailureText(ProgID, e));
    }
}

// ---------------------------------------------------------------------------------------------
// Mount

bool TAscomMount::GetBool(const std::string& Name, bool Default) {
    // Default also covers a value that does not convert and a lost connection, so false may mean
    // either "no" or "not readable".
    try {
        return AscomGetValue(Driver, Name).AsBool();
    } catch (const std::exception&) {
        return Default;
    }
}

// To tell a failed read from a real answer, pass a Default the property cannot have, as Connect
// does with -2 for "SideOfPier".
int32_t TAscomMount::GetInt(const std::string& Name, int32_t Default) {
    try {
        return AscomGetValue(Driver, Name).AsInt();
    } catch (const std::exception&) {
        return Default;
    }
}

double TAscomMount::GetFloat(const std::string& Name, double Default) {
    try {
        return AscomGetValue(Driver, Name).AsDouble();
    } catch (const std::exception&) {
        return Default;
    }
}

std::string TAscomMount::GetStr(const std::string& Name, const std::string& Default) {
    return ReadTextOr(Driver, Name, Default);
}

// "CanMoveAxis" takes the axis as an argument, so it needs AscomCall and not a property read. Axis
// 0 is the primary axis and 1 the secondary; a failure counts as unable to move.
bool TAscomMount::AxisCanMove(int32_t Axis) {
    try {
        TOleVariant r;
        AscomCall(r, Driver, "CanMoveAxis", {TOleVariant(Axis)});
        return r.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

void TAscomMount::ThreadDetach() {
    // This does not write "Connected" to the driver. Disconnect must run first if the driver is to
    // be told, because afterwards there is no object left to call.
    ReleaseDriver(Driver, ComInitialized);
}

void TAscomMount::Connect() {
    ResetCaps();
    // Releases the old object before the new one is created; otherwise both would exist at once
    // during the assignment.
    Driver.Clear();
    CreateAscomDriver(Driver, ProgID);
    AscomPut(Driver, "Connected", TOleVariant(true));
    // Set directly after the driver accepts, so that Disconnect can still reach it if a later step
    // raises.
    IsConnected = true;
    Info.Name = GetStr("Name", ProgID);
    Info.Description = GetStr("Description", "");
    Info.DriverInfo = GetStr("DriverInfo", "");
    Info.DriverVersion = GetStr("DriverVersion", "");
    Info.InterfaceVersion = GetInt("InterfaceVersion", 1);
    // SlewTo uses the asynchronous slew alone, so that capability is the one that counts.
    Caps.CanSlew = GetBool("CanSlewAsync", false);
    Caps.CanSync = GetBool("CanSync", false);
    // ASCOM has no property for this, so it is inferred from the ability to slew.
    Caps.CanAbortSlew = Caps.CanSlew;
    Caps.CanPark = GetBool("CanPark", false);
    Caps.CanUnpark = GetBool("CanUnpark", false);
    Caps.CanFindHome = GetBool("CanFindHome", false);
    Caps.CanSetTracking = GetBool("CanSetTracking", false);
    Caps.CanPulseGuide = GetBool("CanPulseGuide", false);
    if (Caps.CanPulseGuide) {
        Caps.GuideRateRA = PositiveOrNaN(GetFloat("GuideRateRightAscension", kNaN));
        Caps.GuideRateDec = PositiveOrNaN(GetFloat("GuideRateDeclination", kNaN));
    }
    // Both axes are needed; if axis 0 cannot move, axis 1 is not asked. The end of this method
    // withdraws the capability when no axis rate results.
    Caps.CanMoveAxis = AxisCanMove(0) && AxisCanMove(1);
    Caps.SiteLatitude = GetFloat("SiteLatitude", kNaN);
    Caps.SiteLongitude = GetFloat("SiteLongitude", kNaN);
    // Whether "Altitude" can be read decides this; the value itself is dropped and read anew by
    // GetStatus.
    Caps.HasAltAz = !std::isnan(GetFloat("Altitude", kNaN));
    // ASCOM uses -1 for an unknown pier side, so -2 is left to mark a property that cannot be
    // read.
    Caps.HasSideOfPier = GetInt("SideOfPier", -2) != -2;
    // In ASCOM's numbering 2 is J2000 and 1 is topocentric, which is assumed when the driver does
    // not say.
    Caps.UsesJ2000 = GetInt("EquatorialSystem", 1) == 2;
    // 0 is ASCOM's alt-azimuth alignment; the default -1 matches no mode.
    Caps.AltAzMount = GetInt("AlignmentMode", -1) == 0;

    std::vector<int32_t> codes;
    // The tracking rates are optional: a driver without them leaves the list empty and Connect
    // goes on.
    try {
        TOleVariantArray items;
        ReadAscomCollection(items, AscomGetValue(Driver, "TrackingRates"));
        codes.assign(items.size(), 0);
        for (size_t i = 0; i < items.size(); ++i)
            codes[i] = items[i].AsInt();
    } catch (const std::exception&) {
    }
    std::vector<TRateRange> ranges;
    if (Caps.CanMoveAxis) {
        try {
            TOleVariant coll;
            // Only axis 0 is asked for its ranges. The Rates built from them serve MoveAxis in
            // every direction.
            AscomCall(coll, Driver, "AxisRates", {TOleVariant(int32_t(0))});
            TOleVariantArray items;
            ReadAscomCollection(items, coll);
            ranges.assign(items.size(), TRateRange{});
            for (size_t i = 0; i < items.size(); ++i) {
                // Each item is itself an automation object with two properties, so every range
                // costs two further calls.
                ranges[i].Minimum = AscomGetValue(items[i], "Minimum").AsDouble();
                ranges[i].Maximum = AscomGetValue(items[i], "Maximum").AsDouble();
            }
        } catch (const std::exception&) {
        }
    }
    BuildMountRates(Rates, codes, ranges);
    Caps.TrackingRateNames = Rates.TrackingNames;
    Caps.AxisRateNames = Rates.AxisNames;
    // Without a rate to offer there is nothing to move at. This also makes AbortSlew leave out its
    // axis stops.
    if (Caps.AxisRateNames.empty()) Caps.CanMoveAxis = false;
}

void TAscomMount::Disconnect() {
    DisconnectDriver(Driver, IsConnected, "Connected");
}

void TAscomMount::GetStatus(TMountStatus& Status) {
    Status = TMountStatus{};
    // The coordinates are read without a default: if the driver fails here, the caller gets the
    // error, while the optional readings below fall back.
    Status.RA = AscomGetValue(Driver, "RightAscension").AsDouble();
    Status.Dec = AscomGetValue(Driver, "Declination").AsDouble();
    FromMountCoords(Status.RA, Status.Dec);
    if (Caps.HasAltAz) {
        Status.Altitude = GetFloat("Altitude", kNaN);
        Status.Azimuth = GetFloat("Azimuth", kNaN);
    }
    Status.SiderealTime = GetFloat("SiderealTime", kNaN);
    Status.Slewing = GetBool("Slewing", false);
    Status.Tracking = GetBool("Tracking", false);
    // The capability is tested first, so a driver is not asked on each poll for something it
    // lacks.
    Status.AtPark = Caps.CanPark && GetBool("AtPark", false);
    Status.AtHome = Caps.CanFindHome && GetBool("AtHome", false);
    Status.SideOfPier = Caps.HasSideOfPier ? PierSideFromAscom(GetInt("SideOfPier", -1)) : spUnknown;
    Status.TrackingRate = TrackingRateIndex(Rates, GetInt("TrackingRate", -1));
    Status.IsPulseGuiding = Caps.CanPulseGuide && GetBool("IsPulseGuiding", false);
}

void TAscomMount::SlewTo(double RA, double Dec) {
    // RA and Dec are by-value parameters, so converting them in place leaves the caller's numbers
    // alone.
    ToMountCoords(RA, Dec);
    TOleVariant r;
    // The call returns while the mount is still moving; Slewing in GetStatus shows when it has
    // finished.
    AscomCall(r, Driver, "SlewToCoordinatesAsync", {TOleVariant(RA), TOleVariant(Dec)});
}

void TAscomMount::SyncTo(double RA, double Dec) {
    ToMountCoords(RA, Dec);
    TOleVariant r;
    AscomCall(r, Driver, "SyncToCoordinates", {TOleVariant(RA), TOleVariant(Dec)});
}

void TAscomMount::AbortSlew() {
    // Every stop is tried even after one has failed, and the first error is raised at the end.
    // Raising at once could leave an axis running.
    std::string firstError;
    try {
        CallNoArgs(Driver, "AbortSlew");
    } catch (const std::exception& e) {
        firstError = e.what();
    }
    if (Caps.CanMoveAxis)
        for (int32_t axis = 0; axis <= 1; ++axis) {
            try {
                TOleVariant r;
                // Rate 0 ends a motion that was started by MoveAxis.
                AscomCall(r, Driver, "MoveAxis", {TOleVariant(axis), TOleVariant(0.0)});
            } catch (const std::exception& e) {
                if (firstError.empty()) firstError = e.what();
            }
        }
    if (!firstError.empty()) throw EDeviceError(firstError);
}

void TAscomMount::MoveAxis(int32_t Direction, bool On, int32_t RateIndex) {
    int32_t pier = spUnknown;
    // The pier side is asked only for north and south, and afresh on each call, because it changes
    // when the mount flips.
    if (Caps.HasSideOfPier && (Direction == mdNorth || Direction == mdSouth))
        pier = PierSideFromAscom(GetInt("SideOfPier", -1));
    int32_t axis = 0;
    double rate = 0;
    // Fills in axis and rate. Stopping takes the same path, with On false, and also ends in a
    // "MoveAxis" call.
    AxisMotionFor(Rates, Direction, On, RateIndex, pier, axis, rate);
    TOleVariant r;
    AscomCall(r, Driver, "MoveAxis", {TOleVariant(axis), TOleVariant(rate)});
}

void TAscomMount::PulseGuide(int32_t Direction, int32_t DurationMs) {
    if (!Caps.CanPulseGuide) throw EDeviceError(Translate("Mount does not support pulse guiding"));
    TOleVariant r;
    // Direction is handed over unchanged, so it must already follow ASCOM's guide directions: 0
    // north, 1 south, 2 east, 3 west.
    AscomCall(r, Driver, "PulseGuide", {TOleVariant(Direction), TOleVariant(DurationMs)});
}

void TAscomMount::SetTracking(bool On) {
    AscomPut(Driver, "Tracking", TOleVariant(On));
}

void TAscomMount::SetTrackingRate(int32_t Index) {
    // Index is a place in the list, not an ASCOM code: with codes {0, 2}, index 1 writes 2. An
    // index outside the list is ignored without an error.
    if (Index < 0 || Index >= int32_t(Rates.TrackingCodes.size())) return;
    AscomPut(Driver, "TrackingRate", TOleVariant(Rates.TrackingCodes[size_t(Index)]));
}

void TAscomMount::Park() {
    // Caps is not consulted here or in the next two methods; a driver without the member raises
    // kASCOM_NOT_IMPLEMENTED.
    CallNoArgs(Driver, "Park");
}
void TAscomMount::Unpark() {
    CallNoArgs(Driver, "Unpark");
}
void TAscomMount::FindHome() {
    CallNoArgs(Driver, "FindHome");
}

// ---------------------------------------------------------------------------------------------
// Filter wheel

void TAscomFilterWheel::ThreadDetach() {
    ReleaseDriver(Driver, ComInitialized);
}

void TAscomFilterWheel::Connect() {
    Driver.Clear();
    CreateAscomDriver(Driver, ProgID);
    AscomPut(Driver, "Connected", TOleVariant(true));
    IsConnected = true;
    Info.Name = ReadTextOr(Driver, "Name", ProgID);
    Info.DriverInfo = ReadTextOr(Driver, "DriverInfo", Info.DriverInfo);
    Info.DriverVersion = ReadTextOr(Driver, "DriverVersion", Info.DriverVersion);
    // The names are required. A failure passes to the caller with IsConnected already true, so
    // Disconnect still switches the driver off.
    AscomVariantToStrings(Names, AscomGetValue(Driver, "Names"));
    FocusOffsets.clear();
    try {
        const TOleVariant v = AscomGetValue(Driver, "FocusOffsets");
        if (v.IsArray() && !v.Array()->Bounds.empty()) {
            const TSafeArray& arr = *v.Array();
            // Collected in a local list first, so an offset that does not convert leaves
            // FocusOffsets empty rather than partly filled.
            std::vector<int32_t> offsets;
            for (int32_t i = 0; i < arr.Bounds[0].Count; ++i)
                offsets.push_back(SafeArrayElement(arr, size_t(i)).AsInt());
            FocusOffsets = offsets;
        }
    } catch (const std::exception&) {
    }
    // Blank names are numbered from 1: an empty name at index 2 becomes "Filter 3".
    for (size_t i = 0; i < Names.size(); ++i)
        if (TrimText(Names[i]).empty()) Names[i] = fmt::sprintf(Translate("Filter %d"), int(i + 1));
}

void TAscomFilterWheel::Disconnect() {
    DisconnectDriver(Driver, IsConnected, "Connected");
}

int32_t TAscomFilterWheel::GetPosition() {
    // ASCOM counts slots from 0 and reports -1 while the wheel is turning.
    return AscomGetValue(Driver, "Position").AsInt();
}

void TAscomFilterWheel::SetPosition(int32_t Slot) {
    AscomPut(Driver, "Position", TOleVariant(Slot));
}

// ---------------------------------------------------------------------------------------------
// Focuser

void TAscomFocuser::ThreadDetach() {
    ReleaseDriver(Driver, ComInitialized);
}

void TAscomFocuser::Connect() {
    ResetCaps();
    Driver.Clear();
    CreateAscomDriver(Driver, ProgID);
    UsesLink = false;
    TempCompSuspended = false;
    // Focusers of the first interface version have "Link" in place of "Connected". Only a missing
    // member leads to the second try; any other error means the connection itself failed. UsesLink
    // makes Disconnect write the same member.
    try {
        AscomPut(Driver, "Connected", TOleVariant(true));
    } catch (const EAscomError& e) {
        if (e.Code != kASCOM_NOT_IMPLEMENTED) throw;
        UsesLink = true;
        AscomPut(Driver, "Link", TOleVariant(true));
    }
    IsConnected = true;
    Info.Name = ReadTextOr(Driver, "Name", ProgID);
    Info.Description = ReadTextOr(Driver, "Description", Info.Description);
    Info.DriverInfo = ReadTextOr(Driver, "DriverInfo", Info.DriverInfo);
    Info.DriverVersion = ReadTextOr(Driver, "DriverVersion", Info.DriverVersion);
    try {
        Info.InterfaceVersion = AscomGetValue(Driver, "InterfaceVersion").AsInt();
    } catch (const std::exception&) {
        Info.InterfaceVersion = 1;
    }
    // Absolute and MaxStep are required, and a failure of either ends Connect; the properties
    // after them are optional.
    Absolute = AscomGetValue(Driver, "Absolute").AsBool();
    MaxStep = AscomGetValue(Driver, "MaxStep").AsInt();
    try {
        MaxIncrement = AscomGetValue(Driver, "MaxIncrement").AsInt();
    } catch (const std::exception&) {
        // Without a limit of its own, a single move may span the whole range.
        MaxIncrement = MaxStep;
    }
    try {
        StepSize = AscomGetValue(Driver, "StepSize").AsDouble();
    } catch (const std::exception&) {
        StepSize = kNaN;
    }
    try {
        // Only the success of the read matters here; GetStatus fetches the value.
        AscomGetValue(Driver, "Temperature");
        HasTemperature = true;
    } catch (const std::exception&) {
        HasTemperature = false;
    }
    try {
        CanTempComp = AscomGetValue(Driver, "TempCompAvailable").AsBool();
    } catch (const std::exception&) {
        CanTempComp = false;
    }
    // ASCOM has no property to ask for this, so a focuser that cannot stop shows it by raising
    // from Halt.
    CanHalt = true;
}

void TAscomFocuser::Disconnect() {
    DisconnectDriver(Driver, IsConnected, UsesLink ? "Link" : "Connected");
}

void TAscomFocuser::Move(int32_t Value) {
    // Drivers before interface version 3 refuse to move while compensating.
    if (Info.InterfaceVersion < 3 && CanTempComp) {
        try {
            if (AscomGetValue(Driver, "TempComp").AsBool()) {
                AscomPut(Driver, "TempComp", TOleVariant(false));
                // Set only after the write succeeded, so GetStatus switches back on just what was
                // switched off here. If either call fails, the move is tried all the same.
                TempCompSuspended = true;
            }
        } catch (const std::exception&) {
        }
    }
    TOleVariant r;
    // An absolute focuser takes Value as the target position, a relative one as a signed number of
    // steps.
    AscomCall(r, Driver, "Move", {TOleVariant(Value)});
}

void TAscomFocuser::GetStatus(TFocuserStatus& Status) {
    Status = TFocuserStatus{};
    // A relative focuser has no position to read, so the Position field is reported instead.
    Status.Position = Absolute ? AscomGetValue(Driver, "Position").AsInt() : Position;
    Status.IsMoving = AscomGetValue(Driver, "IsMoving").AsBool();
    Status.Temperature = kNaN;
    if (HasTemperature) {
        try {
            Status.Temperature = AscomGetValue(Driver, "Temperature").AsDouble();
        } catch (const std::exception&) {
        }
    }
    if (CanTempComp) {
        try {
            // Compensation resumes on the first poll that finds the focuser at rest, so it stays
            // off until GetStatus is called after a move.
            if (TempCompSuspended && !Status.IsMoving) {
                // Cleared before the write, so a driver that refuses it is not asked again on
                // every poll.
                TempCompSuspended = false;
                AscomPut(Driver, "TempComp", TOleVariant(true));
            }
            Status.TempComp = AscomGetValue(Driver, "TempComp").AsBool();
        } catch (const std::exception&) {
        }
    }
}

void TAscomFocuser::Halt() {
    CallNoArgs(Driver, "Halt");
}

void TAscomFocuser::SetTempComp(bool On) {
    // An explicit choice cancels the pending resumption; otherwise the next GetStatus could switch
    // compensation back on after it was turned off here.
    TempCompSuspended = false;
    AscomPut(Driver, "TempComp", TOleVariant(On));
}
