// Alpaca mount, focuser and filter wheel drivers against the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "AlpacaTestServer.h"
#include "alpaca/uAlpacaDevices.h"
#include "uAstroMath.h"

using nlohmann::json;
using zorvtest::TAlpacaTestServer;

namespace {

// Full path of a member of device 0, the key under which the server holds its value or error.
// Recorded requests are looked up by the bare member name instead, as in RequestsOf("moveaxis").
std::string T(const std::string& member) { return TAlpacaTestServer::Path("telescope", 0, member); }
std::string F(const std::string& member) { return TAlpacaTestServer::Path("focuser", 0, member); }
std::string W(const std::string& member) { return TAlpacaTestServer::Path("filterwheel", 0, member); }

// Baseline that the mount tests start from and then alter member by member. Call it before
// Connect, which copies the abilities into Caps: a later change to an ability shows only after
// another Connect.
void FullMount(TAlpacaTestServer& s) {
    for (const char* m : {"canslewasync", "cansync", "canpark", "canunpark", "canfindhome", "cansettracking",
                          "canpulseguide", "canmoveaxis", "tracking"})
        s.SetValue(T(m), true);
    // One rate is zero and the other is not, so each axis is seen to be judged by itself: RA ends
    // up as NaN while Dec keeps its 0.004.
    s.SetValue(T("guideraterightascension"), 0);
    s.SetValue(T("guideratedeclination"), 0.004);
    s.SetValue(T("sitelatitude"), 50.1);
    s.SetValue(T("sitelongitude"), 14.4);
    s.SetValue(T("altitude"), 30);
    s.SetValue(T("azimuth"), 120);
    s.SetValue(T("sideofpier"), 1); // pierWest
    s.SetValue(T("equatorialsystem"), 2);
    s.SetValue(T("alignmentmode"), 2);
    s.SetValue(T("trackingrates"), json::array({0, 1, 2}));
    // A range up to 4 degrees a second leaves room for all seven standard multiples of the
    // sidereal rate, so the list is as long as the one offered when the range is unknown.
    s.SetValue(T("axisrates"), json::array({json{{"Minimum", 0}, {"Maximum", 4}}}));
    s.SetValue(T("rightascension"), 5.5);
    s.SetValue(T("declination"), 20.0);
    s.SetValue(T("siderealtime"), 3.25);
    s.SetValue(T("slewing"), false);
    s.SetValue(T("atpark"), false);
    s.SetValue(T("athome"), true);
    s.SetValue(T("trackingrate"), 2);
    s.SetValue(T("ispulseguiding"), false);
}

// Parameters are recorded as text. One that the driver did not send makes at() throw, which fails
// the test instead of comparing a default.
double Param(const zorvtest::TRecordedRequest& r, const std::string& name) { return std::stod(r.Params.at(name)); }

} // namespace

TEST(AlpacaMount, ConnectionReadsAbilitiesAndRates) {
    TAlpacaTestServer s;
    FullMount(s);
    TAlpacaMount m("127.0.0.1", s.Port(), 0);
    EXPECT_EQ(m.GetDescription(), "Alpaca 127.0.0.1:" + std::to_string(s.Port()) + " #0");
    m.Connect();
    EXPECT_TRUE(m.Connected());
    // The device has to be connected before its abilities are asked for, so this request must be
    // the very first.
    EXPECT_EQ(s.Requests().front().Member, "connected");
    // FullMount sets no name, so this is the driver's own fallback.
    EXPECT_EQ(m.Info.Name, "Alpaca mount");
    EXPECT_TRUE(m.Caps.CanSlew && m.Caps.CanAbortSlew && m.Caps.CanSync && m.Caps.CanPark);
    EXPECT_TRUE(std::isnan(m.Caps.GuideRateRA)); // 0 is no guide rate
    EXPECT_DOUBLE_EQ(m.Caps.GuideRateDec, 0.004);
    EXPECT_TRUE(m.Caps.CanMoveAxis);
    EXPECT_TRUE(m.Caps.HasAltAz);
    EXPECT_TRUE(m.Caps.HasSideOfPier);
    EXPECT_TRUE(m.Caps.UsesJ2000);
    EXPECT_FALSE(m.Caps.AltAzMount);
    EXPECT_DOUBLE_EQ(m.Caps.SiteLatitude, 50.1);
    EXPECT_EQ(m.Caps.TrackingRateNames, (std::vector<std::string>{"sidereal", "lunar", "solar"}));
    EXPECT_EQ(m.Caps.AxisRateNames.size(), 7u);
    // The ability is asked for each axis separately, in this order; the rates are checked for axis
    // 0.
    const auto axisReqs = s.RequestsOf("canmoveaxis");
    ASSERT_EQ(axisReqs.size(), 2u);
    EXPECT_EQ(axisReqs[0].Params.at("Axis"), "0");
    EXPECT_EQ(axisReqs[1].Params.at("Axis"), "1");
    EXPECT_EQ(s.RequestsOf("axisrates").at(0).Params.at("Axis"), "0");
}

