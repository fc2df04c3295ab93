// The built-in simulator camera's stars from make_field.py's output ("star x y mag ra dec" lines;
// other lines are skipped), for the solver tests and the solver benchmark.
#pragma once

#include <cmath>
#include <sstream>
#include <string>

#include "sim/uSimCamera.h"

namespace simfield {

inline void SetSimStars(const std::string& FieldOutput, capture::TSimCamera& Cam) {
    Cam.Stars.clear();
    std::istringstream in(FieldOutput);
    std::string tag, rest;
    while (in >> tag) {
        if (tag == "star") {
            double x, y, mag, ra, dec;
            in >> x >> y >> mag >> ra >> dec;
            capture::TSimStar s;
            s.X = x, s.Y = y;
            s.Flux = 2e6 * std::pow(10.0, -0.4 * (mag - 7));
            s.Red = s.Green = s.Blue = 1;
            Cam.Stars.push_back(s);
        } else {
            std::getline(in, rest);
        }
    }
}

} // namespace simfield
