// The built-in focuser and filter wheel simulators. The focuser defocuses the simulated camera:
// its sharp position wanders with a simulated temperature and the distance to it becomes the
// blur the camera renders. Both move only in a time step at the start of their operations.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "uDeviceIntf.h"

namespace capture {

class TSimFocuser : public TAstroFocuser {
public:
    static constexpr int32_t kMaxStep = 50000;
    static constexpr int32_t kStartPosition = 25000;
    static constexpr double kSpeed = 2000;           // steps per second
    static constexpr double kSlope = -25;            // steps per degree C above 10 C
    static constexpr double kBlurPerStep = 0.003125; // pixels of blur per step
    // Temperature compensation moves the position by fractions of a step and keeps the target
    // at the nearest whole step: within half a step of its target the focuser is at rest (it
    // neither moves nor reports moving), so compensation never looks like a move that does not end.
    static constexpr double kSettled = 0.5;

    bool IsConnected = false;
    bool TempComp = false;
    double SimPosition = kStartPosition; // steps, fractional while moving
    int32_t Target = kStartPosition;
    int32_t SharpBase = kStartPosition; // the sharp position at 10 C
    uint64_t LastTick = 0;
    uint64_t StartTick = 0;
    double LastTemp = 0;

    ~TSimFocuser() override;
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsConnected; }
    void Move(int32_t Value) override;
    void GetStatus(TFocuserStatus& Status) override;
    void Halt() override;
    void SetTempComp(bool On) override;

    // The sharp position at the present temperature, steps.
    int32_t SharpPosition();
    // 8 + 2 sin(2 pi t / 1200 s) degrees C, t since the connection.
    double Temperature();
    void Advance();

protected:
    virtual uint64_t NowTick();

private:
    std::mt19937 FRandom{std::random_device{}()};
};

class TSimFilterWheel : public TAstroFilterWheel {
public:
    static constexpr int32_t kMsPerSlot = 600;

    bool IsConnected = false;
    int32_t Current = 0;
    int32_t Target = 0;
    uint64_t ArriveTick = 0;

    ~TSimFilterWheel() override;
    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsConnected; }
    int32_t GetPosition() override;
    void SetPosition(int32_t Slot) override;

protected:
    virtual uint64_t NowTick();
};

} // namespace capture
