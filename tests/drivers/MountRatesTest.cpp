// Tracking-rate and manual-speed menus from ASCOM rate codes and axis-rate ranges.
#include <gtest/gtest.h>

#include "uDeviceIntf.h"
#include "uMountCommon.h"

namespace {
using Names = std::vector<std::string>;
}

TEST(MountRates, AxisRateMenus) {
    // Rates are in degrees per second and sidereal is about 0.00418, so 720× is about 3.01: it
    // fits into 0..4 but is cut to 2 in 0..2 and becomes the max entry. In 1..4 the six slower
    // steps all rise to 1.0 and merge into one entry, 1 / 0.00418 = 239.3×.
    const double s = kSiderealRate;
    struct Case {
        const char* what;
        std::vector<TRateRange> ranges;
        Names names;
        std::vector<double> rates;
    } cases[] = {
        {"0..4", {{0, 4}}, {"0.5×", "1×", "2×", "8×", "32×", "128×", "720×"},
         {0.5 * s, s, 2 * s, 8 * s, 32 * s, 128 * s, 720 * s}},
        {"0..2", {{0, 2}}, {"0.5×", "1×", "2×", "8×", "32×", "128×", "max (2.0°/s)"},
         {0.5 * s, s, 2 * s, 8 * s, 32 * s, 128 * s, 2.0}},
        {"none", {}, {"0.5×", "1×", "2×", "8×", "32×", "128×", "720×"},
         {0.5 * s, s, 2 * s, 8 * s, 32 * s, 128 * s, 720 * s}},
        {"0..0", {{0, 0}}, {}, {}},
        {"1..4", {{1, 4}}, {"239.3×", "720×"}, {1.0, 720 * s}},
        // Between two ranges a rate snaps to the nearer end.
        {"two", {{0, 0.001}, {0.01, 0.02}}, {"0.2×", "2.4×", "max (0.0°/s)"}, {0.001, 0.01, 0.02}},
    };
    for (const auto& c : cases) {
        TMountRates r;
        BuildMountRates(r, {}, c.ranges);
        EXPECT_EQ(r.AxisNames, c.names) << c.what;
        // The sizes must match before the loop below indexes AxisRates by the expected count.
        ASSERT_EQ(r.AxisRates.size(), c.rates.size()) << c.what;
        for (size_t i = 0; i < c.rates.size(); ++i) EXPECT_NEAR(r.AxisRates[i], c.rates[i], 1e-12) << c.what << i;
    }
}

TEST(MountRates, TrackingNamesAndIndices) {
    TMountRates r;
    BuildMountRates(r, {0, 2, 7, 2}, {});
    EXPECT_EQ(r.TrackingNames, (Names{"sidereal", "solar", "rate 7", "solar"}));
    // A repeated code keeps both its menu entries, and the lookup returns the first, 1 and not 3.
    // A code outside the menu gives -1.
    EXPECT_EQ(TrackingRateIndex(r, 2), 1);
    EXPECT_EQ(TrackingRateIndex(r, 3), -1);
    // An empty list of codes still yields a menu, with sidereal as its one entry.
    BuildMountRates(r, {}, {});
    EXPECT_EQ(r.TrackingCodes, (std::vector<int32_t>{0}));
    EXPECT_EQ(r.TrackingNames, (Names{"sidereal"}));
    EXPECT_EQ(TrackingRateName(3), "King");
    EXPECT_EQ(TrackingRateName(1), "lunar");

    EXPECT_EQ(PierSideFromAscom(0), spEast);
    EXPECT_EQ(PierSideFromAscom(1), spWest);
    EXPECT_EQ(PierSideFromAscom(-1), spUnknown);
    EXPECT_EQ(PierSideFromAscom(2), spUnknown);
}

TEST(MountRates, AxisMotionForDirections) {
    TMountRates r;
    BuildMountRates(r, {}, {{0, 4}});
    const double first = r.AxisRates.front(), last = r.AxisRates.back();
    struct Case {
        int32_t dir;
        bool on;
        int32_t index, pier;
        int32_t axis;
        double rate;
    } cases[] = {
        {mdNorth, true, -3, spEast, 1, first}, {mdSouth, true, 99, spUnknown, 1, -last},
        {mdEast, true, 0, spWest, 0, -first},  {mdWest, true, 0, spWest, 0, first},
        {mdNorth, true, 0, spWest, 1, -first}, {mdSouth, true, 0, spWest, 1, first},
        {mdEast, false, 3, spEast, 0, 0},
    };
    // The index is clamped to the menu: -3 takes the first rate, 99 the last. North is positive
    // with the pier side east and negative with west. Switching off gives rate 0 but still names
    // the axis to stop.
    for (const auto& c : cases) {
        int32_t axis = -1;
        double rate = 1e9;
        AxisMotionFor(r, c.dir, c.on, c.index, c.pier, axis, rate);
        EXPECT_EQ(axis, c.axis) << c.dir;
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.dir << " " << c.pier;
    }
    // Without rates there is no index to clamp to, so the call throws.
    TMountRates none;
    int32_t axis;
    double rate;
    EXPECT_THROW(AxisMotionFor(none, mdNorth, true, 0, spUnknown, axis, rate), EDeviceError);
}
