// Writes an ASTAP star database (1476 tile files) from a star list, as the reader's tests and
// benchmarks need one: stars sorted into their cells, each tile in groups of rising magnitude.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "ZorvStarDb.h"

namespace zorvtest {

struct TDbStarIn {
    double RA, Dec; // radians
    double Mag;
    double Color = 0; // B-V, written into 6-byte records
};

// Writes Folder/Prefix_xxyy.1476 for every cell (an empty tile where a cell has no star).
inline void WriteAstapDb(const std::string& Folder, const std::string& Prefix,
                         const std::vector<TDbStarIn>& Stars, int RecSize = 5, int RecType = 1) {
    constexpr double kPi = 3.14159265358979323846;
    struct TRec {
        int32_t M10, H;
        uint32_t R;
        uint8_t B3, B4;
        int8_t C;
    };
    std::vector<std::vector<TRec>> cells(kAstapCells + 1);
    for (const TDbStarIn& s : Stars) {
        const int32_t cell = AstapCellOf(s.RA, s.Dec);
        const int32_t d = int32_t(std::lround(s.Dec / (kPi / 2) * 8388607.0));
        uint32_t r = uint32_t(std::lround(NormalizeAngle(s.RA) / (2 * kPi) * 16777215.0));
        if (r >= 0xFFFFFF) r = 0xFFFFFE;
        TRec rec;
        rec.M10 = std::clamp(int32_t(std::lround(s.Mag * 10)), -16, 239);
        rec.H = d >> 16;
        rec.R = r;
        rec.B3 = uint8_t(d & 0xFF);
        rec.B4 = uint8_t((d >> 8) & 0xFF);
        rec.C = int8_t(std::clamp(std::lround(s.Color * 50), -128L, 127L));
        cells[size_t(cell)].push_back(rec);
    }
    for (int32_t c = 1; c <= kAstapCells; ++c) {
        auto& v = cells[size_t(c)];
        std::stable_sort(v.begin(), v.end(), [](const TRec& a, const TRec& b) {
            return a.M10 != b.M10 ? a.M10 < b.M10 : a.H < b.H;
        });
        std::string data(108, ' ');
        data.replace(0, 20, "test star database  ");
        data += char(RecType);
        data += char(RecSize);
        int32_t h = 0, m = 0;
        bool first = true;
        for (const TRec& r : v) {
            if (first || r.H != h || r.M10 != m) {
                h = r.H;
                m = r.M10;
                first = false;
                std::string hdr = {char(0xFF), char(0xFF), char(0xFF), char(uint8_t(h + 128)),
                                   char(uint8_t(m + 16))};
                if (RecSize == 6) hdr += '\0';
                data += hdr;
            }
            std::string rec = {char(r.R & 0xFF), char((r.R >> 8) & 0xFF), char((r.R >> 16) & 0xFF),
                               char(r.B3), char(r.B4)};
            if (RecSize == 6) rec += char(r.C);
            data += rec;
        }
        std::ofstream(Folder + "/" + Prefix + "_" + AstapTileName(c) + ".1476", std::ios::binary) << data;
    }
}

// Stars spread evenly over the sphere with magnitudes rising like a real sky's (more faint ones).
inline std::vector<TDbStarIn> RandomSky(size_t Count, uint32_t Seed) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<TDbStarIn> out;
    out.reserve(Count);
    uint64_t x = Seed * 2654435761u + 1;
    auto next = [&x] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(x >> 11) / double(1ULL << 53);
    };
    for (size_t i = 0; i < Count; ++i) {
        const double ra = next() * 2 * kPi;
        const double dec = std::asin(2 * next() - 1);
        const double mag = 16.0 - 10.0 * std::pow(next(), 3.0);
        out.push_back({ra, dec, mag, next() * 2 - 0.5});
    }
    return out;
}

} // namespace zorvtest
