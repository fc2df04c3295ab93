// libFuzzer target: ZorvCapture's program parameters, one per line, walked through the window's
// own option table ("-connect", the device options with the device specifications' factory, the
// unattended jobs, "-profile", "-capturedir", the refused simulator options), and each parameter
// also as a camera and a device specification on its own. Drivers are made, never connected.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shell/uCommandLine.h"
#include "shell/uShellOptions.h"
#include "uDeviceSpecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::vector<std::string> params =
        zorvfuzz::Lines(std::string(reinterpret_cast<const char*>(Data), Size));
    if (params.size() > 64) return 0;
    std::vector<std::string> log;
    const auto Log = [&log](const std::string& Text) { log.push_back(Text); };
    TCommandLine line;
    TConnectOption connect(Log);
    connect.Register(line);
    TCommandRequests requests;
    requests.MakeDevice = [](int32_t Kind, const std::string& Spec) {
        return CreateDeviceFromSpec(Kind, Spec);
    };
    RegisterShellOptions(line, requests, Log);
    line.Walk(params);
    HasDeviceParameters(params);
    for (const std::string& p : params) {
        TConnectSpec spec;
        if (ParseConnectSpec(p, spec)) CreateCameraFromSpec(spec);
        for (int32_t kind = 1; kind <= 3; ++kind)
            CreateDeviceFromSpec(kind, p);
    }
    return 0;
}
