// libFuzzer target: ZorvSolve's command line and the image it is given, up to the point where
// solve-field would start: the arguments (one a line) through ParseSuiteSolveArgs, then the image
// (the second part) through CheckSolveImage. A command line that is taken has every number finite
// and in its range and names an image and an output; one that is refused says why.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "uSuiteSolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::vector<std::string> parts = zorvfuzz::Parts(Data, Size, 2);
    const std::vector<std::string> args = zorvfuzz::Lines(parts[0]);
    TSuiteSolveArgs a;
    std::string error;
    if (!ParseSuiteSolveArgs(args, a, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (!error.empty() || a.Image.empty() || a.OutBase.empty()) __builtin_trap();
    if (!(a.FovDeg >= 0 && a.FovDeg <= 180) || !(a.RaHours >= 0 && a.RaHours <= 24) ||
        !(a.SpdDeg >= 0 && a.SpdDeg <= 180) || !(a.RadiusDeg > 0 && a.RadiusDeg <= 180) || a.Downsample < 0 ||
        a.Downsample > 64)
        __builtin_trap();
    const std::string image = zorvfuzz::WriteFile("image", parts[1]);
    std::string kind;
    long height = -1;
    const std::string why = CheckSolveImage(image, kind, height);
    if (why.empty() ? (kind.empty() || height < 0 || (kind == "fits") != (height > 0)) : height != 0)
        __builtin_trap();
    return 0;
}
