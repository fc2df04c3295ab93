// The QHY driver and the filter wheel on its CFW port against the fake library.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "VendorFakes.h"
#include "vendor/uQhyCamera.h"

using namespace zorvtest;

namespace {

// Runs TQhyCamera and TQhyFilterWheel against a fake libqhyccd.so. Tests script the camera's
// controls, exposure results and wheel replies, then check the driver's state, the fake's call log
// and the messages the driver collects for FetchLog. An exposure runs on a thread that also reads
// the frame, so tests poll, sleep or download before they look at its result. The wheel is never
// handed a camera: it works through the one that is connected, so the camera must connect first,
// and the wheel is lost when it disconnects.
const char* kLib = "libqhyccd.so";

struct Fake {
    // F appears only in the return type and cannot be deduced, so the initialisers below have to
    // name the pointer type.
    template <class F> static F Fn(const char* Name) { return FakeFn<F>("qhy", kLib, Name); }
    FakeQhy_Reset_t Reset = Fn<FakeQhy_Reset_t>("FakeQhy_Reset");
    FakeQhy_AddCamera_t AddCamera = Fn<FakeQhy_AddCamera_t>("FakeQhy_AddCamera");
    FakeQhy_SetControl_t SetControl = Fn<FakeQhy_SetControl_t>("FakeQhy_SetControl");
    FakeQhy_SetColor_t SetColor = Fn<FakeQhy_SetColor_t>("FakeQhy_SetColor");
    FakeQhy_AddReadMode_t AddReadMode = Fn<FakeQhy_AddReadMode_t>("FakeQhy_AddReadMode");
    FakeQhy_SetOpenFailures_t SetOpenFailures = Fn<FakeQhy_SetOpenFailures_t>("FakeQhy_SetOpenFailures");
    FakeQhy_SetExposure_t SetExposure = Fn<FakeQhy_SetExposure_t>("FakeQhy_SetExposure");
    FakeQhy_SetLiveFrames_t SetLiveFrames = Fn<FakeQhy_SetLiveFrames_t>("FakeQhy_SetLiveFrames");
    FakeQhy_SetCfw_t SetCfw = Fn<FakeQhy_SetCfw_t>("FakeQhy_SetCfw");
    FakeQhy_Log_t Log = Fn<FakeQhy_Log_t>("FakeQhy_Log");
    FakeQhy_ClearLog_t ClearLog = Fn<FakeQhy_ClearLog_t>("FakeQhy_ClearLog");
};

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Matches part of a line, so one word such as READ_DIRECTLY is enough to show that a message is
// present or absent.
bool Has(const std::vector<std::string>& Lines, const std::string& Text) {
    for (const std::string& l : Lines)
        if (l.find(Text) != std::string::npos) return true;
    return false;
}

class QhyCamera : public ::testing::Test {
protected:
    Fake F;
    void SetUp() override {
        UseFakeSdk("qhy");
        F.Reset();
    }
    // A 16-bit mono camera with gain, offset, exposure, cooler, USB traffic and live mode.
    int AddCamera(const char* Id = "QHY268M-1234", unsigned W = 1001, unsigned H = 800, unsigned Bits = 16) {
        // The default width of 1001 is odd, which the region checks after Connect depend on.
        const int c = F.AddCamera(Id, "QHY268M", W, H, Bits);
        // After the control number come the availability flag, the value, the minimum and the
        // maximum. Here that gives a Gain of 30 and a GainMax of 100.
        F.SetControl(c, 6, 1, 30, 0, 100);
        F.SetControl(c, 7, 1, 10, 0, 255);
        // In microseconds: an exposure of 0.05 s is sent as "Set 8 50000".
        F.SetControl(c, 8, 1, 1000, 1, 3600e6);
        F.SetControl(c, 10, 1, 16, 8, 16);
        F.SetControl(c, 12, 1, 20, 0, 60);
        F.SetControl(c, 14, 1, -5.5, -50, 50);
        // Cooler power on a scale of 0 to 255, so 51 is reported as 51 / 255 = 20 percent.
        F.SetControl(c, 15, 1, 51, 0, 255);
        F.SetControl(c, 18, 1, 0, -50, 50);
        F.SetControl(c, 22, 1, 0, 0, 0);
        F.SetControl(c, 58, 1, 0, 0, 0);
        return c;
    }
    std::string Calls() { return F.Log(); }
};

} // namespace

