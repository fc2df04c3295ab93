// The ASCOM camera driver through in-process test drivers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "AscomTestObjects.h"
#include "ascom/uAscomCamera.h"

using namespace zorvtest;

namespace {

// Runs TAscomCamera against scripted driver objects and checks both the fields it keeps and the
// calls that reach the driver. MakeDriver gives a baseline driver, and Connected registers it
// under the ProgID, attaches the thread, connects, and detaches at the end. Members that shape
// Info and Caps must be on the driver before Connected is built, because they are read while
// connecting. Values such as CameraState and ImageArray are read on demand, so tests replace them
// between calls on the same connection.
const char* kProgID = "Test.Camera";

// A driver with the required members and a few optional ones.
std::shared_ptr<TTestDispatch> MakeDriver() {
    auto d = std::make_shared<TTestDispatch>();
    // Members left out here, such as InterfaceVersion, SensorType and GainMin, put the camera on
    // its fallback paths. NumX and NumY start at 0, so a later 40 and 30 can only come from the
    // connection itself.
    d->Value("Connected", TOleVariant(false))
        .Value("Name", TOleVariant("Test camera"))
        .Value("CameraXSize", TOleVariant(int32_t(40)))
        .Value("CameraYSize", TOleVariant(int32_t(30)))
        .Value("PixelSizeX", TOleVariant(3.8))
        .Value("MaxADU", TOleVariant(int32_t(65535)))
        .Value("BinX", TOleVariant(int32_t(1)))
        .Value("BinY", TOleVariant(int32_t(1)))
        .Value("StartX", TOleVariant(int32_t(0)))
        .Value("StartY", TOleVariant(int32_t(0)))
        .Value("NumX", TOleVariant(int32_t(0)))
        .Value("NumY", TOleVariant(int32_t(0)))
        .Value("Gain", TOleVariant(int32_t(0)))
        .Value("Offset", TOleVariant(int32_t(0)))
        .Value("CameraState", TOleVariant(int32_t(0)));
    d->Method("StartExposure", [](const std::vector<TOleVariant>&) { return TOleVariant(); });
    return d;
}

// Each bound is the lower index followed by the element count, so {0, 2} is two elements from
// index 0. The copy is not checked against the array, so Bytes must not exceed what Type and
// Bounds allocate.
std::shared_ptr<TSafeArray> Image(uint16_t Type, std::vector<TSafeArrayBound> Bounds, const void* Data,
                                  size_t Bytes) {
    auto a = NewSafeArray(Type, Bounds);
    std::memcpy(a->Data.data(), Data, Bytes);
    return a;
}

// Member order matters: Reg must exist before Cam connects by ProgID, and since members are
// destroyed in reverse, the camera goes before its registration.
struct Connected {
    std::shared_ptr<TTestDispatch> Driver;
    TRegisteredClass Reg;
    TAscomCamera Cam;
    explicit Connected(std::shared_ptr<TTestDispatch> D) : Driver(D), Reg(kProgID, D), Cam(kProgID) {
        Cam.ThreadAttach();
        Cam.Connect();
    }
    ~Connected() { Cam.ThreadDetach(); }
};

} // namespace

TEST(AscomCamera, ConnectReadsInfoAndSendsTheFullFrame) {
    auto d = MakeDriver();
    // Sensor type 7 is not accepted and becomes 0, so the Bayer offsets are not asked for. Equal
    // exposure limits leave no usable range, and the maximum falls back to 3600 seconds.
    d->Value("SensorType", TOleVariant(int32_t(7)))
        .Value("ExposureMin", TOleVariant(1.0))
        .Value("ExposureMax", TOleVariant(1.0));
    Connected c(d);
    EXPECT_TRUE(c.Cam.Connected());
    EXPECT_TRUE(d->Peek("Connected").AsBool());
    EXPECT_EQ(c.Cam.Info.Name, "Test camera");
    EXPECT_EQ(c.Cam.Info.InterfaceVersion, 1);
    EXPECT_EQ(c.Cam.Info.Width, 40);
    EXPECT_EQ(c.Cam.Info.SensorType, 0);
    EXPECT_FALSE(d->Called("get BayerOffsetX"));
    EXPECT_DOUBLE_EQ(c.Cam.Caps.ExposureMax, 3600);
    EXPECT_FALSE(c.Cam.Caps.HasTemperature);
    // The tail of the log fixes the order: binning, then origin, then size. ASCOM counts the
    // subframe in binned pixels, so the binning has to be settled first. At bin 1 the size is the
    // whole 40 x 30 sensor.
    const std::vector<std::string> tail(d->Calls.end() - 6, d->Calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"put BinX=1", "put BinY=1", "put StartX=0", "put StartY=0",
                                              "put NumX=40", "put NumY=30"}));
}

