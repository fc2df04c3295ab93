/*
 * Keeps the locked half of the simulator's state and turns polls of a real mount into the pointing
 * that the render reads. A poll enters SetSimPointing, which corrects it by an offset kept in
 * HandOver, publishes the result through the atomics and stamps the time; SimPointingValid later
 * judges that stamp. ResetSimPointingHandOver ends this path when the built-in mount takes over.
 * Separate parsers read numbers without regard to the locale.
 */
#include "RidAroSimState.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "uAstroMath.h"
#include "uCommon.h"

namespace {

constexpr uint64_t kStaleMs = 120000;
constexpr double kJumpDeg = 1.0 / 60.0; // a sync moves the coordinates by more than this

// Guarded by SimLock.
std::string SimPtcFile;
std::string SimAstapPath;
int32_t SimStarCatalog = 0;
std::string SimStarCatalogPath;

// The hand-over of a real mount, guarded by SimLock: HTTP threads and the window both poll it.
struct THandOver {
    double LastRA = 0, LastDec = 0;
    double OffsetRA = 0, OffsetDec = 0; // hours, degrees
    bool OffsetsSet = false;
    bool LastSlewing = false; // the previous poll reported a slew
};
THandOver HandOver;

} // namespace

std::mutex& SimLock() {
    static std::mutex m;
    return m;
}

void SetSimPtcFile(const std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    if (SimPtcFile != Path) SimPtcFile = Path;
}

std::string GetSimPtcFile() {
    std::lock_guard<std::mutex> hold(SimLock());
    return SimPtcFile;
}

void SetSimAstapPath(const std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    if (SimAstapPath != Path) SimAstapPath = Path;
}

std::string GetSimAstapPath() {
    std::lock_guard<std::mutex> hold(SimLock());
    return SimAstapPath;
}

void SetSimStarCatalog(int32_t Kind, const std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    SimStarCatalog = Kind;
    if (SimStarCatalogPath != Path) SimStarCatalogPath = Path;
}

int32_t GetSimStarCatalog(std::string& Path) {
    std::lock_guard<std::mutex> hold(SimLock());
    Path = SimStarCatalogPath;
    return SimStarCatalog;
}

uint64_t SimTickNow() {
    // The pointer is loaded once, so the null test and the call use the same source.
    // SetSimPointing gets here with SimLock held, so a source must not take that lock.
    if (TSimTickSource s = SimTickSource.load()) return s();
    return uint64_t(TickCount64());
}

void SetSimPointing(double RA, double Dec, bool PierWest, bool Slewing, double Latitude, double Longitude) {
    if (std::isnan(RA) || std::isnan(Dec)) return;
    std::lock_guard<std::mutex> hold(SimLock());
    THandOver& h = HandOver;
    if (!h.OffsetsSet) {
        h.OffsetRA = 0;
        h.OffsetDec = 0;
    } else if (!Slewing && !h.LastSlewing) {
        // The difference is brought to the short way round: from 23.99 h to 0.01 h is -23.98 h and
        // becomes +0.02 h.
        const double dRA = (RA - h.LastRA) - 24.0 * std::round((RA - h.LastRA) / 24.0);
        const double dDec = Dec - h.LastDec;
        // RA hours become degrees on the sky. A jump from 5.0 h to 5.1 h at Dec 0 is 1.5 degrees,
        // so the offset drops by 0.1 h and 5.0 h is still published; smaller steps pass through.
        if (std::hypot(std::cos(Dec * M_PI / 180.0) * dRA * 15.0, dDec) > kJumpDeg) {
            h.OffsetRA -= dRA;
            h.OffsetDec -= dDec;
        }
    }
    h.LastRA = RA;
    h.LastDec = Dec;
    h.OffsetsSet = true;
    h.LastSlewing = Slewing;
    SimRA.store(Wrap24(RA + h.OffsetRA), std::memory_order_relaxed);
    SimDec.store(std::clamp(Dec + h.OffsetDec, -90.0, 90.0), std::memory_order_relaxed);
    SimPierFlip.store(PierWest, std::memory_order_relaxed);
    SimRotationDeg.store(0.0, std::memory_order_relaxed);
    if (!std::isnan(Latitude) && !std::isnan(Longitude)) {
        SimSiteLat.store(Latitude, std::memory_order_relaxed);
        SimSiteLon.store(Longitude, std::memory_order_relaxed);
    }
    SimPointingTick.store(SimTickNow(), std::memory_order_relaxed);
    SimPointingOn.store(true, std::memory_order_relaxed);
}

bool SimPointingValid() {
    if (!SimPointingOn.load(std::memory_order_relaxed)) return false;
    const uint64_t stamp = SimPointingTick.load(std::memory_order_relaxed);
    if (stamp == 0) return true;
    const uint64_t now = SimTickNow();
    // A stamp ahead of the clock counts as fresh, since the unsigned difference would wrap to a
    // huge age.
    return now < stamp || now - stamp < kStaleMs;
}

void ResetSimPointingHandOver() {
    std::lock_guard<std::mutex> hold(SimLock());
    SimPointingTick.store(0, std::memory_order_relaxed);
    // Clearing the flag is enough: the next SetSimPointing zeroes both offsets before use.
    HandOver.OffsetsSet = false;
    HandOver.LastSlewing = false;
    SimSiteLat.store(50.0, std::memory_order_relaxed);
    SimSiteLon.store(15.0, std::memory_order_relaxed);
}

bool ParseDotNumber(const std::string& Text, double& Value) {
    std::string s = TrimText(Text);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty()) return false;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reads "inf" and "nan" and stops at trailing text, so both are rejected here;
    // Value keeps its old content on failure.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    Value = v;
    return true;
}

double ParseSimNumber(const std::string& Text, double Default) {
    std::string s = TrimText(Text);
    // Only one comma is replaced, so "1,234,5" becomes "1.234,5" and gives Default.
    if (const size_t p = s.find(','); p != std::string::npos) s[p] = '.';
    double v = 0;
    return ParseDotNumber(s, v) ? v : Default;
}

void ParseSimPair(const std::string& Text, double& First, double& Second) {
    const size_t p = Text.find(':');
    if (p == std::string::npos) {
        First = ParseSimNumber(Text, First);
        return;
    }
    First = ParseSimNumber(Text.substr(0, p), First);
    Second = ParseSimNumber(Text.substr(p + 1), Second);
}
