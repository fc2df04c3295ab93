// The Alpaca camera driver against the test server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "AlpacaTestServer.h"
#include "alpaca/uAlpacaCamera.h"
#include "uIniFiles.h"

#include <fmt/format.h>

using nlohmann::json;
using zorvtest::MakeImageBytes;
using zorvtest::TAlpacaTestServer;

namespace {

// Builds the full path of a member of camera 0, the key under which the test server holds values,
// errors and raw replies. RequestsOf takes the bare member name instead.
std::string C(const std::string& member) { return TAlpacaTestServer::Path("camera", 0, member); }

// Keeps the order of the recorded requests, so a sequence of writes can be compared as one list.
std::vector<std::string> Members(const std::vector<zorvtest::TRecordedRequest>& reqs, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : reqs)
        if (r.Method == method) out.push_back(r.Member);
    return out;
}

bool WasRequested(TAlpacaTestServer& s, const std::string& member) { return !s.RequestsOf(member).empty(); }

// A colour camera with every member the driver reads.
void FullCamera(TAlpacaTestServer& s) {
    s.SetValue(C("name"), "Test camera");
    s.SetValue(C("cameraxsize"), 8);
    s.SetValue(C("cameraysize"), 6);
    s.SetValue(C("pixelsizex"), 3.76);
    s.SetValue(C("pixelsizey"), 3.76);
    s.SetValue(C("sensortype"), 2);
    s.SetValue(C("bayeroffsetx"), 1);
    s.SetValue(C("bayeroffsety"), 0);
    s.SetValue(C("maxadu"), 4095);
    s.SetValue(C("maxbinx"), 2);
    s.SetValue(C("maxbiny"), 2);
    s.SetValue(C("exposuremin"), 0.001);
    s.SetValue(C("exposuremax"), 0);
    // A list of names turns the gain into an index, here 0 to 1. The offset gets a numeric range
    // from offsetmin and offsetmax instead, so the two settings cover both kinds.
    s.SetValue(C("gains"), json::array({"Low", "High"}));
    s.SetValue(C("gain"), 1);
    s.SetValue(C("offsetmin"), 0);
    s.SetValue(C("offsetmax"), 100);
    s.SetValue(C("offset"), 10);
    s.SetValue(C("readoutmodes"), json::array({"Fast", "Quality"}));
    s.SetValue(C("readoutmode"), 1);
    s.SetValue(C("cansetccdtemperature"), true);
    s.SetValue(C("cangetcoolerpower"), true);
    s.SetValue(C("ccdtemperature"), -10.5);
    s.SetValue(C("coolerpower"), 40);
    s.SetValue(C("setccdtemperature"), -10);
    s.SetValue(C("cooleron"), true);
}

} // namespace

// Covers a whole session in order: silent construction, connection, settings, cooler and state
// queries, then disconnection. Later steps rely on the abilities read by Connect, such as the gain
// and offset ranges.
TEST(AlpacaCamera, ConnectReadsAbilitiesAndSendsTheFullFrame) {
    TAlpacaTestServer s;
    FullCamera(s);
    TAlpacaCamera cam("127.0.0.1", s.Port(), 0);
    EXPECT_EQ(cam.GetDescription(), "Alpaca 127.0.0.1:" + std::to_string(s.Port()) + ", camera #0");
    EXPECT_TRUE(s.Requests().empty()); // creating it is silent
    cam.Connect();
    ASSERT_TRUE(cam.Connected());
    EXPECT_EQ(cam.Info.Name, "Test camera");
    EXPECT_EQ(cam.Info.Width, 8);
    EXPECT_EQ(cam.Info.SensorType, 2);
    EXPECT_EQ(cam.Info.BayerOffsetX, 1);
    EXPECT_EQ(cam.Info.MaxADU, 4095);
    EXPECT_EQ(cam.Info.InterfaceVersion, 1);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMin, 0.001);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 3600); // a maximum not above the minimum
    EXPECT_TRUE(cam.Caps.HasGain);
    EXPECT_TRUE(cam.Caps.GainIsIndex);
    EXPECT_EQ(cam.Caps.GainMin, 0);
    EXPECT_EQ(cam.Caps.GainMax, 1);
    EXPECT_EQ(cam.Gain, 1);
    EXPECT_TRUE(cam.Caps.HasOffset);
    EXPECT_FALSE(cam.Caps.OffsetIsIndex);
    EXPECT_EQ(cam.Caps.OffsetMax, 100);
    EXPECT_EQ(cam.Offset, 10);
    EXPECT_EQ(cam.ReadoutMode, 1);
    EXPECT_TRUE(cam.Caps.HasTemperature);
    EXPECT_EQ(cam.Caps.MaxBinX, 2);

    const auto reqs = s.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front().Member, "connected");
    EXPECT_EQ(reqs.front().Params.at("Connected"), "true");
    // The order matters as well as the names: binning goes first because the frame size is counted
    // in binned pixels, so a size sent earlier would refer to the old binning.
    EXPECT_EQ(Members(reqs, "PUT"), (std::vector<std::string>{"connected", "binx", "biny", "startx", "starty", "numx", "numy"}));
    EXPECT_EQ(s.ValueOf(C("numx")), 8);
    EXPECT_EQ(s.ValueOf(C("numy")), 6);

    // Settings are clamped before they are sent: 5 becomes the last index, 1, and the offset -4
    // below becomes the minimum, 0.
    cam.SetGain(5); // an index into two names
    EXPECT_EQ(s.RequestsOf("gain").back().Params.at("Gain"), "1");
    cam.SetOffset(-4);
    EXPECT_EQ(s.RequestsOf("offset").back().Params.at("Offset"), "0");
    cam.SetTargetTemperature(-12.5);
    EXPECT_EQ(s.RequestsOf("setccdtemperature").back().Params.at("SetCCDTemperature"), "-12.5");

    TCoolerStatus st;
    cam.GetCoolerStatus(st);
    EXPECT_DOUBLE_EQ(st.Temperature, -10.5);
    EXPECT_DOUBLE_EQ(st.CoolerPower, 40);
    EXPECT_TRUE(st.CoolerOn);

    // A state number the driver does not know, such as 7, is reported as an error state rather
    // than passed on.
    s.SetValue(C("camerastate"), 7);
    EXPECT_EQ(cam.CameraState(), csError);
    s.SetValue(C("camerastate"), 2);
    EXPECT_EQ(cam.CameraState(), csExposing);

    cam.Disconnect();
    EXPECT_FALSE(cam.Connected());
    EXPECT_EQ(s.RequestsOf("connected").back().Params.at("Connected"), "false");
    // The device object is gone after disconnecting, so code that uses Device directly must check
    // it first.
    EXPECT_EQ(cam.Device, nullptr);
}

