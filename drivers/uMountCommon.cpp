/*
 * Turns the tracking codes and axis rate ranges of a mount into parallel lists of values and
 * names, and turns a direction with a rate index into an axis and a signed rate. BuildMountRates
 * has to fill the lists first, because AxisMotionFor and TrackingRateIndex look values up in them.
 * No state is kept here; the caller owns the lists.
 */
#include "uMountCommon.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <fmt/printf.h>

#include "uDeviceIntf.h"
#include "uTranslate.h"

std::string TrackingRateName(int32_t Code) {
    switch (Code) {
    case 0:
        return "sidereal";
    case 1:
        return "lunar";
    case 2:
        return "solar";
    case 3:
        return "King";
    default:
        return fmt::sprintf(Translate("rate %d"), Code);
    }
}

int32_t PierSideFromAscom(int32_t Value) {
    switch (Value) {
    case 0:
        return spEast;
    case 1:
        return spWest;
    default:
        return spUnknown;
    }
}

namespace {

// The rate itself when it lies in one of the ranges, else the nearest range end (the earlier end
// on equal distances).
double NearestAxisRate(const std::vector<TRateRange>& Ranges, double R) {
    if (Ranges.empty()) return R;
    double best = R, bestDist = DBL_MAX;
    for (const auto& range : Ranges) {
        // The 0.01 % margin keeps a rate at a range end from being rejected through rounding.
        if (R >= range.Minimum * 0.9999 && R <= range.Maximum * 1.0001) return R;
        for (double end : {range.Minimum, range.Maximum}) {
            const double d = std::fabs(end - R);
            if (d < bestDist) {
                bestDist = d;
                best = end;
            }
        }
    }
    return best;
}

// One decimal at most, without a trailing ".0".
std::string MultipleName(double Multiple) {
    std::string s = fmt::format("{:.1f}", Multiple);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s + "×";
}

} // namespace

void BuildMountRates(TMountRates& Rates, const std::vector<int32_t>& Codes, const std::vector<TRateRange>& Ranges) {
    double maxRate = 0;
    for (const auto& r : Ranges)
        if (r.Maximum >= maxRate) maxRate = r.Maximum;

    Rates.TrackingCodes = Codes;
    Rates.TrackingNames.clear();
    for (int32_t c : Codes) Rates.TrackingNames.push_back(TrackingRateName(c));
    // Without reported codes the list still offers sidereal, so index 0 is valid.
    if (Codes.empty()) {
        Rates.TrackingCodes = {0};
        Rates.TrackingNames = {TrackingRateName(0)};
    }

    Rates.AxisRates.clear();
    Rates.AxisNames.clear();
    // Without ranges the limit is 4°/s, which lets all the multiples through, as 720× sidereal is
    // about 3°/s.
    const double limit = (maxRate > 0 ? maxRate : 4.0) * 1.0001;
    for (double m : {0.5, 1.0, 2.0, 8.0, 32.0, 128.0, 720.0}) {
        double r = m * kSiderealRate;
        if (r > limit) break;
        r = NearestAxisRate(Ranges, r);
        // Several multiples can snap to one range end. With a single fixed rate of 2×, the steps
        // 0.5, 1 and 2 all become 2× and give one entry.
        const bool duplicate = std::any_of(Rates.AxisRates.begin(), Rates.AxisRates.end(),
                                           [r](double e) { return std::fabs(e - r) <= r * 1e-6; });
        if (r > 0 && !duplicate) {
            Rates.AxisRates.push_back(r);
            Rates.AxisNames.push_back(MultipleName(r / kSiderealRate));
        }
    }
    // The maximum gets its own entry only when it exceeds 1.5 times the last one. After 720×
    // (about 3°/s), 6°/s is added but 4°/s is not.
    if (maxRate > 0 && !(!Rates.AxisRates.empty() && Rates.AxisRates.back() * 1.5 >= maxRate)) {
        Rates.AxisRates.push_back(maxRate);
        Rates.AxisNames.push_back(fmt::sprintf(Translate("max (%.1f°/s)"), maxRate));
    }
}

int32_t TrackingRateIndex(const TMountRates& Rates, int32_t Code) {
    auto it = std::find(Rates.TrackingCodes.begin(), Rates.TrackingCodes.end(), Code);
    return it == Rates.TrackingCodes.end() ? -1 : int32_t(it - Rates.TrackingCodes.begin());
}

void AxisMotionFor(const TMountRates& Rates, int32_t Direction, bool On, int32_t RateIndex, int32_t PierSide,
                   int32_t& Axis, double& Rate) {
    if (Rates.AxisRates.empty()) throw EDeviceError(Translate("Mount does not support manual motion (MoveAxis)"));
    const int32_t last = int32_t(Rates.AxisRates.size()) - 1;
    // An index outside the list is clamped to the slowest or fastest entry.
    const int32_t index = std::min(std::max(RateIndex, 0), last);
    Rate = Rates.AxisRates[size_t(index)];
    switch (Direction) {
    case mdNorth:
        Axis = 1;
        break;
    case mdSouth:
        Axis = 1;
        Rate = -Rate;
        break;
    case mdEast:
        Axis = 0;
        Rate = -Rate;
        break;
    default: // west
        Axis = 0;
        break;
    }
    // Declination motion reverses on the west side: north at 0.5 becomes -0.5. An unknown side is
    // treated like east.
    if (Axis == 1 && PierSide == spWest) Rate = -Rate;
    // Axis stays set, so the caller knows which axis to stop.
    if (!On) Rate = 0;
}
