// Scripted drivers and a fast clock for the worker tests: minute-long timeouts run in
// milliseconds, and every driver call is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uCameraIntf.h"
#include "uCoreUtils.h"
#include "uDeviceIntf.h"
#include "uWorkerThread.h"

namespace zorvtest {

// Worker time running Scale times faster than the wall clock.
class TFastClock : public TWorkerClock {
public:
    // AScale must be above zero, because waits are divided by it.
    explicit TFastClock(double AScale) : Scale(AScale) {}
    const double Scale;
    // Counts real microseconds before scaling, so that time advances finely: at scale 20, 50 real
    // ms are 50000 us and give 1000 ms. Whole real milliseconds would make it jump by 20.
    int64_t Tick() override {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - FStart)
                .count();
        return FBase + int64_t(double(us) * Scale / 1000.0);
    }
    void WaitEvent(TEvent& Event, int32_t Ms, bool Pump) override {
        WaitPumpingMessages(Event, Real(Ms), Pump);
    }
    void Sleep(int32_t Ms) override {
        // A negative Ms counts as 0, and the extra microsecond keeps the request above zero. At
        // scale 20, 20 ms become 1001 real us.
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(std::max(Ms, 0) * 1000.0 / Scale) + 1));
    }
    // Blocks the calling (test) thread for Ms of worker time.
    void SleepFor(int64_t Ms) {
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(Ms * 1000.0 / Scale)));
    }
    // Polls Condition for up to Ms of worker time.
    bool WaitUntil(const std::function<bool()>& Condition, int64_t Ms) {
        // Condition runs on the calling thread and may run many times, so it must bear repetition
        // and must not keep a lock the worker needs.
        const int64_t end = Tick() + Ms;
        while (Tick() < end) {
            if (Condition()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A last look after the deadline catches a change made during the final sleep, and gives
        // one check even when Ms is 0.
        return Condition();
    }

private:
    // Zero or less stays 0, but a positive wait lasts at least one real millisecond. At scale 20,
    // 5 ms would round to 0 and turn a waiting loop into a busy one; it becomes 1 instead.
    int32_t Real(int32_t Ms) const { return Ms <= 0 ? 0 : std::max(1, int32_t(std::lround(Ms / Scale))); }
    const int64_t FBase = TickCount64();
    const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
};

// A camera whose behaviour the test scripts; it keeps its exposure time on the test's clock.
class TFakeCamera : public TAstroCamera {
public:
    explicit TFakeCamera(TFastClock* AClock) : Clock(AClock) {}
    // Not owned; the clock has to outlive the camera.
    TFastClock* Clock;

    // Script.
    std::atomic<bool> NeverReady{false};
    std::atomic<bool> FailConnect{false};
    std::atomic<bool> HangInConnect{false}; // Connect blocks until released
    std::atomic<int32_t> ApplyFrameCalls{0};
    std::atomic<int32_t> DownloadRealMs{0}; // real milliseconds each download takes
    // CanAbort and CanStream are copied into Caps by Connect, so set them before the worker
    // connects.
    bool CanAbort = true;
    bool CanStream = false;
    std::atomic<int32_t> StreamStarts{0}, StreamStops{0};
    std::atomic<double> StreamExposure{0};
    // Sensor that follows the set point at this rate (degrees per minute of worker time).
    double CoolerFollowRate = 1.0;
    // Left empty, the power reads 50 while the cooler is on. It is called with Lock held, so it
    // must not take Lock itself.
    std::function<double(double)> PowerOf; // power for a sensor temperature when the cooler is on

    // Record, guarded by Lock (the worker thread writes, the test reads).
    std::mutex Lock;
    std::vector<int32_t> Gains;
    int32_t Starts = 0, Aborts = 0, Downloads = 0;
    std::vector<std::pair<double, double>> SetPoints; // (set point, sensor temperature) per call
    std::vector<bool> CoolerCalls;
    double SensorTemp = 15;
    double SetPoint = 15;
    bool CoolerOn = false;

    // A test that sets HangInConnect has to call this before joining the worker, which otherwise
    // stays in the loop in Connect.
    void Release() { HangInConnect = false; }

    void ApplyFrame() override { ++ApplyFrameCalls; }
    std::string GetDescription() override { return "Fake camera"; }
    void Connect() override {
        // The hang comes before the FailConnect check, so a test can decide during the wait
        // whether the connection then fails.
        while (HangInConnect)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (FailConnect) throw ECameraError("no such camera");
        // Has to come first, because it puts defaults back into the fields filled in below.
        ResetInfo();
        Info.Name = "Fake";
        Info.Width = 8;
        Info.Height = 6;
        Caps.CanAbortExposure = CanAbort;
        Caps.CanStream = CanStream;
        Caps.MaxBinX = Caps.MaxBinY = 4;
        Caps.HasTemperature = Caps.CanSetTemperature = Caps.CanGetCoolerPower = true;
        FConnected = true;
        // Starts the temperature model now. Left at 0, the first update would see the clock's
        // whole base value as elapsed time.
        FLastTempTick = Clock->Tick();
        // Needs the sensor size and binning limits set above. It makes the sub-frame 8 x 6 and
        // calls ApplyFrame, so ApplyFrameCalls is already 1 after a first connection.
        SetBinning(1);
    }
    void Disconnect() override { FConnected = false; }
    bool Connected() override { return FConnected; }
    void SetGain(int32_t Value) override {
        std::lock_guard<std::mutex> l(Lock);
        Gains.push_back(Value);
        Gain = Value;
    }
    void SetOffset(int32_t Value) override { Offset = Value; }
    void SetReadoutMode(int32_t Index) override { ReadoutMode = Index; }
    void SetCooler(bool On) override {
        std::lock_guard<std::mutex> l(Lock);
        // Brings the temperature up to date under the old cooler state; switching first would
        // apply the new goal to time already past.
        UpdateTemp();
        CoolerOn = On;
        CoolerCalls.push_back(On);
    }
    void SetTargetTemperature(double Celsius) override {
        std::lock_guard<std::mutex> l(Lock);
        // Time so far belongs to the old set point, and the pair stored below needs the
        // temperature of this moment.
        UpdateTemp();
        SetPoint = Celsius;
        SetPoints.push_back({Celsius, SensorTemp});
    }
    void GetCoolerStatus(TCoolerStatus& S) override {
        std::lock_guard<std::mutex> l(Lock);
        UpdateTemp();
        S.Temperature = SensorTemp;
        S.CoolerOn = CoolerOn;
        S.SetPoint = SetPoint;
        S.CoolerPower = CoolerOn ? (PowerOf ? PowerOf(SensorTemp) : 50.0) : 0.0;
    }
    void StartExposure(double Seconds, bool) override {
        std::lock_guard<std::mutex> l(Lock);
        ++Starts;
        FStart = Clock->Tick();
        FDuration = Seconds;
        FExposing = true;
        ExposureSeconds = Seconds;
    }
    void AbortExposure() override {
        std::lock_guard<std::mutex> l(Lock);
        ++Aborts;
        FExposing = false;
    }
    bool ImageReady() override {
        // Seconds are compared with clock milliseconds: a 1.5 s exposure is ready after 1500
        // ticks. NeverReady holds this false, so that the caller's timeout can be tested.
        return FExposing && !NeverReady && double(Clock->Tick() - FStart) / 1000.0 >= FDuration;
    }
    // A finished exposure still reports csExposing until it is downloaded or aborted, since those
    // calls clear the flag.
    int32_t CameraState() override { return FExposing ? csExposing : csIdle; }
    // Lock covers just the counter and is released before the simulated transfer time, so the test
    // can read the records during a slow download.
    void DownloadFrame(TQXFrame& Frame) override {
        {
            std::lock_guard<std::mutex> l(Lock);
            ++Downloads;
        }
        FExposing = false;
        if (DownloadRealMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(DownloadRealMs.load()));
        Frame.SetSize(RoiWidth, RoiHeight, 1);
        std::fill(Frame.Data.begin(), Frame.Data.begin() + Frame.SampleCount(), uint16_t(100));
        Frame.Gain = Gain;
    }

    void StartStream(double Seconds) override {
        // The base version raises ECameraError, so a refused start is not counted and leaves
        // StreamExposure unchanged.
        if (!CanStream) TAstroCamera::StartStream(Seconds);
        StreamExposure = Seconds;
        ++StreamStarts;
    }
    void StopStream() override { ++StreamStops; }
    void SetStreamExposure(double Seconds) override { StreamExposure = Seconds; }
    // Ignores the timeout and always delivers. The sleep paces the stream, one real millisecond
    // per frame at scale 20; the pixels are not filled in.
    bool GetStreamFrame(TQXFrame& Frame, int32_t) override {
        Clock->Sleep(20); // a frame every 20 ms of worker time
        Frame.SetSize(RoiWidth, RoiHeight, 1);
        return true;
    }

    int32_t StartCount() {
        std::lock_guard<std::mutex> l(Lock);
        return Starts;
    }

private:
    // Moves SensorTemp in a straight line towards the goal by rate times elapsed minutes. At 1
    // degree per minute, 30 s change 15 to 14.5 when the goal is colder. Callers hold Lock
    // already; taking it here again would deadlock.
    void UpdateTemp() { // under Lock
        const int64_t now = Clock->Tick();
        const double minutes = double(now - FLastTempTick) / 60000.0;
        FLastTempTick = now;
        // With the cooler off the sensor drifts to 20 degrees, whatever the set point.
        const double goal = CoolerOn ? SetPoint : 20.0;
        const double step = CoolerFollowRate * minutes;
        // Landing exactly on the goal prevents overshoot after a long gap between calls.
        if (std::fabs(goal - SensorTemp) <= step)
            SensorTemp = goal;
        else
            SensorTemp += goal > SensorTemp ? step : -step;
    }
    bool FConnected = false;
    int64_t FStart = 0;
    double FDuration = 0;
    bool FExposing = false;
    int64_t FLastTempTick = 0;
};

// A mount that records its calls; GetStatus can be scripted to fail.
class TFakeMount : public TAstroMount {
public:
    std::mutex Lock;
    std::vector<std::string> Calls;
    std::atomic<int32_t> FailReads{0}; // the next n reads raise
    std::atomic<bool> Tracking{false};

    void Note(const std::string& s) {
        std::lock_guard<std::mutex> l(Lock);
        Calls.push_back(s);
    }
    // Returns a copy and leaves the list in place, so successive polls see the whole history since
    // construction.
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> l(Lock);
        return Calls;
    }
    std::string GetDescription() override { return "Fake mount"; }
    // Connecting is not noted, so Calls is still empty when a test sends its first command;
    // Disconnect does leave an entry.
    void Connect() override {
        Info.Name = "Fake mount";
        Caps.CanSetTracking = true;
        FConnected = true;
    }
    void Disconnect() override {
        Note("Disconnect");
        FConnected = false;
    }
    bool Connected() override { return FConnected; }
    void GetStatus(TMountStatus& S) override {
        // Throws before touching S, so the caller's previous status is not half overwritten.
        if (FailReads > 0) {
            --FailReads;
            throw EDeviceError("mount does not answer");
        }
        S = TMountStatus{};
        S.RA = 1;
        S.Dec = 2;
        // Reports what SetTracking last stored, so the worker sees the effect of its own command
        // on the next read.
        S.Tracking = Tracking;
    }
    void SlewTo(double RA, double Dec) override {
        // std::to_string prints six decimals, so 5.5 is recorded as "5.500000".
        Note("SlewTo " + std::to_string(RA) + " " + std::to_string(Dec));
    }
    void SyncTo(double, double) override { Note("SyncTo"); }
    void AbortSlew() override { Note("AbortSlew"); }
    void MoveAxis(int32_t Direction, bool On, int32_t Rate) override {
        // Direction is written as its number, for example "MoveAxis 0 on 2"; tests compare this
        // text literally.
        Note("MoveAxis " + std::to_string(Direction) + (On ? " on " : " off ") + std::to_string(Rate));
    }
    void PulseGuide(int32_t Direction, int32_t Ms) override {
        Note("Pulse " + std::to_string(Direction) + " " + std::to_string(Ms));
    }
    void SetTracking(bool On) override {
        Tracking = On;
        Note(On ? "Tracking on" : "Tracking off");
    }
    // Not recorded, so a rate change does not show up in the expected call lists.
    void SetTrackingRate(int32_t) override {}
    void Park() override { Note("Park"); }
    void Unpark() override { Note("Unpark"); }
    void FindHome() override { Note("FindHome"); }

private:
    bool FConnected = false;
};

} // namespace zorvtest
