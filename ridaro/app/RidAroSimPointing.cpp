#include "RidAroSimPointing.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "RidAroSimState.h"
#include "sim/uSimDevices.h"
#include "uAstroMath.h"
#include "uCommon.h"

namespace {

constexpr uint64_t kStaleMs = 120000;
constexpr double kJumpDeg = 1.0 / 60.0; // a sync moves the coordinates by more than this

// The hand-over of a real mount; HTTP threads and the window both poll it.
struct THandOver {
    std::mutex Lock;
    double LastRA = 0, LastDec = 0;
    double OffsetRA = 0, OffsetDec = 0; // hours, degrees
    bool OffsetsSet = false;
    bool LastSlewing = false; // the previous poll reported a slew
};

THandOver& HandOver() {
    static THandOver h;
    return h;
}

} // namespace

uint64_t SimTickNow() {
    if (TSimTickSource s = SimTickSource.load()) return s();
    return uint64_t(TickCount64());
}

void SetSimPointing(double RA, double Dec, bool PierWest, bool Slewing, double Latitude, double Longitude) {
    if (std::isnan(RA) || std::isnan(Dec)) return;
    THandOver& h = HandOver();
    std::lock_guard<std::mutex> hold(h.Lock);
    if (!h.OffsetsSet) {
        h.OffsetRA = 0;
        h.OffsetDec = 0;
    } else if (!Slewing && !h.LastSlewing) {
        // The poll that first reports the slew's end still carries the slew's last stretch.
        const double dRA = (RA - h.LastRA) - 24.0 * std::round((RA - h.LastRA) / 24.0);
        const double dDec = Dec - h.LastDec;
        if (std::hypot(std::cos(Dec * M_PI / 180.0) * dRA * 15.0, dDec) > kJumpDeg) {
            h.OffsetRA -= dRA;
            h.OffsetDec -= dDec;
        }
    }
    h.LastRA = RA;
    h.LastDec = Dec;
    h.OffsetsSet = true;
    h.LastSlewing = Slewing;
    SimRA.store(Wrap24(RA + h.OffsetRA));
    SimDec.store(std::clamp(Dec + h.OffsetDec, -90.0, 90.0));
    SimPierFlip.store(PierWest);
    SimRotationDeg.store(0.0);
    if (!std::isnan(Latitude) && !std::isnan(Longitude)) {
        SimSiteLat.store(Latitude);
        SimSiteLon.store(Longitude);
    }
    SimPointingTick.store(SimTickNow());
    SimPointingOn.store(true);
}

bool SimPointingValid() {
    if (!SimPointingOn.load()) return false;
    const uint64_t stamp = SimPointingTick.load();
    if (stamp == 0) return true;
    const uint64_t now = SimTickNow();
    return now < stamp || now - stamp < kStaleMs;
}

void ResetSimPointingHandOver() {
    THandOver& h = HandOver();
    std::lock_guard<std::mutex> hold(h.Lock);
    SimPointingTick.store(0);
    h.OffsetsSet = false;
    h.LastSlewing = false;
    SimSiteLat.store(50.0);
    SimSiteLon.store(15.0);
}
