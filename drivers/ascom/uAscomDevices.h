// Mount (ASCOM telescope), filter wheel and focuser reached through installed ASCOM drivers,
// every call late-bound by member name.
#pragma once

#include <string>

#include "ascom/uAscomCom.h"
#include "uDeviceIntf.h"
#include "uMountCommon.h"

// COM for the calling thread; EDeviceError "CoInitializeEx failed (0x%.8x)" on failure.
bool AscomComInit();
// The driver object of a ProgID, or EDeviceError with the creation failure's text.
void CreateAscomDriver(TOleVariant& V, const std::string& ProgID);

// One worker thread is meant to own the mount: ThreadAttach sets up COM there, Connect and the
// commands follow on that thread, and ThreadDetach comes last. COM is initialised per thread, so
// an attach on another thread does not count.
class TAscomMount : public TAstroMount {
public:
    std::string ProgID;
    // COM requires an object's references to be released before its thread closes COM, so this has
    // to be emptied before ThreadDetach undoes the initialisation.
    TOleVariant Driver;
    bool IsConnected = false;
    bool ComInitialized = false;
    TMountRates Rates;

    explicit TAscomMount(const std::string& AProgID) : ProgID(AProgID) {}

    // AscomComInit throws on failure, and the flag then keeps its old value, false on a first
    // attach.
    void ThreadAttach() override { ComInitialized = AscomComInit(); }
    void ThreadDetach() override;
    // A single-threaded COM apartment receives its incoming calls through window messages, so a
    // thread that only blocks would stall such a driver.
    bool NeedsMessagePump() override { return true; }
    std::string GetDescription() override { return "ASCOM " + ProgID; }
    void Connect() override;
    void Disconnect() override;
    // Answers from the cached flag without a COM call, so a driver that drops its link by itself
    // is not noticed here.
    bool Connected() override { return IsConnected; }
    void GetStatus(TMountStatus& Status) override;
    void SlewTo(double RA, double Dec) override;
    void SyncTo(double RA, double Dec) override;
    void AbortSlew() override;
    void MoveAxis(int32_t Direction, bool On, int32_t RateIndex) override;
    void PulseGuide(int32_t Direction, int32_t DurationMs) override;
    void SetTracking(bool On) override;
    void SetTrackingRate(int32_t Index) override;
    void Park() override;
    void Unpark() override;
    void FindHome() override;

    // Optional reads: any failure gives the default.
    bool GetBool(const std::string& Name, bool Default);
    int32_t GetInt(const std::string& Name, int32_t Default);
    double GetFloat(const std::string& Name, double Default);
    std::string GetStr(const std::string& Name, const std::string& Default);
    bool AxisCanMove(int32_t Axis);
};

// Follows the same thread order as TAscomMount: attach, connect, use, disconnect, detach, with its
// own driver object and COM flag.
class TAscomFilterWheel : public TAstroFilterWheel {
public:
    std::string ProgID;
    TOleVariant Driver;
    bool IsConnected = false;
    bool ComInitialized = false;

    explicit TAscomFilterWheel(const std::string& AProgID) : ProgID(AProgID) {}

    void ThreadAttach() override { ComInitialized = AscomComInit(); }
    void ThreadDetach() override;
    bool NeedsMessagePump() override { return true; }
    std::string GetDescription() override { return "ASCOM " + ProgID; }
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsConnected; }
    int32_t GetPosition() override;
    void SetPosition(int32_t Slot) override;
};

// Each focuser object keeps its own COM flag, so sharing a thread with another device means one
// AscomComInit call per object.
class TAscomFocuser : public TAstroFocuser {
public:
    std::string ProgID;
    TOleVariant Driver;
    bool IsConnected = false;
    bool ComInitialized = false;
    bool UsesLink = false;
    bool TempCompSuspended = false;

    explicit TAscomFocuser(const std::string& AProgID) : ProgID(AProgID) {}

    void ThreadAttach() override { ComInitialized = AscomComInit(); }
    void ThreadDetach() override;
    bool NeedsMessagePump() override { return true; }
    std::string GetDescription() override { return "ASCOM " + ProgID; }
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsConnected; }
    void Move(int32_t Value) override;
    void GetStatus(TFocuserStatus& Status) override;
    void Halt() override;
    void SetTempComp(bool On) override;
};
