// Shared pieces of the plate-solving tests: a temporary folder that stands in for the system's
// (so parallel test programs never meet in one solve folder), small stand-in solvers written as
// shell scripts, and result-file text.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "uPlateSolve.h"

namespace zorvtest {

// The stand-in ASTAP of the solver tests (tests/astrometry/astap-adapter). Its default mode hands
// over to the suite's solver of this build, which it finds in ZORV_SUITE_SOLVER.
inline const std::string& AstapAdapter() {
    static const std::string path = [] {
        setenv("ZORV_SUITE_SOLVER", ZORV_BINARY_DIR "/programs/ZorvSolve", 0);
        return std::string(ZORV_SOURCE_DIR "/tests/astrometry/astap-adapter");
    }();
    return path;
}

// TMPDIR points at a fresh folder while the object lives.
class SolveTmpScope {
public:
    SolveTmpScope() {
        const char* old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~SolveTmpScope() {
        if (had_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    bool had_ = false;
    std::string old_;
};

// An executable shell script.
inline std::string WriteScript(const std::string& path, const std::string& body) {
    WriteFileBytes(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

// A solved result in ASTAP's form: 2"/px, north up, east left, centred on RA 5.5 h, Dec -5.
inline const char* kSolvedIni = "PLTSOLVD=T\n"
                                "CRPIX1=50.5\nCRPIX2=40.5\nCRVAL1=82.5\nCRVAL2=-5.0\n"
                                "CD1_1=-5.5555555556E-4\nCD1_2=0\nCD2_1=0\nCD2_2=5.5555555556E-4\n";

inline bool WaitUntil(const std::function<bool()>& Done, int Ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace zorvtest