TEST(AlpacaMount, J2000MountGetsPrecessedCoordinatesBothWays) {
    TAlpacaTestServer s;
    FullMount(s);
    TAlpacaMount m("127.0.0.1", s.Port(), 0);
    m.Connect();
    // "Now" moves the equator by about 1.5e-10 degrees a second: the expected values are taken
    // just before and just after the call, and the driver's must lie between them.
    auto bracket = [](double RA, double Dec, bool ToNow, auto&& Call) {
        // Both halves start as the same input and the conversion works in place: v[0] and v[1]
        // become the value just before Call, v[2] and v[3] the value just after it.
        std::array<double, 4> v{RA, Dec, RA, Dec};
        ToNow ? PrecessJ2000ToNow(v[0], v[1]) : PrecessNowToJ2000(v[0], v[1]);
        Call();
        ToNow ? PrecessJ2000ToNow(v[2], v[3]) : PrecessNowToJ2000(v[2], v[3]);
        return v;
    };
    // Precession can raise or lower a coordinate, so A and B come in no fixed order. Eps absorbs
    // rounding when both are practically equal.
    auto between = [](double X, double A, double B, double Eps) {
        return X >= std::min(A, B) - Eps && X <= std::max(A, B) + Eps;
    };
    TMountStatus st;
    const auto now = bracket(5.5, 20.0, true, [&] { m.GetStatus(st); });
    EXPECT_TRUE(between(st.RA, now[0], now[2], 1e-12)) << st.RA << " " << now[0];
    EXPECT_TRUE(between(st.Dec, now[1], now[3], 1e-12)) << st.Dec << " " << now[1];
    // RA is in hours. Here it drifts by roughly 3.6 seconds of time, or 0.001 h, a year, so a
    // driver that passed 5.5 through unconverted would fail.
    EXPECT_GT(std::fabs(st.RA - 5.5), 1e-4); // the precession is not negligible
    EXPECT_DOUBLE_EQ(st.Altitude, 30);
    EXPECT_DOUBLE_EQ(st.SiderealTime, 3.25);
    EXPECT_TRUE(st.Tracking);
    EXPECT_TRUE(st.AtHome);
    EXPECT_EQ(st.SideOfPier, spWest);
    EXPECT_EQ(st.TrackingRate, 2);

    // The opposite direction: the caller gives coordinates of now and the mount must receive
    // J2000.
    const auto j2000 = bracket(10.0, -30.0, false, [&] { m.SlewTo(10.0, -30.0); });
    const auto slew = s.RequestsOf("slewtocoordinatesasync").at(0);
    EXPECT_TRUE(between(Param(slew, "RightAscension"), j2000[0], j2000[2], 1e-12)) << j2000[0];
    EXPECT_TRUE(between(Param(slew, "Declination"), j2000[1], j2000[3], 1e-12)) << j2000[1];
}

