// The suite's plate solver behind ASTAP's command line (astrometry/uSuiteSolver.h).
#include <string>
#include <vector>

#include "uSuiteSolver.h"

int main(int argc, char** argv) {
    return RunSuiteSolver(std::vector<std::string>(argv, argv + argc));
}
