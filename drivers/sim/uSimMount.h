// The built-in equatorial mount simulator. It keeps its own idea of where it points, moves by
// a time step taken at the start of every operation and publishes its true optical axis into
// the simulation state, from which the simulated camera renders. Namespace capture keeps it
// apart from the sky simulator's own mount class of the same name.
#pragma once

#include <cstdint>
#include <string>

#include "uDeviceIntf.h"

namespace capture {

class TSimMount : public TAstroMount {
public:
    static constexpr double kSiderealRate = 0.004178074166666667;         // degrees per second
    static constexpr double kGuideRate = 0.0020890370833333335;           // half sidereal, both axes
    static constexpr double kAxisRates[7] = {0.5, 1, 2, 8, 32, 128, 720}; // x sidereal
    static constexpr double kSlewSpeed = 4.0;                             // degrees per second per axis
    static constexpr double kSiteLatitude = 50.0;
    static constexpr double kSiteLongitude = 15.0;

    bool IsConnected = false;
    double RA = 0;        // reported, hours of date
    double Dec = 0;       // reported, degrees
    double HourAngle = 0; // hours, held while tracking is off
    double TargetRA = 0, TargetDec = 0;
    bool Slewing = false, Tracking = false, AtPark = false, Parking = false;
    int32_t TrackingRateIndex = 0;
    double AxisRateRA = 0, AxisRateDec = 0; // degrees per second, signed
    // True pointing minus reported position; a fresh GoTo lands a few arcminutes off until a sync.
    double OffsetRA = 0, OffsetDec = 0;
    double GuideRateRA = 0, GuideRateDec = 0;
    uint64_t GuideEndRA = 0, GuideEndDec = 0; // ms tick, 0 = no pulse
    uint64_t LastTick = 0;
    // Drift errors of the true axis; this mount has no error model, so they stay 0.
    double ErrorRA = 0, ErrorDec = 0, ErrorRotation = 0;

    std::string GetDescription() override;
    void Connect() override;
    void Disconnect() override;
    bool Connected() override { return IsConnected; }
    void GetStatus(TMountStatus& Status) override;
    void SlewTo(double ARA, double ADec) override;
    void SyncTo(double ARA, double ADec) override;
    void AbortSlew() override;
    void MoveAxis(int32_t Direction, bool On, int32_t RateIndex) override;
    void PulseGuide(int32_t Direction, int32_t DurationMs) override;
    void SetTracking(bool On) override;
    void SetTrackingRate(int32_t Index) override;
    void Park() override;
    void Unpark() override;
    void FindHome() override;

    // Moves the mount by the time passed since the last step.
    void Advance();
    // Writes the true optical axis into the simulation state.
    virtual void Publish();

protected:
    virtual uint64_t NowTick();
    // Local sidereal time at the mount's own longitude, hours.
    virtual double SiderealTime();
    // Updates ErrorRA, ErrorDec and ErrorRotation; without an error model they are 0.
    virtual void UpdatePointingErrors();

private:
    void RequireUnparked();
    double FSidereal = 0; // of the last time step
};

} // namespace capture
