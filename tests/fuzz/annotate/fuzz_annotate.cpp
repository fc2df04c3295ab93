// libFuzzer target: what annotating a solved frame reads from outside: ASTAP's result file
// (part 1) and a deep-sky list (part 2: ASTAP's deep_sky.csv or OpenNGC's NGC.csv, as the first
// byte of part 3 chooses), then the objects near the solution, their ellipses and labels, and
// the drawing into an RGB image of the size the next two bytes give.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ZorvAnnotate.h"
#include "ZorvSkyDso.h"
#include "uPlateSolve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::vector<std::string> parts = zorvfuzz::Parts(Data, Size, 3);
    const uint8_t kind = zorvfuzz::Byte(parts[2], 0);
    const int32_t width = 1 + zorvfuzz::Byte(parts[2], 1) * 2, height = 1 + zorvfuzz::Byte(parts[2], 2) * 2;
    const std::string ini = zorvfuzz::WriteFile("frame.ini", parts[0]);
    const std::string list = zorvfuzz::WriteFile((kind & 1) ? "NGC.csv" : "deep_sky.csv", parts[1]);
    TSolveResult result;
    if (!ReadAstapResult(ini, width, height, result) || !result.Solved) return 0;
    TZorvDsos dsos;
    std::string error;
    if (!LoadDsoCatalog(list, dsos, error)) return 0;
    const TTanSolution tan = TanParams(result);
    const TZorvAnnotations marks = BuildAnnotations(tan, width, height, dsos, 60, (kind >> 1) % 8);
    for (const TZorvAnnotation& a : marks)
        if (!std::isfinite(a.X) || !std::isfinite(a.Y)) __builtin_trap();
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    DrawAnnotations(rgb, width, height, marks, 255, 191, 0, int32_t(kind >> 4) - 2);
    return 0;
}
