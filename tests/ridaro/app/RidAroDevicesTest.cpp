// Members of the four served devices, through the request handler without a network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "RidAroAlpacaDevices.h"
#include "RidAroSimMount.h"
#include "RidAroSimState.h"
#include "RidAroTestSupport.h"
#include "sim/uSimDevices.h"
#include "sim/uSimFocuser.h"
#include "sim/uSimMount.h"

using namespace ridtest;
using nlohmann::json;

namespace {

// Each test gets its own rig and server, so connections, exposures and bound devices do not carry
// over. Get and Put return the parsed reply for checks of errors, Value goes on to the answer of a
// read that must succeed, and Image leaves the reply unparsed because it may be binary.
struct TDevices : ::testing::Test {
    TServerRig Rig{true};
    TRidAroServer& S = *Rig.Server;

    // A refusal by the device still arrives with HTTP status 200; its error number is in the JSON
    // body. Tests of refusals therefore call this and pass the result to ExpectError.
    json Get(const std::string& Device, const std::string& Member, const std::string& Query = std::string()) {
        const auto r =
            Dispatch(S, "GET", "/api/v1/" + Device + "/0/" + Member + (Query.empty() ? "" : "?" + Query));
        EXPECT_EQ(r.Status, 200) << Member;
        return json::parse(r.Body);
    }
    // Does not check ErrorNumber, so a test that needs the write to succeed must compare it or
    // read the state back.
    json Put(const std::string& Device, const std::string& Member, const std::string& Form = std::string()) {
        const auto r = Dispatch(S, "PUT", "/api/v1/" + Device + "/0/" + Member, Form);
        EXPECT_EQ(r.Status, 200) << Member;
        const json j = json::parse(r.Body);
        EXPECT_FALSE(j.contains("Value")) << "no Value after PUT " << Member;
        return j;
    }
    // The Value of a successful read, as JSON text.
    std::string Value(const std::string& Device, const std::string& Member, const std::string& Query = "") {
        // Dumping the value keeps its JSON type visible: a string keeps its quotes, and 3.76 is
        // compared as text without a tolerance.
        const json j = Get(Device, Member, Query);
        EXPECT_EQ(j["ErrorNumber"], 0) << Member << ": " << j.dump();
        return j.contains("Value") ? j["Value"].dump() : std::string("<none>");
    }
    void ExpectError(const json& J, int Number, const std::string& Message) {
        EXPECT_EQ(J["ErrorNumber"], Number) << J.dump();
        EXPECT_EQ(J["ErrorMessage"], Message) << J.dump();
        // A refused read must leave the value out entirely, so a client cannot take a placeholder
        // for a reading.
        EXPECT_FALSE(J.contains("Value")) << J.dump();
    }
    void ConnectAll() {
        for (const char* d : {"camera", "telescope", "focuser", "filterwheel"})
            EXPECT_EQ(Put(d, "connected", "Connected=true")["ErrorNumber"], 0) << d;
    }
    // The Accept text chooses between the binary and the JSON form. The fixed client transaction
    // number 3 is what the image tests look for in the reply.
    TRidAroResponse Image(const std::string& Accept) {
        return Dispatch(S, "GET", "/api/v1/camera/0/imagearray?ClientTransactionID=3", "", "127.0.0.1",
                        Accept);
    }
    // Gives the body of either kind of response: short replies lie in Body, images are produced
    // piece by piece by Stream. For a stream it also checks that the size announced beforehand is
    // the number of bytes written.
    static std::string Collect(TRidAroResponse& R) {
        if (!R.Stream) return R.Body;
        std::string out;
        R.Stream->Write([&](const char* D, size_t N) {
            out.append(D, N);
            return true;
        });
        EXPECT_EQ(out.size(), R.Stream->Size());
        return out;
    }
    // Index counts 32-bit words, not bytes, so word 1 starts at byte 4 and the 11 header words
    // fill bytes 0 to 43. The bytes are copied because the text need not be aligned for an int32;
    // the result is right on a little-endian host.
    static int32_t Le32(const std::string& B, int Index) {
        int32_t v;
        std::memcpy(&v, B.data() + 4 * Index, 4);
        return v;
    }
};

} // namespace