TEST(AscomCamera, GainRangesAndIndexLists) {
    {
        auto d = MakeDriver();
        // With both ends present the gain is a number from 0 to 600. A request for 1000 is clamped
        // before it is sent, so the driver and the Gain field both hold 600.
        d->Value("GainMin", TOleVariant(int32_t(0))).Value("GainMax", TOleVariant(int32_t(600)));
        Connected c(d);
        EXPECT_TRUE(c.Cam.Caps.HasGain);
        EXPECT_FALSE(c.Cam.Caps.GainIsIndex);
        EXPECT_EQ(c.Cam.Caps.GainMax, 600);
        c.Cam.SetGain(1000);
        EXPECT_EQ(d->Peek("Gain").AsInt(), 600);
        EXPECT_EQ(c.Cam.Gain, 600);
    }
    {
        auto d = MakeDriver();
        // A list of names makes the gain an index into it: two names give the range 0 to 1. The
        // driver's current value 1 is picked up while connecting.
        auto gains = NewSafeArray(VT_BSTR, {{0, 2}});
        gains->Items = {TOleVariant("Low"), TOleVariant("High")};
        d->Value("Gains", TOleVariant(gains)).Value("Gain", TOleVariant(int32_t(1)));
        Connected c(d);
        EXPECT_TRUE(c.Cam.Caps.GainIsIndex);
        EXPECT_EQ(c.Cam.Caps.GainMin, 0);
        EXPECT_EQ(c.Cam.Caps.GainMax, 1);
        EXPECT_EQ(c.Cam.Gain, 1);
    }
    {
        // Only one end of the range: no gain, and the "no value" marker never reaches the camera.
        auto d = MakeDriver();
        d->Value("GainMin", TOleVariant(int32_t(0)));
        Connected c(d);
        EXPECT_FALSE(c.Cam.Caps.HasGain);
        // A false HasGain does not block the write, and with no range the 5 goes out unclamped.
        c.Cam.SetGain(5);
        EXPECT_EQ(d->Peek("Gain").AsInt(), 5);
    }
}

TEST(AscomCamera, OptionalReadsFallBackButADisconnectionPassesOn) {
    auto d = MakeDriver();
    d->Fail("Description", kASCOM_NOT_IMPLEMENTED, "not here")
        .Value("InterfaceVersion", TOleVariant("three"));
    Connected c(d);
    EXPECT_EQ(c.Cam.Info.Description, "");
    EXPECT_EQ(c.Cam.Info.InterfaceVersion, 1); // the value did not convert
    // Added after connecting, so that the fault meets GetCoolerStatus and not Connect. The code
    // sits in the third field, as a failure of the call itself rather than an error reported by
    // the driver. An optional read may hide a missing member, but not a lost server.
    d->Method("CCDTemperature", [](const std::vector<TOleVariant>&) -> TOleVariant {
        throw TTestFault{0, "", kRPC_S_SERVER_UNAVAILABLE};
    });
    TCoolerStatus st;
    EXPECT_THROW(c.Cam.GetCoolerStatus(st), EAscomError);
}

