// The sky simulator's built-in mount: the camera program's mount simulator plus the errors of a
// real equatorial mount (a tilted polar axis and periodic error of the worm) between where it
// reports to point and the true optical axis that the camera renders.
#pragma once

#include <cstdint>

#include "sim/uSimMount.h"

namespace ridaro {

class TSimMount : public capture::TSimMount {
public:
    // The error reference: where and when tracking with errors began.
    bool RefSet = false;
    uint64_t RefTick = 0;
    double RefRA = 0, RefDec = 0; // true axis at the start, hours and degrees
    double RefHourAngle = 0;      // hours
    double RefSidereal = 0;       // hours

    void Connect() override;
    void Publish() override;
    // A coordinate that is not a number would make the pointing, and every later frame, NaN.
    void SlewTo(double ARA, double ADec) override;
    void SyncTo(double ARA, double ADec) override;
    // Moving an axis by hand counts as slewing, as Alpaca clients expect of "slewing".
    void GetStatus(TMountStatus& Status) override;

protected:
    void UpdatePointingErrors() override;

private:
    void SetErrorReference();
};

} // namespace ridaro