TEST_F(QhyCamera, ListsModelAndIdOrTheIdAlone) {
    F.AddCamera("QHY5III462C-abc", "QHY5III462C", 1920, 1080, 12);
    F.AddCamera("QHY600M-9", "", 9576, 6388, 16); // its model does not read
    const TNativeCamArray list = ListQhyCameras();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Id, "QHY5III462C-abc");
    EXPECT_EQ(list[0].DisplayName, "QHY5III462C (QHY5III462C-abc)");
    EXPECT_EQ(list[1].DisplayName, "QHY600M-9");
}

TEST_F(QhyCamera, ConnectRetriesOpeningAndReadsTheCamera) {
    AddCamera();
    // Only the first attempt fails; the driver has to log it and succeed on the second.
    F.SetOpenFailures(1);
    TQhyCamera cam("");
    cam.Connect();
    std::vector<std::string> log;
    cam.FetchLog(log);
    EXPECT_TRUE(
        Has(log, "QHY: open attempt 1 failed (QHY: camera cannot be opened (QHY268M-1234)), retrying"));
    EXPECT_EQ(cam.CameraId, "QHY268M-1234");
    EXPECT_EQ(cam.Info.Name, "QHY268M (QHY268M-1234)");
    EXPECT_EQ(cam.Info.Width, 1001);
    EXPECT_EQ(cam.Caps.MaxBinX, 2);
    EXPECT_TRUE(cam.Caps.CanStream);
    EXPECT_EQ(cam.Caps.GainMax, 100);
    EXPECT_EQ(cam.Gain, 30);
    EXPECT_FALSE(cam.Caps.UsbHigherIsFaster);
    EXPECT_EQ(cam.UsbBandwidth, 20);
    EXPECT_TRUE(cam.Caps.ReadoutModes.empty());
    EXPECT_EQ(ActiveQhyCamera, &cam);
    // A full-width region keeps the odd sensor width; a narrower one becomes even.
    EXPECT_EQ(cam.RoiWidth, 1001);
    cam.SetROI(0, 0, 101, 51);
    EXPECT_EQ(cam.RoiWidth, 100);
    EXPECT_EQ(cam.RoiHeight, 50);
    EXPECT_NE(Calls().find("Res 0 0 100 50"), std::string::npos);

    F.ClearLog();
    cam.SetUsbBandwidth(20); // the current value: nothing happens
    // Messages are handed out once. The fetch after Connect took the earlier ones, so an empty
    // list here shows that setting the same value logged nothing.
    cam.FetchLog(log = {});
    EXPECT_TRUE(log.empty());
    // Above the control's maximum of 60, so 60 is what gets sent and logged.
    cam.SetUsbBandwidth(99);
    cam.FetchLog(log);
    EXPECT_TRUE(Has(log, "QHY: USB traffic 60 (single frames)"));
    EXPECT_NE(Calls().find("Set 12 60"), std::string::npos);

    cam.Disconnect();
    // The global pointer has to be cleared on disconnect, otherwise it would still point at this
    // local camera after the test.
    EXPECT_EQ(ActiveQhyCamera, nullptr);
    EXPECT_FALSE(cam.Connected());
}

