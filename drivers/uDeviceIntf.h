// The abstract drivers of the devices around the camera: mount, filter wheel and focuser. A
// driver object is owned by one device worker and called only from that worker's thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "uCommon.h"

// Raised by device drivers for failures they detect themselves.
class EDeviceError : public Exception {
public:
    using Exception::Exception;
};

enum TDeviceKind : int32_t {
    dkCamera = 0,
    dkMount = 1,
    dkFilterWheel = 2,
    dkFocuser = 3,
};

// "Camera", "Mount", "Filter wheel", "Focuser", translated.
std::string DeviceKindName(TDeviceKind Kind);

struct TDeviceInfo {
    std::string Name;
    std::string Description;
    std::string DriverInfo;
    std::string DriverVersion;
    int32_t InterfaceVersion = 0;
};

class TAstroDevice {
public:
    TDeviceInfo Info;

    TAstroDevice() = default;
    virtual ~TAstroDevice() = default;
    TAstroDevice(const TAstroDevice&) = delete;
    TAstroDevice& operator=(const TAstroDevice&) = delete;

    virtual TDeviceKind Kind() = 0;
    // First and last call on the worker thread.
    virtual void ThreadAttach() {}
    virtual void ThreadDetach() {}
    // True makes the worker pump the thread's messages while it waits.
    virtual bool NeedsMessagePump() { return false; }
    // One line naming driver and device.
    virtual std::string GetDescription() = 0;
    // Connects and fills Info and the kind's capability fields; raises on failure.
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool Connected() = 0;
    // Appends pending driver log lines to Lines and forgets them.
    virtual void FetchLog(std::vector<std::string>& /*Lines*/) {}
};

// ---------------------------------------------------------------------------------------------
// Mount

struct TMountCaps {
    bool CanSlew = false;
    bool CanSync = false;
    bool CanAbortSlew = false;
    bool CanPark = false;
    bool CanUnpark = false;
    bool CanFindHome = false;
    bool CanSetTracking = false;
    bool CanMoveAxis = false;
    bool CanPulseGuide = false;
    std::vector<std::string> TrackingRateNames; // SetTrackingRate takes an index into it
    std::vector<std::string> AxisRateNames;     // MoveAxis takes an index into it
    bool HasAltAz = false;
    bool HasSideOfPier = false;
    double SiteLatitude = std::numeric_limits<double>::quiet_NaN();  // degrees
    double SiteLongitude = std::numeric_limits<double>::quiet_NaN(); // degrees, east positive
    double GuideRateRA = std::numeric_limits<double>::quiet_NaN();   // degrees per second
    double GuideRateDec = std::numeric_limits<double>::quiet_NaN();
    bool UsesJ2000 = false; // else coordinates of date
    bool AltAzMount = false;
};

// Values of TMountStatus::SideOfPier.
enum : int32_t { spUnknown = 0, spEast = 1, spWest = 2 };
// "–", "east", "west" (translated).
std::string SideOfPierName(int32_t SideOfPier);

// Directions of MoveAxis and PulseGuide.
enum : int32_t { mdNorth = 0, mdSouth = 1, mdEast = 2, mdWest = 3 };

struct TMountStatus {
    double RA = std::numeric_limits<double>::quiet_NaN();  // hours, of date
    double Dec = std::numeric_limits<double>::quiet_NaN(); // degrees, of date
    double Altitude = std::numeric_limits<double>::quiet_NaN();
    double Azimuth = std::numeric_limits<double>::quiet_NaN();
    double SiderealTime = std::numeric_limits<double>::quiet_NaN(); // hours
    bool Slewing = false;
    bool Tracking = false;
    bool AtPark = false;
    bool AtHome = false;
    int32_t SideOfPier = spUnknown;
    int32_t TrackingRate = -1; // index into TrackingRateNames, -1 unknown
    // A manual axis motion started through the device worker runs; drivers leave it false.
    bool ManualMotion = false;
    bool IsPulseGuiding = false;
};

