// The ASCOM mount, focuser and filter wheel through in-process test drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "AscomTestObjects.h"
#include "ascom/uAscomDevices.h"

using namespace zorvtest;

namespace {

// Checks how the mount, focuser and filter wheel classes turn driver members into capabilities,
// status and commands. Small builders make the scripted drivers, with Nothing as the handler for
// methods that return no value, and the Connected template registers one and connects a device to
// it. Capabilities are settled while connecting, so members that decide them are set first; values
// such as SideOfPier and IsMoving are read later and may change in between. Several tests clear
// the call log before an action to show exactly what it sent, or that it sent nothing.
TOleVariant Nothing(const std::vector<TOleVariant>&) {
    return TOleVariant();
}

// A mount that can slew, guide and move its axes, but lacks SideOfPier, EquatorialSystem,
// Altitude, TrackingRates and AxisRates. Tests add these to turn on the matching behaviour. The
// right ascension guide rate of 0 is deliberate: it must be read as unknown.
std::shared_ptr<TTestDispatch> MakeMount() {
    auto d = std::make_shared<TTestDispatch>();
    d->Value("Connected", TOleVariant(false))
        .Value("Name", TOleVariant("Test mount"))
        .Value("RightAscension", TOleVariant(6.0))
        .Value("Declination", TOleVariant(20.0))
        .Value("CanSlewAsync", TOleVariant(true))
        .Value("CanPulseGuide", TOleVariant(true))
        .Value("GuideRateRightAscension", TOleVariant(0.0))
        .Value("GuideRateDeclination", TOleVariant(0.002))
        .Value("TrackingRate", TOleVariant(int32_t(2)))
        .Value("Tracking", TOleVariant(false));
    d->Method("CanMoveAxis", [](const std::vector<TOleVariant>&) { return TOleVariant(true); });
    d->Method("MoveAxis", Nothing).Method("AbortSlew", Nothing).Method("PulseGuide", Nothing);
    d->Method("SlewToCoordinatesAsync", Nothing);
    return d;
}

// One entry of an ASCOM AxisRates collection, in degrees per second.
std::shared_ptr<TTestDispatch> Range(double Min, double Max) {
    auto r = std::make_shared<TTestDispatch>();
    r->Value("Minimum", TOleVariant(Min)).Value("Maximum", TOleVariant(Max));
    return r;
}

void SetAxisRates(TTestDispatch& D, std::vector<TOleVariant> Ranges) {
    // The handler shares ownership of the collection, which therefore outlives this function. It
    // ignores its argument, so both axes get the same ranges.
    auto coll = MakeCollection(Ranges, 1);
    D.Method("AxisRates", [coll](const std::vector<TOleVariant>&) { return TOleVariant(coll); });
}

// Fits a device class that is built from a ProgID and has ThreadAttach, Connect and ThreadDetach.
// Once the constructor returns, the capabilities can be read.
template <class T> struct Connected {
    std::shared_ptr<TTestDispatch> Driver;
    TRegisteredClass Reg;
    T Dev;
    explicit Connected(std::shared_ptr<TTestDispatch> D)
        : Driver(D), Reg("Test.Device", D), Dev("Test.Device") {
        Dev.ThreadAttach();
        Dev.Connect();
    }
    ~Connected() { Dev.ThreadDetach(); }
};

} // namespace