TEST_F(QhyCamera, ReadoutModesAndEightBitCameras) {
    int c = AddCamera();
    F.SetControl(c, 34, 1, 0, 0, 0);
    F.AddReadMode(c, "Photographic", 1001, 800);
    F.AddReadMode(c, "High gain", 1001, 800);
    F.AddReadMode(c, "", 1001, 800); // its name does not read
    {
        // The inner block destroys this camera before the fake is reset and a different one is
        // opened.
        TQhyCamera cam("");
        cam.Connect();
        // Each library mode yields two entries, full depth first. Entry i therefore means library
        // mode i / 2, with 8 bits when i is odd: entry 1 is mode 0 at 8 bits, entry 2 is mode 1 at
        // full depth. A mode without a name is called by its index from zero.
        EXPECT_EQ(cam.Caps.ReadoutModes,
                  (std::vector<std::string>{"Photographic", "Photographic, 8 bit", "High gain",
                                            "High gain, 8 bit", "Mode 2", "Mode 2, 8 bit"}));
        F.ClearLog();
        cam.SetReadoutMode(1); // same library mode: only the bit depth changes
        EXPECT_EQ(cam.Bits, 8);
        EXPECT_EQ(Calls().find("Close"), std::string::npos);
        cam.SetReadoutMode(2); // another library mode: re-opened
        // The three lines must follow each other directly: the read mode is chosen right after the
        // camera has been opened again.
        EXPECT_NE(Calls().find("Close\nOpen QHY268M-1234\nReadMode 1"), std::string::npos) << Calls();
        EXPECT_EQ(cam.ReadMode, 1);
        cam.Disconnect();
    }
    F.Reset();
    c = F.AddCamera("QHY5-8", "QHY5", 640, 480, 8); // no bit-depth controls at all
    F.SetControl(c, 34, 1, 0, 0, 0);
    TQhyCamera cam("");
    cam.Connect();
    EXPECT_EQ(cam.Info.MaxADU, 255);
    EXPECT_TRUE(cam.EightBitOnly);
    EXPECT_TRUE(cam.Caps.ReadoutModes.empty());
    std::vector<std::string> log;
    cam.FetchLog(log);
    // Counted, not just searched for, so that a repeated message fails the test.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "QHY: the camera has 8-bit images only (the bit depth cannot be set)"),
              1);
    cam.Disconnect();
}

TEST_F(QhyCamera, Qhy5IIChangingToEightBitsReopensForTheAdc) {
    const int c = AddCamera("QHY5LII-1", 1280, 960, 12);
    F.SetControl(c, 34, 1, 0, 0, 0);
    F.SetControl(c, 50, 1, 0, 0, 1);
    F.SetControl(c, 9, 1, 0, 0, 2);
    TQhyCamera cam("");
    cam.Connect();
    ASSERT_EQ(cam.Caps.ReadoutModes.size(), 2u); // "16 bit", "8 bit (faster video)"
    std::vector<std::string> log;
    cam.FetchLog(log);
    EXPECT_TRUE(Has(log, "QHY5-II: 12-bit ADC, low USB speed"));
    F.ClearLog();
    cam.SetReadoutMode(1);
    // Changing the depth did not close the QHY268M above. Here the ADC depth changes with it, and
    // that takes a fresh open.
    EXPECT_NE(Calls().find("Close\nOpen QHY5LII-1"), std::string::npos) << Calls();
    cam.FetchLog(log = {});
    EXPECT_TRUE(Has(log, "QHY5-II: 8-bit ADC (the ST4 guide port of the camera is on)"));
    EXPECT_EQ(cam.Adc8Bit, 1);
    cam.Disconnect();
}

