// The standard camera properties that ASCOM drivers and Alpaca devices both carry, read in one
// place so the two protocols cannot drift apart in their defaults and range rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uCameraIntf.h"

// One protocol's way of reading a camera member, by its ASCOM member name ("CameraXSize").
// The optional reads give their default where the device cannot answer; Required raises.
class TCameraPropertyReader {
public:
    virtual ~TCameraPropertyReader() = default;
    virtual std::string Str(const std::string& Name, const std::string& Default) = 0;
    virtual int32_t Int(const std::string& Name, int32_t Default) = 0;
    virtual double Float(const std::string& Name, double Default) = 0;
    virtual bool Bool(const std::string& Name, bool Default) = 0;
    virtual std::vector<std::string> Strings(const std::string& Name) = 0;
    virtual int32_t RequiredInt(const std::string& Name) = 0;
};

// Fills Cam's Info, Caps, Gain, Offset and ReadoutMode from the device; DefaultName stands in
// for a device that gives no name.
void ReadStandardCameraProperties(TAstroCamera& Cam, TCameraPropertyReader& R,
                                  const std::string& DefaultName);