TEST(AscomMount, CapabilitiesRatesAndSideOfPier) {
    auto d = MakeMount();
    d->Value("TrackingRates",
             TOleVariant(MakeCollection(
                 {TOleVariant(int32_t(0)), TOleVariant(int32_t(2)), TOleVariant(int32_t(7))}, 1)));
    SetAxisRates(*d, {TOleVariant(Range(0, 2.0))});
    Connected<TAscomMount> c(d);
    const TMountCaps& caps = c.Dev.Caps;
    EXPECT_TRUE(caps.CanSlew);
    EXPECT_TRUE(caps.CanAbortSlew);
    EXPECT_TRUE(std::isnan(caps.GuideRateRA));
    EXPECT_DOUBLE_EQ(caps.GuideRateDec, 0.002);
    EXPECT_FALSE(caps.HasSideOfPier);
    EXPECT_TRUE(caps.CanMoveAxis);
    // The position in this list is the index used by the program: driver rates 0, 2 and 7 become
    // 0, 1 and 2. A rate without a known name is kept under its number.
    EXPECT_EQ(caps.TrackingRateNames, (std::vector<std::string>{"sidereal", "solar", "rate 7"}));
    ASSERT_EQ(caps.AxisRateNames.size(), 7u);
    // The top entry is the upper end of the driver's range, 2.0.
    EXPECT_EQ(caps.AxisRateNames.back(), "max (2.0°/s)");

    TMountStatus st;
    c.Dev.GetStatus(st);
    EXPECT_DOUBLE_EQ(st.RA, 6.0);
    // The driver's rate 2 is reported as index 1, its place in the list of names.
    EXPECT_EQ(st.TrackingRate, 1);
    EXPECT_EQ(st.SideOfPier, spUnknown);

    d->Calls.clear();
    c.Dev.MoveAxis(mdNorth, true, 0); // no SideOfPier: no flip, and it is not even asked
    EXPECT_FALSE(d->Called("get SideOfPier"));
    // Only the start is compared, since the speed does not matter here. Axis 1 is declination, and
    // without a known pier side north keeps a positive rate.
    EXPECT_EQ(d->Calls.back().rfind("call MoveAxis(1,", 0), 0u);
    EXPECT_EQ(d->Calls.back().find("-"), std::string::npos);

    // The reverse mapping: index 1 goes out as the driver's rate 2.
    c.Dev.SetTrackingRate(1);
    EXPECT_EQ(d->Peek("TrackingRate").AsInt(), 2);
    d->Calls.clear();
    // Index 3 is past the last entry, 2, so the request is dropped without a call.
    c.Dev.SetTrackingRate(3);
    EXPECT_TRUE(d->Calls.empty());
    c.Dev.PulseGuide(mdEast, 250);
    // ASCOM numbers the guide directions north 0, south 1, east 2 and west 3.
    EXPECT_EQ(d->Calls.back(), "call PulseGuide(2,250)");
}

TEST(AscomMount, PierSideFlipAndJ2000) {
    auto d = MakeMount();
    // Pier side -1 means unknown in ASCOM, yet the capability is set because the member can be
    // read. Equatorial system 2 is J2000, so coordinates need converting in both directions.
    d->Value("SideOfPier", TOleVariant(int32_t(-1))).Value("EquatorialSystem", TOleVariant(int32_t(2)));
    d->Value("Altitude", TOleVariant(45.0));
    Connected<TAscomMount> c(d);
    EXPECT_TRUE(c.Dev.Caps.HasSideOfPier);
    EXPECT_TRUE(c.Dev.Caps.UsesJ2000);
    EXPECT_TRUE(c.Dev.Caps.HasAltAz);
    EXPECT_EQ(c.Dev.Caps.TrackingRateNames, std::vector<std::string>{"sidereal"}); // no TrackingRates
    // No AxisRates: the multiples that fit the default limit.
    EXPECT_EQ(c.Dev.Caps.AxisRateNames.size(), 7u);

    // Changed after connecting, so the side must be read at the time of the move. The same north
    // move as in the test above now has a negative rate.
    d->Value("SideOfPier", TOleVariant(int32_t(1))); // west
    c.Dev.MoveAxis(mdNorth, true, 0);
    EXPECT_NE(d->Calls.back().find("call MoveAxis(1,-"), std::string::npos) << d->Calls.back();

    TMountStatus st;
    c.Dev.GetStatus(st);
    EXPECT_EQ(st.SideOfPier, spWest);
    EXPECT_GT(std::fabs(st.RA - 6.0) + std::fabs(st.Dec - 20.0), 1e-3); // precessed to the date
    // Status coordinates are of the date, so feeding them back to a slew must undo the precession;
    // a conversion missing on one side would miss the driver's 6.0 hours.
    c.Dev.SlewTo(st.RA, st.Dec);
    const std::string sent = d->Calls.back();
    ASSERT_EQ(sent.rfind("call SlewToCoordinatesAsync(", 0), 0u);
    // Parsing stops at the comma, which leaves the right ascension alone.
    const double ra = std::stod(sent.substr(sent.find('(') + 1));
    EXPECT_NEAR(ra, 6.0, 1e-6); // and back to J2000
}

