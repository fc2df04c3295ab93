// Synthetic star fields for the live-stacker tests: a reference field of stars, rendered into a
// frame through a known reference-to-frame similarity.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "uFrame.h"
#include "stack/uLiveStack.h"

namespace livestacktest {

struct TFieldStar {
    double X, Y, Flux;
};

inline std::vector<TFieldStar> MakeField(int32_t W, int32_t H, int32_t Count, uint32_t Seed) {
    std::mt19937 Rng(Seed);
    std::uniform_real_distribution<double> Ux(20, W - 20), Uy(20, H - 20), Uf(0, 1);
    std::vector<TFieldStar> F;
    for (int32_t i = 0; i < Count; ++i)
        F.push_back({Ux(Rng), Uy(Rng), 3000 + 60000 * std::pow(Uf(Rng), 3)});
    return F;
}

inline void MapRef(const TStackTransform& T, double X, double Y, double& OX, double& OY) {
    OX = T.A * X - T.B * Y + T.Tx;
    OY = T.B * X + T.A * Y + T.Ty;
}

// Renders the field with every star at T(reference position); Gaussian stars of sigma 1.4 px on a
// background of 1000 ADU with Gaussian noise (none when Noise is 0).
inline void RenderField(TQXFrame& F, int32_t W, int32_t H, const std::vector<TFieldStar>& Field,
                        const TStackTransform& T, double Noise, uint32_t Seed, int32_t Channels = 1) {
    std::vector<double> Img(size_t(W) * size_t(H), 1000.0);
    const double k = 2 * 1.4 * 1.4;
    for (const TFieldStar& S : Field) {
        double px, py;
        MapRef(T, S.X, S.Y, px, py);
        const double A = S.Flux / (M_PI * k);
        for (int32_t y = std::max(0, int32_t(py) - 7); y <= std::min(H - 1, int32_t(py) + 7); ++y)
            for (int32_t x = std::max(0, int32_t(px) - 7); x <= std::min(W - 1, int32_t(px) + 7); ++x)
                Img[size_t(y) * size_t(W) + size_t(x)] +=
                    A * std::exp(-((x - px) * (x - px) + (y - py) * (y - py)) / k);
    }
    std::mt19937 Rng(Seed);
    std::normal_distribution<double> N(0, Noise > 0 ? Noise : 1);
    F.SetSize(W, H, Channels);
    for (size_t i = 0; i < Img.size(); ++i)
        for (int32_t c = 0; c < Channels; ++c) {
            const double v = Img[i] + (Noise > 0 ? N(Rng) : 0);
            F.Data[i * size_t(Channels) + size_t(c)] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
        }
    F.Exposure = 10;
}

// Stars of the field as the detector would give them (positions mapped by T), brightest first.
inline TStarArray FieldStars(const std::vector<TFieldStar>& Field, const TStackTransform& T, size_t Max) {
    TStarArray Out;
    for (const TFieldStar& S : Field) {
        TStar St;
        MapRef(T, S.X, S.Y, St.X, St.Y);
        St.Flux = S.Flux;
        St.FWHM = 3.3;
        Out.push_back(St);
    }
    std::stable_sort(Out.begin(), Out.end(), [](const TStar& a, const TStar& b) { return a.Flux > b.Flux; });
    if (Out.size() > Max) Out.resize(Max);
    return Out;
}

inline TStackTransform Similarity(double RotDeg, double Tx, double Ty) {
    const double r = RotDeg * M_PI / 180;
    return TStackTransform{std::cos(r), std::sin(r), Tx, Ty};
}

} // namespace livestacktest