TEST_F(TDevices, CameraMembers) {
    ExpectError(Get("camera", "cameraxsize"), 1031, "the device is not connected");
    ConnectAll();
    struct Case {
        const char* member;
        const char* value;
    };
    // The values are JSON text, hence the escaped quotes around strings. With no exposure made
    // yet, the start time is the zero date of a day count from 1899-12-30.
    const Case cases[] = {
        {"cameraxsize", "64"},
        {"cameraysize", "48"},
        {"pixelsizex", "3.76"},
        {"sensortype", "0"},
        {"sensorname", "\"TEST-1\""},
        {"maxadu", "65535"},
        {"electronsperadu", "1"},
        {"fullwellcapacity", "15000"},
        {"binx", "1"},
        {"maxbiny", "4"},
        {"canasymmetricbin", "false"},
        {"numx", "64"},
        {"gain", "100"},
        {"gainmax", "400"},
        {"offsetmax", "200"},
        {"readoutmodes", "[\"Normal\",\"Fast\"]"},
        {"canabortexposure", "true"},
        {"hasshutter", "true"},
        {"canpulseguide", "false"},
        {"exposuremin", "0.001"},
        {"exposuremax", "600"},
        {"exposureresolution", "0.0001"},
        {"ccdtemperature", "-5"},
        {"heatsinktemperature", "15"},
        {"setccdtemperature", "-10"},
        {"camerastate", "0"},
        {"imageready", "false"},
        {"percentcompleted", "0"},
        {"lastexposureduration", "0"},
        {"lastexposurestarttime", "\"1899-12-30T00:00:00.000\""},
        {"interfaceversion", "3"},
        {"description", "\"ZorvRidAro - camera of the sky simulator (ASTAP star database)\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Value("camera", c.member), c.value) << c.member;
    ExpectError(Get("camera", "whatever"), 1024, "whatever is not implemented");
    // A temperature the camera does not know is no made-up 0.
    Rig.Control->NoTemperature = true;
    ExpectError(Get("camera", "ccdtemperature"), 1024, "ccdtemperature is not implemented");
}

TEST_F(TDevices, CameraWritesAndRegion) {
    ConnectAll();
    ExpectError(Put("camera", "binx", "BinX=0"), 1025, "binning out of range");
    ExpectError(Put("camera", "binx", "BinX=5"), 1025, "binning out of range");
    ExpectError(Put("camera", "binx", "BinX=two"), 1025, "invalid value of BinX: two");
    // Setting one axis bins both: BinX reads 2 afterwards, and the 64 columns become 64 / 2 = 32.
    Put("camera", "biny", "BinY=2");
    EXPECT_EQ(Value("camera", "numx"), "32");
    EXPECT_EQ(Value("camera", "binx"), "2");
    Put("camera", "numx", "NumX=20");
    Put("camera", "startx", "StartX=10"); // 10 + 20 fits into 32
    EXPECT_EQ(Value("camera", "startx"), "10");
    Put("camera", "numx", "NumX=22"); // 10 + 22 still fits
    EXPECT_EQ(Value("camera", "startx"), "10");
    Put("camera", "numx", "NumX=25"); // 10 + 25 does not: the region moves to x 0
    EXPECT_EQ(Value("camera", "startx"), "0");
    EXPECT_EQ(Value("camera", "numx"), "25");
    Put("camera", "numy", "NumY=30"); // more than the 24 binned rows: clamped by SetROI
    EXPECT_EQ(Value("camera", "starty"), "0");
    EXPECT_EQ(Value("camera", "numy"), "24");
    // A gain above the maximum is clamped to 400 without an error, whereas binning out of range is
    // refused.
    Put("camera", "gain", "Gain=500");
    EXPECT_EQ(Value("camera", "gain"), "400");
    Put("camera", "cooleron", "CoolerOn=true");
    EXPECT_EQ(Value("camera", "cooleron"), "true");
    EXPECT_EQ(Value("camera", "coolerpower"), "40");
}

TEST_F(TDevices, ExposureChecksAndTiming) {
    ConnectAll();
    struct Case {
        const char* form;
        int error;
        const char* message;
    };
    // The camera accepts 0.001 to 600 seconds. The rows separate a number outside that range from
    // text that is no number and from a parameter that is absent, since each has its own message.
    const Case cases[] = {
        {"Duration=-1&Light=true", 1025, "exposure out of range"},
        {"Duration=601&Light=true", 1025, "exposure out of range"},
        {"Duration=0.0005&Light=true", 1025, "exposure out of range"}, // below the minimum, not 0
        {"Duration=nan&Light=true", 1025, "invalid value of Duration: nan"},
        {"Duration=1", 1025, "missing parameter Light"},
        {"Duration=1&Light=maybe", 1025, "invalid value of Light: maybe"},
        {"Light=true", 1025, "missing parameter Duration"},
    };
    for (const Case& c : cases)
        ExpectError(Put("camera", "startexposure", c.form), c.error, c.message);
    // None of the refused starts changed the record of the last exposure.
    EXPECT_EQ(Value("camera", "lastexposureduration"), "0");

    // A zero-length bias is allowed below the minimum.
    EXPECT_EQ(Put("camera", "startexposure", "Duration=0&Light=false")["ErrorNumber"], 0);
    // An exposure of zero length is complete at once, without any advance of the clock.
    EXPECT_EQ(Value("camera", "percentcompleted"), "100");

    EXPECT_EQ(Put("camera", "startexposure", "Duration=10&Light=true")["ErrorNumber"], 0);
    EXPECT_EQ(Value("camera", "camerastate"), "2");
    // The rig's clock counts milliseconds and moves only when told: 5000 of 10000 ms gives 50
    // percent, with no real waiting.
    Rig.Clock->Advance(5000);
    EXPECT_EQ(Value("camera", "percentcompleted"), "50");
    // The duration is recorded at the start, so it already reads 10 while the exposure is still
    // running.
    EXPECT_EQ(Value("camera", "lastexposureduration"), "10");
    ExpectError(json::parse(Image("application/json").Body), 0x40B, "no image is ready");
    Rig.Clock->Advance(5000);
    EXPECT_EQ(Value("camera", "imageready"), "true");
    EXPECT_EQ(Value("camera", "percentcompleted"), "100");
    // Value returns JSON text, so it is parsed once more to drop the quotes. A date, the letter T
    // and a time with milliseconds make 10 + 1 + 12 = 23 characters, and the leading 20 tells a
    // real start from the zero date of 1899.
    const std::string start = json::parse(Value("camera", "lastexposurestarttime")).get<std::string>();
    EXPECT_EQ(start.size(), 23u);
    EXPECT_EQ(start.substr(0, 2), "20");
}

TEST_F(TDevices, RefusedStartKeepsThePreviousImage) {
    ConnectAll();
    Put("camera", "startexposure", "Duration=1&Light=true");
    Rig.Clock->Advance(1000);
    // Fetching the image renders it; the count of 1 at the end refers to this fetch.
    auto first = Image("application/imagebytes");
    ASSERT_EQ(Le32(Collect(first), 1), 0);
    // The camera itself refuses the second start, after the parameters passed their checks.
    // Duration and image of the first exposure must survive that.
    Rig.Control->FailStart = true;
    EXPECT_EQ(Put("camera", "startexposure", "Duration=2&Light=true")["ErrorNumber"], 0x500);
    EXPECT_EQ(Value("camera", "lastexposureduration"), "1");
    auto again = Image("application/imagebytes");
    EXPECT_EQ(Le32(Collect(again), 1), 0);
    // The second fetch was served from the kept frame and did not render again.
    EXPECT_EQ(Rig.Control->Renders.load(), 1);
}

TEST_F(TDevices, ImageRepliesAndOneRenderForTwoRequests) {
    // The frame is made wider than high, so that swapped dimensions or a row-by-row order would
    // show in the checks below.
    Rig.Control->Width = 4;
    Rig.Control->Height = 2;
    auto refused = Image("application/imagebytes");
    std::string b = Collect(refused);
    EXPECT_EQ(refused.ContentType, "application/imagebytes");
    EXPECT_EQ(Le32(b, 1), 1031);
    // Even a refusal uses the binary form when the client asked for it: the 11 header words with
    // the error number in word 1, then the message from byte 44 on.
    EXPECT_EQ(b.substr(44), "the device is not connected");
    ConnectAll();
    auto none = Image("application/json");
    const json nj = json::parse(none.Body);
    EXPECT_EQ(nj.begin().key(), "ClientTransactionID");
    EXPECT_EQ(nj["ErrorNumber"], 0x40B);

    Put("camera", "startexposure", "Duration=0&Light=true");
    const int32_t frames = S.DisplayFrameNumber;
    // The client lists both types and gets the binary form.
    auto bytes = Image("application/imagebytes, application/json");
    b = Collect(bytes);
    EXPECT_EQ(bytes.ContentType, "application/imagebytes");
    // 44 header bytes and 4 x 2 samples of 2 bytes each.
    ASSERT_EQ(b.size(), 44u + 16u);
    // Word 3 is the server's own running number, so it is copied from the reply and not predicted.
    // Word 4 is the offset of the data; words 6 and 7 say that the image is of 32-bit integers
    // sent as unsigned 16-bit ones; rank 2, width 4 and height 2 follow, and the third dimension
    // is 0.
    const int32_t header[11] = {1, 0, 3, Le32(b, 3), 44, 2, 8, 2, 4, 2, 0};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(Le32(b, i), header[i]) << i;
    // Column-major: (0,0), (0,1), (1,0), (1,1), ...
    for (int k = 0; k < 8; ++k) {
        uint16_t v;
        std::memcpy(&v, b.data() + 44 + 2 * k, 2);
        // A column has two samples, so k / 2 is x and k % 2 is y: the sample with k = 3 is (1,1).
        EXPECT_EQ(v, KnownSample(k / 2, k % 2)) << k;
    }
    auto text = Image("");
    EXPECT_EQ(text.ContentType, "application/json");
    text.Body = Collect(text);
    // Compares the start of the text exactly, including the order of the members, and stops before
    // the server's transaction number, which depends on the requests made so far.
    std::string expect = "{\"Type\":2,\"Rank\":2,\"Value\":[";
    for (int x = 0; x < 4; ++x)
        expect += (x ? ",[" : "[") + std::to_string(KnownSample(x, 0)) + "," +
                  std::to_string(KnownSample(x, 1)) + "]";
    expect += "],\"ClientTransactionID\":3,\"ServerTransactionID\":";
    EXPECT_EQ(text.Body.substr(0, expect.size()), expect);
    EXPECT_EQ(json::parse(text.Body)["ErrorNumber"], 0);
    // The binary and the JSON reply came from one render, and the frame number rose by one, not by
    // two.
    EXPECT_EQ(Rig.Control->Renders.load(), 1);
    EXPECT_EQ(S.DisplayFrameNumber, frames + 1);

    // The preview takes the served image once.
    TQXFrame preview;
    int32_t number = 0;
    uint64_t age = 0;
    EXPECT_TRUE(S.TakeNewFrame(preview, number, age));
    EXPECT_EQ(preview.Width, 4);
    EXPECT_EQ(number, S.DisplayFrameNumber);
    // The frame was handed over by the call above; until a new image is served there is nothing
    // more to take.
    EXPECT_FALSE(S.TakeNewFrame(preview, number, age));

    // A failing render answers 0x500 in the image's own form.
    Put("camera", "startexposure", "Duration=0&Light=true");
    // Set after the start was accepted, so the failure happens when the image is fetched.
    Rig.Control->FailDownload = true;
    auto failed = Image("application/imagebytes");
    b = Collect(failed);
    EXPECT_EQ(Le32(b, 1), 0x500);
    // Without an image the element type in word 5 is 0, not the 2 of a successful reply.
    EXPECT_EQ(Le32(b, 5), 0);
    EXPECT_EQ(b.substr(44), "render failed");
}

TEST_F(TDevices, ColourChangeWaitsForTheClient) {
    ConnectAll();
    // The client has read the sensor type and may rely on it, so the change is only noted while it
    // is connected.
    S.SetColor(true);
    EXPECT_TRUE(S.ColorChangePending());
    EXPECT_EQ(Value("camera", "sensortype"), "0");
    Put("camera", "connected", "Connected=false");
    // Disconnecting alone does not carry out a noted change; the next connect does, and the client
    // then reads the new sensor type.
    EXPECT_TRUE(S.ColorChangePending());
    Put("camera", "connected", "Connected=true");
    EXPECT_FALSE(S.ColorChangePending());
    EXPECT_EQ(Value("camera", "sensortype"), "2");
    EXPECT_TRUE(Rig.Control->LastColor.load());
    // Without a client the camera is replaced at once.
    Put("camera", "connected", "Connected=false");
    // This time the call comes after the disconnect, so nothing is left pending, unlike the change
    // made under a connected client above.
    S.SetColor(false);
    EXPECT_FALSE(S.ColorChangePending());
    EXPECT_FALSE(Rig.Control->LastColor.load());
}

TEST_F(TDevices, TelescopeMembers) {
    ExpectError(Get("telescope", "rightascension"), 1031, "the device is not connected");
    // The name is answered before any client has connected, whereas the position is refused.
    EXPECT_EQ(Value("telescope", "name"), "\"ZorvRidAro Mount\"");
    ConnectAll();
    struct Case {
        const char* member;
        const char* query;
        const char* value;
    };
    // The mount starts parked at declination 90. Axis 2 cannot be moved and has an empty rate
    // list, and the guide rate is half the sidereal rate: 15.041067 / 3600 / 2 degrees per second.
    const Case cases[] = {
        {"sitelatitude", "", "50"},
        {"sitelongitude", "", "15"},
        {"siteelevation", "", "300"},
        {"alignmentmode", "", "2"},
        {"equatorialsystem", "", "1"},
        {"trackingrates", "", "[0,1,2]"},
        {"atpark", "", "true"},
        {"sideofpier", "", "1"},
        {"declination", "", "90"},
        {"canslewasync", "", "true"},
        {"cansetpierside", "", "false"},
        {"doesrefraction", "", "false"},
        {"canmoveaxis", "Axis=1", "true"},
        {"canmoveaxis", "Axis=2", "false"},
        {"axisrates", "Axis=1", "[{\"Maximum\":3.0082134,\"Minimum\":0}]"},
        {"axisrates", "Axis=2", "[]"},
        {"guideraterightascension", "", "0.00208903708333333"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Value("telescope", c.member, c.query), c.value) << c.member << " " << c.query;
    // The exact text of the axis rates (members in this order).
    const auto raw = Dispatch(S, "GET", "/api/v1/telescope/0/axisrates?Axis=0");
    // The parsed JSON sorts its members by name, which is why the table above shows Maximum first.
    // The order really sent can be seen only in the raw body.
    EXPECT_EQ(raw.Body.find("{\"Value\":[{\"Minimum\":0,\"Maximum\":3.0082134}],"), 0u) << raw.Body;
    ExpectError(Get("telescope", "canmoveaxis"), 1025, "missing parameter Axis");
    ExpectError(Get("telescope", "targetrightascension"), 0x402, "the target is not set");
    ExpectError(Get("telescope", "nosuchmember"), 1024, "nosuchmember is not implemented");
    const std::string utc = json::parse(Value("telescope", "utcdate")).get<std::string>();
    // The 23 characters of a date and time with milliseconds, plus the Z for UTC, which the
    // camera's start time does not carry.
    EXPECT_EQ(utc.size(), 24u);
    EXPECT_EQ(utc.back(), 'Z');
}

TEST_F(TDevices, TelescopeMotion) {
    ConnectAll();
    // The server holds the mount by a base type, and the axis rates are not readable over Alpaca.
    // A mount of another type would throw here and fail the test.
    auto& mount = dynamic_cast<capture::TSimMount&>(*S.SimMount);
    ExpectError(Put("telescope", "moveaxis", "Axis=0&Rate=0.004"), 0x408, "Mount is parked");
    Put("telescope", "unpark");
    ExpectError(Put("telescope", "moveaxis", "Axis=2&Rate=0.004"), 1025, "invalid axis");
    ExpectError(Put("telescope", "pulseguide", "Direction=4"), 1025, "invalid direction"); // before Duration
    // The requested rate goes to the nearest step of the mount's list, and its sign plays no part
    // in the choice: -0.5 gives the same step as 0.5.
    EXPECT_EQ(NearestSimRateIndex(0.004), 1);
    EXPECT_EQ(NearestSimRateIndex(-0.5), 5);
    EXPECT_EQ(NearestSimRateIndex(0), 0);
    Put("telescope", "moveaxis", "Axis=0&Rate=-0.5"); // 128x sidereal, east
    // The mount runs at the step and not at the requested 0.5: 128 times the sidereal rate is
    // about 0.535 degrees per second. The sign turns round, since a negative Alpaca rate gives a
    // positive AxisRateRA.
    EXPECT_DOUBLE_EQ(mount.AxisRateRA, 128 * capture::TSimMount::kSiderealRate);
    Put("telescope", "moveaxis", "Axis=0&Rate=0");
    EXPECT_EQ(mount.AxisRateRA, 0);
    // West of the pier the declination axis is reversed: a positive rate moves south.
    TMountStatus st;
    mount.GetStatus(st);
    // The sign expected below holds only on this side of the pier, so the test stops if the mount
    // starts on the other.
    ASSERT_EQ(st.SideOfPier, spWest);
    Put("telescope", "moveaxis", "Axis=1&Rate=0.01");
    EXPECT_LT(mount.AxisRateDec, 0);
    Put("telescope", "abortslew");
    // Tracking rates out of range are clamped.
    Put("telescope", "trackingrate", "TrackingRate=7");
    EXPECT_EQ(mount.TrackingRateIndex, 2);
    Put("telescope", "trackingrate", "TrackingRate=-3");
    EXPECT_EQ(mount.TrackingRateIndex, 0);
    // A slew returns at once while the mount moves.
    EXPECT_EQ(Put("telescope", "slewtocoordinates", "RightAscension=3&Declination=20")["ErrorNumber"], 0);
    // Seen without any advance of time by the test: the request came back while the slew was still
    // under way.
    EXPECT_EQ(Value("telescope", "slewing"), "true");
    // Disconnecting over Alpaca leaves the mount running.
    Put("telescope", "connected", "Connected=false");
    EXPECT_EQ(Value("telescope", "connected"), "false");
    // The client's connection and the mount's own are separate: the member reads false while the
    // device stays connected and goes on steering the simulated sky.
    EXPECT_TRUE(mount.Connected());
    EXPECT_TRUE(SimPointingOn.load());
}

TEST_F(TDevices, FocuserAndWheel) {
    ConnectAll();
    EXPECT_EQ(Value("focuser", "absolute"), "true");
    EXPECT_EQ(Value("focuser", "maxstep"), "50000");
    EXPECT_EQ(Value("focuser", "stepsize"), "5");
    EXPECT_EQ(Value("focuser", "tempcompavailable"), "true");
    // The position is above the maximum step of 50000. Neither this reply nor the one to the halt
    // is checked for its error number.
    Put("focuser", "move", "Position=60000");
    Put("focuser", "halt");
    EXPECT_EQ(Value("filterwheel", "focusoffsets"), "[0,30,15,-20,60]");
    EXPECT_EQ(Value("filterwheel", "names"), "[\"L\",\"R\",\"G\",\"B\",\"Ha\"]");
    EXPECT_EQ(Value("filterwheel", "position"), "0");
    ExpectError(Put("filterwheel", "position", "Position=5"), 1025, "invalid filter position");
    ExpectError(Put("filterwheel", "position", "Position=-1"), 1025, "invalid filter position");
    // Positions count from 0, so the five names have slots 0 to 4. The requests follow one another
    // without waiting, so a new slot must be accepted while the wheel still turns.
    for (int slot = 0; slot < 5; ++slot)
        EXPECT_EQ(Put("filterwheel", "position", "Position=" + std::to_string(slot))["ErrorNumber"], 0)
            << slot;
    EXPECT_EQ(Value("filterwheel", "position"), "-1"); // moving
    // After a client disconnect the focuser stays where it is and the sky stays as sharp.
    const double blur = SimDefocus.load();
    Put("focuser", "connected", "Connected=false");
    EXPECT_TRUE(S.SimFocuser->Connected());
    EXPECT_EQ(SimDefocus.load(), blur);
    ExpectError(Get("focuser", "position"), 1031, "the device is not connected");
}

// A real focuser without step size or temperature that moves relatively, bound in place of the
// built-in one.
namespace {
class TRelativeFocuser : public TAstroFocuser {
public:
    // Sums the steps passed to Move, so a test sees the distance asked of the device and not a
    // target position.
    int32_t Moved = 0;
    bool On = false;
    // MaxStep 0 gives the server no travel range from the device, and a single move may be at most
    // 1000 steps.
    TRelativeFocuser() {
        Absolute = false;
        MaxStep = 0;
        MaxIncrement = 1000;
    }
    std::string GetDescription() override { return "Relative focuser"; }
    void Connect() override { On = true; }
    void Disconnect() override { On = false; }
    bool Connected() override { return On; }
    void Move(int32_t Value) override { Moved += Value; }
    // Move leaves Position alone, so the position clients read after a move must be kept outside
    // this class.
    void GetStatus(TFocuserStatus& S) override { S.Position = Position; }
    void Halt() override {}
    void SetTempComp(bool) override {}
};
} // namespace

TEST_F(TDevices, ExternalFocuserAndMountBinding) {
    ConnectAll();
    auto ext = std::make_unique<TRelativeFocuser>();
    // The server takes ownership below; this plain pointer keeps the device reachable and is valid
    // until the focuser is unbound.
    TRelativeFocuser* f = ext.get();
    {
        // Binding a device happens under the server's lock. The block ends the hold before the
        // next request is sent.
        TRidAroLockHold hold(S, false);
        S.SetExternalFocuser(std::move(ext));
    }
    EXPECT_FALSE(S.SimFocuser->Connected());
    // Clients see an absolute focuser although the device moves relatively; the server does the
    // conversion.
    EXPECT_EQ(Value("focuser", "absolute"), "true");
    EXPECT_EQ(Value("focuser", "name"), "\"ZorvRidAro Focuser (real focuser)\"");
    EXPECT_EQ(Value("focuser", "description"),
              "\"ZorvRidAro - real focuser Relative focuser with the simulated sky\"");
    ExpectError(Get("focuser", "stepsize"), 0x400, "not available on this focuser");
    ExpectError(Get("focuser", "temperature"), 0x400, "not available on this focuser");
    Put("focuser", "move", "Position=700");
    // From position 0, a target of 700 becomes one relative move of 700 steps.
    EXPECT_EQ(f->Moved, 700);
    EXPECT_EQ(Value("focuser", "position"), "700");
    {
        TRidAroLockHold hold(S, false);
        // A null pointer unbinds and destroys the external focuser, so f must not be used from
        // here on.
        S.SetExternalFocuser(nullptr);
    }
    EXPECT_TRUE(S.SimFocuser->Connected());

    // Unbinding an external mount reconnects the built-in one, which drives the pointing again.
    {
        TRidAroLockHold hold(S, false);
        // Another simulated mount plays the real one, which exercises the binding without
        // hardware.
        S.SetExternalMount(std::make_unique<capture::TSimMount>());
    }
    EXPECT_FALSE(S.SimMount->Connected());
    EXPECT_EQ(Value("telescope", "name"), "\"ZorvRidAro Mount (real mount)\"");
    Put("telescope", "connected", "Connected=true");
    EXPECT_EQ(Value("telescope", "trackingrates"), "[0,1,2]");
    // A real mount's own rate list: the built-in index is scaled onto it.
    S.ExtMount->Caps.AxisRateNames = {"slow", "medium", "fast"};
    EXPECT_EQ(RateIndexOf(S, -0.5), 2); // index 5 of 6 -> round(5 x 2 / 6)
    // 0.004 is step 1 of the built-in list: round(1 x 2 / 6) = 0, the slowest of the three.
    EXPECT_EQ(RateIndexOf(S, 0.004), 0);
    S.ExtMount->Caps.AxisRateNames.clear();
    // A mount that names no rates leaves nothing to scale onto, and the answer is 0 however fast
    // the request.
    EXPECT_EQ(RateIndexOf(S, 3.0), 0);
    S.ExtMount->Caps.TrackingRateNames = {"sidereal"};
    // The list of tracking rates follows the names of the bound mount: one name gives the single
    // index 0.
    EXPECT_EQ(Value("telescope", "trackingrates"), "[0]");
    {
        TRidAroLockHold hold(S, false);
        S.SetExternalMount(nullptr);
    }
    EXPECT_TRUE(S.SimMount->Connected());
    EXPECT_TRUE(SimPointingOn.load());

    // A bound wheel replaces the built-in one; unbinding connects the built-in one again, whose
    // slot becomes the filter of the simulated sky.
    {
        TRidAroLockHold hold(S, false);
        S.SetExternalWheel(std::make_unique<capture::TSimFilterWheel>());
    }
    EXPECT_FALSE(S.SimWheel->Connected());
    EXPECT_EQ(Value("filterwheel", "name"), "\"ZorvRidAro Filter Wheel (real wheel)\"");
    {
        TRidAroLockHold hold(S, false);
        S.SetExternalWheel(nullptr);
    }
    EXPECT_TRUE(S.SimWheel->Connected());
    EXPECT_EQ(SimFilterBand.load(), 0);
}

// Frames wider than one column band and with rows left over after the blocks of eight: both
// image forms carry every sample in column order, and the announced size is the size sent.
TEST_F(TDevices, ImagesAcrossColumnBands) {
    struct Size {
        int32_t w, h;
    };
    // 17 rows are two blocks of eight and one row over, 9 rows one block and one over, 7 rows no
    // full block, and 1 x 1 is the smallest frame.
    for (const Size sz : {Size{300, 7}, Size{513, 17}, Size{1, 1}, Size{1100, 9}}) {
        auto frame = std::make_shared<TQXFrame>();
        frame->SetSize(sz.w, sz.h, 1);
        for (int32_t y = 0; y < sz.h; ++y)
            for (int32_t x = 0; x < sz.w; ++x)
                frame->Row(y)[x] = KnownSample(x, y);
        TRidAroResponse bytes;
        // The body is built straight from the frame, without camera or request; 1 and 2 are the
        // transaction numbers of the client and the server.
        bytes.Stream = ImageBytesBody(frame, 1, 2);
        const std::string b = Collect(bytes);
        ASSERT_EQ(b.size(), 44u + 2u * size_t(sz.w) * size_t(sz.h));
        TRidAroResponse text;
        text.Stream = ImageJsonBody(frame, 1, 2);
        const json j = json::parse(Collect(text));
        ASSERT_EQ(j["Value"].size(), size_t(sz.w));
        for (int32_t x = 0; x < sz.w; ++x)
            for (int32_t y = 0; y < sz.h; ++y) {
                uint16_t v;
                // The samples run down each column, so (x,y) has the index x * h + y. In the 300 x
                // 7 frame, (2,3) is sample 17 and starts at byte 44 + 34 = 78.
                std::memcpy(&v, b.data() + 44 + 2 * (size_t(x) * size_t(sz.h) + size_t(y)), 2);
                // Stops at the first wrong sample; a frame with shifted columns would otherwise
                // report thousands.
                ASSERT_EQ(v, KnownSample(x, y)) << sz.w << "x" << sz.h << " " << x << "," << y;
                ASSERT_EQ(j["Value"][size_t(x)][size_t(y)], KnownSample(x, y)) << x << "," << y;
            }
        EXPECT_EQ(j["ServerTransactionID"], 2);
    }
}

namespace {

// Built-in devices on a clock the test turns.
struct TTurnedClock {
    // Counted in milliseconds and moved on by the test alone. It is shared between the test and
    // the devices, which live inside the server.
    uint64_t Now = 1000000;
};
// Replaces just the time source, so the slews follow the code of the built-in mount but pass as
// fast as the test turns the clock.
class TTurnedMount : public ridaro::TSimMount {
public:
    explicit TTurnedMount(std::shared_ptr<TTurnedClock> C) : FClock(std::move(C)) {}

protected:
    uint64_t NowTick() override { return FClock->Now; }

private:
    std::shared_ptr<TTurnedClock> FClock;
};
// The same change of time source for the focuser; given the same clock, it moves in step with the
// mount.
class TTurnedFocuser : public capture::TSimFocuser {
public:
    explicit TTurnedFocuser(std::shared_ptr<TTurnedClock> C) : FClock(std::move(C)) {}

protected:
    uint64_t NowTick() override { return FClock->Now; }

private:
    std::shared_ptr<TTurnedClock> FClock;
};

} // namespace

// A move or a slew that no request looked at since still reaches the camera: the exposure starts
// with the focuser's blur and the mount's pointing of now, so it shows neither the blur of a
// position the focuser has left nor a smear from a pointing the mount has left.
TEST(RidAroSettle, AnExposureStartsWithTheDevicesAsTheyAreNow) {
    auto clock = std::make_shared<TTurnedClock>();
    TRidAroDeviceFactory devices = TRidAroDeviceFactory::BuiltIn();
    // The factory functions capture the shared pointer by value, so the clock lives as long as
    // anything that reads it.
    devices.Mount = [clock] { return std::make_unique<TTurnedMount>(clock); };
    devices.Focuser = [clock] { return std::make_unique<TTurnedFocuser>(clock); };
    auto control = std::make_shared<TTestCameraControl>();
    TRidAroServer s(0, TestCameraFactory(control), devices);
    const auto put = [&](const std::string& Device, const std::string& Member, const std::string& Form) {
        const json j = json::parse(Dispatch(s, "PUT", "/api/v1/" + Device + "/0/" + Member, Form).Body);
        // Every request in this test must succeed; a refused move or slew would leave the devices
        // at rest and make the checks at the end meaningless.
        EXPECT_EQ(j["ErrorNumber"], 0) << Member << ": " << j.dump();
    };
    for (const char* d : {"camera", "telescope", "focuser"})
        put(d, "connected", "Connected=true");
    // The sharp position is not part of the base type, and the expected blur is computed from it.
    auto& focuser = dynamic_cast<capture::TSimFocuser&>(*s.SimFocuser);
    put("focuser", "move", "Position=30000");
    put("telescope", "unpark", "");
    put("telescope", "slewtocoordinatesasync", "RightAscension=3&Declination=80");
    // The 20 seconds pass in one step, with no status read that could bring the shared blur and
    // pointing up to date. The exposure start has to do that itself.
    clock->Now += 20000; // both have long arrived; nobody asked them since
    put("camera", "startexposure", "Duration=0&Light=true");
    // (the sharp position is whole steps; the blur follows the exact temperature)
    EXPECT_NEAR(SimDefocus.load(),
                std::fabs(30000 - focuser.SharpPosition()) * capture::TSimFocuser::kBlurPerStep, 0.01);
    // A camera that missed the slew would still have the pointing of the parked mount, which
    // TelescopeMembers reads as declination 90, far outside this tolerance.
    EXPECT_NEAR(SimDec.load(), 80 - 0.05, 1e-9)
        << "the camera starts where the mount pointed before the slew";
}
