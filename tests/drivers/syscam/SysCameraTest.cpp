// The system-camera driver and its capture thread against a scripted back end that streams grey
// frames whose every pixel holds the frame's number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "syscam/uSysCamera.h"

namespace {

// Shared by the test, the camera and each back end the camera creates, so a test can steer and
// inspect a back end that it holds no pointer to. The atomic members can be changed while the
// capture thread is running; the thread's other accesses to the changing members go through Lock.
struct TFakeState {
    std::mutex Lock;
    TSysCamDevices Devices;
    // Recorded before OpenError is looked at, so it also shows the path of a failed attempt. Empty
    // means that no back end was opened.
    std::string OpenedPath;
    // When not empty, Open throws it as the message.
    std::string OpenError;
    int32_t OpenDelayMs = 0;
    int32_t FrameMs = 4;
    int32_t Width = 4, Height = 3;
    std::atomic<int32_t> DeliverWidth{4}; // what the stream delivers, changed to simulate a size change
    bool HasExposure = true;
    std::atomic<int32_t> Failures{0}; // reads that fail in a row from now on
    std::atomic<bool> FailControls{false};
    // Counts successful reads. Its low byte is the grey value of the frame, so pixel and number
    // agree up to 255.
    int64_t Produced = 0;
    // Runs in parallel with AppliedAt: entry i of both belongs to the same call.
    std::vector<std::pair<TSysCamControl, int32_t>> Applied;
    std::vector<int64_t> AppliedAt; // frames produced when each control was applied
};

// Exposure values in the base-2 logarithm of seconds, as some platforms count them.
class TFakeBackend : public TSysCamBackend {
public:
    TFakeBackend(const std::string& Path, std::shared_ptr<TFakeState> S)
        : TSysCamBackend(Path), FS(std::move(S)) {}
    void Open() override {
        // Sleeps before taking the lock, so a slow camera does not block others that need the
        // state.
        std::this_thread::sleep_for(std::chrono::milliseconds(FS->OpenDelayMs));
        std::lock_guard<std::mutex> l(FS->Lock);
        FS->OpenedPath = Path;
        if (!FS->OpenError.empty()) throw ESysCamError(FS->OpenError);
        Name = "Backend name";
        TSysCamFormat f;
        f.Width = FS->Width;
        f.Height = FS->Height;
        f.FourCC = "GREY";
        // Matches the pause of 4 ms between frames: 1000 / 4 = 250.
        f.Fps = 250;
        Formats = {f};
        // Range -13 to -1, that is 2^-13 s to 0.5 s, with a step of 1 and a default of -5; the
        // last flag marks automatic exposure as possible.
        if (FS->HasExposure) Exposure = {true, -13, -1, 1, -5, true};
        Gain = {true, 0, 100, 1, 40, false};
        Brightness = {true, -64, 64, 1, 0, false};
    }
    void Close() override {}
    void SetFormat(int32_t) override {}
    void Flush() override {}
    // The pause outside the lock sets the frame rate. A scripted failure throws before Produced is
    // raised, so failed reads leave no hole in the frame numbers.
    bool ReadFrame(TSysFrameBuf& Buf, int32_t) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(FS->FrameMs));
        std::lock_guard<std::mutex> l(FS->Lock);
        if (FS->Failures > 0) {
            --FS->Failures;
            throw ESysCamError("device gone");
        }
        const int64_t n = ++FS->Produced;
        Buf.Family = spfGrey8;
        Buf.Width = FS->DeliverWidth;
        Buf.Height = FS->Height;
        Buf.Stride = Buf.Width;
        Buf.Size = Buf.Width * Buf.Height;
        // Fills the whole frame with the low byte of its number: frame 7 is all 7, frame 258 is
        // all 2.
        Buf.Data.assign(size_t(Buf.Size), uint8_t(n));
        return true;
    }
    void SetControl(TSysCamControl C, int32_t V, bool) override {
        std::lock_guard<std::mutex> l(FS->Lock);
        // Thrown before recording, so a refused control leaves no trace in Applied.
        if (FS->FailControls) throw ESysCamError("control refused");
        FS->Applied.emplace_back(C, V);
        FS->AppliedAt.push_back(FS->Produced);
    }
    // Rounds to the nearest power of two: log2 0.02 is about -5.64, which gives -6 or 1/64 s. The
    // floor of one microsecond keeps the logarithm finite for 0. The result is not clamped to the
    // control's range here.
    int32_t ExposureToControl(double Seconds) override {
        return int32_t(std::nearbyint(std::log2(std::max(Seconds, 0.000001))));
    }
    double ControlToExposure(int32_t V) override { return std::pow(2.0, V); }

