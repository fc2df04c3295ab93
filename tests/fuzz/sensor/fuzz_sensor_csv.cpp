// libFuzzer target: a sensor-analysis CSV read at a gain and the sensor pass over a small window
// with what it gave. The first four bytes choose the gain, the bit depth, the binning and the
// exposure; the rest is the file. Every sample must be a whole number within 0..65535.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ZorvSkySensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 4) return 0;
    const std::string file =
        zorvfuzz::WriteFile("sensor.csv", std::string(reinterpret_cast<const char*>(Data + 4), Size - 4));
    TSensorParams p = DefaultSensorParams();
    p.Width = 48;
    p.Height = 32;
    std::string message;
    LoadSensorAnalysis(file, double(int(Data[0]) * 4 - 100), p, message);
    p.Bits = 6 + Data[1] % 12;
    const int32_t bin = 1 + Data[2] % 4;
    const TSensorWindow window = SensorWindow(p.Width / bin, p.Height / bin, bin, 0, 0);
    const double exposure = 0.001 * std::pow(2.0, Data[3] % 16);
    TZorvSensorCache cache;
    std::vector<float> samples;
    const std::vector<float> electrons(size_t(window.Width) * size_t(window.Height), 1000.0f);
    SimulateSensor(p, window, electrons, exposure, uint32_t(Data[3]) + 1, samples, cache);
    for (float v : samples)
        if (!(v >= 0 && v <= 65535 && v == std::rint(v))) __builtin_trap();
    return 0;
}
