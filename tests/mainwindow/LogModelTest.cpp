// The window's log, the status-bar texts, the camera-button faces and the small formatters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "uMainLog.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MainFormatters, DurationsAndExposureTimes) {
    // Each time goes through both formatters to show where they part. FormatDuration keeps two
    // decimals and changes to whole µs below 1 ms; FormatExposureTime drops trailing zeros and
    // stays in ms. So 0.0005 s gives "500 µs" and "0.5 ms", and 0.00123456 s is rounded to "1.23
    // ms" and "1.235 ms".
    const struct {
        double Seconds;
        const char* Duration;
        const char* Exposure;
    } cases[] = {
        {1.5, "1.50 s", "1.5 s"},   {1, "1.00 s", "1 s"},         {0.0125, "12.50 ms", "12.5 ms"},
        {0.001, "1.00 ms", "1 ms"}, {0.0005, "500 µs", "0.5 ms"}, {0.00123456, "1.23 ms", "1.235 ms"},
        {600, "600.00 s", "600 s"}, {0.0001, "100 µs", "0.1 ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDuration(c.Seconds), c.Duration) << c.Seconds;
        EXPECT_EQ(FormatExposureTime(c.Seconds), c.Exposure) << c.Seconds;
    }
    EXPECT_EQ(FormatExposureTime(kNaN), "nan s");
}

TEST(MainFormatters, QuickExposureIndexMatchesWithinTheRelativeTolerance) {
    // The list holds item ids, and QuickExposureIndex returns a position in it, not the id: 2 s is
    // id 11, which stands at position 1.
    const std::vector<int> items{10, 11, 12, 22}; // 1 s, 2 s, 3 s, 300 s
    EXPECT_EQ(QuickExposureIndex(&items, 2.0), 1);
    EXPECT_EQ(QuickExposureIndex(&items, 2.0000015), 1); // within 2e-6
    EXPECT_EQ(QuickExposureIndex(&items, 2.00001), -1);  // beyond it
    // The difference is 2e-4 s, a hundred times what is allowed at 2 s. A relative tolerance of
    // 1e-6 allows 3e-4 s at 300 s, so this still matches.
    EXPECT_EQ(QuickExposureIndex(&items, 300.0002), 3);  // tolerance grows with the time
    EXPECT_EQ(QuickExposureIndex(&items, 0.5), -1);      // not in this list
    EXPECT_EQ(QuickExposureIndex(nullptr, 1.0), -1);
    EXPECT_EQ(QuickExposureIndex(&items, kNaN), -1);
}

TEST(MainLogModel, StampsOwnLinesAndKeepsWorkerLinesAsTheyCame) {
    TMainLog log([] { return std::string("21:05:09"); });
    std::vector<std::vector<std::string>> batches;
    log.OnAppend = [&](const std::vector<std::string>& Lines) { batches.push_back(Lines); };

    log.Log("ZorvCapture ready.");
    // The callback adds nothing, so DrainWorker returns false and OnAppend is not called; that is
    // why three batches are expected below and not four.
    EXPECT_FALSE(log.DrainWorker([](std::vector<std::string>&) {}));
    EXPECT_TRUE(log.DrainWorker([](std::vector<std::string>& L) {
        L.push_back("21:05:08  Camera connected");
        L.push_back("21:05:09  Exposure 0.1 s");
    }));
    // A drain starts from an empty buffer: the lines of the previous drain are not repeated.
    EXPECT_TRUE(log.DrainWorker([](std::vector<std::string>& L) { L.push_back("21:05:10  third"); }));

    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0], std::vector<std::string>{"21:05:09  ZorvCapture ready."});
    EXPECT_EQ(batches[1].size(), 2u);
    EXPECT_EQ(batches[2], std::vector<std::string>{"21:05:10  third"});
    // Text keeps the order of arrival and does not sort by stamp: the worker's 21:05:08 stays
    // behind the log's own 21:05:09. Lines are joined by a newline, with none after the last.
    EXPECT_EQ(log.Text(),
              "21:05:09  ZorvCapture ready.\n21:05:08  Camera connected\n21:05:09  Exposure 0.1 s\n"
              "21:05:10  third");
}

