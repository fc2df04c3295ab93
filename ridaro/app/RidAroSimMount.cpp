/*
 * Publishes the mount's true optical axis to the shared simulator values, starting from the
 * pointing that the capture mount keeps. Each Publish first updates the drift through
 * UpdatePointingErrors, then tilts the pointing by the polar error and adds the drift. The drift
 * is computed anew from a reference taken when tracking with errors begins, so nothing accumulates
 * from call to call. Slews and syncs are checked for finite numbers before the base class takes
 * them.
 */
#include "RidAroSimMount.h"

#include <algorithm>
#include <cmath>

#include "RidAroSimState.h"
#include "sim/uSimDevices.h"
#include "uAstroMath.h"
#include "uSkyVectors.h"
#include "uTranslate.h"

namespace ridaro {

namespace {
constexpr double kDegToRad = M_PI / 180.0;
constexpr double kRadToDeg = 180.0 / M_PI;

// Brings an hour difference to the nearest turn, so that a step over 0 h stays small: 23.5 becomes
// -0.5.
double ReduceHours(double H) {
    return H - 24.0 * std::round(H / 24.0);
}
} // namespace

void TSimMount::Connect() {
    RefSet = false;
    capture::TSimMount::Connect();
    // A real mount that takes over later starts from zero offsets.
    ResetSimPointingHandOver();
    Publish();
}

namespace {
void RequireFinite(double ARA, double ADec) {
    if (!std::isfinite(ARA) || !std::isfinite(ADec)) throw EDeviceError(Translate("Invalid coordinates"));
}
} // namespace

void TSimMount::SlewTo(double ARA, double ADec) {
    RequireFinite(ARA, ADec);
    capture::TSimMount::SlewTo(ARA, ADec);
}

void TSimMount::SyncTo(double ARA, double ADec) {
    RequireFinite(ARA, ADec);
    capture::TSimMount::SyncTo(ARA, ADec);
}

void TSimMount::GetStatus(TMountStatus& Status) {
    capture::TSimMount::GetStatus(Status);
    if (AxisRateRA != 0 || AxisRateDec != 0) Status.Slewing = true;
}

void TSimMount::SetErrorReference() {
    RefTick = NowTick();
    RefRA = RA + OffsetRA;
    RefDec = Dec + OffsetDec;
    RefSidereal = SiderealTime();
    RefHourAngle = ::HourAngle(RA, RefSidereal);
    RefSet = true;
    ErrorRA = ErrorDec = ErrorRotation = 0;
}

void TSimMount::UpdatePointingErrors() {
    const double pe = SimPEArcsec.load();
    const double alt = SimPolarAltArcmin.load();
    const double az = SimPolarAzArcmin.load();
    // Errors build up only while the mount tracks; any slew, park or stop starts them afresh.
    if (!(Tracking && !Slewing && !AtPark) || (pe == 0 && alt == 0 && az == 0)) {
        RefSet = false;
        ErrorRA = ErrorDec = ErrorRotation = 0;
        return;
    }
    if (!RefSet) SetErrorReference();
    const double period = double(float(std::max(SimPEPeriodS.load(), 1.0)));
    TMountErrorModel m = DefaultMountErrors();
    m.LatitudeDeg = kSiteLatitude;
    m.HourAngleDeg = RefHourAngle * 15.0;
    m.PolarAltArcmin = alt;
    m.PolarAzArcmin = az;
    m.PEArcsec = pe;
    m.PEPeriodS = period;
    const double cycles = double(RefTick) / 1000.0 / period;
    // The phase comes from the tick clock: with RefTick at 1000000 ms and a period of 480 s, 2.083
    // cycles leave 0.083, which is 30 degrees.
    m.PEPhaseDeg = (cycles - std::floor(cycles)) * 360.0;
    const uint64_t now = NowTick();
    const double t = now > RefTick ? double(now - RefTick) / 1000.0 : 0.0;

    TZorvSkyView view = DefaultSkyView();
    view.RA = RefRA * 15.0 * kDegToRad;
    view.Dec = std::clamp(RefDec, -89.99, 89.99) * kDegToRad;
    view.PA = 0;
    const TZorvSkyView drifted = PointingWithErrors(m, view, t);
    ErrorRA = ReduceHours((drifted.RA - view.RA) * kRadToDeg / 15.0);
    ErrorDec = (drifted.Dec - view.Dec) * kRadToDeg;
    // The angle becomes signed, so 359.5 is stored as -0.5.
    ErrorRotation = drifted.PA > 180.0 ? drifted.PA - 360.0 : drifted.PA;
}

void TSimMount::Publish() {
    UpdatePointingErrors();
    double a = RA + OffsetRA;
    double c = Dec + OffsetDec;
    const double st = SiderealTime();
    const double alt = SimPolarAltArcmin.load();
    const double az = SimPolarAzArcmin.load();
    if (alt != 0 || az != 0) {
        TMountErrorModel m = DefaultMountErrors();
        m.LatitudeDeg = kSiteLatitude;
        m.PolarAltArcmin = alt;
        m.PolarAzArcmin = az;
        // While a reference is set, its frozen sidereal time keeps the hour angle from running on
        // with the clock; the change over time comes from ErrorRA and ErrorDec alone.
        const double g = RefSet ? RefSidereal : st;
        double h = 0, d = 0;
        ApplyPolarError(m, ::HourAngle(a, g) * 15.0, std::clamp(c, -90.0, 90.0), h, d);
        // The tilted hour angle goes back to right ascension with the same sidereal time that
        // produced it.
        a = g - h / 15.0;
        c = d;
    }
    SimRA.store(Wrap24(a + ErrorRA));
    SimDec.store(std::clamp(c + ErrorDec, -90.0, 90.0));
    SimRotationDeg.store(ErrorRotation);
    SimPierFlip.store(::HourAngle(RA, st) < 0);
    SimPointingOn.store(IsConnected);
}

} // namespace ridaro
