// What the ASCOM-style mount drivers (Alpaca and COM) share: ASCOM drive-rate codes and axis-rate
// ranges turned into the tracking-rate and manual-speed menus of the mount panel, the side-of-pier
// mapping, and the axis and signed rate of a direction button.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One element of a mount's axis-rate list, degrees per second.
struct TRateRange {
    double Minimum = 0;
    double Maximum = 0;
};

// Built once per connection and kept by the mount driver; the program's tracking-rate and
// manual-rate indices index these arrays.
struct TMountRates {
    std::vector<int32_t> TrackingCodes; // ASCOM: 0 sidereal, 1 lunar, 2 solar, 3 King
    std::vector<std::string> TrackingNames;
    std::vector<double> AxisRates; // degrees per second
    std::vector<std::string> AxisNames;
};

// Degrees per second (15.041067 arc seconds per second).
constexpr double kSiderealRate = 0.004178074166666667;

// "sidereal", "lunar", "solar", "King", else "rate %d".
std::string TrackingRateName(int32_t Code);
// ASCOM SideOfPier 0 (pierEast) -> 1 east, 1 (pierWest) -> 2 west, anything else -> 0 unknown.
int32_t PierSideFromAscom(int32_t Value);
// Rebuilds all four arrays from the mount's drive-rate codes and axis-rate ranges.
void BuildMountRates(TMountRates& Rates, const std::vector<int32_t>& Codes, const std::vector<TRateRange>& Ranges);
// Index of the first tracking code equal to Code, -1 when none.
int32_t TrackingRateIndex(const TMountRates& Rates, int32_t Code);
// Direction 0 north, 1 south, 2 east, 3 west; PierSide as PierSideFromAscom gives it. Raises
// EDeviceError when the mount has no manual-motion rates.
void AxisMotionFor(const TMountRates& Rates, int32_t Direction, bool On, int32_t RateIndex, int32_t PierSide,
                   int32_t& Axis, double& Rate);
