/*
 * Simulates an equatorial mount whose position is stepped on demand. Advance turns the time since
 * LastTick into sky drift, slewing, manual axis motion and guide pulses, in that order, and keeps
 * the sidereal time in FSidereal. GetStatus and the motion commands run it first, so elapsed time
 * is applied to the old state before targets, rates, flags or a synced position change. GetStatus
 * then calls Publish, which adds offsets and errors to the reported position and stores the true
 * axis, so the simulation state follows a command at the next status query.
 */
#include "sim/uSimMount.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "uAstroMath.h"
#include "sim/uSimDevices.h"
#include "uTranslate.h"

namespace capture {

namespace {
// RA difference reduced to -12..12 h.
double ReduceHours(double H) {
    // Gives the short way round: a difference of 23.5 h becomes 35.5, wraps to 11.5 and ends as
    // -0.5 h, so a slew across 0 h does not circle the sky.
    return Wrap24(H + 12) - 12;
}

std::string RateName(double Rate) {
    // "0.#" with the multiplication sign.
    std::string s = fmt::format("{:.1f}", Rate);
    // Drops a trailing ".0": 0.5 stays "0.5" while 720.0 becomes "720".
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s + "×";
}
} // namespace

uint64_t TSimMount::NowTick() {
    return uint64_t(TickCount64());
}

double TSimMount::SiderealTime() {
    return LocalSiderealTime(NowUTC(), kSiteLongitude);
}

void TSimMount::UpdatePointingErrors() {
    ErrorRA = 0;
    ErrorDec = 0;
    ErrorRotation = 0;
}

std::string TSimMount::GetDescription() {
    return Translate("Built-in mount simulator");
}

void TSimMount::Connect() {
    ResetCaps();
    Info.Name = "ZorvCapture Mount Simulator";
    Info.Description = Translate("Equatorial mount simulator");
    Info.DriverInfo = "ZorvCapture";
    Info.DriverVersion = "1.0";
    Info.InterfaceVersion = 3;
    Caps.CanSlew = Caps.CanSync = Caps.CanAbortSlew = Caps.CanPark = Caps.CanUnpark = true;
    Caps.CanFindHome = Caps.CanSetTracking = Caps.CanMoveAxis = Caps.CanPulseGuide = true;
    Caps.TrackingRateNames = {"sidereal", "lunar", "solar"};
    // Cleared first so that connecting again does not append the rates a second time.
    Caps.AxisRateNames.clear();
    for (double r : kAxisRates)
        Caps.AxisRateNames.push_back(RateName(r));
    Caps.HasAltAz = true;
    Caps.HasSideOfPier = true;
    Caps.SiteLatitude = kSiteLatitude;
    Caps.SiteLongitude = kSiteLongitude;
    Caps.GuideRateRA = kGuideRate;
    Caps.GuideRateDec = kGuideRate;

    // Read before the position is set: RA is derived from it here, and Publish uses it for the
    // hour angle.
    FSidereal = SiderealTime();
    AtPark = true;
    Tracking = false;
    Slewing = false;
    Parking = false;
    // The parked pose is the pole at hour angle -6; since hour angle is sidereal time minus RA, RA
    // must be sidereal time plus 6.
    HourAngle = -6;
    Dec = 90;
    RA = Wrap24(FSidereal + 6);
    OffsetRA = 0.004;
    OffsetDec = -0.05;
    LastTick = NowTick();
    IsConnected = true;
    Publish();
}

void TSimMount::Disconnect() {
    IsConnected = false;
    SimPointingOn.store(false);
}

void TSimMount::Advance() {
    const uint64_t now = NowTick();
    // Kept because LastTick is overwritten next, while the guide pulses below need the start of
    // this step.
    const uint64_t previous = LastTick;
    const double dt = now > previous ? double(now - previous) / 1000.0 : 0.0;
    LastTick = now;
    const double st = SiderealTime();
    FSidereal = st;

    // Tracking holds RA and lets the hour angle run; otherwise the hour angle is held and RA
    // drifts with sidereal time. Later changes to RA in this step therefore refresh HourAngle too,
    // or the next untracked step would undo them.
    if (Tracking)
        HourAngle = ::HourAngle(RA, st);
    else
        RA = Wrap24(st - HourAngle);

    if (Slewing) {
        const double dRA = ReduceHours(TargetRA - RA);
        const double dDec = TargetDec - Dec;
        // In degrees, the same for both axes: half a second gives 2 degrees, which is 2 / 15 =
        // 0.133 h in RA.
        const double step = kSlewSpeed * dt;
        if (std::fabs(dRA) <= step / 15)
            RA = TargetRA;
        else
            RA = Wrap24(RA + (dRA > 0 ? step : -step) / 15);
        if (std::fabs(dDec) <= step)
            Dec = TargetDec;
        else
            Dec += dDec > 0 ? step : -step;
        HourAngle = ::HourAngle(RA, st);
        // Exact comparison works because an axis within reach is assigned its target value in this
        // same step.
        if (RA == TargetRA && Dec == TargetDec) {
            Slewing = false;
            if (Parking) {
                Parking = false;
                AtPark = true;
                // Tracking may have been switched on again while the park slew was under way, so
                // it is cleared on arrival.
                Tracking = false;
            }
        }
    }
    if (AxisRateRA != 0 || AxisRateDec != 0) {
        RA = Wrap24(RA + AxisRateRA * dt / 15);
        Dec = std::clamp(Dec + AxisRateDec * dt, -90.0, 90.0);
        HourAngle = ::HourAngle(RA, st);
    }
    if (GuideEndRA != 0) {
        // Only the part of the step that overlaps the pulse counts: a 500 ms pulse seen by a 2 s
        // step moves 500 ms worth, about 3.8 arcseconds.
        if (previous < GuideEndRA) {
            RA = Wrap24(RA + double(std::min(now, GuideEndRA) - previous) * GuideRateRA / 1000 / 15);
            HourAngle = ::HourAngle(RA, st);
        }
        if (now >= GuideEndRA) GuideEndRA = 0;
    }
    if (GuideEndDec != 0) {
        if (previous < GuideEndDec)
            Dec = std::clamp(Dec + double(std::min(now, GuideEndDec) - previous) * GuideRateDec / 1000, -90.0,
                             90.0);
        if (now >= GuideEndDec) GuideEndDec = 0;
    }
}

void TSimMount::Publish() {
    // Must come first, since the error values it sets are added below.
    UpdatePointingErrors();
    const double a = RA + OffsetRA;
    const double c = Dec + OffsetDec;
    SimRA.store(Wrap24(a + ErrorRA));
    SimDec.store(std::clamp(c + ErrorDec, -90.0, 90.0));
    SimRotationDeg.store(ErrorRotation);
    SimPierFlip.store(::HourAngle(RA, FSidereal) < 0);
    SimPointingOn.store(IsConnected);
}

void TSimMount::GetStatus(TMountStatus& Status) {
    // Step first, then publish, so the reported and the published positions belong to the same
    // moment.
    Advance();
    Publish();
    Status = TMountStatus{};
    Status.RA = RA;
    Status.Dec = Dec;
    double alt, az;
    EquToAltAz(RA, Dec, FSidereal, kSiteLatitude, alt, az);
    Status.Altitude = alt;
    Status.Azimuth = az;
    Status.SiderealTime = FSidereal;
    Status.Slewing = Slewing;
    Status.Tracking = Tracking;
    Status.AtPark = AtPark;
    Status.AtHome = false;
    Status.SideOfPier = ::HourAngle(RA, FSidereal) >= 0 ? spEast : spWest;
    Status.TrackingRate = TrackingRateIndex;
    Status.ManualMotion = false;
    // Advance has already zeroed the end tick of a finished pulse, so a nonzero one is still
    // running.
    Status.IsPulseGuiding = GuideEndRA != 0 || GuideEndDec != 0;
}

void TSimMount::RequireUnparked() {
    if (AtPark) throw EDeviceError(Translate("Mount is parked"));
}

void TSimMount::SlewTo(double ARA, double ADec) {
    RequireUnparked();
    Advance();
    TargetRA = Wrap24(ARA);
    TargetDec = std::clamp(ADec, -90.0, 90.0);
    Slewing = true;
}

void TSimMount::SyncTo(double ARA, double ADec) {
    RequireUnparked();
    Advance();
    const double newDec = std::clamp(ADec, -90.0, 90.0);
    // A sync renames the position without moving the true axis: with RA 10.000 and offset 0.004,
    // syncing to 10.004 leaves offset 0 and the same sum. Both offsets must be computed before RA
    // and Dec are overwritten.
    OffsetRA = ReduceHours(RA + OffsetRA - ARA);
    OffsetDec = Dec + OffsetDec - newDec;
    RA = Wrap24(ARA);
    Dec = newDec;
    HourAngle = ::HourAngle(RA, FSidereal);
}

void TSimMount::AbortSlew() {
    Advance();
    Slewing = false;
    Parking = false;
    AxisRateRA = 0;
    AxisRateDec = 0;
}

void TSimMount::MoveAxis(int32_t Direction, bool On, int32_t RateIndex) {
    RequireUnparked();
    Advance();
    // The clamp keeps the index inside the seven-entry table. Index 3 means 8 times sidereal,
    // about 0.033 degrees per second; switching off gives zero for the axis of that direction.
    const double rate = On ? kAxisRates[std::clamp(RateIndex, 0, 6)] * kSiderealRate : 0.0;
    switch (Direction) {
    case mdNorth:
        AxisRateDec = rate;
        break;
    case mdSouth:
        AxisRateDec = -rate;
        break;
    case mdEast:
        AxisRateRA = rate;
        break;
    case mdWest:
        AxisRateRA = -rate;
        break;
    default:
        break;
    }
}

void TSimMount::PulseGuide(int32_t Direction, int32_t DurationMs) {
    RequireUnparked();
    Advance();
    // Advance has just set LastTick, so the pulse starts exactly where the next step begins. A
    // negative duration counts as zero and causes no motion.
    const uint64_t end = LastTick + uint64_t(std::max(DurationMs, 0));
    switch (Direction) {
    case mdNorth:
    case mdSouth:
        GuideRateDec = Direction == mdNorth ? kGuideRate : -kGuideRate;
        GuideEndDec = end;
        break;
    case mdEast:
    case mdWest:
        GuideRateRA = Direction == mdEast ? kGuideRate : -kGuideRate;
        GuideEndRA = end;
        break;
    default:
        break;
    }
}

void TSimMount::SetTracking(bool On) {
    // Only switching on needs an unparked mount; switching off is accepted while parked.
    if (On) RequireUnparked();
    Advance();
    Tracking = On;
}

void TSimMount::SetTrackingRate(int32_t Index) {
    // Keeps the index within the three rate names that Connect lists.
    TrackingRateIndex = std::clamp(Index, 0, 2);
}

void TSimMount::Park() {
    Advance();
    // The same pole pose as in Connect, taken from the sidereal time Advance has just refreshed.
    TargetRA = Wrap24(FSidereal + 6);
    TargetDec = 90;
    Tracking = false;
    Slewing = true;
    Parking = true;
}

void TSimMount::Unpark() {
    Advance();
    AtPark = false;
    Parking = false;
}

void TSimMount::FindHome() {
    // Also clears Parking, so arriving here ends the slew without setting AtPark.
    Unpark();
    TargetRA = Wrap24(FSidereal + 6);
    TargetDec = 90;
    Slewing = true;
}

} // namespace capture