TEST(AscomMount, AxisQuirksAndAbort) {
    {
        auto d = MakeMount();
        // Only axis 1 fails, and that is enough to rule out manual motion, which needs both axes.
        d->Method("CanMoveAxis", [](const std::vector<TOleVariant>& a) -> TOleVariant {
            if (a.at(0).AsInt() == 1) throw TTestFault{kASCOM_NOT_IMPLEMENTED, "no"};
            return TOleVariant(true);
        });
        // Rates are offered on purpose, so their absence from the log shows that they were not
        // asked for. The seven names then come from the default limit.
        SetAxisRates(*d, {TOleVariant(Range(0, 1))});
        Connected<TAscomMount> c(d);
        EXPECT_FALSE(c.Dev.Caps.CanMoveAxis);
        EXPECT_FALSE(d->Called("call AxisRates"));
        EXPECT_EQ(c.Dev.Caps.AxisRateNames.size(), 7u);
    }
    {
        auto d = MakeMount();
        // A range that ends at 0 offers no speed. The list stays empty, and CanMoveAxis is cleared
        // although the driver answered true.
        SetAxisRates(*d, {TOleVariant(Range(0, 0))});
        Connected<TAscomMount> c(d);
        EXPECT_TRUE(c.Dev.Caps.AxisRateNames.empty());
        EXPECT_FALSE(c.Dev.Caps.CanMoveAxis);
        try {
            c.Dev.MoveAxis(mdWest, true, 0);
            FAIL();
        } catch (const EDeviceError& e) {
            EXPECT_STREQ(e.what(), "Mount does not support manual motion (MoveAxis)");
        }
    }
    {
        auto d = MakeMount();
        d->Fail("AbortSlew", int32_t(0x80040402u), "cannot abort");
        Connected<TAscomMount> c(d);
        d->Calls.clear();
        try {
            c.Dev.AbortSlew();
            FAIL();
        } catch (const EDeviceError& e) {
            EXPECT_STREQ(e.what(), "AbortSlew: cannot abort (0x80040402)");
        }
        // A failed abort must not leave the mount moving, so both axes are still set to rate 0
        // before the driver's error is raised.
        EXPECT_EQ(d->Calls,
                  (std::vector<std::string>{"call AbortSlew()", "call MoveAxis(0,0)", "call MoveAxis(1,0)"}));
    }
    {
        auto d = MakeMount();
        d->Value("CanPulseGuide", TOleVariant(false));
        Connected<TAscomMount> c(d);
        d->Calls.clear();
        // Refused from the stored capability, without asking the driver.
        EXPECT_THROW(c.Dev.PulseGuide(mdNorth, 100), EDeviceError);
        EXPECT_TRUE(d->Calls.empty());
    }
}