TEST(AlpacaCamera, MissingOptionalMembersTakeDefaults) {
    TAlpacaTestServer s;
    s.SetValue(C("cameraxsize"), 4);
    s.SetValue(C("cameraysize"), 4);
    // Sensor type 7 is unknown and falls back to 0, and the Bayer offsets are then not even asked
    // for.
    s.SetValue(C("sensortype"), 7);
    // An HTTP 400 on an optional member counts as a missing member: the pixel size becomes 0 and
    // the connection goes on.
    s.SetHttpStatus(C("pixelsizex"), 400, "no such member");
    TAlpacaCamera cam("127.0.0.1", s.Port(), 0);
    cam.Connect();
    EXPECT_EQ(cam.Info.Name, "Alpaca camera");
    EXPECT_EQ(cam.Info.SensorType, 0);
    EXPECT_EQ(cam.Info.PixelSizeX, 0);
    EXPECT_EQ(cam.Info.MaxADU, 65535);
    EXPECT_FALSE(cam.Caps.HasGain);
    EXPECT_FALSE(cam.Caps.HasOffset);
    EXPECT_FALSE(cam.Caps.HasTemperature);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 3600);
    EXPECT_FALSE(WasRequested(s, "gain"));
    EXPECT_FALSE(WasRequested(s, "bayeroffsetx"));
    EXPECT_FALSE(WasRequested(s, "readoutmode"));
    // The range is asked for first. As it yields nothing, the camera has no gain and its current
    // value is not requested.
    EXPECT_TRUE(WasRequested(s, "gainmax"));
}

TEST(AlpacaCamera, FailuresThatAreNoRefusalFailTheCall) {
    TAlpacaTestServer s;
    FullCamera(s);
    // The number 1031 is 0x407. The frame width has no default, so its failure ends the connection
    // attempt.
    s.SetError(C("cameraxsize"), 1031, "Not connected");
    TAlpacaCamera cam("127.0.0.1", s.Port(), 0);
    EXPECT_THROW(cam.Connect(), EAlpacaError); // a required member
    cam.Disconnect();                          // as the worker does after a failed connection
    // The server had already been told Connected=true when the width failed, so the disconnection
    // has to take that back even though Connect threw.
    EXPECT_EQ(s.RequestsOf("connected").back().Params.at("Connected"), "false");

    s.SetValue(C("cameraxsize"), 8);
    cam.Connect();
    // A malformed reply to an optional member is no "not implemented".
    s.SetRaw(C("ccdtemperature"), "<html>proxy error</html>", "text/html");
    TCoolerStatus st;
    // Caught by hand because the error number matters too: a broken reply must surface as
    // aeMalformed and not be taken for a camera without a temperature sensor.
    try {
        cam.GetCoolerStatus(st);
        ADD_FAILURE() << "no error";
    } catch (const EAlpacaError& e) {
        EXPECT_EQ(e.ErrorNumber, aeMalformed);
    }
}

