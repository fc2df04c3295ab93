// The ZWO ASI driver against the fake library: listing, connecting, region rules, exposures and
// the video stream.
#include <gtest/gtest.h>

#include <cmath>

#include "VendorFakes.h"
#include "vendor/uAsiCamera.h"

using namespace zorvtest;

namespace {

// Drives TAsiCamera through its own calls while a fake libASICamera2.so plays the SDK. The fixture
// points the library search at the "asi" variant and resets the fake before each test. A test then
// adds cameras and controls, connects, and checks both the driver's fields and the text log of
// calls kept by the fake. Driver and set-up functions share one loaded copy of the library, so
// cameras must be added before Connect, and the log must be cleared before a step whose calls are
// compared as a whole.
const char* kLib = "libASICamera2.so";

// The pointers are looked up while a Fake is constructed. FakeFn throws if the library or a symbol
// is absent, so that shows as a failed test and not as a call through null.
struct Fake {
    FakeAsi_Reset_t Reset = FakeFn<FakeAsi_Reset_t>("asi", kLib, "FakeAsi_Reset");
    FakeAsi_AddCamera_t AddCamera = FakeFn<FakeAsi_AddCamera_t>("asi", kLib, "FakeAsi_AddCamera");
    FakeAsi_AddControl_t AddControl = FakeFn<FakeAsi_AddControl_t>("asi", kLib, "FakeAsi_AddControl");
    FakeAsi_SetControlValue_t SetValue =
        FakeFn<FakeAsi_SetControlValue_t>("asi", kLib, "FakeAsi_SetControlValue");
    FakeAsi_SetExpStatus_t SetExpStatus = FakeFn<FakeAsi_SetExpStatus_t>("asi", kLib, "FakeAsi_SetExpStatus");
    FakeAsi_SetVideoResult_t SetVideo =
        FakeFn<FakeAsi_SetVideoResult_t>("asi", kLib, "FakeAsi_SetVideoResult");
    FakeAsi_Log_t Log = FakeFn<FakeAsi_Log_t>("asi", kLib, "FakeAsi_Log");
    FakeAsi_ClearLog_t ClearLog = FakeFn<FakeAsi_ClearLog_t>("asi", kLib, "FakeAsi_ClearLog");
};

// Bin lists end with 0, but format lists end with -1 because 0 is itself a format: the driver
// reports ImageType 0 for 8 bit and 2 for 16 bit.
const int kBins124[] = {1, 2, 4, 0};
const int kBoth[] = {0, 2, -1};
const int kRaw16[] = {2, -1};
const int kRgb[] = {1, -1};

class AsiCamera : public ::testing::Test {
protected:
    // Constructed before SetUp runs. That works because FakeFn builds the full path itself and
    // does not depend on QX_SDK_DIR.
    Fake F;
    void SetUp() override {
        UseFakeSdk("asi");
        F.Reset();
    }
    // A colour cooled camera with the usual controls.
    int AddFullCamera(const char* Name, int Id, int Bayer = 2) {
        // The result is the camera's index in the fake, which the control functions take. It is
        // not the SDK id: the first camera added has index 0 whatever Id says.
        const int c = F.AddCamera(Name, Id, 4144, 2822, 1, Bayer, kBins124, kBoth, 4.63, 1, 0.25f);
        F.AddControl(c, 0, 0, 570, 100, 1);                 // gain
        // Limits are in microseconds: 32 becomes an ExposureMin of 32e-6 s, and 2000 * 1000000
        // becomes an ExposureMax of 2000 s.
        F.AddControl(c, 1, 32, 2000L * 1000000L, 10000, 1); // exposure
        F.AddControl(c, 5, 0, 80, 8, 1);                    // offset
        F.AddControl(c, 6, 40, 100, 50, 1);                 // bandwidth
        // In tenths of a degree, so a value of 215 is read as 21.5.
        F.AddControl(c, 8, -500, 1000, 0, 0);               // temperature
        F.AddControl(c, 15, 0, 100, 0, 0);                  // cooler power
        F.AddControl(c, 17, 0, 1, 0, 1);                    // cooler on
        F.AddControl(c, 40, 0, 1, 0, 1);                    // outside 0..31: ignored
        return c;
    }
    // The added newline keeps "Open 9" from matching "Open 90". The start is not anchored, so a
    // match may begin in the middle of a logged line.
    bool Logged(const std::string& Line) {
        return std::string(F.Log()).find(Line + "\n") != std::string::npos;
    }
};

} // namespace