private:
    std::shared_ptr<TFakeState> FS;
};

// Replaces just the device list and the creation of the back end, so the connecting, threading and
// frame handling under test are those of TSysCamera.
class TTestSysCamera : public TSysCamera {
public:
    TTestSysCamera(std::shared_ptr<TFakeState> S, const std::string& Path, const std::string& Name)
        : TSysCamera(Path, Name, "", false), FS(std::move(S)) {
        // Short, so that the test of an unresponsive camera need not wait long.
        StartTimeoutMs = 300;
    }
    TSysCamDevices ListCameras() override {
        std::lock_guard<std::mutex> l(FS->Lock);
        return FS->Devices;
    }
    // Each call makes a new back end, but all of them work on the same state.
    std::unique_ptr<TSysCamBackend> CreateBackend(const std::string& Path) override {
        return std::make_unique<TFakeBackend>(Path, FS);
    }

private:
    std::shared_ptr<TFakeState> FS;
};

std::shared_ptr<TFakeState> TwoCameras() {
    auto s = std::make_shared<TFakeState>();
    s->Devices = {{"Cam A", "/dev/video0"}, {"Cam B", "/dev/video2"}};
    return s;
}

// Checks about once a millisecond and returns false when the tries are used up, so a test fails
// instead of hanging.
bool WaitReady(TSysCamera& c, int ms = 2000) {
    for (int i = 0; i < ms; ++i) {
        if (c.ImageReady()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Gives the message of a failed Connect, or an empty string on success. Another type of exception
// would pass through and fail the test.
std::string ConnectError(TSysCamera& c) {
    try {
        c.Connect();
    } catch (const ECameraError& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(SysCamera, ConnectResolvesTheDevice) {
    // Path and Name are the stored settings; Opened is the path that must reach the back end,
    // empty when none may be opened.
    struct TCase {
        std::string Path, Name, Opened, Error;
    };
    const std::vector<TCase> cases = {
        {"", "", "/dev/video0", ""},                          // first listed camera
        {"/DEV/VIDEO2", "", "/dev/video2", ""},               // stored path, letter case ignored
        {"/dev/video9", "cam b", "/dev/video2", ""},          // path gone, name still listed
        {"/dev/video9", "", "/dev/video9", ""},               // unlisted path used as it stands
        {"Old cam", "Old cam", "", "No system camera found"}, // a name standing in for a path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path + "|" + c.Name);
        // A new state for each case, so OpenedPath starts empty and cannot carry over from the
        // case before.
        auto s = TwoCameras();
        TTestSysCamera cam(s, c.Path, c.Name);
        EXPECT_EQ(ConnectError(cam), c.Error);
        EXPECT_EQ(s->OpenedPath, c.Opened);
        if (c.Error.empty()) {
            EXPECT_EQ(cam.DevicePath(), c.Opened);
        }
    }
    auto none = std::make_shared<TFakeState>();
    TTestSysCamera cam(none, "", "");
    EXPECT_EQ(ConnectError(cam), "No system camera found");
}

TEST(SysCamera, ConnectFillsInfoAndCaps) {
    auto s = TwoCameras();
    TTestSysCamera cam(s, "", "");
    cam.Connect();
    EXPECT_TRUE(cam.Connected());
    EXPECT_EQ(cam.CameraName(), "Backend name");
    EXPECT_EQ(cam.GetDescription(), "System camera (Video4Linux2): Backend name");
    EXPECT_EQ(cam.Info.Description, "4 × 3   GREY   250 fps");
    EXPECT_EQ(cam.Info.DriverInfo, "Video4Linux2");
    EXPECT_EQ(cam.Info.SensorName, "GREY");
    EXPECT_EQ(cam.Info.Width, 4);
    EXPECT_EQ(cam.Info.SensorType, 0);
    EXPECT_EQ(cam.Info.MaxADU, 255);
    // The exposure range comes from the back end's own unit (here 2^v seconds).
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMin, std::pow(2.0, -13));
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 0.5);
    EXPECT_TRUE(cam.Caps.HasGain);
    EXPECT_EQ(cam.Caps.GainMax, 100);
    EXPECT_EQ(cam.Gain, 40);
    EXPECT_EQ(cam.Caps.OffsetMin, -64);
    EXPECT_TRUE(cam.Caps.CanStream);
    EXPECT_EQ(cam.RoiWidth, 4);
    cam.SetGain(500);
    // The clamped value shows at once, while the device gets it later from the camera thread;
    // hence the wait of about a second below.
    EXPECT_EQ(cam.Gain, 100);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> l(s->Lock);
            if (!s->Applied.empty() && s->Applied.back().second == 100) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Declared after the camera, so the lock is released before the camera is destroyed. The other
    // way round, a capture thread waiting for it could not be stopped.
    std::lock_guard<std::mutex> l(s->Lock);
    // Requests coalesce: the newest value is the one that stays applied.
    ASSERT_FALSE(s->Applied.empty());
    EXPECT_EQ(s->Applied.back(), std::make_pair(scGain, 100));
}

TEST(SysCamera, ExposureIsQuantisedAndTheFirstFrameAfterAChangeSkipped) {
    auto s = TwoCameras();
    TTestSysCamera cam(s, "", "");
    cam.Connect();
    cam.StartExposure(0.5, true);
    EXPECT_DOUBLE_EQ(cam.ExposureSeconds, 0.5);
    EXPECT_EQ(cam.CameraState(), csExposing);
    cam.StartExposure(10, true); // log2 10 rounds to 3, clamped to -1: 0.5 s again, not sent again
    EXPECT_DOUBLE_EQ(cam.ExposureSeconds, 0.5);
    cam.StartExposure(0.02, true); // 2^-6 s
    EXPECT_DOUBLE_EQ(cam.ExposureSeconds, 1.0 / 64);
    ASSERT_TRUE(WaitReady(cam));
    TQXFrame f;
    cam.DownloadFrame(f);
    // Ends up as the frame count at the last exposure change; earlier changes are overwritten in
    // the loop.
    int64_t appliedAt = -1;
    {
        // The block ends the lock before DownloadFrame is called again, which needs the capture
        // thread to go on.
        std::lock_guard<std::mutex> l(s->Lock);
        int exposures = 0, last = 0;
        for (size_t i = 0; i < s->Applied.size(); ++i)
            if (s->Applied[i].first == scExposure) {
                ++exposures;
                appliedAt = s->AppliedAt[i];
                last = s->Applied[i].second;
            }
        EXPECT_LE(exposures, 2); // -1 once (or overtaken by the newer request), then -6
        EXPECT_EQ(last, -6);
    }
    // The first frame after a change may still have been exposed with the old setting. If the
    // change came after frame 7, frame 8 is dropped and 9 is the earliest allowed.
    EXPECT_GE(int64_t(f.Data[0]), appliedAt + 2);
    // The frame carries the time the camera really uses, not the 0.02 s asked for.
    EXPECT_DOUBLE_EQ(f.Exposure, 1.0 / 64);
    EXPECT_EQ(f.Gain, 40);
    EXPECT_EQ(f.BinX, 1);
    // Delivered once: a second download right away has nothing.
    try {
        cam.DownloadFrame(f);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "Camera did not deliver a frame (timeout)");
    }
}

TEST(SysCamera, WithoutExposureControlTheTimeIsWaited) {
    auto s = TwoCameras();
    // Has to be set before Connect, because Open reads it.
    s->HasExposure = false;
    TTestSysCamera cam(s, "", "");
    cam.Connect();
    // With no control to ask, the limits are the driver's own fixed range.
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMin, 0.001);
    EXPECT_DOUBLE_EQ(cam.Caps.ExposureMax, 60);
    const auto start = std::chrono::steady_clock::now();
    cam.StartExposure(0.08, true);
    ASSERT_TRUE(WaitReady(cam));
    // Frames arrive every few milliseconds, so without the wait one would be ready far too early.
    // The limit lies 1 ms below the 80 ms asked for to allow for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(79));
}

TEST(SysCamera, StreamWithRegionAndLogOfFailedControls) {
    auto s = TwoCameras();
    TTestSysCamera cam(s, "", "");
    cam.Connect();
    // A 2 x 2 region at column 1, row 1, inside the 4 x 3 frame.
    cam.SetROI(1, 1, 2, 2);
    // Switched on after Connect, so the refusal meets a running stream, which has to go on
    // delivering frames.
    s->FailControls = true;
    cam.StartStream(0.01);
    TQXFrame f;
    ASSERT_TRUE(cam.GetStreamFrame(f, 1000));
    const uint16_t first = f.Data[0];
    ASSERT_TRUE(cam.GetStreamFrame(f, 1000));
    // A larger frame number shows that the second call waited for a new frame instead of repeating
    // the first.
    EXPECT_GT(f.Data[0], first);
    EXPECT_EQ(f.Width, 2);
    EXPECT_EQ(f.Height, 2);
    EXPECT_EQ(f.StartX, 1);
    // The stream's exposure is applied by the camera thread between two reads, so the refusal
    // may be logged after the frames that were already under way: wait for it.
    std::vector<std::string> lines;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (cam.FetchLog(lines); lines.empty() && std::chrono::steady_clock::now() < limit; cam.FetchLog(lines))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(lines.empty());
    // Several controls may have been refused by now, so the number of lines is left open.
    for (const auto& line : lines)
        EXPECT_EQ(line, "control refused");
    cam.Disconnect();
    EXPECT_FALSE(cam.Connected());
    EXPECT_EQ(cam.CameraState(), csError);
    // After Disconnect the call throws, so a caller can tell a closed camera from a mere time-out.
    try {
        cam.GetStreamFrame(f, 10);
        FAIL();
    } catch (const ECameraError& e) {
        EXPECT_STREQ(e.what(), "The system camera is not open");
    }
}

TEST(SysCamera, ReadFailuresAndSizeChanges) {
    {
        auto s = TwoCameras();
        TTestSysCamera cam(s, "", "");
        cam.Connect();
        // Four failed reads in a row are tolerated: the camera stays connected and delivers again.
        s->Failures = 4; // four in a row, then frames again
        TQXFrame f;
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        EXPECT_TRUE(cam.Connected());
        EXPECT_TRUE(cam.GetStreamFrame(f, 1000));
        // The fifth failure in a row ends the connection. The good frames before it have restarted
        // the count, otherwise the first of these would already be one too many.
        s->Failures = 5;
        // Waits up to about two seconds for the capture thread to give up.
        for (int i = 0; i < 200 && cam.Connected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(cam.Connected());
        EXPECT_EQ(cam.CameraState(), csError);
        try {
            // A frame from before the failure may still be waiting. The loop takes what is left
            // until the stored error is thrown.
            while (cam.GetStreamFrame(f, 100)) {
            }
            FAIL();
        } catch (const ECameraError& e) {
            EXPECT_STREQ(e.what(), "device gone");
        }
    }
    auto s = TwoCameras();
    TTestSysCamera cam(s, "", "");
    cam.Connect();
    s->DeliverWidth = 6;
    TQXFrame f;
    // Time for several frames of 4 ms, so that one of the new width has arrived before the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    try {
        cam.GetStreamFrame(f, 1000);
        FAIL();
    } catch (const ECameraError& e) {
        // The size in the message is the delivered one; the camera was connected at 4 x 3.
        EXPECT_STREQ(e.what(), "The camera frame size changed (6 × 3)");
    }
}

TEST(SysCamera, OpenErrorsAndAnUnresponsiveCamera) {
    auto s = TwoCameras();
    s->OpenError = "The system camera cannot be opened (error 10). Is it used by another program?";
    TTestSysCamera cam(s, "", "");
    // The back end's message reaches the caller of Connect unchanged.
    EXPECT_EQ(ConnectError(cam), s->OpenError);
    EXPECT_FALSE(cam.Connected());
    s->OpenError.clear();
    // The same camera object is connected again, so this also checks that a failed Connect leaves
    // it usable.
    s->OpenDelayMs = 600; // longer than the test camera's 300 ms start time-out
    EXPECT_EQ(ConnectError(cam), "The system camera did not respond");
    EXPECT_FALSE(cam.Connected());
}
