// Frames for the colour-stack tests: a synthetic star field per channel (small, so a channel
// stacker registers it in a few milliseconds) and the built-in camera simulator with per-filter
// star fluxes and a clock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LiveStackFields.h"
#include "sim/uSimCamera.h"
#include "stack/uColorStack.h"

namespace colorstacktest {

constexpr int32_t kW = 320, kH = 240;

inline const std::vector<livestacktest::TFieldStar>& Field() {
    static const auto F = livestacktest::MakeField(kW, kH, 60, 4711);
    return F;
}

// A frame of the shared field shifted by (Dx, Dy), with its exposure start tick.
inline void StarFrame(TQXFrame& F, double Dx = 0, double Dy = 0, int64_t StartTick = 0, uint32_t Seed = 1) {
    livestacktest::RenderField(F, kW, kH, Field(), livestacktest::Similarity(0, Dx, Dy), 5, Seed);
    F.StartTick = StartTick;
}

// A frame without stars: a channel stacker rejects it for too few stars.
inline void BlankFrame(TQXFrame& F, int64_t StartTick = 0) {
    F.SetSize(kW, kH, 1);
    std::fill(F.Data.begin(), F.Data.begin() + kW * kH, uint16_t(1000));
    F.Exposure = 10;
    F.StartTick = StartTick;
}

// One star frame through the filter, waited for until every channel is idle.
inline bool FeedFilter(TColorStacker& S, const std::string& Filter, double Dx, double Dy, uint32_t Seed) {
    TQXFrame F;
    S.SetFilter(Filter, 0);
    StarFrame(F, Dx, Dy, 0, Seed);
    S.Consume(F);
    return S.WaitIdle(60000);
}

inline TLiveStackSettings FastSettings() {
    TLiveStackSettings S;
    S.Clip = false;
    S.MinStars = 5;
    return S;
}

// The simulator camera on a clock that the test moves, so an exposure ends at once.
class TClockedSimCamera : public capture::TSimCamera {
public:
    TClockedSimCamera() : capture::TSimCamera(false) {}
    int64_t Now = 1000;
    // One exposure of Seconds with every star's flux scaled by Scale (relative to the field at
    // connection).
    void Expose(TQXFrame& F, double Seconds, double Scale) {
        if (Base.empty())
            for (const capture::TSimStar& S : Stars)
                Base.push_back(S.Flux);
        for (size_t i = 0; i < Stars.size(); ++i)
            Stars[i].Flux = Base[i] * Scale;
        StartExposure(Seconds, true);
        Now += int64_t(Seconds * 1000) + 1;
        ImageReady();
        DownloadFrame(F);
    }

protected:
    int64_t NowTick() override { return Now; }

private:
    std::vector<double> Base;
};

} // namespace colorstacktest
