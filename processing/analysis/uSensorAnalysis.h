// Photon-transfer measurement of a camera sensor: offset and read noise from dark pairs, the
// conversion gain from the variance of evenly lit pairs at eight light levels, and the full well
// from a saturated pair, once for each gain of a list. The engine never touches the camera: it
// acts through TSensorHost and receives frames through its own sink.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uFrame.h"
#include "uWorkerThread.h"

// In namespace capture like the camera simulator: the sky simulator has its own sensor types of
// these names.
namespace capture {

// What the engine needs of the program that owns the camera. All calls come from the GUI thread.
class TSensorHost {
public:
    // Clock defaults to the system clock; it must be the clock that stamps the frames' StartTick.
    explicit TSensorHost(std::shared_ptr<TWorkerClock> Clock = nullptr);
    virtual ~TSensorHost() = default;

    virtual int64_t TickMs();
    virtual void Log(const std::string& Text) = 0;
    virtual bool CanStart(std::string& Reason) = 0;
    virtual bool IsCameraRunning() = 0;
    virtual void StartCamera() = 0;
    // -1 continuous, 0 none, n frames.
    virtual void SetFrameBudget(int32_t N) = 0;
    // Gain -1 keeps the current gain; the offset is left alone.
    virtual void SetExposureGain(double ExposureS, int32_t Gain) = 0;
    virtual double ClampExposure(double ExposureS) = 0;
    // The camera's exposure and gain before the analysis changes them (gain -1 for none), so
    // that they are set again when it ends; false when they are not known.
    virtual bool CurrentExposureGain(double& ExposureS, int32_t& Gain) {
        (void)ExposureS;
        (void)Gain;
        return false;
    }
    virtual void AddSink(TFrameSink* Sink) = 0;
    virtual void RemoveSink(TFrameSink* Sink) = 0;

protected:
    std::shared_ptr<TWorkerClock> FClock;
};

// Takes one frame whose exposure began at or after the arming tick (camera thread).
class TSensorSink : public TFrameSink {
public:
    void Arm(int64_t MinTick);
    void Disarm();
    bool TakeFrame(TQXFrame& Target);
    bool Consume(TQXFrame& Frame) override;

private:
    std::mutex FLock;
    bool FArmed = false;
    bool FHasFrame = false;
    int64_t FMinTick = 0;
    TQXFrame FFrame;
};

struct TPtcPoint {
    double Signal = 0;   // mean above the offset, ADU
    double Variance = 0; // temporal variance minus the read noise squared, ADU^2
};

struct TSensorResult {
    int32_t Gain = 0; // -1 = the camera's current gain
    bool Valid = false;
    std::string Message;
    bool DarkMeasured = false; // offset and read noise in ADU are known
    double OffsetAdu = 0;
    double ReadNoiseAdu = 0;
    double SaturationAdu = 0;
    double EPerAdu = 0;
    double ReadNoiseE = 0;
    double FullWellE = 0;
    double DynamicRangeEv = 0;
    double R2 = 0;
    std::vector<TPtcPoint> Points;
};

using TGainList = std::vector<int32_t>;
using TSensorResults = std::vector<TSensorResult>;

struct TSensorPairStats {
    double Mean = 0;
    double Variance = 0;
    double SaturatedFraction = 0;
};

inline constexpr double SensorLevels[8] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};

// Statistics of the central window of a pair; all zero unless both are one-channel frames of
// the same size. Same is true when A and B are one frame.
TSensorPairStats PairStats(const TQXFrame& A, const TQXFrame& B);
// Slope of variance over signal through the origin, up to (not including) a variance peak that
// is followed by falling points.
bool FitPtc(const std::vector<TPtcPoint>& Points, double& EPerAdu, double& R2);
void FinishResult(TSensorResult& R);

// The semicolon-separated results file that the sky simulator reads by its column names.
std::string BuildSensorCsv(const TSensorResults& Results);

class TSensorEngine {
public:
    enum : int32_t { sIdle = 0, sRunning = 1, sWaitUser = 2, sPaused = 3, sFinished = 4 };

    explicit TSensorEngine(TSensorHost& Host);
    ~TSensorEngine();
    TSensorEngine(const TSensorEngine&) = delete;
    TSensorEngine& operator=(const TSensorEngine&) = delete;

    bool Start(const TGainList& AGains, std::string& Reason);
    void Continue();
    void Stop();
    void Tick();
    bool IsRunning() const { return FState == sRunning || FState == sWaitUser || FState == sPaused; }
    int32_t CurrentGain() const { return FGains[size_t(FGainIndex)]; }

    int32_t State() const { return FState; }
    int32_t Phase() const { return FPhase; }
    const std::string& Message() const { return FMessage; }
    const std::string& Prompt() const { return FPrompt; }
    const std::string& PauseReason() const { return FPauseReason; }
    const TSensorResults& Results() const { return FResults; }
    int32_t FramesDone() const { return FFramesDone; }
    int32_t FramesTotal() const { return FFramesTotal; }
    TSensorSink& Sink() { return FSink; }

private:
    void StartPhase(int32_t P);
    void ArmFrame(double E);
    void Pause(const std::string& Reason);
    void OnFrame();
    void OnSearchFrame();
    void ProcessPair();
    void Finish();
    // Ends the frames of the analysis and gives the camera back its exposure and gain.
    void Release();
    std::string LevelText() const;

    TSensorHost& FHost;
    TSensorSink FSink;
    TGainList FGains{-1};
    TSensorResults FResults;
    int32_t FState = sIdle;
    int32_t FPhase = 0;
    std::string FMessage, FPrompt, FPauseReason;
    int32_t FGainIndex = 0, FLevelIndex = 0, FSearchSteps = 0;
    bool FHaveFirst = false;
    TQXFrame FFrameA, FFrameB;
    double FExposure = 0, FBaseExposure = 0;
    double FPrevExposure = 0, FPrevSignal = 0, FLinExposure = 0, FLinSignal = 0, FKnee = 0;
    int64_t FDeadline = 0;
    bool FWaiting = false;
    bool FDarkDone = false;
    int32_t FFramesDone = 0, FFramesTotal = 0;
    bool FHaveSaved = false;
    double FSavedExposure = 0;
    int32_t FSavedGain = -1;
};

} // namespace capture