TEST(AscomFocuser, LinkForOldDriversAndTemperatureCompensation) {
    auto d = std::make_shared<TTestDispatch>();
    // There is no Connected member, so the connection goes through Link. MaxIncrement is missing
    // too and is taken from MaxStep, while a missing StepSize is kept as NaN.
    d->Value("Link", TOleVariant(false))
        .Value("InterfaceVersion", TOleVariant(int32_t(2)))
        .Value("Absolute", TOleVariant(true))
        .Value("MaxStep", TOleVariant(int32_t(50000)))
        .Value("Position", TOleVariant(int32_t(1200)))
        .Value("IsMoving", TOleVariant(true))
        .Value("TempCompAvailable", TOleVariant(true))
        .Value("TempComp", TOleVariant(true))
        .Value("Temperature", TOleVariant(4.5));
    d->Method("Move", Nothing);
    Connected<TAscomFocuser> c(d);
    EXPECT_TRUE(c.Dev.UsesLink);
    EXPECT_TRUE(d->Peek("Link").AsBool());
    EXPECT_EQ(c.Dev.MaxIncrement, 50000);
    EXPECT_TRUE(std::isnan(c.Dev.StepSize));
    EXPECT_TRUE(c.Dev.HasTemperature);
    EXPECT_TRUE(c.Dev.CanTempComp);

    // Compensation is switched off for the move and remembered as suspended, so that it can come
    // back afterwards.
    c.Dev.Move(2000);
    EXPECT_FALSE(d->Peek("TempComp").AsBool());
    EXPECT_TRUE(c.Dev.TempCompSuspended);
    TFocuserStatus st;
    c.Dev.GetStatus(st); // still moving: stays off
    EXPECT_FALSE(st.TempComp);
    // The restore happens in GetStatus, on the first poll that finds the motor stopped. Without
    // such polling it would stay off.
    d->Value("IsMoving", TOleVariant(false));
    c.Dev.GetStatus(st);
    EXPECT_TRUE(st.TempComp);
    EXPECT_DOUBLE_EQ(st.Temperature, 4.5);
    EXPECT_EQ(st.Position, 1200);

    c.Dev.Move(2500);
    // The motor already reads as stopped here, so the next poll would switch compensation back on
    // if the suspension were still remembered.
    c.Dev.SetTempComp(false); // the user's choice cancels the restore
    c.Dev.GetStatus(st);
    EXPECT_FALSE(st.TempComp);

    c.Dev.Disconnect();
    EXPECT_FALSE(d->Peek("Link").AsBool());
    EXPECT_FALSE(c.Dev.Connected());
}

TEST(AscomFilterWheel, BlankNamesAreNumberedAndOffsetsRead) {
    auto d = std::make_shared<TTestDispatch>();
    auto names = NewSafeArray(VT_BSTR, {{0, 3}});
    // Names that are empty or only blanks are replaced by their position counted from 1, so the
    // last two become Filter 2 and Filter 3.
    names->Items = {TOleVariant("R"), TOleVariant(" "), TOleVariant("")};
    auto offsets = NewSafeArray(VT_I4, {{0, 3}});
    const int32_t o[3] = {0, -15, 40};
    std::memcpy(offsets->Data.data(), o, sizeof o);
    d->Value("Connected", TOleVariant(false))
        .Value("Names", TOleVariant(names))
        .Value("FocusOffsets", TOleVariant(offsets))
        .Value("Position", TOleVariant(int32_t(-1)));
    Connected<TAscomFilterWheel> c(d);
    // The driver has no Name, so the ProgID is used.
    EXPECT_EQ(c.Dev.Info.Name, "Test.Device");
    EXPECT_EQ(c.Dev.Names, (std::vector<std::string>{"R", "Filter 2", "Filter 3"}));
    EXPECT_EQ(c.Dev.FocusOffsets, (std::vector<int32_t>{0, -15, 40}));
    // ASCOM reports -1 while the wheel is turning, and it is passed on unchanged, not treated as a
    // slot.
    EXPECT_EQ(c.Dev.GetPosition(), -1);
    c.Dev.SetPosition(2);
    EXPECT_EQ(d->Peek("Position").AsInt(), 2);

    // The write to Connected fails, but no error comes out and the wheel still ends up
    // disconnected.
    d->Fail("Connected", kE_FAIL, "refused");
    c.Dev.Disconnect(); // the driver's answer does not matter
    EXPECT_FALSE(c.Dev.Connected());
}