TEST(AscomCamera, ImageArrayConversions) {
    auto d = MakeDriver();
    d->Value("MaxADU", TOleVariant(int32_t(4095)));
    Connected c(d);
    TQXFrame f;

    const int32_t ints[4] = {-5, 70000, 4096, 7}; // 2 x 2, x fastest
    // Samples are clamped to 16 bits: -5 becomes 0 and 70000 becomes 65535, while 4096 stays
    // although it is above the driver's stated maximum of 4095.
    d->Value("ImageArray", TOleVariant(Image(VT_I4, {{0, 2}, {0, 2}}, ints, sizeof ints)));
    c.Cam.DownloadFrame(f);
    EXPECT_EQ(std::vector<uint16_t>(f.Data.begin(), f.Data.begin() + 4),
              (std::vector<uint16_t>{0, 65535, 4096, 7}));
    EXPECT_EQ(c.Cam.Info.MaxADU, 65535); // raised for good
    EXPECT_EQ(f.MaxADU, 65535);

    // Halves round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
    const double reals[2] = {2.5, 3.5};
    d->Value("ImageArray", TOleVariant(Image(VT_R8, {{0, 2}, {0, 1}}, reals, sizeof reals)));
    c.Cam.DownloadFrame(f);
    EXPECT_EQ(f.Data[0], 2);
    EXPECT_EQ(f.Data[1], 4);

    // Three planes become interleaved R, G, B.
    const uint16_t planes[6] = {1, 2, 10, 20, 100, 200}; // 2 x 1 x 3
    // Plane c starts at element 2 * c here, so the first pixel takes elements 0, 2 and 4, which
    // are 1, 10 and 100. The frame is marked as colour although the driver has no SensorType.
    d->Value("ImageArray", TOleVariant(Image(VT_UI2, {{0, 2}, {0, 1}, {0, 3}}, planes, sizeof planes)));
    c.Cam.DownloadFrame(f);
    EXPECT_EQ(f.Channels, 3);
    EXPECT_EQ(f.SensorType, 1);
    EXPECT_EQ(std::vector<uint16_t>(f.Data.begin(), f.Data.begin() + 6),
              (std::vector<uint16_t>{1, 10, 100, 2, 20, 200}));

    auto vars = NewSafeArray(VT_VARIANT, {{0, 2}, {0, 1}});
    // Variant elements are converted one by one, so a number and a numeric text can stand in the
    // same image.
    vars->Items = {TOleVariant(12.0), TOleVariant("13")};
    d->Value("ImageArray", TOleVariant(vars));
    c.Cam.DownloadFrame(f);
    EXPECT_EQ(f.Data[1], 13);

    struct Bad {
        TOleVariant Value;
        const char* Text;
    };
    const uint16_t two[4] = {0, 0, 0, 0};
    auto strs = NewSafeArray(VT_BSTR, {{0, 1}, {0, 1}});
    // Each row breaks one rule. The second has three dimensions but only two planes, and its
    // message still names the dimension count. The last has a valid 1 x 1 shape, so only its
    // element type, 8 for VT_BSTR, is refused.
    const Bad bad[] = {
        {TOleVariant(int32_t(3)), "ImageArray: driver did not return an array"},
        {TOleVariant(Image(VT_UI2, {{0, 1}, {0, 2}, {0, 2}}, two, sizeof two)),
         "ImageArray: unsupported number of dimensions 3"},
        {TOleVariant(Image(VT_UI2, {{0, 4}}, two, sizeof two)),
         "ImageArray: unsupported number of dimensions 1"},
        {TOleVariant(strs), "ImageArray: unsupported element type 8"},
    };
    for (const Bad& b : bad) {
        d->Value("ImageArray", b.Value);
        try {
            c.Cam.DownloadFrame(f);
            // A non-fatal failure, so the remaining rows still run.
            ADD_FAILURE() << b.Text;
        } catch (const ECameraError& e) {
            EXPECT_STREQ(e.what(), b.Text);
        }
    }
}

TEST(AscomCamera, StatesExposureAndDisconnect) {
    auto d = MakeDriver();
    Connected c(d);
    // Values on both sides of the known states are read as an error state instead of being cast to
    // the enum.
    for (int32_t s : {-1, 9}) {
        d->Value("CameraState", TOleVariant(s));
        EXPECT_EQ(c.Cam.CameraState(), csError);
    }
    d->Value("CameraState", TOleVariant(int32_t(2)));
    EXPECT_EQ(c.Cam.CameraState(), csExposing);
    c.Cam.StartExposure(1.5, false);
    EXPECT_EQ(d->Calls.back(), "call StartExposure(1.5,False)");
    EXPECT_DOUBLE_EQ(c.Cam.ExposureSeconds, 1.5);

    // The write of Connected now fails as a lost connection. Disconnect passes the error on, but
    // only after dropping the driver object, so the camera is not left half connected.
    d->Fail("Connected", kRPC_E_DISCONNECTED, "gone");
    EXPECT_THROW(c.Cam.Disconnect(), EAscomError);
    EXPECT_FALSE(c.Cam.Connected());
    EXPECT_FALSE(c.Cam.Driver.IsDispatch());
    const size_t calls = d->Calls.size();
    c.Cam.Disconnect(); // no driver object: nothing happens
    EXPECT_EQ(d->Calls.size(), calls);
}

TEST(AscomCamera, CreationFailures) {
    TAscomCamera cam("No.Such.Camera");
    try {
        cam.Connect();
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Cannot create driver No.Such.Camera: Invalid class string");
    }
    // Here the ProgID is known but creating the class fails with kREGDB_E_CLASSNOTREG. That code,
    // unlike the invalid class string above, selects the advice about 32-bit drivers.
    TRegisteredClass reg("Old32.Camera", []() -> std::shared_ptr<IAscomDispatch> {
        throw EOleSysError("Class not registered", kREGDB_E_CLASSNOTREG);
    });
    TAscomCamera old("Old32.Camera");
    try {
        old.Connect();
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Driver Old32.Camera is not registered for 64-bit programs (probably a 32-bit "
                               "driver). Use ASCOM Device Hub, JustAHub64 or Alpaca.");
    }
}