TEST(MainLogModel, DefaultStampIsTheLocalClockTime) {
    TMainLog log;
    log.Log("x");
    const std::string& l = log.Lines().at(0);
    // Eight characters of time, two blanks and "x" make 11. The real clock is used here, so only
    // the shape is checked; a shorter line must end the test before l[5] and substr(8) are
    // reached.
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[2], ':');
    EXPECT_EQ(l[5], ':');
    EXPECT_EQ(l.substr(8), "  x");
}

TEST(CameraButtonFaces, FollowTheWorkerAndTheCapture) {
    TCameraUiState none;
    TCameraFaces f = CameraFaces(none);
    EXPECT_EQ(f.Connect.Caption, "Connect Cam");
    EXPECT_EQ(f.Connect.Hint, "Connect camera…");
    EXPECT_EQ(f.Connect.IconCode, 59163);
    EXPECT_TRUE(f.ConnectButtonEnabled);
    EXPECT_FALSE(f.DisconnectButtonEnabled);
    // StatusLabelSet tells whether StatusLabel is to be shown at all. It is true while the text
    // comes from the connection state and false once connected.
    EXPECT_TRUE(f.StatusLabelSet);
    EXPECT_EQ(f.StatusLabel, "Not connected.");
    EXPECT_FALSE(f.LiveEnabled);
    EXPECT_FALSE(f.CaptureEnabled);
    EXPECT_EQ(f.Panel0, "Disconnected");

    TCameraUiState connecting;
    connecting.HasWorker = true;
    connecting.Running = true; // a running flag before the connection does not count
    f = CameraFaces(connecting);
    EXPECT_EQ(f.Connect.Caption, "Disconnect Cam");
    EXPECT_EQ(f.Connect.IconCode, 59597);
    EXPECT_FALSE(f.ConnectButtonEnabled);
    EXPECT_TRUE(f.DisconnectButtonEnabled);
    EXPECT_EQ(f.StatusLabel, "Connecting…");
    EXPECT_FALSE(f.LiveEnabled);
    EXPECT_FALSE(f.WasRunning);
    EXPECT_EQ(f.Panel0, "Connecting…");

    // Copied from the connecting state, so HasWorker and Running are already true; with Connected
    // set, the running flag now counts.
    TCameraUiState live = connecting;
    live.Connected = true;
    live.Capturing = true;
    live.CaptureSectionBuilt = true;
    live.LimitIndex = 1;
    live.HaveFrame = true;
    f = CameraFaces(live);
    EXPECT_FALSE(f.StatusLabelSet); // the camera text stays
    EXPECT_TRUE(f.LiveEnabled);
    EXPECT_TRUE(f.WasRunning);
    EXPECT_EQ(f.Live.Caption, "Stop live");
    EXPECT_EQ(f.Live.IconCode, 59162);
    EXPECT_TRUE(f.SnapshotEnabled);
    EXPECT_TRUE(f.CaptureEnabled);
    EXPECT_EQ(f.CaptureCaption, "Stop capture");
    EXPECT_EQ(f.CapStartCaption, "■ Stop capture");
    EXPECT_FALSE(f.CaptureFieldsEnabled);
    EXPECT_FALSE(f.LimitEnabled);
    EXPECT_EQ(f.Panel0, "Connected");

    live.Running = false;
    live.Capturing = false;
    live.SequenceRunning = true;
    f = CameraFaces(live);
    EXPECT_EQ(f.Live.Caption, "Live");
    EXPECT_EQ(f.Live.IconCode, 59240);
    EXPECT_FALSE(f.CaptureEnabled); // a sequence owns the capture
    EXPECT_TRUE(f.LockImaging);
    EXPECT_EQ(f.CapStartCaption, "▶ Start capture");
    EXPECT_TRUE(f.CaptureFieldsEnabled);
    EXPECT_TRUE(f.LimitEnabled);
    // Index 0 alone switches the limit field off; everything else is as in the state where it was
    // enabled.
    live.LimitIndex = 0;
    EXPECT_FALSE(CameraFaces(live).LimitEnabled);
}

