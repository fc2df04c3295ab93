// ZorvCapture's program parameters: the walk over them with its table of options, the camera
// specification of "-connect" and the test whether the command line names a device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uCameraIntf.h"

enum TConnectKind : int32_t {
    ckNone = 0,
    ckSim,
    ckSimColor,
    ckAscom,
    ckAsi,
    ckQhy,
    ckSys,
    ckIndi,
    ckAlpaca,
};

// A parsed camera specification of "-connect".
struct TConnectSpec {
    TConnectKind Kind = ckNone;
    std::string Host;
    int32_t Port = 0;
    int32_t DeviceNumber = 0; // Alpaca
    std::string Name;         // ProgID, vendor id, system camera name or INDI device
};

// False for a specification that gives no camera.
bool ParseConnectSpec(const std::string& Spec, TConnectSpec& Out);
// The driver object of a parsed specification; its constructor only stores the parameters.
std::unique_ptr<TAstroCamera> CreateCameraFromSpec(const TConnectSpec& Spec);

// True when a parameter equals "-connect", "-mount", "-wheel" or "-focuser".
bool HasDeviceParameters(const std::vector<std::string>& Params);
// True when a parameter equals Option.
bool HasParameter(const std::vector<std::string>& Params, const std::string& Option);

// The walk over the parameters. Options are compared exactly; an option that takes values
// takes the next ones only when enough follow, otherwise it does not match and the remaining
// options are tried on it; unknown parameters are ignored.
class TCommandLine {
public:
    using THandler = std::function<void(const std::vector<std::string>& Values)>;

    // Name is the whole parameter, or a prefix ending in '=' whose rest is the one value.
    void AddOption(const std::string& Name, int ValueCount, THandler Handler);
    void Walk(const std::vector<std::string>& Params) const;

private:
    struct TOption {
        std::string Name;
        int ValueCount = 0;
        THandler Handler;
    };
    std::vector<TOption> FOptions;
};

// "-connect": the last valid specification wins; an invalid one is logged and leaves an earlier
// camera in place.
class TConnectOption {
public:
    explicit TConnectOption(std::function<void(const std::string&)> Log) : FLog(std::move(Log)) {}
    void Register(TCommandLine& Line);
    void Take(const std::string& Spec);
    // The camera of the last valid "-connect" (null when none); the caller attaches it.
    std::unique_ptr<TAstroCamera> Camera;

private:
    std::function<void(const std::string&)> FLog;
};