TEST_F(AsiCamera, ListsAlikeCamerasWithNumbersAndOpensTheNth) {
    AddFullCamera("ZWO ASI294MC", 7);
    F.AddCamera("broken", -1, 100, 100, 0, 0, kBins124, kRaw16, 2.9, 0, 1); // its record does not read
    AddFullCamera("ZWO ASI294MC", 9);
    AddFullCamera("ZWO ASI178MM", 3);
    const TNativeCamArray list = ListAsiCameras();
    // Four cameras were added. The one that cannot be read is left out and does not disturb the
    // numbering of its neighbours.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Id, "ZWO ASI294MC");
    EXPECT_EQ(list[1].Id, "ZWO ASI294MC#2");
    EXPECT_EQ(list[1].DisplayName, "ZWO ASI294MC #2");
    EXPECT_EQ(list[2].DisplayName, "ZWO ASI178MM");

    TAsiCamera cam("zwo asi294mc#2"); // ids match without regard to case
    cam.Connect();
    // "#2" counts cameras of the same name, so it leads to the second ASI294MC with SDK id 9, not
    // to the id or list index 2.
    EXPECT_EQ(cam.SdkId, 9);
    EXPECT_TRUE(Logged("Open 9"));
    EXPECT_TRUE(Logged("DisableDark 9"));
    EXPECT_THROW(TAsiCamera("ZWO ASI294MC#3").Connect(), ECameraError);
}

TEST_F(AsiCamera, ConnectReadsIdentityControlsAndAppliesTheFullFrame) {
    AddFullCamera("ZWO ASI294MC", 1, 2); // GR
    TAsiCamera cam("");
    cam.Connect();
    EXPECT_EQ(cam.Info.Name, "ZWO ASI294MC");
    EXPECT_EQ(cam.Info.Description, "ZWO ZWO ASI294MC");
    EXPECT_EQ(cam.Info.DriverVersion, "1, 99, 0, 0");
    EXPECT_EQ(cam.Info.Width, 4144);
    EXPECT_EQ(cam.Info.Height, 2822);
    EXPECT_DOUBLE_EQ(cam.Info.PixelSizeX, 4.63);
    EXPECT_FLOAT_EQ(float(cam.Info.ElectronsPerADU), 0.25f);
    EXPECT_EQ(cam.Info.SensorType, 2);
    // With GR the first row starts green, then red, so the red pixel sits at column 1, row 0.
    EXPECT_EQ(cam.Info.BayerOffsetX, 1);
    EXPECT_EQ(cam.Info.BayerOffsetY, 0);
    EXPECT_EQ(cam.Caps.MaxBinX, 4);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMin, 32e-6);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 2000.0);
    EXPECT_TRUE(cam.Caps.HasGain);
    EXPECT_EQ(cam.Caps.GainMax, 570);
    EXPECT_EQ(cam.Gain, 100);
    EXPECT_EQ(cam.Offset, 8);
    EXPECT_TRUE(cam.Caps.HasUsbBandwidth);
    EXPECT_TRUE(cam.Caps.UsbHigherIsFaster);
    EXPECT_EQ(cam.UsbBandwidth, 50);
    EXPECT_TRUE(cam.Caps.CanSetTemperature);
    EXPECT_TRUE(cam.Caps.CanStream);
    EXPECT_EQ(cam.Caps.ReadoutModes, (std::vector<std::string>{"16 bit", "8 bit (faster video)"}));
    EXPECT_EQ(cam.ImageType, 2);
    // The logged fields are width, height, bin and image type. Type 2 takes two bytes per pixel,
    // hence the factor 2 in the buffer size below.
    EXPECT_TRUE(Logged("ROI 4144 2822 1 2"));
    EXPECT_TRUE(Logged("Start 0 0"));
    EXPECT_EQ(cam.Buffer.size(), size_t(4144) * 2822 * 2);

    F.SetValue(0, 8, 215);
    TCoolerStatus st;
    cam.GetCoolerStatus(st);
    EXPECT_DOUBLE_EQ(st.Temperature, 21.5);
    EXPECT_TRUE(std::isnan(st.SetPoint)); // no target control and nothing sent yet
    cam.SetTargetTemperature(-10.4);
    cam.GetCoolerStatus(st);
    EXPECT_DOUBLE_EQ(st.SetPoint, -10.4);
    cam.Disconnect();
    EXPECT_TRUE(Logged("Close 1"));
    EXPECT_FALSE(cam.Connected());
}