class FakeStatusCamera : public TStatusCamera {
public:
    bool Running = true;
    double Rate = 12.34;
    // Larger than 4294967295, so a frame count cut to 32 bits anywhere on the way to the panel
    // would show a different number.
    int64_t Count = 5000000000LL;
    TCameraPhase Phase = cpIdle;
    double Progress = 0, Waiting = 0;
    TCoolerStatus Cooler;
    TCoolerRampMode Ramp = crIdle;
    double RampTarget = kNaN;

    bool IsRunning() override { return Running; }
    double FrameRate() override { return Rate; }
    int64_t FrameCount() override { return Count; }
    TCameraPhase GetPhase() override { return Phase; }
    double ExposureProgress() override { return Progress; }
    double WaitingSeconds() override { return Waiting; }
    void GetCoolerStatus(TCoolerStatus& S) override { S = Cooler; }
    TCoolerRampMode GetCoolerRamp(double& T) override {
        T = RampTarget;
        return Ramp;
    }
};

TEST(StatusBarTexts, CameraPanels) {
    FakeStatusCamera cam;
    TStatusBarModel bar;
    EXPECT_FALSE(bar.UpdateStatusBar(&cam, nullptr, -1, -1));
    EXPECT_EQ(bar.Panels[1], "12.3 fps");
    EXPECT_EQ(bar.Panels[2], "Frames: 5000000000");
    EXPECT_EQ(bar.Panels[3], "");
    cam.Running = false;
    bar.UpdateStatusBar(&cam, nullptr, -1, -1);
    EXPECT_EQ(bar.Panels[1], "");

    // The phase alone chooses the kind of text. 0.125 is 12.5 %, shown as 12, and 0.375 is 37.5 %,
    // shown as 38. Waiting names the seconds only from 2.0 on, and 61.4 becomes 61. The idle row
    // carries left-over progress and waiting values that must not appear.
    const struct {
        TCameraPhase Phase;
        double Progress, Waiting;
        const char* Text;
    } phases[] = {
        {cpExposing, 0.125, 0, "Exposure 12 %"}, // halves to even
        {cpExposing, 0.375, 0, "Exposure 38 %"},
        {cpExposing, 1.0, 0, "Exposure 100 %"},
        {cpWaiting, 0, 1.9, "Waiting for frame"},
        {cpWaiting, 0, 2.0, "Waiting for frame 2 s"},
        {cpWaiting, 0, 61.4, "Waiting for frame 61 s"},
        {cpDownloading, 0, 0, "Downloading…"},
        {cpIdle, 0.5, 5, ""},
    };
    for (const auto& p : phases) {
        cam.Phase = p.Phase;
        cam.Progress = p.Progress;
        cam.Waiting = p.Waiting;
        bar.UpdateStatusBar(&cam, nullptr, -1, -1);
        EXPECT_EQ(bar.Panels[3], p.Text) << p.Progress << " " << p.Waiting;
    }
}

