/*
 * Drives a mount, a filter wheel and a focuser through properties of an INDI server. Each device
 * class owns a TIndiDeviceLink, whose Open builds a fresh TIndiClient and runs the shared
 * handshake in IndiDeviceConnect. Connect then reads the capabilities once from the client's local
 * property store, so a property defined later does not change them. Status calls read that same
 * store, which the client's reader thread keeps current, and commands are sent without waiting for
 * the hardware, so progress shows up as the Busy state in later status calls. Operations call
 * CheckAlive first, which also guarantees that Link.Client can be dereferenced.
 */
#include "uIndiDevices.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "uAstroMath.h"
#include "uTranslate.h"

namespace {

// Stands for "the device does not report this"; it passes through the unit conversions unchanged,
// so a missing value cannot turn into a plausible number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ties one direction number to its two INDI controls: a motion switch that runs until it is
// switched off, and a timed guide vector whose two elements are opposite directions.
struct TDirection {
    const char* MotionProp;
    const char* MotionElem;
    const char* GuideProp;
    const char* GuideFirst;  // element of the first value
    const char* GuideSecond; // element of the second value
    bool First;              // the duration goes to the first element
};

// The row index is the direction number used by MoveAxis and PulseGuide: 0 north, 1 south, 2 east,
// 3 west. Reordering rows changes what callers move. In the WE guide vector west is the first
// element, so east is the row with First false.
const TDirection kDirections[4] = {
    {"TELESCOPE_MOTION_NS", "MOTION_NORTH", "TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "TIMED_GUIDE_S",
     true},
    {"TELESCOPE_MOTION_NS", "MOTION_SOUTH", "TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", "TIMED_GUIDE_S",
     false},
    {"TELESCOPE_MOTION_WE", "MOTION_EAST", "TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", "TIMED_GUIDE_E",
     false},
    {"TELESCOPE_MOTION_WE", "MOTION_WEST", "TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", "TIMED_GUIDE_E",
     true},
};

// Range check in front of the table access, so an invalid direction raises an error instead of
// reading outside the array.
const TDirection& DirectionOf(int32_t d) {
    if (d < 0 || d > 3) throw EDeviceError(fmt::sprintf(Translate("Invalid mount direction %d"), d));
    return kDirections[d];
}

// Nearest whole number, held to the 32-bit range (NaN gives 0): a server's numbers need not fit.
int32_t RoundI(double v) {
    // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
    // has to be caught first. Infinities are handled by the clamp: +infinity becomes 2147483647.
    if (std::isnan(v)) return 0;
    return int32_t(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

// A wheel has tens of slots: the server's range decides how many names are built, so a claim
// beyond this is capped. Slot numbers further from 0 than kMaxSlotNumber are not taken, which
// keeps the first slot plus any slot index within 32 bits.
constexpr int32_t kMaxFilterSlots = 256;
// The largest index is 255, so the highest sum is 1000000255, well below the 32-bit limit of
// 2147483647.
constexpr double kMaxSlotNumber = 1e9;

// Converts ASCII letters only and does not depend on the locale; other bytes stay as they are.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

} // namespace

// Brings one device to a usable state and answers whether this call had to switch it on.
// Candidates lists properties of which one must appear to prove the device is of the expected
// kind; an empty list skips that test. Failures leave as EDeviceError, with client errors
// converted at the end.
bool IndiDeviceConnect(TIndiClient& Client, const std::string& Host, int32_t Port, const std::string& Device,
                       const std::string& KindWord, bool LoadConfig,
                       const std::vector<std::string>& Candidates) {
    try {
        Client.Connect(Host, Port, 5000);
        Client.GetProperties(Device);
        // Definitions arrive asynchronously on the reader thread, so the request above has to be
        // followed by a wait before the store can be queried.
        if (!Client.WaitForProperty(Device, "CONNECTION", 5000))
            throw EDeviceError(
                fmt::sprintf(Translate("INDI: device \"%s\" is not on the server (CONNECTION missing). "
                                       "Is its driver running in indiserver?"),
                             Device));
        bool switchedOn = false;
        // A device that is already connected, perhaps by another program on the same server, is
        // left as it is.
        if (!Client.DeviceConnected(Device)) {
            Client.SendSwitches(Device, "CONNECTION", {"CONNECT"});
            if (!Client.WaitConnected(Device, 30000))
                throw EDeviceError(fmt::sprintf(
                    Translate("INDI: device \"%s\" could not be connected (is it plugged in?)"), Device));
            switchedOn = true;
        }
        // Asked again because drivers may define further properties only once the device is
        // connected.
        Client.GetProperties(Device);
        bool found = Candidates.empty();
        // The first candidate gets the long wait because the definitions may still be on their
        // way. By the time it has failed the others should have arrived, so 300 ms each is enough:
        // two candidates cost at most about 5.3 s.
        for (size_t i = 0; i < Candidates.size() && !found; ++i)
            found = Client.WaitForProperty(Device, Candidates[i], i == 0 ? 5000 : 300);
        if (!found)
            throw EDeviceError(fmt::sprintf(Translate("INDI: \"%s\" does not define %s (is it a %s?)"),
                                            Device, Candidates.front(), KindWord));
        // One known property does not mean that all have arrived. The pause gives the reader
        // thread time to store the rest before the CONFIG_PROCESS test below and the capability
        // queries of the caller.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The saved configuration is loaded only when this call switched the device on; otherwise
        // it would overwrite settings already in use. The wait result is ignored, so a slow or
        // failing load does not fail the connection.
        if (switchedOn && LoadConfig && Client.HasElement(Device, "CONFIG_PROCESS", "CONFIG_LOAD")) {
            Client.SendSwitches(Device, "CONFIG_PROCESS", {"CONFIG_LOAD"});
            Client.WaitNotBusy(Device, "CONFIG_PROCESS", 3000);
        }
        // These devices need no images, so the server is told to send no BLOBs over this
        // connection.
        Client.EnableBlob(Device, "Never");
        return switchedOn;
    } catch (const EIndiError& e) {
        throw EDeviceError(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// TIndiDeviceLink

std::string TIndiDeviceLink::Description() const {
    return fmt::sprintf("INDI %s:%d, \"%s\"", Host, Port, Device);
}

// Disconnects but keeps the client object, which goes only with the next Open or the destructor of
// the device. TakeLog can therefore still be called after closing.
void TIndiDeviceLink::Close() {
    IsConnected = false;
    if (Client) Client->Disconnect();
}

void TIndiDeviceLink::TakeLog(std::vector<std::string>& Lines) {
    if (Client) Client->TakeMessages(Lines);
}

// Separates two failures: the server connection is gone, or the server is still there but the
// device is no longer connected. The second test applies only after Open has succeeded.
void TIndiDeviceLink::CheckAlive() {
    if (!Client || !Client->Connected())
        throw EDeviceError(Translate("INDI: connection to the server was lost"));
    if (IsConnected && !Client->DeviceConnected(Device))
        throw EDeviceError(
            fmt::sprintf(Translate("INDI: device \"%s\" was disconnected or its driver stopped"), Device));
}

void TIndiDeviceLink::Open(const std::string& KindWord, const std::vector<std::string>& Candidates,
                           TDeviceInfo& Info) {
    // The old client goes before the new one is built, so two connections of this link never
    // overlap. IsConnected turns true only after the handshake; if that throws, the link stays
    // marked as not connected.
    Client.reset();
    IsConnected = false;
    Client = std::make_unique<TIndiClient>();
    IndiDeviceConnect(*Client, Host, Port, Device, KindWord, LoadConfig, Candidates);
    IsConnected = true;
    Info.Name = Device;
    Client->GetText(Device, "DRIVER_INFO", "DRIVER_NAME", Info.DriverInfo);
    Client->GetText(Device, "DRIVER_INFO", "DRIVER_VERSION", Info.DriverVersion);
}

// Default covers a missing client as well as a failed lookup of the property or element. A NaN
// that the client does deliver is passed on, not replaced.
double TIndiDeviceLink::NumberOr(const std::string& Prop, const std::string& Elem, double Default) const {
    double v = 0;
    return Client && Client->GetNumber(Device, Prop, Elem, v) ? v : Default;
}

// A missing switch and one that is Off both give false; callers that must tell them apart need
// HasProperty or HasElement.
bool TIndiDeviceLink::SwitchOn(const std::string& Prop, const std::string& Elem) const {
    bool on = false;
    return Client && Client->GetSwitch(Device, Prop, Elem, on) && on;
}

// ---------------------------------------------------------------------------------------------
// Mount

TIndiMount::TIndiMount(const std::string& Host, int32_t Port, const std::string& Device) {
    Link.Host = Host;
    Link.Port = Port;
    Link.Device = Device;
}

TIndiMount::~TIndiMount() {
    Link.Client.reset();
}

// Opens the link and derives what the mount can do from the properties, elements and permissions
// its driver defines.
void TIndiMount::Connect() {
    ResetCaps();
    Link.Open(Translate("mount"), {"EQUATORIAL_EOD_COORD", "EQUATORIAL_COORD"}, Info);
    TIndiClient& c = *Link.Client;
    const std::string& d = Link.Device;
    // The handshake accepts either coordinate property, so the choice is made here, with the EOD
    // one preferred when both exist. CoordProp is then used for reading, slewing and syncing, so
    // all three work in the same coordinate system.
    CoordProp = c.HasProperty(d, "EQUATORIAL_EOD_COORD") ? "EQUATORIAL_EOD_COORD" : "EQUATORIAL_COORD";
    Caps.UsesJ2000 = CoordProp == "EQUATORIAL_COORD";
    // "rw" and "wo" contain a w, while "ro" marks a mount that only reports its position. Sync
    // writes to the same property and therefore needs this permission too.
    Caps.CanSlew = c.GetPerm(d, CoordProp).find('w') != std::string::npos;
    Caps.CanSync = Caps.CanSlew && c.HasElement(d, "ON_COORD_SET", "SYNC");
    Caps.CanAbortSlew = c.HasProperty(d, "TELESCOPE_ABORT_MOTION");
    Caps.CanPark = c.HasElement(d, "TELESCOPE_PARK", "PARK");
    Caps.CanUnpark = c.HasElement(d, "TELESCOPE_PARK", "UNPARK");
    HomeElem.clear();
    // The first element found in this order wins, so going to a known home position is preferred
    // to searching for it. FindHome later sends the stored name.
    for (const char* e : {"GO", "FIND", "TELESCOPE_HOME_GO", "TELESCOPE_HOME_FIND"})
        if (HomeElem.empty() && c.HasElement(d, "TELESCOPE_HOME", e)) HomeElem = e;
    Caps.CanFindHome = !HomeElem.empty();
    Caps.CanSetTracking = c.HasProperty(d, "TELESCOPE_TRACK_STATE");
    Caps.CanMoveAxis = c.HasProperty(d, "TELESCOPE_MOTION_NS") && c.HasProperty(d, "TELESCOPE_MOTION_WE");
    Caps.CanPulseGuide =
        c.HasProperty(d, "TELESCOPE_TIMED_GUIDE_NS") && c.HasProperty(d, "TELESCOPE_TIMED_GUIDE_WE");
    // INDI gives guide rates as multiples of the sidereal rate; ours are degrees per second.
    Caps.GuideRateRA =
        PositiveOrNaN(Link.NumberOr("GUIDE_RATE", "GUIDE_RATE_WE", kNaN) * 0.004178074166666667);
    Caps.GuideRateDec =
        PositiveOrNaN(Link.NumberOr("GUIDE_RATE", "GUIDE_RATE_NS", kNaN) * 0.004178074166666667);
    // The list order matters: an index into these names is sent back as the switch index by
    // SetTrackingRate. Without the property one entry remains, which GetStatus reports as index 0.
    Caps.TrackingRateNames = c.ElementLabels(d, "TELESCOPE_TRACK_MODE");
    if (Caps.TrackingRateNames.empty()) Caps.TrackingRateNames = {"sidereal"};
    Caps.AxisRateNames = c.ElementLabels(d, "TELESCOPE_SLEW_RATE");
    if (Caps.AxisRateNames.empty() && Caps.CanMoveAxis) Caps.AxisRateNames = {Translate("default")};
    Caps.HasAltAz = c.HasProperty(d, "HORIZONTAL_COORD");
    Caps.HasSideOfPier = c.HasProperty(d, "TELESCOPE_PIER_SIDE");
    Caps.SiteLatitude = Link.NumberOr("GEOGRAPHIC_COORD", "LAT", kNaN);
    Caps.SiteLongitude = Link.NumberOr("GEOGRAPHIC_COORD", "LONG", kNaN);
    // 345 becomes -15, that is 15 degrees west. A NaN fails the comparison and stays NaN.
    if (Caps.SiteLongitude > 180) Caps.SiteLongitude -= 360; // INDI counts 0..360 east
    Caps.AltAzMount = false;
    // Looks for the mount type under several property names. Only the element that is On counts,
    // and underscores and case are removed first, so "ALT_AZ" and "AltAz" both match ALTAZ.
    for (const char* p : {"MOUNT_TYPE", "TELESCOPE_MOUNT_TYPE", "MOUNT_ALIGNMENT"}) {
        const auto names = c.ElementNames(d, p);
        for (const auto& n : names) {
            std::string squeezed;
            for (char ch : n)
                if (ch != '_') squeezed += ch;
            if (Link.SwitchOn(p, n) && Upper(squeezed).find("ALTAZ") != std::string::npos)
                Caps.AltAzMount = true;
        }
        if (Caps.AltAzMount) break;
    }
    HasLst = c.HasProperty(d, "TIME_LST");
}

// Builds the status from the stored properties without asking the server. The status is reset
// first, so whatever the mount does not report keeps its default and nothing is left from an
// earlier call.
void TIndiMount::GetStatus(TMountStatus& Status) {
    Link.CheckAlive();
    Status = TMountStatus{};
    TIndiClient& c = *Link.Client;
    const std::string& d = Link.Device;
    Status.RA = Link.NumberOr(CoordProp, "RA", kNaN);
    Status.Dec = Link.NumberOr(CoordProp, "DEC", kNaN);
    FromMountCoords(Status.RA, Status.Dec);
    Status.Altitude = Link.NumberOr("HORIZONTAL_COORD", "ALT", kNaN);
    Status.Azimuth = Link.NumberOr("HORIZONTAL_COORD", "AZ", kNaN);
    // The mount's own sidereal time is preferred; otherwise it is calculated from the computer's
    // clock and the site longitude. With neither, the field keeps its default.
    if (HasLst)
        Status.SiderealTime = Link.NumberOr("TIME_LST", "LST", kNaN);
    else if (!std::isnan(Caps.SiteLongitude))
        Status.SiderealTime = LocalSiderealTime(NowUTC(), Caps.SiteLongitude);
    TIndiState parkState = ipsIdle, coordState = ipsIdle;
    c.GetState(d, "TELESCOPE_PARK", parkState);
    c.GetState(d, CoordProp, coordState);
    // The PARK switch can be On while the mount is still travelling, so it counts as parked only
    // once the property is no longer Busy.
    Status.AtPark = Link.SwitchOn("TELESCOPE_PARK", "PARK") && parkState != ipsBusy;
    // Without a tracking switch this is inferred: coordinates in state Ok on a mount that is not
    // parked count as tracking. AtPark must therefore be set before this line.
    Status.Tracking = Caps.CanSetTracking ? Link.SwitchOn("TELESCOPE_TRACK_STATE", "TRACK_ON")
                                          : coordState == ipsOk && !Status.AtPark;
    Status.Slewing = coordState == ipsBusy;
    Status.SideOfPier = Link.SwitchOn("TELESCOPE_PIER_SIDE", "PIER_EAST")   ? spEast
                        : Link.SwitchOn("TELESCOPE_PIER_SIDE", "PIER_WEST") ? spWest
                                                                            : spUnknown;
    Status.TrackingRate = c.OnSwitchIndex(d, "TELESCOPE_TRACK_MODE");
    // Applies to the one-entry list that Connect fills in when there is no tracking mode property,
    // where no switch can be On.
    if (Status.TrackingRate == -1 && Caps.TrackingRateNames.size() == 1) Status.TrackingRate = 0;
    if (Caps.CanPulseGuide) {
        TIndiState ns = ipsIdle, we = ipsIdle;
        c.GetState(d, "TELESCOPE_TIMED_GUIDE_NS", ns);
        c.GetState(d, "TELESCOPE_TIMED_GUIDE_WE", we);
        Status.IsPulseGuiding = ns == ipsBusy || we == ipsBusy;
    }
}

// Converts its own copies to the mount's coordinate system and sends both in one message, so the
// driver never sees a new RA with an old Dec. Callers set ON_COORD_SET beforehand.
void TIndiMount::SendCoords(double RA, double Dec) {
    ToMountCoords(RA, Dec);
    Link.Client->SendNumbers(Link.Device, CoordProp, {"RA", "DEC"}, {RA, Dec});
}

void TIndiMount::SlewTo(double RA, double Dec) {
    Link.CheckAlive();
    TIndiClient& c = *Link.Client;
    // ON_COORD_SET decides what the driver does with the next coordinates, so it has to be sent
    // before them. TRACK is preferred because the mount then follows the target after arriving; a
    // driver with neither element gets the coordinates alone.
    if (c.HasElement(Link.Device, "ON_COORD_SET", "TRACK"))
        c.SendSwitches(Link.Device, "ON_COORD_SET", {"TRACK"});
    else if (c.HasElement(Link.Device, "ON_COORD_SET", "SLEW"))
        c.SendSwitches(Link.Device, "ON_COORD_SET", {"SLEW"});
    SendCoords(RA, Dec);
}

void TIndiMount::SyncTo(double RA, double Dec) {
    Link.CheckAlive();
    TIndiClient& c = *Link.Client;
    if (!c.HasElement(Link.Device, "ON_COORD_SET", "SYNC"))
        throw EDeviceError(Translate("Mount does not support sync"));
    c.SendSwitches(Link.Device, "ON_COORD_SET", {"SYNC"});
    SendCoords(RA, Dec);
    // The mode may change back only after the driver has dealt with the coordinates, or they could
    // be taken as a slew. A time-out is ignored and the mode is restored all the same.
    c.WaitNotBusy(Link.Device, CoordProp, 3000);
    // Otherwise the mode would stay on SYNC, and coordinates sent later without setting it would
    // shift the alignment instead of moving the mount.
    if (c.HasElement(Link.Device, "ON_COORD_SET", "TRACK"))
        c.SendSwitches(Link.Device, "ON_COORD_SET", {"TRACK"});
}

void TIndiMount::AbortSlew() {
    Link.CheckAlive();
    TIndiClient& c = *Link.Client;
    std::string first;
    // Runs one send and keeps only the first error, so a failed stop command does not prevent the
    // following ones. The error is raised at the end, after everything has been tried.
    auto noFail = [&](auto&& send) {
        try {
            send();
        } catch (const std::exception& e) {
            if (first.empty()) first = e.what();
        }
    };
    if (Caps.CanMoveAxis) {
        // Drivers reject an empty switch vector, so each running motion is switched Off by name.
        for (const char* prop : {"TELESCOPE_MOTION_NS", "TELESCOPE_MOTION_WE"})
            for (const auto& e : c.ElementNames(Link.Device, prop))
                if (Link.SwitchOn(prop, e)) noFail([&] { c.SendSwitchOff(Link.Device, prop, e); });
    }
    if (Caps.CanAbortSlew) noFail([&] { c.SendSwitches(Link.Device, "TELESCOPE_ABORT_MOTION", {"ABORT"}); });
    if (!first.empty()) throw EDeviceError(first);
}

void TIndiMount::MoveAxis(int32_t Direction, bool On, int32_t RateIndex) {
    Link.CheckAlive();
    if (!Caps.CanMoveAxis) throw EDeviceError(Translate("Mount does not support manual motion"));
    const TDirection& dir = DirectionOf(Direction);
    TIndiClient& c = *Link.Client;
    if (On) {
        // The rate goes out before the motion so that the movement starts at the chosen speed, and
        // only when it differs from the current one. RateIndex is a position in AxisRateNames.
        if (c.HasProperty(Link.Device, "TELESCOPE_SLEW_RATE") &&
            c.OnSwitchIndex(Link.Device, "TELESCOPE_SLEW_RATE") != RateIndex)
            c.SendSwitchIndex(Link.Device, "TELESCOPE_SLEW_RATE", RateIndex);
        c.SendSwitches(Link.Device, dir.MotionProp, {dir.MotionElem});
    } else {
        c.SendSwitchOff(Link.Device, dir.MotionProp, dir.MotionElem);
    }
}

// Starts the pulse and returns at once; GetStatus reports IsPulseGuiding while either guide
// property is Busy.
void TIndiMount::PulseGuide(int32_t Direction, int32_t DurationMs) {
    Link.CheckAlive();
    if (!Caps.CanPulseGuide) throw EDeviceError(Translate("Mount does not support pulse guiding"));
    const TDirection& dir = DirectionOf(Direction);
    const double ms = DurationMs;
    // Both elements are sent, with the opposite direction as 0. Direction 2 (east) for 500 ms
    // gives TIMED_GUIDE_W = 0 and TIMED_GUIDE_E = 500.
    Link.Client->SendNumbers(Link.Device, dir.GuideProp, {dir.GuideFirst, dir.GuideSecond},
                             {dir.First ? ms : 0.0, dir.First ? 0.0 : ms});
}

void TIndiMount::SetTracking(bool On) {
    Link.CheckAlive();
    if (!Caps.CanSetTracking) throw EDeviceError(Translate("Mount cannot turn tracking on / off"));
    Link.Client->SendSwitches(Link.Device, "TELESCOPE_TRACK_STATE", {On ? "TRACK_ON" : "TRACK_OFF"});
}

void TIndiMount::SetTrackingRate(int32_t Index) {
    Link.CheckAlive();
    // Does nothing on a mount without this property, which matches the single default rate name
    // offered by Connect.
    if (Link.Client->HasProperty(Link.Device, "TELESCOPE_TRACK_MODE"))
        Link.Client->SendSwitchIndex(Link.Device, "TELESCOPE_TRACK_MODE", Index);
}

void TIndiMount::Park() {
    Link.CheckAlive();
    Link.Client->SendSwitches(Link.Device, "TELESCOPE_PARK", {"PARK"});
}

void TIndiMount::Unpark() {
    Link.CheckAlive();
    Link.Client->SendSwitches(Link.Device, "TELESCOPE_PARK", {"UNPARK"});
}

void TIndiMount::FindHome() {
    Link.CheckAlive();
    if (HomeElem.empty()) throw EDeviceError(Translate("Mount does not support the home position"));
    Link.Client->SendSwitches(Link.Device, "TELESCOPE_HOME", {HomeElem});
}

// ---------------------------------------------------------------------------------------------
// Filter wheel

TIndiFilterWheel::TIndiFilterWheel(const std::string& Host, int32_t Port, const std::string& Device) {
    Link.Host = Host;
    Link.Port = Port;
    Link.Device = Device;
}

TIndiFilterWheel::~TIndiFilterWheel() {
    Link.Client.reset();
}

// Reads the slot range and builds one name per slot. Outside this class slots count from 0;
// FirstSlot holds the number the server gives to the first one.
void TIndiFilterWheel::Connect() {
    Link.Open(Translate("filter wheel"), {"FILTER_SLOT"}, Info);
    TIndiClient& c = *Link.Client;
    // Names are optional, so the result is ignored; the wait only gives them a chance to arrive
    // before they are read below.
    c.WaitForProperty(Link.Device, "FILTER_NAME", 1000);
    double mn = 0, mx = 0;
    if (!c.GetNumberRange(Link.Device, "FILTER_SLOT", "FILTER_SLOT_VALUE", mn, mx))
        throw EDeviceError(Translate("INDI: FILTER_SLOT without FILTER_SLOT_VALUE"));
    // The minimum must be finite and moderate because every slot number is calculated from it. The
    // maximum may be infinite, since the cap below handles that, but a NaN would fail both
    // comparisons and pass unnoticed as one slot.
    if (!std::isfinite(mn) || std::isnan(mx) || std::abs(mn) > kMaxSlotNumber)
        throw EDeviceError(fmt::sprintf(Translate("INDI: FILTER_SLOT_VALUE has no usable range (%s to %s)"),
                                        FormatIndiNumber(mn), FormatIndiNumber(mx)));
    FirstSlot = RoundI(mn);
    // In double: the maximum may be any number, infinite included.
    const double claimed = std::round(mx) - FirstSlot + 1;
    // A range of 1 to 8 claims 8 slots. An empty or reversed range, such as 1 to 0, still gives
    // one slot.
    int32_t count = 1;
    if (claimed > kMaxFilterSlots) {
        count = kMaxFilterSlots;
        c.AddMessage(
            Link.Device,
            fmt::sprintf(Translate("INDI: the filter wheel claims %s slots; only the first %d are used"),
                         FormatIndiNumber(claimed), kMaxFilterSlots));
    } else if (claimed > 1) {
        count = int32_t(claimed);
    }
    Names.clear();
    // The name elements are numbered from 1 here whatever FirstSlot is. An empty or missing name
    // becomes "Filter 1", "Filter 2" and so on, so Names has exactly count entries.
    for (int32_t i = 1; i <= count; ++i) {
        std::string n;
        c.GetText(Link.Device, "FILTER_NAME", fmt::sprintf("FILTER_SLOT_NAME_%d", i), n);
        Names.push_back(n.empty() ? fmt::sprintf(Translate("Filter %d"), i) : n);
    }
}

// Answers the slot counted from 0, or -1 while the wheel is turning or its value cannot be read.
int32_t TIndiFilterWheel::GetPosition() {
    Link.CheckAlive();
    TIndiState s = ipsIdle;
    Link.Client->GetState(Link.Device, "FILTER_SLOT", s);
    if (s == ipsBusy) return -1;
    double v = 0;
    if (!Link.Client->GetNumber(Link.Device, "FILTER_SLOT", "FILTER_SLOT_VALUE", v) || !std::isfinite(v))
        return -1;
    // Subtracted in 64 bits because the server's value may lie at the edge of the 32-bit range:
    // -2147483648 minus a FirstSlot of 1 would overflow.
    const int64_t slot = int64_t(RoundI(v)) - FirstSlot;
    return slot < INT32_MIN || slot > INT32_MAX ? -1 : int32_t(slot);
}

void TIndiFilterWheel::SetPosition(int32_t Slot) {
    Link.CheckAlive();
    if (Slot < 0 || Slot >= FilterCount())
        throw EDeviceError(fmt::sprintf(Translate("Invalid filter position %d"), Slot + 1));
    // Converts back to the server's numbering: with FirstSlot 1, slot 0 is sent as 1.
    Link.Client->SendNumber(Link.Device, "FILTER_SLOT", "FILTER_SLOT_VALUE", double(Slot + FirstSlot));
}

// ---------------------------------------------------------------------------------------------
// Focuser

TIndiFocuser::TIndiFocuser(const std::string& Host, int32_t Port, const std::string& Device) {
    Link.Host = Host;
    Link.Port = Port;
    Link.Device = Device;
}

TIndiFocuser::~TIndiFocuser() {
    Link.Client.reset();
}

void TIndiFocuser::Connect() {
    ResetCaps();
    Link.Open(Translate("focuser"), {"ABS_FOCUS_POSITION", "REL_FOCUS_POSITION"}, Info);
    TIndiClient& c = *Link.Client;
    const std::string& d = Link.Device;
    Absolute = c.HasProperty(d, "ABS_FOCUS_POSITION");
    double mn = 0, mx = 0, v = 0;
    // Used when the driver announces no positive limit. The sources are tried in order: FOCUS_MAX,
    // the maximum of the absolute position, then that of the relative move.
    int32_t range = 100000;
    if (c.GetNumber(d, "FOCUS_MAX", "FOCUS_MAX_VALUE", v) && v > 0)
        range = RoundI(v);
    else if (Absolute && c.GetNumberRange(d, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", mn, mx) &&
             mx > 0)
        range = RoundI(mx);
    else if (c.GetNumberRange(d, "REL_FOCUS_POSITION", "FOCUS_RELATIVE_POSITION", mn, mx) && mx > 0)
        range = RoundI(mx);
    MaxStep = MaxIncrement = range;
    // A relative focuser may limit one move more tightly than its travel: with FOCUS_MAX 50000 and
    // a relative maximum of 5000, MaxStep is 50000 and MaxIncrement 5000.
    if (!Absolute && c.GetNumberRange(d, "REL_FOCUS_POSITION", "FOCUS_RELATIVE_POSITION", mn, mx) && mx > 0)
        MaxIncrement = RoundI(mx);
    StepSize = kNaN;
    HasTemperature = c.HasProperty(d, "FOCUS_TEMPERATURE");
    CanTempComp = false;
    CanHalt = c.HasProperty(d, "FOCUS_ABORT_MOTION");
}

// Value is the target position on an absolute focuser and a signed distance on a relative one.
void TIndiFocuser::Move(int32_t Value) {
    Link.CheckAlive();
    TIndiClient& c = *Link.Client;
    if (Absolute) {
        c.SendNumber(Link.Device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", Value);
        return;
    }
    // The relative property takes a distance without sign, so the direction is sent first: -250
    // becomes FOCUS_INWARD, then 250. The absolute value is taken in double because negating the
    // smallest 32-bit integer would overflow.
    if (c.HasProperty(Link.Device, "FOCUS_MOTION"))
        c.SendSwitches(Link.Device, "FOCUS_MOTION", {Value < 0 ? "FOCUS_INWARD" : "FOCUS_OUTWARD"});
    c.SendNumber(Link.Device, "REL_FOCUS_POSITION", "FOCUS_RELATIVE_POSITION", std::abs(double(Value)));
}

void TIndiFocuser::GetStatus(TFocuserStatus& Status) {
    Link.CheckAlive();
    Status = TFocuserStatus{};
    TIndiClient& c = *Link.Client;
    TIndiState s = ipsIdle;
    if (Absolute) {
        double v = 0;
        if (c.GetNumber(Link.Device, "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION", v))
            Status.Position = RoundI(v);
        Status.IsMoving = c.GetState(Link.Device, "ABS_FOCUS_POSITION", s) && s == ipsBusy;
    } else {
        Status.Position = Position;
    }
    // Also checked on an absolute focuser, which then counts as moving while its relative property
    // is Busy.
    if (!Status.IsMoving) Status.IsMoving = c.GetState(Link.Device, "REL_FOCUS_POSITION", s) && s == ipsBusy;
    if (HasTemperature) Status.Temperature = Link.NumberOr("FOCUS_TEMPERATURE", "TEMPERATURE", kNaN);
}

void TIndiFocuser::Halt() {
    Link.CheckAlive();
    if (CanHalt) Link.Client->SendSwitches(Link.Device, "FOCUS_ABORT_MOTION", {"ABORT"});
}

// Matches CanTempComp, which Connect sets to false; switching it off raises the error too.
void TIndiFocuser::SetTempComp(bool) {
    throw EDeviceError(Translate("Temperature compensation is not supported via INDI"));
}
