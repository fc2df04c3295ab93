// Frames for the stack-from-files tests: a fixed star field rendered by the camera simulator at
// known shifts and written as FITS with filter, exposure and capture time.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/uSimCamera.h"
#include "uFitsWriter.h"
#include "uFrame.h"

namespace filestacktest {

constexpr int32_t kW = 1000, kH = 800;

// The simulator on a clock that jumps ahead, so an exposure is ready at once.
class TFastSimCamera : public capture::TSimCamera {
public:
    TFastSimCamera() : capture::TSimCamera(false) {
        SensorWidth = kW;
        SensorHeight = kH;
        Connect();
    }

protected:
    int64_t NowTick() override { return FTick += 100000; }

private:
    int64_t FTick = 0;
};

struct TFieldStar {
    double X, Y, Flux;
};

inline std::vector<TFieldStar> MakeField(int32_t Count, uint32_t Seed) {
    std::mt19937 rng(Seed);
    std::uniform_real_distribution<double> ux(60, kW - 60), uy(60, kH - 60), uf(0, 1);
    std::vector<TFieldStar> f;
    for (int32_t i = 0; i < Count; ++i)
        f.push_back({ux(rng), uy(rng), 40000 + 600000 * std::pow(uf(rng), 3)});
    return f;
}

// One simulator frame of Field shifted by (Dx, Dy); without stars when Blank.
inline void RenderFrame(TFastSimCamera& Cam, const std::vector<TFieldStar>& Field, double Dx, double Dy,
                        TQXFrame& Frame, bool Blank = false) {
    Cam.Stars.clear();
    if (!Blank)
        for (const TFieldStar& s : Field) {
            capture::TSimStar st;
            st.X = s.X + Dx;
            st.Y = s.Y + Dy;
            st.Flux = s.Flux;
            st.Red = st.Green = st.Blue = 1;
            Cam.Stars.push_back(st);
        }
    Cam.DriftX = Cam.DriftY = 0;
    Cam.StartExposure(0.1, true);
    Cam.ImageReady();
    Cam.DownloadFrame(Frame);
}

// Writes Frame with the filter and exposure given and a capture time Second seconds after a
// fixed start.
inline void WriteFrame(const std::string& FileName, TQXFrame& Frame, const std::string& Filter,
                       double Exposure, int32_t Second, const std::string& Object = "") {
    Frame.Exposure = Exposure;
    Frame.DateObs = 46000.0 + Second / 86400.0;
    TFitsMeta meta;
    meta.Filter = Filter;
    meta.Object = Object;
    WriteFitsFrame(FileName, Frame, meta);
}

} // namespace filestacktest