TEST(StatusBarTexts, SensorTemperature) {
    // The percentage needs a cooler that is on and a known power; 49.6 is rounded to 50. The
    // target is shown only while ramping, and warming up has its own wording, so its NaN target
    // does not reach the text.
    const struct {
        double Temp;
        bool On;
        double Power;
        TCoolerRampMode Ramp;
        double Target;
        const char* Text;
    } cases[] = {
        {-10.04, true, 49.6, crIdle, kNaN, "-10.0 °C (50 %)"},
        {18.5, false, 30, crIdle, kNaN, "18.5 °C"}, // power of a cooler that is off is not shown
        {5, true, kNaN, crIdle, kNaN, "5.0 °C"},
        {2, true, 80, crRamping, -15, "2.0 °C (80 %) → -15.0 °C"},
        {-3, true, 10, crWarmingUp, kNaN, "-3.0 °C (10 %) – warming up"},
    };
    for (const auto& c : cases) {
        TCoolerStatus s;
        s.Temperature = c.Temp;
        s.CoolerOn = c.On;
        s.CoolerPower = c.Power;
        EXPECT_EQ(TStatusBarModel::TemperatureTextOf(s, c.Ramp, c.Target), c.Text);
    }

    FakeStatusCamera cam;
    TStatusBarModel bar;
    cam.Cooler.Temperature = -10;
    cam.Cooler.CoolerOn = false;
    EXPECT_TRUE(bar.UpdateStatusBar(&cam, nullptr, -1, -1));
    EXPECT_EQ(bar.Panels[6], "Sensor -10.0 °C");
    EXPECT_EQ(bar.TemperatureText(), "-10.0 °C");
    // An unknown temperature keeps the last text.
    cam.Cooler.Temperature = kNaN;
    EXPECT_FALSE(bar.UpdateStatusBar(&cam, nullptr, -1, -1));
    EXPECT_EQ(bar.Panels[6], "Sensor -10.0 °C");
    EXPECT_EQ(bar.TemperatureText(), "-10.0 °C");
}

TEST(StatusBarTexts, WithoutCameraTheFrameCountStaysAndTheRestClears) {
    FakeStatusCamera cam;
    cam.Phase = cpExposing;
    cam.Cooler.Temperature = 3;
    TStatusBarModel bar;
    bar.UpdateStatusBar(&cam, nullptr, -1, -1);
    // A null camera differs from an unknown temperature: it clears panel 6, while NaN from a
    // present camera leaves the last text there.
    bar.UpdateStatusBar(nullptr, nullptr, -1, -1);
    EXPECT_EQ(bar.Panels[1], "");
    EXPECT_EQ(bar.Panels[2], "Frames: 5000000000");
    EXPECT_EQ(bar.Panels[3], "");
    EXPECT_EQ(bar.Panels[6], "");
}

TEST(StatusBarTexts, DisplayedFrameAndPixelUnderTheMouse) {
    TQXFrame mono;
    mono.SetSize(100, 50, 1);
    mono.BinX = mono.BinY = 2;
    mono.Exposure = 1.5;
    // Pixels lie row by row: y * width + x is 49 * 100 + 99 = 4999, the last of 5000 values, so
    // the highest valid position is tested.
    mono.Data[size_t(49 * 100 + 99)] = 4095;
    TStatusBarModel bar;
    bar.UpdateStatusBar(nullptr, &mono, 99, 49);
    EXPECT_EQ(bar.Panels[4], "100 × 50 (bin 2), 1.50 s");
    EXPECT_EQ(bar.Panels[5], "99, 49 = 4095");
    // One step beyond each edge. Without a range check, (100, 0) would give index 100, which is
    // inside the buffer but belongs to pixel (0, 1).
    for (auto [x, y] : {std::pair{100, 0}, {0, 50}, {-1, 3}, {3, -1}}) {
        bar.UpdateStatusBar(nullptr, &mono, x, y);
        EXPECT_EQ(bar.Panels[5], "") << x << "," << y;
    }

    TQXFrame rgb;
    rgb.SetSize(4, 3, 3);
    rgb.Exposure = 0.0004;
    // Colour values are interleaved, three per pixel: (2 * 4 + 1) * 3 = 27, so the pixel at x 1, y
    // 2 fills entries 27 to 29.
    const size_t at = (size_t(2) * 4 + 1) * 3;
    rgb.Data[at] = 10;
    rgb.Data[at + 1] = 20;
    rgb.Data[at + 2] = 30;
    bar.UpdateStatusBar(nullptr, &rgb, 1, 2);
    EXPECT_EQ(bar.Panels[4], "4 × 3, 400 µs");
    EXPECT_EQ(bar.Panels[5], "1, 2 = 10/20/30");

    // No frame shown: panel 4 keeps its text, panel 5 clears.
    bar.UpdateStatusBar(nullptr, nullptr, 1, 2);
    EXPECT_EQ(bar.Panels[4], "4 × 3, 400 µs");
    EXPECT_EQ(bar.Panels[5], "");
}

} // namespace