TEST_F(QhyCamera, ExposureThreadReadsTheFrame) {
    AddCamera();
    TQhyCamera cam("");
    cam.Connect();
    cam.SetROI(0, 0, 64, 8);
    cam.StartExposure(0.05, true);
    EXPECT_EQ(cam.CameraState(), csExposing);
    TQXFrame f;
    // Called while the exposure is still running: DownloadFrame waits for the thread to deliver
    // the frame.
    cam.DownloadFrame(f);
    EXPECT_EQ(f.Width, 64);
    EXPECT_EQ(f.Height, 8);
    EXPECT_EQ(f.Data[5], 15);
    EXPECT_EQ(f.MaxADU, 65535);
    // The exposure goes out as 50000 microseconds. The read timeout is in milliseconds, the
    // exposure plus one minute: 50 + 60000 = 60050.
    EXPECT_NE(Calls().find("Set 8 50000\nTimeout 60050"), std::string::npos);
    std::vector<std::string> log;
    cam.FetchLog(log);
    EXPECT_TRUE(Has(log, "QHY: the SDK reads the frame after the exposure (start code 0x0)"));

    // The library that reads during the exposure is read at once; the mode is logged once only.
    F.SetExposure(8193, 0, 0);
    cam.StartExposure(0.05, true);
    cam.DownloadFrame(f);
    cam.FetchLog(log = {});
    EXPECT_FALSE(Has(log, "READ_DIRECTLY"));

    F.SetExposure(0xFFFFFFFF, 0, 0);
    cam.StartExposure(0.01, true);
    // The start fails on the thread, so StartExposure itself does not throw. The error is kept,
    // shows as csError once the thread has ended, and is thrown by DownloadFrame.
    while (!cam.ExpThread->Finished())
        SleepMs(2);
    EXPECT_EQ(cam.CameraState(), csError);
    EXPECT_FALSE(cam.ImageReady());
    try {
        cam.DownloadFrame(f);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "QHY: exposure start failed (0xffffffff)");
    }
    // Now the start succeeds and the read fails; this too comes out of DownloadFrame.
    F.SetExposure(0, 0, 1);
    cam.StartExposure(0.01, true);
    EXPECT_THROW(cam.DownloadFrame(f), ECameraError);
    cam.Disconnect();
}

TEST_F(QhyCamera, ReadDirectlyIsLoggedOnTheFirstDownload) {
    AddCamera();
    F.SetExposure(8193, 0, 0);
    TQhyCamera cam("");
    cam.Connect();
    cam.StartExposure(0.2, true);
    SleepMs(30);
    // Read at once: the thread is in the readout long before the exposure's end.
    EXPECT_TRUE(cam.Reading);
    TQXFrame f;
    cam.DownloadFrame(f);
    std::vector<std::string> log;
    cam.FetchLog(log);
    EXPECT_TRUE(Has(log, "QHY: the SDK reads the frame during the exposure (READ_DIRECTLY)"));
    cam.Disconnect();
}

TEST_F(QhyCamera, SlowReadoutIsReported) {
    AddCamera();
    TQhyCamera cam("");
    cam.Connect();
    cam.SetROI(0, 0, 16, 2);
    F.SetExposure(0, 3100, 0); // the readout ends 3.1 s after the exposure's end
    cam.StartExposure(0.01, true);
    TQXFrame f;
    // Blocks for the scripted 3.1 s in real time, because the driver measures how long the readout
    // takes.
    cam.DownloadFrame(f);
    std::vector<std::string> log;
    cam.FetchLog(log);
    EXPECT_TRUE(Has(log, "QHY: frame readout took 3.1 s (the SDK probably repeated the exposure)"));
    cam.Disconnect();
}

