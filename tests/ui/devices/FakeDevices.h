// Drivers that are never called by a scripted link: they only carry what a connected driver
// reports (info, capabilities, names, range).
#pragma once

#include "uDeviceIntf.h"

namespace zorvtest {

// The overrides are empty because the scripted link answers from its own fields and records
// commands; they are here so that the class can be instantiated. The description does count, since
// it appears in the panel's status text.
class TStubMount : public TAstroMount {
public:
    std::string GetDescription() override { return "stub mount"; }
    void Connect() override {}
    void Disconnect() override {}
    bool Connected() override { return true; }
    void GetStatus(TMountStatus&) override {}
    void SlewTo(double, double) override {}
    void SyncTo(double, double) override {}
    void AbortSlew() override {}
    void MoveAxis(int32_t, bool, int32_t) override {}
    void PulseGuide(int32_t, int32_t) override {}
    void SetTracking(bool) override {}
    void SetTrackingRate(int32_t) override {}
    void Park() override {}
    void Unpark() override {}
    void FindHome() override {}
};

// The fixed position is not what the panel shows: tests set FilterPos on the link. Only Names is
// taken from here.
class TStubWheel : public TAstroFilterWheel {
public:
    std::string GetDescription() override { return "stub wheel"; }
    void Connect() override {}
    void Disconnect() override {}
    bool Connected() override { return true; }
    int32_t GetPosition() override { return 0; }
    void SetPosition(int32_t) override {}
};

// Tests set Absolute and MaxStep before the first connected poll, as the target range follows from
// them. GetStatus leaves its argument untouched.
class TStubFocuser : public TAstroFocuser {
public:
    std::string GetDescription() override { return "stub focuser"; }
    void Connect() override {}
    void Disconnect() override {}
    bool Connected() override { return true; }
    void Move(int32_t) override {}
    void GetStatus(TFocuserStatus&) override {}
    void Halt() override {}
    void SetTempComp(bool) override {}
};

} // namespace zorvtest