TEST(AlpacaMount, MotionCommands) {
    TAlpacaTestServer s;
    FullMount(s);
    TAlpacaMount m("127.0.0.1", s.Port(), 0);
    m.Connect();
    // The last argument is an index into the offered rates: 1 is the sidereal rate itself, 0 is
    // half of it, as the move east below shows.
    m.MoveAxis(mdNorth, true, 1); // pier west: north is a negative rate on axis 1
    auto mv = s.RequestsOf("moveaxis").back();
    EXPECT_EQ(mv.Params.at("Axis"), "1");
    EXPECT_NEAR(Param(mv, "Rate"), -kSiderealRate, 1e-15);
    m.MoveAxis(mdEast, true, 0);
    mv = s.RequestsOf("moveaxis").back();
    EXPECT_EQ(mv.Params.at("Axis"), "0");
    EXPECT_NEAR(Param(mv, "Rate"), -0.5 * kSiderealRate, 1e-15);

    // Alpaca numbers the guide directions north 0, south 1, east 2, west 3, and takes the duration
    // in milliseconds.
    m.PulseGuide(mdEast, 500);
    const auto pg = s.RequestsOf("pulseguide").at(0);
    EXPECT_EQ(pg.Params.at("Direction"), "2");
    EXPECT_EQ(pg.Params.at("Duration"), "500");
    m.SetTrackingRate(1);
    EXPECT_EQ(s.RequestsOf("trackingrate").back().Params.at("TrackingRate"), "1");
    m.SetTracking(false);
    // The server keeps what a PUT sends, so the value set to true by FullMount now reads false.
    EXPECT_EQ(s.ValueOf(T("tracking")), false);

    // The abort's failure is raised after both axis stops were still sent.
    s.ClearRequests();
    // 1035 is 0x40b: the error text joins the member, the server's message and the number in hex.
    s.SetError(T("abortslew"), 1035, "Cannot abort");
    try {
        m.AbortSlew();
        ADD_FAILURE() << "no error";
    } catch (const EDeviceError& e) {
        EXPECT_EQ(std::string(e.what()), "abortslew: Cannot abort (0x40b)");
    }
    // The log was cleared above, so these two are the stops alone and not the earlier moves.
    const auto stops = s.RequestsOf("moveaxis");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].Params.at("Rate"), "0");
    EXPECT_EQ(stops[1].Params.at("Axis"), "1");

    // Caps still says yes until the second Connect reads the ability again. The refusal then
    // carries no member name or error number, because it is the driver's own and not the server's.
    s.SetValue(T("canpulseguide"), false);
    m.Connect();
    try {
        m.PulseGuide(mdNorth, 100);
        ADD_FAILURE() << "no error";
    } catch (const EDeviceError& e) {
        EXPECT_EQ(std::string(e.what()), "Mount does not support pulse guiding");
    }
}

TEST(AlpacaMount, MountWithoutRateLists) {
    TAlpacaTestServer s;
    FullMount(s);
    // The two lists are missing in different ways: trackingrates is not there at all, while
    // axisrates answers with a valid but empty list, which means that there is no rate to move at.
    s.Clear(T("trackingrates"));
    s.SetValue(T("axisrates"), json::array());
    TAlpacaMount m("127.0.0.1", s.Port(), 0);
    m.Connect();
    EXPECT_FALSE(m.Caps.CanMoveAxis); // although canmoveaxis said true
    EXPECT_TRUE(m.Caps.AxisRateNames.empty());
    EXPECT_TRUE(m.Caps.TrackingRateNames.empty());
    // Without a list of rates the call does nothing and raises no error. The status likewise gives
    // -1, although the server still reports rate 2.
    m.SetTrackingRate(0);
    EXPECT_TRUE(s.RequestsOf("trackingrate").empty());
    TMountStatus st;
    m.GetStatus(st);
    EXPECT_EQ(st.TrackingRate, -1);
    EXPECT_THROW(m.MoveAxis(mdNorth, true, 0), EDeviceError);

    // A refused list leaves the ranges unknown: the standard multiples are offered.
    s.SetError(T("axisrates"), 1024, "Not implemented");
    m.Connect();
    EXPECT_TRUE(m.Caps.CanMoveAxis);
    EXPECT_EQ(m.Caps.AxisRateNames.size(), 7u);
}

// A refusal gives the default, but no answer at all is an error: a timed-out "slewing" must not
// read as "not slewing", nor a broken "atpark" as "not parked".
TEST(AlpacaMount, StatusReadsDefaultOnlyOnARefusal) {
    TAlpacaTestServer s;
    FullMount(s);
    TAlpacaMount m("127.0.0.1", s.Port(), 0);
    m.Connect();
    TMountStatus st;
    // Two forms of refusal, an Alpaca error number and an HTTP 400, both lead to the default. The
    // baseline's 3.25 must not show through.
    s.SetError(T("siderealtime"), 1024, "Not implemented");
    s.SetHttpStatus(T("ispulseguiding"), 400, "unknown member");
    m.GetStatus(st);
    EXPECT_TRUE(std::isnan(st.SiderealTime));
    EXPECT_FALSE(st.IsPulseGuiding);

    s.SetValue(T("slewing"), true);
    // The answer takes three times as long as the time-out set below. Its value is true, so
    // falling back to false would report a moving mount as standing still.
    s.SetDelay(T("slewing"), 600);
    m.Device->Http->SetIoTimeoutMs(200);
    EXPECT_THROW(m.GetStatus(st), EAlpacaError);
    // The time-out is restored and slewing cleared so that the next exception comes from the
    // cut-off JSON of atpark and not from a slow reply.
    m.Device->Http->SetIoTimeoutMs(5000);
    s.Clear(T("slewing"));
    s.SetRaw(T("atpark"), "{\"Value\":", "application/json");
    EXPECT_THROW(m.GetStatus(st), EAlpacaError);
}