TEST_F(QhyCamera, AbortDuringReadoutAndCoolerReadsMeanwhile) {
    AddCamera();
    TQhyCamera cam("");
    cam.Connect();
    cam.SetCooler(true);
    TCoolerStatus st;
    cam.GetCoolerStatus(st);
    EXPECT_DOUBLE_EQ(st.Temperature, -5.5);
    EXPECT_DOUBLE_EQ(st.CoolerPower, 20);
    EXPECT_DOUBLE_EQ(st.SetPoint, 0);
    F.SetExposure(0, 5000, 0); // a readout that would take 5 s
    cam.StartExposure(0.01, true);
    // Waits at most 400 * 5 ms = 2 s for the thread to enter the readout. The assertion after the
    // loop catches the case where it never did.
    for (int i = 0; i < 400 && !cam.Reading; ++i)
        SleepMs(5);
    ASSERT_TRUE(cam.Reading);
    EXPECT_EQ(cam.CameraState(), csDownloading);
    // Changed during the readout, so the old reading of -5.5 can be told from a fresh one of -9.
    F.SetControl(0, 14, 1, -9, -50, 50);
    const auto t0 = std::chrono::steady_clock::now();
    cam.GetCoolerStatus(st); // the readout holds the library lock: the previous readings
    // Waiting for the lock could take the rest of the 5 s readout; staying under 100 ms shows that
    // the call does not block.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_DOUBLE_EQ(st.Temperature, -5.5);
    cam.AbortExposure();
    // Measured from t0, before the cooler read. The abort must cancel the read inside the library,
    // since waiting it out would take about 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(cam.ExpThread, nullptr);
    EXPECT_EQ(cam.CameraState(), csIdle);
    EXPECT_NE(Calls().find("Cancel"), std::string::npos);
    // The abort has ended the readout and freed the lock, so this call reads the camera again.
    cam.GetCoolerStatus(st);
    EXPECT_DOUBLE_EQ(st.Temperature, -9);
    cam.Disconnect();
}

TEST_F(QhyCamera, LiveStreamReopensInStreamMode) {
    AddCamera();
    TQhyCamera cam("");
    cam.Connect();
    cam.SetROI(0, 0, 32, 4);
    F.ClearLog();
    cam.StartStream(0.02);
    EXPECT_NE(Calls().find("StreamMode 1"), std::string::npos);
    EXPECT_NE(Calls().find("Set 12 0"), std::string::npos); // the fastest transfer in video
    EXPECT_TRUE(cam.LiveRunning);
    EXPECT_TRUE(cam.LiveMode);
    std::vector<std::string> log;
    cam.FetchLog(log);
    EXPECT_TRUE(Has(log, "QHY video: USB traffic 0 (range 0 – 60)"));
    TQXFrame f;
    // With no live frame ready the call gives false after its wait and does not throw.
    EXPECT_FALSE(cam.GetStreamFrame(f, 20));
    F.SetLiveFrames(1);
    EXPECT_TRUE(cam.GetStreamFrame(f, 20));
    EXPECT_EQ(f.Width, 32);
    EXPECT_EQ(f.Height, 4);
    cam.StopStream();
    EXPECT_FALSE(cam.LiveRunning);
    EXPECT_FALSE(cam.LiveMode);
    // The log was cleared after Connect, so this entry dates from after the stream was started.
    EXPECT_NE(Calls().rfind("StreamMode 0"), std::string::npos);
    cam.Disconnect();
}

TEST(QhyFilterWheelNames, SplitAndSlotCharacters) {
    TQhyFilterWheel w(" L, R ;G ");
    // Both comma and semicolon separate names. The constructor trims only the ends of the whole
    // string, so " R " keeps its spaces until Connect trims each name.
    EXPECT_EQ(w.UserNames, (std::vector<std::string>{"L", " R ", "G"}));
    // Slots from 10 up are written as letters, so 12 is 'C'. Lower case is accepted when reading,
    // and a character that is no slot gives -1.
    EXPECT_EQ(QhyCfwSlotChar(12), 'C');
    EXPECT_EQ(QhyCfwSlotChar(3), '3');
    EXPECT_EQ(QhyCfwSlotFromChar('a'), 10);
    EXPECT_EQ(QhyCfwSlotFromChar('x'), -1);
}

