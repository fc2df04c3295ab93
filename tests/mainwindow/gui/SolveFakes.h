// The astrometry panel's scripted world of its own tests (fake clock, mount, prompts, solver
// runs), and a deep-sky object for the labels.
#pragma once

#include <string>

#include "../../astrometry/SolvePanelFixture.h"

namespace solvefakes {

using solvetest::Solution;
using solvetest::World;

inline TZorvDso Dso(const std::string& Name, double RaH, double DecDeg, double MajArcmin, double MinArcmin,
                    const std::string& Messier = "") {
    TZorvDso d;
    d.Name = Name;
    d.Messier = Messier;
    d.RA = RaH * 15 * solvetest::kDeg;
    d.Dec = DecDeg * solvetest::kDeg;
    d.MajAx = MajArcmin;
    d.MinAx = MinArcmin;
    return d;
}

} // namespace solvefakes