class TAstroMount : public TAstroDevice {
public:
    TMountCaps Caps;

    TAstroMount() { ResetCaps(); }
    TDeviceKind Kind() override { return dkMount; }

    virtual void GetStatus(TMountStatus& Status) = 0;
    // Coordinates of date; starts the slew and returns.
    virtual void SlewTo(double RA, double Dec) = 0;
    virtual void SyncTo(double RA, double Dec) = 0;
    // Stops the slew and any axis motion.
    virtual void AbortSlew() = 0;
    // Direction 0 north, 1 south, 2 east, 3 west; RateIndex into Caps.AxisRateNames.
    virtual void MoveAxis(int32_t Direction, bool On, int32_t RateIndex) = 0;
    virtual void PulseGuide(int32_t Direction, int32_t DurationMs) = 0;
    virtual void SetTracking(bool On) = 0;
    virtual void SetTrackingRate(int32_t Index) = 0;
    virtual void Park() = 0;
    virtual void Unpark() = 0;
    virtual void FindHome() = 0;

    // Clears Caps; the site and the guide rates become NaN.
    void ResetCaps() { Caps = TMountCaps{}; }
    // The value when it is a number above 0, else NaN (reported guide rates).
    static double PositiveOrNaN(double Value);
    // For a J2000 mount, J2000 -> epoch of date (applied to the coordinates of GetStatus); NaN
    // values pass unchanged.
    void FromMountCoords(double& RA, double& Dec) const;
    // For a J2000 mount, epoch of date -> J2000 (applied before SlewTo and SyncTo send them).
    void ToMountCoords(double& RA, double& Dec) const;
};

// ---------------------------------------------------------------------------------------------
// Filter wheel

class TAstroFilterWheel : public TAstroDevice {
public:
    std::vector<std::string> Names; // one per slot
    std::vector<int32_t> FocusOffsets;

    TDeviceKind Kind() override { return dkFilterWheel; }

    // Current slot counted from 0, -1 while moving.
    virtual int32_t GetPosition() = 0;
    // Starts the move to a slot counted from 0.
    virtual void SetPosition(int32_t Slot) = 0;

    int32_t FilterCount() const { return int32_t(Names.size()); }
    // Empty outside the range.
    std::string FilterName(int32_t Index) const;
    // 0 outside the range or without offsets.
    int32_t FocusOffset(int32_t Index) const;
};

// ---------------------------------------------------------------------------------------------
// Focuser

struct TFocuserStatus {
    int32_t Position = 0;
    bool IsMoving = false;
    double Temperature = std::numeric_limits<double>::quiet_NaN(); // degrees C
    bool TempComp = false;
};

class TAstroFocuser : public TAstroDevice {
public:
    bool Absolute = false;
    int32_t MaxStep = 0;
    int32_t MaxIncrement = 0;
    double StepSize = std::numeric_limits<double>::quiet_NaN(); // micrometres
    bool HasTemperature = false;
    bool CanTempComp = false;
    bool CanHalt = false;
    // The position counted by the program for a relative focuser.
    int32_t Position = 0;

    TAstroFocuser() { ResetCaps(); }
    TDeviceKind Kind() override { return dkFocuser; }

    // An absolute focuser goes to a position; a relative one moves by a signed step count.
    virtual void Move(int32_t Value) = 0;
    virtual void GetStatus(TFocuserStatus& Status) = 0;
    virtual void Halt() = 0;
    virtual void SetTempComp(bool On) = 0;

    void ResetCaps();
    // For an absolute focuser with MaxStep above 0, the target clamped into 0..MaxStep.
    int32_t ClampPosition(int32_t Target) const;
    // Moves towards Target; a relative focuser moves at most MaxIncrement steps per call and
    // counts them in Position.
    void MoveTo(int32_t Target);
};
