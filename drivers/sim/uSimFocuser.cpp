/*
 * Simulates a focuser and a filter wheel without timers: positions are worked out from elapsed
 * milliseconds when a method is called. In the focuser, Advance applies the time since LastTick to
 * the pending move, or follows the temperature when compensation is on, then stores the blur in
 * SimDefocus and SimDefocusSigned. Move, Halt and SetTempComp call it first, so elapsed time
 * counts under the old settings. The wheel only keeps an arrival tick; GetPosition completes the
 * move and stores the slot in SimFilterBand.
 */
#include "sim/uSimFocuser.h"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>

#include "sim/uSimDevices.h"
#include "uTranslate.h"

namespace capture {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

// ---------------------------------------------------------------------------------------------
// Focuser

uint64_t TSimFocuser::NowTick() {
    return uint64_t(TickCount64());
}

TSimFocuser::~TSimFocuser() {
    if (IsConnected) {
        SimDefocus.store(0);
        SimDefocusSigned.store(0);
    }
}

std::string TSimFocuser::GetDescription() {
    return Translate("Built-in focuser simulator");
}

double TSimFocuser::Temperature() {
    const double t = double(NowTick() - StartTick) / 1000.0;
    return 8 + 2 * std::sin(2 * kPi * t / 1200);
}

int32_t TSimFocuser::SharpPosition() {
    // At 8 °C this is (8 - 10) * -25 = 50 steps above SharpBase; over the 6 to 10 °C swing the
    // offset runs between 100 and 0.
    return int32_t(std::lrint((Temperature() - 10) * kSlope + SharpBase));
}

void TSimFocuser::Connect() {
    ResetCaps();
    Info.Name = "ZorvCapture Focuser Simulator";
    Info.Description = Translate("Focuser simulator (defocuses the camera simulator)");
    Info.DriverInfo = "ZorvCapture";
    Info.DriverVersion = "1.0";
    Info.InterfaceVersion = 3;
    Absolute = true;
    MaxStep = kMaxStep;
    MaxIncrement = kMaxStep;
    StepSize = 5.0;
    HasTemperature = true;
    CanTempComp = true;
    CanHalt = true;
    // The sharp position lies 300 to 899 steps from the start, on either side.
    const int32_t distance = 300 + int32_t(std::uniform_int_distribution<int32_t>(0, 599)(FRandom));
    const int32_t sign = std::uniform_int_distribution<int32_t>(0, 1)(FRandom) ? 1 : -1;
    SharpBase = kStartPosition + distance * sign;
    SimPosition = kStartPosition;
    Target = kStartPosition;
    TempComp = false;
    // StartTick must be set before Temperature is read, which counts from it. Starting LastTick
    // and LastTemp here too keeps the first Advance from seeing a jump.
    StartTick = LastTick = NowTick();
    LastTemp = Temperature();
    // Advance publishes the blur only while connected, so the flag has to be set before the call.
    IsConnected = true;
    Advance();
}

void TSimFocuser::Disconnect() {
    IsConnected = false;
    SimDefocus.store(0);
    SimDefocusSigned.store(0);
}

void TSimFocuser::Advance() {
    const uint64_t now = NowTick();
    // Ticks are unsigned: without the comparison, a clock reading below LastTick would wrap to a
    // huge step.
    const double dt = now > LastTick ? double(now - LastTick) : 0.0;
    LastTick = now;
    const double T = Temperature();
    const double distance = Target - SimPosition;
    if (std::fabs(distance) > kSettled) {
        // A step of 250 ms allows 500 steps of travel; a remaining distance within that lands
        // exactly on Target instead of overshooting.
        const double move = dt / 1000 * kSpeed;
        if (std::fabs(distance) <= move)
            SimPosition = Target;
        else
            SimPosition += distance > 0 ? move : -move;
    } else if (TempComp) {
        // Warming by 0.1 °C shifts the position by -2.5 steps. This runs only at rest, so
        // compensation never competes with a move.
        SimPosition = std::clamp((T - LastTemp) * kSlope + SimPosition, 0.0, double(kMaxStep));
        Target = int32_t(std::lrint(SimPosition));
    }
    // Updated during moves as well, so temperature change in that time is not made up afterwards.
    LastTemp = T;
    const double sharp = (T - 10) * kSlope + SharpBase;
    if (IsConnected) {
        // 800 steps from the sharp position give 2.5 pixels; the sign tells the side.
        const double signedBlur = (SimPosition - sharp) * kBlurPerStep;
        SimDefocusSigned.store(signedBlur);
        SimDefocus.store(std::fabs(signedBlur));
    }
}

void TSimFocuser::Move(int32_t Value) {
    // Without this step, ten idle seconds would count towards the new move and carry it 20000
    // steps at once.
    Advance();
    Target = std::clamp(Value, 0, kMaxStep);
}

void TSimFocuser::GetStatus(TFocuserStatus& Status) {
    Advance();
    Status.Position = int32_t(std::lrint(SimPosition));
    Status.IsMoving = std::fabs(Target - SimPosition) > kSettled;
    Status.Temperature = std::nearbyint(Temperature() * 100) / 100;
    Status.TempComp = TempComp;
}

void TSimFocuser::Halt() {
    Advance();
    // Rounds to a whole step and puts the position exactly there, so no distance is left and
    // IsMoving turns false.
    Target = int32_t(std::lrint(SimPosition));
    SimPosition = Target;
}

void TSimFocuser::SetTempComp(bool On) {
    Advance();
    TempComp = On;
}

// ---------------------------------------------------------------------------------------------
// Filter wheel

uint64_t TSimFilterWheel::NowTick() {
    return uint64_t(TickCount64());
}

TSimFilterWheel::~TSimFilterWheel() {
    if (IsConnected) SimFilterBand.store(-1);
}

std::string TSimFilterWheel::GetDescription() {
    return Translate("Built-in filter wheel simulator");
}

void TSimFilterWheel::Connect() {
    Info = TDeviceInfo{};
    Info.Name = "ZorvCapture Filter Wheel Simulator";
    Info.DriverInfo = "ZorvCapture";
    Info.DriverVersion = "1.0";
    Info.InterfaceVersion = 2;
    Names = {"L", "R", "G", "B", "Ha"};
    FocusOffsets = {0, 30, 15, -20, 60};
    Current = 0;
    Target = 0;
    IsConnected = true;
    SimFilterBand.store(0);
}

void TSimFilterWheel::Disconnect() {
    IsConnected = false;
    SimFilterBand.store(-1);
}

int32_t TSimFilterWheel::GetPosition() {
    // ArriveTick matters only while Target differs from Current. Until it is reached the result,
    // and the published band, is -1.
    if (Target != Current && NowTick() >= ArriveTick) Current = Target;
    const int32_t result = Target != Current ? -1 : Current;
    SimFilterBand.store(result);
    return result;
}

void TSimFilterWheel::SetPosition(int32_t Slot) {
    if (Slot < 0 || Slot >= FilterCount())
        throw EDeviceError(fmt::sprintf(Translate("Invalid filter position %d"), Slot + 1));
    // Completes a move that is already due, so the distance below is measured from the slot
    // actually reached.
    GetPosition();
    if (Slot == Target) return;
    // Travel time grows with the slot distance: from slot 0 to slot 3 takes 3 * 600 = 1800 ms.
    ArriveTick = NowTick() + uint64_t(std::max(std::abs(Slot - Current), 1)) * kMsPerSlot;
    Target = Slot;
}

} // namespace capture
