// The same series of frames taken on several Alpaca cameras at once: one thread per camera, all
// released together for every frame, every frame saved with cards that record the camera, the
// frame, the common start and how far the exposure starts were spread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uCommon.h"
#include "uFrame.h"
#include "uWorkerThread.h"

#include "uCameraIntf.h"

struct TMultiCamSpec {
    std::string ID;
    std::string Host;
    int32_t Port = 11111;
    int32_t Number = 0;
};
using TMultiCamSpecs = std::vector<TMultiCamSpec>;

struct TMultiCamOptions {
    double ExposureS = 1.0;
    int32_t Count = 1;
    std::string Folder;
    std::string Prefix = "multi";
    bool Light = true;
    int32_t Gain = -1; // -1 leaves the camera's gain
    int32_t Bin = 1;
    double TimeoutS = 60; // wait for the image after the exposure
    std::string Target;
};

struct TMultiCamResult {
    bool Ok = false;
    std::string Error; // the first error
    int32_t Frames = 0;
    int32_t Files = 0;
    double MaxSpreadMs = 0;
    double MaxSpreadHiMs = 0;
    double MeanSpreadMs = 0;
};

// The shared state of one run, held by the run and by every worker (a parked worker keeps it).
class TMultiCamRun {
public:
    TMultiCamSpecs Specs;
    TMultiCamOptions Options;
    std::function<void(const std::string&)> OnLog;
    // Written by the GUI, read by the run and every worker.
    std::atomic<bool> Cancel{false};
    // Milliseconds, sleeps and waits of the run and its workers.
    std::shared_ptr<TWorkerClock> Clock = TWorkerClock::Real();
    // The high-resolution counter of the exposure starts and its counts per second.
    std::function<int64_t()> Counter;
    int64_t CounterFrequency;
    // The camera of a specification; by default an Alpaca camera.
    std::function<std::unique_ptr<TAstroCamera>(const TMultiCamSpec&)> MakeCamera;
    // How long the connection wait lasts and how long an ending worker is given.
    int32_t ConnectWaitMs = 60000;
    int32_t StopWaitMs = 15000;

    TMultiCamRun(const TMultiCamSpecs& ASpecs, const TMultiCamOptions& AOptions);
    void RequestStop() { Cancel.store(true); }
    // Calls OnLog under the run's lock when assigned.
    void Log(const std::string& Text);

private:
    std::mutex FLogLock;
};

class TMultiCamWorker : public TWorkerThread {
public:
    const std::shared_ptr<TMultiCamRun> Run;
    const TMultiCamSpec Spec;
    std::unique_ptr<TAstroCamera> Camera;
    TQXFrame Frame;
    TEvent ReadyEvent{true, false};
    TEvent StartEvent{false, false};
    TEvent DoneEvent{false, false};
    std::string Error;
    std::string CameraName;
    int64_t StartTick = 0;
    int64_t AckTick = 0;
    int32_t FrameNo = 0;
    TDateTime StartUtc = 0;
    std::string FileName;
    bool HasFrame = false;

    // Starts the thread at once.
    TMultiCamWorker(std::shared_ptr<TMultiCamRun> ARun, const TMultiCamSpec& ASpec);
    // Ends and waits for the thread.
    ~TMultiCamWorker() override;

protected:
    void Execute() override;

private:
    void TakeFrame();
    void Fail(const std::string& Text);
};

TMultiCamOptions DefaultMultiCamOptions();
bool ParseMultiCamSpecs(const std::string& Text, TMultiCamSpecs& Specs, std::string& Error);
std::string MultiCamFileName(const std::string& Folder, const std::string& Prefix, const std::string& ID,
                             int32_t FrameNo);
TMultiCamResult RunMultiCamSequence(const std::shared_ptr<TMultiCamRun>& Run);
// Writes the worker's frame when it holds one. A failed write stores its text in the worker's
// Error and answers false.
bool SaveMultiCamFrame(TMultiCamWorker& Worker, double SpreadMs, double SpreadHiMs, int32_t CameraCount);

// The 80-character cards of the frame header: a plain value, and a quoted string value.
std::string MultiCamPlainCard(const std::string& Keyword, const std::string& Value,
                              const std::string& Comment);
std::string MultiCamStringCard(const std::string& Keyword, const std::string& Value,
                               const std::string& Comment);
// The seven cards of a frame, run together.
std::string MultiCamCards(const std::string& ID, const std::string& CameraName, int32_t FrameNo,
                          int32_t CameraCount, TDateTime StartUtc, double SpreadMs, double SpreadHiMs);
// Spread and upper bound in ms from the workers' start and acknowledge ticks.
void MultiCamSpread(const std::vector<int64_t>& StartTicks, const std::vector<int64_t>& AckTicks,
                    int64_t Frequency, double& SpreadMs, double& SpreadHiMs);
// Workers whose thread did not end in time; never freed.
TParkedList<TMultiCamWorker>& ParkedMultiCamWorkers();