TEST_F(AsiCamera, RegionRules) {
    struct Case {
        const char* Name;
        int32_t Bin, X, Y, W, H;
        int32_t Bin2, X2, Y2, W2, H2;
    };
    // Each row holds the request, then the expected result. Widths end as multiples of 8, heights
    // and origins as even numbers. In the first row bin 3 is not offered, so bin 2 is used and the
    // region grows by 3/2: x 30 gives 45, then 44; width 300 gives 450, then 448.
    const Case cases[] = {
        {"ZWO ASI294MC", 3, 30, 60, 300, 200, 2, 44, 90, 448,
         300}, // 3 -> 2, region scaled by 3/2, colour origin even
        {"ZWO ASI294MC", 1, 0, 0, 1001, 601, 1, 0, 0, 1000, 600},
        {"ZWO ASI294MC", 1, 0, 0, 5, 1, 1, 0, 0, 8, 2},
        {"ZWO ASI294MC", 1, 101, 51, 800, 600, 1, 100, 50, 800, 600},
        {"ZWO ASI120MM", 1, 0, 0, 1280, 961, 1, 0, 0, 1280, 960},
        {"ZWO ASI120MM", 1, 0, 0, 1000, 602, 1, 0, 0, 1000,
         512}, // rows off in steps of 2 until x*y % 1024 == 0
    };
    for (const Case& c : cases) {
        // Removes the camera of the previous row, so that Connect finds only the model this row is
        // about.
        F.Reset();
        AddFullCamera(c.Name, 1);
        TAsiCamera cam("");
        cam.Connect();
        cam.Bin = c.Bin;
        cam.RoiX = c.X;
        cam.RoiY = c.Y;
        cam.RoiWidth = c.W;
        cam.RoiHeight = c.H;
        cam.ApplyFrame();
        SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.W) + "x" + std::to_string(c.H));
        EXPECT_EQ(cam.Bin, c.Bin2);
        EXPECT_EQ(cam.RoiX, c.X2);
        EXPECT_EQ(cam.RoiY, c.Y2);
        EXPECT_EQ(cam.RoiWidth, c.W2);
        EXPECT_EQ(cam.RoiHeight, c.H2);
        // Other models use modulo 1, which is 0 for every product, so the check only bites for the
        // ASI120. There 1000 * 512 = 512000 = 500 * 1024.
        EXPECT_EQ(int64_t(cam.RoiWidth) * cam.RoiHeight % (cam.IsAsi120 ? 1024 : 1), 0);
    }
}

TEST_F(AsiCamera, ReadoutModeSwitchesToEightBitsOnlyWithBothFormats) {
    AddFullCamera("ZWO ASI294MC", 1);
    TAsiCamera cam("");
    cam.Connect();
    F.ClearLog();
    cam.SetReadoutMode(1);
    EXPECT_EQ(cam.ImageType, 0);
    EXPECT_TRUE(Logged("ROI 4144 2822 1 0"));
    EXPECT_EQ(cam.Buffer.size(), size_t(4144) * 2822);

    F.Reset();
    const int c = F.AddCamera("ZWO ASI178MM", 2, 3096, 2080, 0, 0, kBins124, kRaw16, 2.4, 0, 1);
    F.AddControl(c, 1, 32, 1000000, 1000, 1);
    TAsiCamera mono("");
    mono.Connect();
    // With a single raw format there is nothing to choose: the list stays empty, and
    // SetReadoutMode(1) must not reach the library at all, as the empty log shows.
    EXPECT_TRUE(mono.Caps.ReadoutModes.empty());
    F.ClearLog();
    mono.SetReadoutMode(1);
    EXPECT_EQ(mono.ImageType, 2);
    EXPECT_EQ(std::string(F.Log()), "");

    F.Reset();
    // Offers format 1 only, neither 0 nor 2, so Connect has to refuse the camera.
    F.AddCamera("ZWO RGB", 4, 640, 480, 1, 0, kBins124, kRgb, 2.4, 0, 1);
    try {
        TAsiCamera("").Connect();
        // FAIL records the failure and returns from the test. The catch below therefore cannot
        // hide a Connect that wrongly succeeds.
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "ZWO camera does not provide raw data (RAW8 / RAW16)");
    }
}

