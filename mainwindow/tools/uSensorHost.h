// The sensor analysis's host in the main window: the camera through the window's worker, the
// exposure through the Imaging controls, and the start check against everything else that
// takes or changes the camera's frames.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "analysis/uSensorAnalysis.h"
#include "uMainController.h"

class TMainSensorHost : public capture::TSensorHost {
public:
    // Clock: the clock of the camera worker, which stamps the frames' StartTick.
    TMainSensorHost(TMainController& Ctl, std::shared_ptr<TWorkerClock> Clock);

    // What the host asks of parts of the window built apart; unset answers false.
    std::function<bool()> StackerRuns;
    std::function<bool()> MasterBuilding;
    // Dark subtraction or flat division switched on (whether or not a master is loaded).
    std::function<bool()> CalibrationOn;

    void Log(const std::string& Text) override;
    bool CanStart(std::string& Reason) override;
    bool IsCameraRunning() override;
    void StartCamera() override;
    void SetFrameBudget(int32_t N) override;
    void SetExposureGain(double ExposureS, int32_t Gain) override;
    double ClampExposure(double ExposureS) override;
    bool CurrentExposureGain(double& ExposureS, int32_t& Gain) override;
    void AddSink(TFrameSink* Sink) override;
    void RemoveSink(TFrameSink* Sink) override;

private:
    static bool Ask(const std::function<bool()>& F) { return F && F(); }
    TMainController& C;
};