TEST(AlpacaFocuser, AbsoluteAndRelative) {
    TAlpacaTestServer s;
    s.SetValue(F("absolute"), true);
    s.SetValue(F("maxstep"), 10000);
    s.SetValue(F("position"), 1234);
    s.SetValue(F("ismoving"), false);
    s.SetValue(F("tempcompavailable"), true);
    s.SetValue(F("tempcomp"), true);
    TAlpacaFocuser f("127.0.0.1", s.Port(), 0);
    f.Connect();
    EXPECT_EQ(f.Info.Name, "Alpaca focuser");
    EXPECT_EQ(f.MaxIncrement, 10000); // no "maxincrement": the largest move is MaxStep
    // Neither the step size nor the temperature is set on the server. Unknown numbers read as NaN,
    // never as 0, which could be a real temperature.
    EXPECT_TRUE(std::isnan(f.StepSize));
    EXPECT_FALSE(f.HasTemperature);
    EXPECT_TRUE(f.CanTempComp);
    EXPECT_TRUE(f.CanHalt);
    TFocuserStatus st;
    f.GetStatus(st);
    EXPECT_EQ(st.Position, 1234);
    EXPECT_TRUE(st.TempComp);
    EXPECT_TRUE(std::isnan(st.Temperature));
    // The target is limited to MaxStep before it is sent: 20000 becomes 10000.
    f.MoveTo(20000);
    EXPECT_EQ(s.RequestsOf("move").back().Params.at("Position"), "10000");
    f.Halt();
    EXPECT_EQ(s.RequestsOf("halt").size(), 1u);

    // For a relative focuser the Position parameter is a distance, limited by maxincrement: 500 is
    // sent as 300. The driver's count starts at 0 and becomes 300; the 1234 still on the server
    // plays no part.
    s.SetValue(F("absolute"), false);
    s.SetValue(F("maxincrement"), 300);
    s.SetValue(F("temperature"), 4.5);
    // Whether the focuser is absolute, its limits and its temperature sensor are settled in
    // Connect, so the changes need a new one.
    f.Connect();
    EXPECT_TRUE(f.HasTemperature);
    f.MoveTo(500);
    EXPECT_EQ(s.RequestsOf("move").back().Params.at("Position"), "300");
    f.GetStatus(st);
    EXPECT_EQ(st.Position, 300); // counted by the driver
    EXPECT_DOUBLE_EQ(st.Temperature, 4.5);

    // Unlike the temperature or the step size, maxstep is required: its refusal fails the
    // connection.
    s.SetError(F("maxstep"), 1024, "Not implemented");
    EXPECT_THROW(f.Connect(), EAlpacaError);
}

TEST(AlpacaFilterWheel, NamesOffsetsAndPosition) {
    TAlpacaTestServer s;
    // Empty and blank names are replaced by their place counted from 1, so index 1 becomes "Filter
    // 2".
    s.SetValue(W("names"), json::array({"L", "", "  ", "Ha"}));
    s.SetValue(W("focusoffsets"), json::array({10, -20, "x", 40}));
    s.SetValue(W("position"), -1);
    TAlpacaFilterWheel w("127.0.0.1", s.Port(), 0);
    w.Connect();
    EXPECT_EQ(w.Info.Name, "Alpaca filter wheel");
    EXPECT_EQ(w.Names, (std::vector<std::string>{"L", "Filter 2", "Filter 3", "Ha"}));
    // The list ends at the first entry that is no number. Skipping just "x" would move 40 from
    // filter 3 to filter 2.
    EXPECT_EQ(w.FocusOffsets, (std::vector<int32_t>{10, -20}));
    // Alpaca reports -1 while the wheel is turning; the driver hands it on unchanged.
    EXPECT_EQ(w.GetPosition(), -1);
    w.SetPosition(2);
    EXPECT_EQ(w.GetPosition(), 2);
    w.Disconnect();
    EXPECT_FALSE(w.Connected());
    EXPECT_EQ(s.RequestsOf("connected").back().Params.at("Connected"), "false");

    // Offsets are optional and may be absent, but names are required, as the failing Connect below
    // shows.
    s.Clear(W("focusoffsets"));
    w.Connect();
    EXPECT_TRUE(w.FocusOffsets.empty());
    s.Clear(W("names"));
    EXPECT_THROW(w.Connect(), EAlpacaError);
}