// A server that started again knows the camera as not connected (0x407): the exposure connects it
// once more and is asked for again; other refusals are not retried.
TEST(AlpacaCamera, ExposureOnAServerThatForgotTheConnection) {
    TAlpacaTestServer s;
    FullCamera(s);
    TAlpacaCamera cam("127.0.0.1", s.Port(), 0);
    cam.Connect();
    // Connect has already sent requests to this member, so only the increase is checked below.
    const size_t connects = s.RequestsOf("connected").size();
    s.SetError(C("startexposure"), 0x407, "the device is not connected");
    EXPECT_THROW(cam.StartExposure(1, true), EAlpacaError); // the test server keeps refusing
    // One original request and one repeat after reconnecting. The repeat is refused too and its
    // error reaches the caller, so a server that keeps refusing causes no endless loop.
    EXPECT_EQ(s.RequestsOf("startexposure").size(), 2u);
    const auto connected = s.RequestsOf("connected");
    ASSERT_EQ(connected.size(), connects + 1);
    EXPECT_EQ(connected.back().Method, "PUT");
    EXPECT_EQ(connected.back().Params.at("Connected"), "true");
    s.SetError(C("startexposure"), 0x40B, "invalid value");
    EXPECT_THROW(cam.StartExposure(1, true), EAlpacaError);
    // Only one more than the two before: 0x40B is passed on at once, without a reconnection.
    EXPECT_EQ(s.RequestsOf("startexposure").size(), 3u);
}

TEST(AlpacaCamera, ExposureAndDownload) {
    TAlpacaTestServer s;
    FullCamera(s);
    TAlpacaCamera cam("127.0.0.1", s.Port(), 0);
    cam.Connect();
    cam.SetBinning(2);
    // The full frame is sent again in binned pixels, 8 / 2 = 4.
    EXPECT_EQ(s.ValueOf(C("numx")), 4);
    const TDateTime before = NowUTC();
    cam.StartExposure(2.5, false);
    const auto start = s.RequestsOf("startexposure");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].Params.at("Duration"), "2.5");
    EXPECT_EQ(start[0].Params.at("Light"), "false");
    EXPECT_DOUBLE_EQ(cam.ExposureSeconds, 2.5);
    EXPECT_GE(cam.ExposureStartUtc, before);
    s.SetValue(C("imageready"), true);
    EXPECT_TRUE(cam.ImageReady());

    // A mono image with a sample above the declared maximum: from now on 65535.
    s.SetRaw(C("imagearray"), MakeImageBytes(4, 3, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 5000}),
             "application/imagebytes");
    TQXFrame f;
    cam.DownloadFrame(f);
    // The frame takes its size from the reply, 4 x 3, and not from the numx and numy sent before.
    EXPECT_EQ(f.Width, 4);
    EXPECT_EQ(f.Height, 3);
    EXPECT_EQ(f.Channels, 1);
    // Index 4 is the first sample of the second row, 5. Column order, as used on the wire, would
    // have 6 there.
    EXPECT_EQ(f.Data[4], 5);
    EXPECT_EQ(f.MaxADU, 65535);
    EXPECT_EQ(cam.Info.MaxADU, 65535);
    // From here on the values come from what the driver knows of the camera and the exposure,
    // since the image reply carries pixels and dimensions but none of these.
    EXPECT_EQ(f.SensorType, 2);
    EXPECT_EQ(f.BayerOffsetX, 1);
    EXPECT_EQ(f.BinX, 2);
    EXPECT_DOUBLE_EQ(f.Exposure, 2.5);
    EXPECT_EQ(f.Gain, 1);
    EXPECT_EQ(f.Offset, 10);
    EXPECT_DOUBLE_EQ(f.DateObs, cam.ExposureStartUtc);
    EXPECT_TRUE(cam.ImageInfo.UsedImageBytes);

    // Three planes make a colour frame whatever the sensor type says.
    std::vector<double> rgb(2 * 2 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = double(i);
    s.SetRaw(C("imagearray"), MakeImageBytes(2, 2, 3, 8, rgb), "application/imagebytes");
    cam.DownloadFrame(f);
    EXPECT_EQ(f.Channels, 3);
    // The camera still reports sensor type 2 with a Bayer pattern. Keeping that here would have an
    // image that already has three planes treated as a raw mosaic.
    EXPECT_EQ(f.SensorType, 1);
    EXPECT_EQ(f.Data[11], 11);
}

namespace {
// A loopback port with nobody listening: bound once to learn a free number, then released.
int ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system for a free one, and getsockname then reads back which it
    // chose. As listen is not called, a connection to it is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
} // namespace

// The log of a start in German names the camera and the reason in German: no "camera #0", no
// "Connection refused" from the system.
TEST(AlpacaCamera, AServerThatIsNotThereIsReportedInTheUsersLanguage) {
    const int port = ClosedLoopbackPort();
    SetLanguage("de");
    TAlpacaCamera cam("127.0.0.1", port, 0);
    EXPECT_EQ(cam.GetDescription(), fmt::format("Alpaca 127.0.0.1:{}, Kamera Nr. 0", port));
    // If Connect throws nothing, this stays empty and the first check below fails, so no separate
    // check for the exception is needed.
    std::string message;
    try {
        cam.Connect();
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("Verbindung abgelehnt"), std::string::npos) << message;
    EXPECT_EQ(message.find("refused"), std::string::npos) << message;
    // The language outlives this test, so English is restored for tests that compare English
    // texts. The checks above are EXPECT and not ASSERT, so a failed one does not skip this line.
    SetLanguage("en");
}