TEST_F(QhyCamera, FilterWheelThroughTheCamera) {
    const int c = AddCamera();
    F.SetCfw(1, "");
    F.SetControl(c, 44, 1, 5, 0, 16);
    TQhyCamera cam("");
    cam.Connect();
    EXPECT_TRUE(cam.CfwPlugged);
    TQhyFilterWheel w("L, R ;G");
    w.Connect();
    // Control 44 reports five slots but only three names were given, so the rest are filled with
    // numbered names counted from one.
    EXPECT_EQ(w.Names, (std::vector<std::string>{"L", "R", "G", "Filter 4", "Filter 5"}));
    EXPECT_EQ(w.Info.Name, "QHY CFW (QHY268M (QHY268M-1234))");
    EXPECT_TRUE(w.Connected());
    EXPECT_EQ(w.GetPosition(), 0);

    w.SetPosition(3);
    EXPECT_NE(Calls().find("CFW 3"), std::string::npos);
    SleepMs(100);
    EXPECT_EQ(w.GetPosition(), -1); // reported already, but too early to trust
    SleepMs(250);
    EXPECT_EQ(w.GetPosition(), 3);
    EXPECT_EQ(w.LastSlot, 3);

    // An unreadable reply gives -1, the same as a moving wheel, and does not throw.
    F.SetCfw(1, "x");
    EXPECT_EQ(w.GetPosition(), -1);
    F.SetCfw(1, "a");
    EXPECT_EQ(w.GetPosition(), 10);

    // Positions run from 0 to 4 here. The message counts from one, so -1 is reported as 0 and 5 as
    // 6.
    for (int32_t bad : {-1, 5}) {
        try {
            w.SetPosition(bad);
            FAIL();
        } catch (const EDeviceError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid filter position " + std::to_string(bad + 1));
        }
    }
    // A pending move that never arrives gives up once, then polls read normally again.
    F.SetCfw(1, "1");
    // The wheel keeps answering slot 1 while slot 4 is wanted. The poll right after the move gives
    // -1, the one at 80 ms is past the 50 ms limit and throws, and the throw ends the pending
    // move, so the next poll returns 1.
    w.MoveTimeoutMs = 50;
    w.SetPosition(4);
    EXPECT_EQ(w.GetPosition(), -1);
    SleepMs(80);
    EXPECT_THROW(w.GetPosition(), EDeviceError);
    EXPECT_EQ(w.GetPosition(), 1);

    cam.Disconnect();
    // The wheel was not disconnected itself; it loses its connection together with the camera.
    EXPECT_FALSE(w.Connected());
    EXPECT_THROW(w.GetPosition(), EDeviceError);
    EXPECT_THROW(w.SetPosition(0), EDeviceError);
}

TEST_F(QhyCamera, FilterWheelSlotCountsAndMissingCamera) {
    // Counts of 1 and 20 are not accepted, and the last case marks the control as unavailable. All
    // three must fall back to 7 slots.
    for (double slots : {1.0, 20.0, 4294967295.0}) {
        F.Reset();
        const int c = AddCamera();
        F.SetCfw(1, "");
        F.SetControl(c, 44, slots < 4294967295.0 ? 1 : 0, slots, 0, 0);
        TQhyCamera cam("");
        cam.Connect();
        TQhyFilterWheel w("");
        w.Connect();
        EXPECT_EQ(w.FilterCount(), 7) << slots;
        cam.Disconnect();
    }
    TQhyFilterWheel w("L");
    // The cameras of the loop are gone, so Connect waits this long for one to appear before it
    // gives up.
    w.CameraWaitMs = 300;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        w.Connect();
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(e.what(), "Connect the QHY camera via the native SDK first – the wheel on the camera is "
                               "controlled through it.");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    // The reset also unplugs the wheel set up in the loop. The camera is now found, so the error
    // is about the wheel.
    F.Reset();
    AddCamera();
    TQhyCamera cam("");
    cam.Connect();
    try {
        w.Connect();
        FAIL();
    } catch (const EDeviceError& e) {
        EXPECT_STREQ(
            e.what(),
            "QHY camera reports no filter wheel on the CFW port (check the cable and the wheel power).");
    }
    cam.Disconnect();
}