TEST_F(AsiCamera, ExposureIsLimitedAndDownloadsTheBuffer) {
    AddFullCamera("ZWO ASI294MC", 1);
    TAsiCamera cam("");
    cam.Connect();
    cam.SetROI(10, 20, 64, 4);
    cam.SetGain(1000); // limited to 570 on the wire, kept as asked
    EXPECT_TRUE(Logged("Set 0 570 0"));
    EXPECT_EQ(cam.Gain, 1000);
    F.ClearLog();
    // 5000 s exceeds the camera's 2000 s, so 2000000000 microseconds go out. The second argument
    // false arrives at the library as dark=1.
    cam.StartExposure(5000, false);
    EXPECT_TRUE(Logged("Set 1 2000000000 0"));
    EXPECT_TRUE(Logged("Expose dark=1"));
    F.SetExpStatus(0, 1);
    EXPECT_EQ(cam.CameraState(), csExposing);
    EXPECT_FALSE(cam.ImageReady());
    F.SetExpStatus(0, 3);
    EXPECT_EQ(cam.CameraState(), csError);
    // The first argument is the call's result code, the second the exposure status. Status 2 alone
    // means a finished exposure, but with result 4 the status is not used and the state is
    // csError.
    F.SetExpStatus(4, 2);
    EXPECT_EQ(cam.CameraState(), csError);
    EXPECT_FALSE(cam.ImageReady());
    F.SetExpStatus(0, 2);
    EXPECT_TRUE(cam.ImageReady());
    TQXFrame f;
    cam.DownloadFrame(f);
    EXPECT_EQ(f.Width, 64);
    EXPECT_EQ(f.Height, 4);
    EXPECT_EQ(f.Data[3], 21);
    EXPECT_EQ(f.MaxADU, 65535);
    EXPECT_EQ(f.StartX, 10);
    EXPECT_EQ(f.StartY, 20);
    // The frame records the gain and exposure that were asked for, 1000 and 5000, not the limited
    // values sent to the camera.
    EXPECT_EQ(f.Gain, 1000);
    EXPECT_DOUBLE_EQ(f.Exposure, 5000);
}

TEST_F(AsiCamera, VideoWaitsAndErrors) {
    AddFullCamera("ZWO ASI294MC", 1);
    TAsiCamera cam("");
    cam.Connect();
    cam.SetROI(0, 0, 16, 2);
    cam.StartStream(0.01);
    EXPECT_TRUE(cam.VideoRunning);
    F.ClearLog();
    cam.SetROI(0, 0, 32, 2); // restarts the video around the change
    // The whole log is compared, so the order counts: video off, new size, start position, video
    // on.
    EXPECT_EQ(std::string(F.Log()), "VideoOff\nROI 32 2 1 2\nStart 0 0\nVideoOn\n");
    TQXFrame f;
    // An odd size that the stream cannot produce. Width still being 3 after the timeout shows that
    // the frame was left alone.
    f.SetSize(3, 3, 1);
    // Result 11 counts as "no frame yet" and gives false, while result 5 below is a real error and
    // throws.
    F.SetVideo(11);
    EXPECT_FALSE(cam.GetStreamFrame(f, 5));
    EXPECT_EQ(f.Width, 3);
    F.SetVideo(5);
    try {
        cam.GetStreamFrame(f, 5);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "ZWO reading video: camera disconnected");
    }
    F.SetVideo(0);
    EXPECT_TRUE(cam.GetStreamFrame(f, 5));
    EXPECT_EQ(f.Width, 32);
    cam.StopStream();
    EXPECT_FALSE(cam.VideoRunning);
}

TEST_F(AsiCamera, NoCameraAndUnknownId) {
    try {
        TAsiCamera("").Connect();
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "No ZWO camera found");
    }
    AddFullCamera("ZWO ASI294MC", 1);
    try {
        TAsiCamera("ZWO ASI2600MM").Connect();
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "ZWO camera not found: ZWO ASI2600MM");
    }
}
